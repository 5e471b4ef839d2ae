import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// Filled input with a leading icon; the border turns orange while focused.
TextField {
    id: field
    property string iconName
    property Item trailing: null
    leftPadding: Theme.inputPadding + 28
    rightPadding: Theme.inputPadding + (trailing ? trailing.width + 6 : 0)
    topPadding: Theme.inputPadding
    bottomPadding: Theme.inputPadding
    color: Theme.text
    placeholderTextColor: Theme.grey
    selectionColor: Theme.tint(Theme.orange, 0.4)
    selectedTextColor: Theme.text
    font.pixelSize: 14
    implicitHeight: 50
    background: Rectangle {
        radius: Theme.inputRadius
        color: Theme.input
        border.width: field.activeFocus ? 1.5 : 0
        border.color: Theme.orange
    }
    Icon {
        name: field.iconName
        color: field.activeFocus ? Theme.orange : Theme.grey
        width: 18
        height: 18
        x: Theme.inputPadding
        anchors.verticalCenter: parent.verticalCenter
    }
}
