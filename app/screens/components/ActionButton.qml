import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// A compact button in one colour: filled, outlined, or plain text; an optional icon
// before the label.
Button {
    id: button
    property color tone: Theme.orange
    // "filled", "outlined" or "text".
    property string look: "filled"
    property string iconName
    property int radius: 12
    implicitHeight: look === "text" ? 32 : 40
    implicitWidth: content.implicitWidth + (look === "text" ? 12 : 32)
    hoverEnabled: true
    font.pixelSize: 14
    font.weight: Font.DemiBold
    background: Rectangle {
        radius: button.radius
        opacity: button.enabled ? (button.down ? 0.82 : 1) : 0.55
        color: button.look === "filled" ? button.tone
              : (button.hovered ? Theme.tint(button.tone, 0.10) : "transparent")
        border.width: button.look === "outlined" ? 1.2 : 0
        border.color: button.tone
    }
    contentItem: Item {
        implicitWidth: content.implicitWidth
        implicitHeight: content.implicitHeight
        Row {
            id: content
            anchors.centerIn: parent
            spacing: 6
            Icon {
                visible: button.iconName !== ""
                name: button.iconName
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
                color: button.look === "filled" ? "white" : button.tone
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: button.text
                font: button.font
                color: button.look === "filled" ? "white" : button.tone
            }
        }
    }
}
