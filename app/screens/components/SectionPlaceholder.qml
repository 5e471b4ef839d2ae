import QtQuick
import Velmora.App

// A section that has no screen of its own yet: its title over an empty panel.
Item {
    id: section
    property string title
    property string iconName
    Text {
        id: heading
        x: 28
        y: 26
        text: section.title
        color: Theme.text
        font.pixelSize: 22
        font.weight: Font.Bold
    }
    Card {
        anchors.top: heading.bottom
        anchors.topMargin: 18
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 28
        anchors.rightMargin: 28
        anchors.bottomMargin: 28
        Icon {
            anchors.centerIn: parent
            width: 72
            height: 72
            name: section.iconName
            color: Theme.tint(Theme.grey, 0.35)
            strokeWidth: 1.4
        }
    }
}
