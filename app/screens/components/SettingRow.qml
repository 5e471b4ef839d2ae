import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// One row of a settings card: a tinted icon, a title over an explaining line, and at the
// right a switch or a small action icon. Rows after the first draw a divider above.
AbstractButton {
    id: row
    property string iconName
    property color iconColor: Theme.orange
    property string title
    property string line
    property color lineColor: Theme.grey
    // "switch", "icon" or "" (information only).
    property string trailing: ""
    property bool on: false
    property string actionIcon
    property bool divider: true
    signal toggled(bool wanted)
    width: parent ? parent.width : implicitWidth
    implicitHeight: Math.max(64, texts.implicitHeight + 28)
    hoverEnabled: trailing !== ""
    onClicked: if (trailing === "switch") toggled(!on)
    background: Rectangle {
        color: row.hovered && row.trailing !== "" ? Theme.tint(Theme.orange, Theme.dark ? 0.05 : 0.04) : "transparent"
        Rectangle {
            visible: row.divider
            x: 18
            width: parent.width - 36
            height: 1
            color: Theme.border
        }
    }
    contentItem: Item {
        Rectangle {
            id: badge
            x: 18
            anchors.verticalCenter: parent.verticalCenter
            width: 36
            height: 36
            radius: 11
            color: Theme.tint(row.iconColor, 0.13)
            Icon {
                anchors.centerIn: parent
                width: 19
                height: 19
                name: row.iconName
                color: row.iconColor
            }
        }
        Column {
            id: texts
            anchors.left: badge.right
            anchors.leftMargin: 14
            anchors.right: tail.left
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Text {
                width: parent.width
                text: row.title
                color: Theme.text
                font.pixelSize: 15
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "line"
                width: parent.width
                visible: text !== ""
                text: row.line
                color: row.lineColor
                font.pixelSize: 13
                lineHeight: 1.15
                wrapMode: Text.WrapAnywhere
            }
        }
        Item {
            id: tail
            anchors.right: parent.right
            anchors.rightMargin: 18
            anchors.verticalCenter: parent.verticalCenter
            width: row.trailing === "switch" ? toggle.width : (row.trailing === "icon" ? 22 : 0)
            height: 26
            ThemedSwitch {
                id: toggle
                objectName: "toggle"
                visible: row.trailing === "switch"
                anchors.verticalCenter: parent.verticalCenter
                on: row.on
                onToggled: (wanted) => row.toggled(wanted)
            }
            Icon {
                visible: row.trailing === "icon"
                anchors.centerIn: parent
                width: 18
                height: 18
                name: row.actionIcon
                color: Theme.grey
            }
        }
    }
}
