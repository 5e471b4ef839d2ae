import QtQuick
import Velmora.App

// A setting: title and explanation at the left, its switch at the right.
Item {
    id: row
    property string title
    property string subtitle
    property bool on: false
    property alias switchItem: toggle
    signal toggled(bool value)
    implicitHeight: Math.max(texts.implicitHeight, toggle.height) + 24

    Column {
        id: texts
        anchors.left: parent.left
        anchors.right: toggle.left
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text {
            width: parent.width
            text: row.title
            color: Theme.text
            font.pixelSize: 14
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        Text {
            width: parent.width
            visible: text !== ""
            text: row.subtitle
            color: Theme.grey
            font.pixelSize: 12
            lineHeight: 1.2
            wrapMode: Text.Wrap
        }
    }
    ThemedSwitch {
        id: toggle
        objectName: row.objectName !== "" ? row.objectName + "Switch" : ""
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        on: row.on
        onToggled: (value) => row.toggled(value)
    }
}
