import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The accelerate screen's takeover card: the local address chip and the system proxy and
// TUN switches.
Card {
    id: card
    required property var controller
    signal copyAddress()
    signal systemProxyWanted(bool value)
    signal tunWanted(bool value)
    implicitHeight: column.implicitHeight + 28

    Column {
        id: column
        x: 16
        y: 14
        width: card.width - 32
        Item {
            width: parent.width
            height: 34
            Icon { id: titleIcon; name: "desktop"; color: Theme.orange; width: 18; height: 18; anchors.verticalCenter: parent.verticalCenter }
            Text {
                anchors.left: titleIcon.right
                anchors.leftMargin: 8
                anchors.right: chip.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: Strings.takeoverTitle
                color: Theme.text
                font.pixelSize: 15
                font.bold: true
                elide: Text.ElideRight
            }
            AbstractButton {
                id: chip
                objectName: "addressChip"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                hoverEnabled: true
                implicitWidth: chipRow.implicitWidth + 16
                implicitHeight: 26
                onClicked: card.copyAddress()
                background: Rectangle {
                    radius: 13
                    color: Theme.tint(Theme.blue, chip.hovered ? 0.22 : 0.14)
                    border.width: 1
                    border.color: Theme.tint(Theme.blue, 0.35)
                }
                contentItem: Item {
                    Row {
                        id: chipRow
                        anchors.centerIn: parent
                        spacing: 5
                        Text {
                            objectName: "addressText"
                            text: card.controller.localProxyAddress
                            color: Theme.blue
                            font.pixelSize: 12
                            font.family: "monospace"
                            font.weight: Font.DemiBold
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Icon { name: "copy"; color: Theme.blue; width: 13; height: 13; anchors.verticalCenter: parent.verticalCenter }
                    }
                }
            }
        }
        SwitchRow {
            objectName: "sysProxyRow"
            width: parent.width
            title: Strings.sysProxyTitle
            subtitle: Strings.sysProxyLine
            on: card.controller.systemProxy
            onToggled: (value) => card.systemProxyWanted(value)
        }
        Rectangle { width: parent.width; height: 1; color: Theme.border }
        SwitchRow {
            objectName: "tunRow"
            width: parent.width
            title: Strings.tunTitle
            subtitle: card.controller.isAdmin ? Strings.tunAdminLine : Strings.tunUserLine
            on: card.controller.tunMode
            onToggled: (value) => card.tunWanted(value)
        }
    }
}
