import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// A quiet text button with a leading icon.
AbstractButton {
    id: button
    property string iconName
    hoverEnabled: true
    implicitWidth: row.implicitWidth + 16
    implicitHeight: 32
    background: Rectangle {
        radius: 10
        color: button.hovered ? Theme.input : "transparent"
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 6
            Icon { name: button.iconName; color: Theme.grey; width: 16; height: 16; anchors.verticalCenter: parent.verticalCenter }
            Text { text: button.text; color: Theme.grey; font.pixelSize: 13; anchors.verticalCenter: parent.verticalCenter }
        }
    }
}
