import QtQuick
import Velmora.App

// A small rounded label on a tint of its colour.
Rectangle {
    id: pill
    property alias text: label.text
    property color tone: Theme.orange
    property int fontSize: 12
    property bool solid: false
    implicitWidth: label.implicitWidth + 18
    implicitHeight: label.implicitHeight + 7
    radius: height / 2
    color: solid ? tone : Theme.tint(tone, 0.14)
    Text {
        id: label
        anchors.centerIn: parent
        color: pill.solid ? "white" : pill.tone
        font.pixelSize: pill.fontSize
        font.weight: Font.DemiBold
    }
}
