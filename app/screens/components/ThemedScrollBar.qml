import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// A slim scroll bar that is there whenever the view can scroll, stronger while in use.
ScrollBar {
    id: bar
    policy: ScrollBar.AsNeeded
    minimumSize: 0.06
    padding: 2
    contentItem: Rectangle {
        implicitWidth: bar.hovered || bar.pressed ? 8 : 5
        implicitHeight: implicitWidth
        radius: width / 2
        color: Theme.grey
        opacity: bar.size >= 1 ? 0 : (bar.pressed ? 0.75 : (bar.active || bar.hovered ? 0.55 : 0.3))
        Behavior on opacity { NumberAnimation { duration: 160 } }
    }
    background: Item {}
}
