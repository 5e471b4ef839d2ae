import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// A round icon button with a themed tooltip.
AbstractButton {
    id: button
    property string iconName
    property color tone: Theme.grey
    property string tip: ""
    implicitWidth: 34
    implicitHeight: 34
    hoverEnabled: true
    background: Rectangle {
        radius: width / 2
        color: button.pressed ? Theme.tint(button.tone, 0.22) : (button.hovered ? Theme.input : "transparent")
    }
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            width: Math.round(button.width * 0.56)
            height: width
            name: button.iconName
            color: button.tone
        }
    }
    ThemedToolTip {
        objectName: button.objectName !== "" ? button.objectName + "Tip" : ""
        text: button.tip
        visible: button.tip !== "" && button.hovered
    }
}
