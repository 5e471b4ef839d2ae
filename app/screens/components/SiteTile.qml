import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// One quick site: its short label on a tint of its colour, the name under it.
AbstractButton {
    id: tile
    required property var site
    // The site's "#AARRGGBB" text as a colour, so its tints can be taken.
    readonly property color tone: site.color
    signal removeRequested()
    hoverEnabled: true
    onPressAndHold: if (site.isCustom) removeRequested()
    background: Rectangle {
        radius: 14
        color: tile.hovered ? (Theme.dark ? "#182133" : "#F8FAFC") : Theme.card
        border.width: 1
        border.color: tile.hovered ? Theme.tint(tile.tone, 0.5) : Theme.border
        scale: tile.pressed ? 0.97 : 1
        Behavior on scale { NumberAnimation { duration: 80 } }
    }
    contentItem: Item {
        Rectangle {
            id: mark
            objectName: "siteMark"
            anchors.horizontalCenter: parent.horizontalCenter
            y: (parent.height - height - nameText.height - 8) / 2
            width: 40
            height: 40
            radius: 12
            color: Theme.tint(tile.tone, 0.16)
            border.width: 1
            border.color: Theme.tint(tile.tone, 0.35)
            Text {
                anchors.centerIn: parent
                text: tile.site.shortLabel
                color: tile.tone
                font.pixelSize: text.length > 2 ? 12 : 15
                font.weight: Font.Black
            }
        }
        Text {
            id: nameText
            objectName: "siteName"
            anchors.top: mark.bottom
            anchors.topMargin: 8
            x: 6
            width: parent.width - 12
            horizontalAlignment: Text.AlignHCenter
            text: tile.site.name
            color: Theme.text
            font.pixelSize: 12
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        AbstractButton {
            objectName: "siteRemove"
            visible: tile.site.isCustom
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 4
            width: 20
            height: 20
            onClicked: tile.removeRequested()
            background: Rectangle { radius: 10; color: Theme.input }
            contentItem: Item { Icon { anchors.centerIn: parent; width: 11; height: 11; name: "close"; color: Theme.grey; strokeWidth: 2.4 } }
        }
    }
}
