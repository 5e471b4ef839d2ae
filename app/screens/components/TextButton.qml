import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// A flat button: an optional icon and a label in the accent colour.
AbstractButton {
    id: button
    property string iconName: ""
    property color tone: Theme.orange
    property int fontSize: 13
    hoverEnabled: true
    implicitWidth: row.implicitWidth + 20
    implicitHeight: 32
    opacity: enabled ? 1 : 0.45
    background: Rectangle {
        radius: 9
        color: button.hovered && button.enabled ? Theme.tint(button.tone, 0.10) : "transparent"
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 5
            Icon {
                visible: button.iconName !== ""
                name: button.iconName
                color: button.tone
                width: button.fontSize + 3
                height: width
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: button.text
                color: button.tone
                font.pixelSize: button.fontSize
                font.weight: Font.DemiBold
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
