import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// Floating notices at the bottom of the window: green, or red for an error.
Item {
    id: host
    property alias text: label.text
    property bool error: false
    readonly property bool showing: bubble.visible
    property int bottomMargin: 28

    function show(message, isError, durationMs) {
        label.text = message
        host.error = isError
        hideTimer.interval = durationMs > 0 ? durationMs : 4000
        hideTimer.restart()
        bubble.visible = true
    }

    Rectangle {
        id: bubble
        objectName: "notice"
        visible: false
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: host.bottomMargin
        width: Math.min(label.implicitWidth + 40, host.width - 48)
        height: label.implicitHeight + 24
        radius: 12
        color: host.error ? Theme.red : Theme.green
        Text {
            id: label
            anchors.fill: parent
            anchors.margins: 12
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            color: "white"
            font.pixelSize: 14
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
    Timer {
        id: hideTimer
        onTriggered: bubble.visible = false
    }
}
