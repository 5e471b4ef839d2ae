import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// Connection state, node, speeds and the takeover mode at the foot of the side bar.
Rectangle {
    id: card
    required property var controller
    readonly property bool connected: controller.status === Controller.Connected
    readonly property bool connecting: controller.status === Controller.Connecting
    readonly property string statusText: connected ? Strings.statusConnected
                                                   : (connecting ? Strings.statusConnecting : Strings.statusIdle)
    readonly property string nodeText: controller.selectedNow !== "" ? controller.selectedNow
                                       : (controller.selectedNode !== "" ? controller.selectedNode : Strings.autoNode)
    readonly property string modeText: (controller.tunMode ? Strings.modeTun
                                        : (controller.systemProxy ? Strings.modeSystemProxy : Strings.modeLocalOnly))
                                       + " · " + controller.effectiveMixedPort
    radius: Theme.cardRadius
    color: Theme.card
    border.width: 1
    border.color: connected ? Theme.tint(Theme.green, 0.45) : Theme.border
    implicitHeight: content.implicitHeight + 28

    Column {
        id: content
        x: 14
        y: 14
        width: card.width - 28
        spacing: 10

        Item {
            width: parent.width
            height: 26
            Rectangle {
                id: glow
                visible: card.connected
                anchors.centerIn: dot
                width: 17
                height: 17
                radius: 8.5
                color: Theme.tint(Theme.green, 0.28)
            }
            Rectangle {
                id: dot
                objectName: "statusDot"
                anchors.verticalCenter: parent.verticalCenter
                width: 9
                height: 9
                radius: 4.5
                color: card.connected ? Theme.green : (card.connecting ? Theme.orange : Theme.grey)
            }
            Text {
                objectName: "statusText"
                anchors.left: dot.right
                anchors.leftMargin: 9
                anchors.verticalCenter: parent.verticalCenter
                text: card.statusText
                color: card.connected ? Theme.green : Theme.text
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
            ToolButton {
                id: themeButton
                objectName: "themeButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 28
                height: 28
                padding: 4
                hoverEnabled: true
                readonly property string tip: Theme.dark ? Strings.toLightTheme : Strings.toDarkTheme
                ThemedToolTip {
                    objectName: "themeButtonTip"
                    text: themeButton.tip
                    visible: themeButton.hovered
                }
                background: Rectangle {
                    radius: 8
                    color: themeButton.hovered ? Theme.input : "transparent"
                }
                contentItem: Icon {
                    name: Theme.dark ? "sun" : "moon"
                    color: Theme.grey
                }
                onClicked: card.controller.toggleDarkMode()
            }
        }
        Text {
            objectName: "nodeLine"
            width: parent.width
            text: card.nodeText
            color: Theme.text
            font.pixelSize: 13
            elide: Text.ElideRight
        }
        Row {
            spacing: 14
            Row {
                spacing: 4
                Icon { name: "arrowDown"; color: Theme.green; width: 14; height: 14; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "downSpeed"
                    text: Display.formatSpeed(card.controller.downSpeed)
                    color: Theme.grey
                    font.pixelSize: 12
                }
            }
            Row {
                spacing: 4
                Icon { name: "arrowUp"; color: Theme.orange; width: 14; height: 14; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "upSpeed"
                    text: Display.formatSpeed(card.controller.upSpeed)
                    color: Theme.grey
                    font.pixelSize: 12
                }
            }
        }
        Rectangle {
            objectName: "modeChip"
            readonly property color tone: card.connected ? Theme.green : Theme.blue
            width: chipRow.implicitWidth + 18
            height: 24
            radius: 12
            color: Theme.tint(tone, 0.14)
            border.width: 1
            border.color: Theme.tint(tone, 0.35)
            Row {
                id: chipRow
                anchors.centerIn: parent
                spacing: 5
                Icon {
                    name: card.controller.tunMode ? "shield" : "network"
                    color: parent.parent.tone
                    width: 13
                    height: 13
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "modeText"
                    text: card.modeText
                    color: parent.parent.tone
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }
            }
        }
    }
}
