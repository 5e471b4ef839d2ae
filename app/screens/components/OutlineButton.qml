import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// A secondary button: a thin border and the accent text; `danger` makes a red filled one.
AbstractButton {
    id: button
    property color tone: Theme.orange
    property bool filled: false
    property string iconName: ""
    hoverEnabled: true
    implicitWidth: Math.max(88, row.implicitWidth + 28)
    implicitHeight: 40
    opacity: enabled ? 1 : 0.5
    background: Rectangle {
        radius: 12
        color: button.filled ? (button.down ? Qt.darker(button.tone, 1.1) : button.tone)
                             : (button.hovered ? Theme.tint(button.tone, 0.10) : "transparent")
        border.width: button.filled ? 0 : 1
        border.color: Theme.tint(button.tone, 0.6)
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 6
            Icon {
                visible: button.iconName !== ""
                name: button.iconName
                color: button.filled ? "white" : button.tone
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: button.text
                color: button.filled ? "white" : button.tone
                font.pixelSize: 14
                font.weight: Font.DemiBold
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
