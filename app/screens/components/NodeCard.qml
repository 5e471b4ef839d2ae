import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// One node or group of the nodes section: flag, name, kind, a line about it, its delay.
AbstractButton {
    id: card
    required property string name
    required property string type
    required property string now
    required property int delay
    required property bool isGroup
    property bool selected: false
    // Single tests are offered only while connected.
    property bool testable: false
    readonly property var pill: Display.nodeDelayPill(delay, Theme.dark)
    signal testRequested()
    hoverEnabled: true
    background: Rectangle {
        radius: 16
        color: card.selected ? Theme.tint(Theme.orange, Theme.dark ? 0.10 : 0.07)
                             : (card.hovered ? (Theme.dark ? "#172033" : "#FAFBFC") : Theme.card)
        border.width: card.selected ? 1.5 : 1
        border.color: card.selected ? Theme.orange : Theme.border
    }
    contentItem: Item {
        Text { id: flag; x: 14; anchors.verticalCenter: parent.verticalCenter; text: Display.regionFlag(card.name); font.pixelSize: 26 }
        Column {
            anchors.left: flag.right
            anchors.leftMargin: 12
            anchors.right: pillButton.left
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 3
            Row {
                width: parent.width
                spacing: 6
                Text {
                    id: nameText
                    objectName: "nodeName"
                    width: Math.min(implicitWidth, parent.width - chip.width - 6)
                    text: card.name
                    color: card.selected ? Theme.orange : Theme.text
                    font.pixelSize: 14
                    font.bold: true
                    elide: Text.ElideRight
                    anchors.verticalCenter: parent.verticalCenter
                }
                Pill {
                    id: chip
                    objectName: "nodeChip"
                    text: Display.nodeChip(card.type, card.isGroup)
                    fontSize: 10
                    implicitHeight: 18
                    tone: Theme.orange
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Text {
                objectName: "nodeLine"
                width: parent.width
                text: Display.nodeDescription(card.type, card.now, card.isGroup)
                color: Theme.grey
                font.pixelSize: 11
                lineHeight: 1.15
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
        AbstractButton {
            id: pillButton
            objectName: "delayPill"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            enabled: card.testable
            hoverEnabled: true
            implicitWidth: pillView.implicitWidth
            implicitHeight: pillView.implicitHeight
            onClicked: card.testRequested()
            contentItem: Pill {
                id: pillView
                objectName: "delayText"
                text: card.pill.text
                tone: card.pill.color
                fill: card.pill.background
                border.width: pillButton.hovered && pillButton.enabled ? 1 : 0
                border.color: Theme.tint(card.pill.color, 0.6)
                minWidth: 56
            }
            background: Item {}
        }
    }
}
