import QtQuick
import Velmora.App

// A small rounded label on a tint of its colour: delays, chips, counters.
Rectangle {
    id: pill
    property alias text: label.text
    property color tone: Theme.orange
    property color fill: Theme.tint(tone, 0.14)
    property int fontSize: 12
    property bool bold: true
    property string iconName: ""
    property real minWidth: 0
    implicitWidth: Math.max(minWidth, content.implicitWidth + 16)
    implicitHeight: Math.max(22, label.implicitHeight + 6)
    radius: height / 2
    color: fill
    Row {
        id: content
        anchors.centerIn: parent
        spacing: 4
        Icon {
            visible: pill.iconName !== ""
            name: pill.iconName
            color: pill.tone
            width: pill.fontSize + 1
            height: width
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: label
            color: pill.tone
            font.pixelSize: pill.fontSize
            font.weight: pill.bold ? Font.DemiBold : Font.Normal
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
