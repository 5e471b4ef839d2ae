import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// A switch that always shows `on` as given: a click asks for the other value through
// `toggled` and the owner decides (a refused change leaves it where it was).
AbstractButton {
    id: control
    property bool on: false
    signal toggled(bool value)
    implicitWidth: 46
    implicitHeight: 26
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    onClicked: toggled(!on)
    Accessible.role: Accessible.CheckBox
    Accessible.checked: on

    background: Rectangle {
        radius: height / 2
        color: control.on ? Theme.orange : (Theme.dark ? "#2A3650" : "#CBD5E1")
        opacity: control.enabled ? 1 : 0.5
        Behavior on color { ColorAnimation { duration: 150 } }
        Rectangle {
            width: control.height - 6
            height: width
            radius: width / 2
            y: 3
            x: control.on ? control.width - width - 3 : 3
            color: "white"
            Behavior on x { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
        }
    }
    contentItem: Item {}
}
