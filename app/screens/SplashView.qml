import QtQuick
import Velmora.App

// Shown until the controller has finished starting up. Always dark.
Rectangle {
    color: "#0B0F17"
    Column {
        anchors.centerIn: parent
        spacing: 18
        Logo { size: 84; anchors.horizontalCenter: parent.horizontalCenter }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: Strings.appTitle
            color: "white"
            font.pixelSize: 26
            font.weight: Font.Black
        }
        Spinner {
            objectName: "splashProgress"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 22
            height: 22
            color: Theme.orange
        }
    }
}
