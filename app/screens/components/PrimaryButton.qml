import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The 48-pixel orange gradient button; while busy it shows a small white spinner instead.
Button {
    id: button
    property bool busy: false
    implicitHeight: 48
    enabled: !busy
    font.pixelSize: 15
    font.bold: true
    contentItem: Item {
        Text {
            anchors.centerIn: parent
            visible: !button.busy
            text: button.text
            color: "white"
            font: button.font
        }
        BusyIndicator {
            objectName: "busySpinner"
            anchors.centerIn: parent
            visible: button.busy
            running: button.busy
            width: 24
            height: 24
            contentItem: Spinner { color: "white" }
        }
    }
    background: Rectangle {
        radius: Theme.inputRadius
        opacity: button.enabled || button.busy ? (button.down ? 0.85 : 1) : 0.5
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: Theme.orangeLight }
            GradientStop { position: 1; color: Theme.orangeDeep }
        }
    }
}
