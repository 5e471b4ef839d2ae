import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// An on/off switch that only shows `on`: a click asks for the other value through
// `toggled`, and the switch moves when the owner's value does.
AbstractButton {
    id: toggle
    property bool on: false
    signal toggled(bool wanted)
    implicitWidth: 46
    implicitHeight: 26
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    onClicked: toggled(!on)
    Accessible.role: Accessible.CheckBox
    Accessible.checked: on
    background: Rectangle {
        radius: height / 2
        color: toggle.on ? Theme.orange : (Theme.dark ? "#2A364D" : "#CBD5E1")
        Behavior on color { ColorAnimation { duration: 140 } }
        Rectangle {
            width: parent.height - 6
            height: width
            radius: width / 2
            y: 3
            x: toggle.on ? parent.width - width - 3 : 3
            color: "white"
            Behavior on x { NumberAnimation { duration: 140; easing.type: Easing.OutCubic } }
        }
    }
    contentItem: Item {}
}
