import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// Section 1: every node and group, the takeover switches and the terminal command. The
// cards live in a grid view that makes only the visible ones, so a subscription of a
// thousand nodes scrolls as lightly as one of three; the page's cards above them are the
// view's header.
Item {
    id: screen
    required property var controller
    readonly property bool wide: width >= 760
    readonly property int margin: wide ? 24 : 16
    readonly property int gap: wide ? 12 : 10
    readonly property int columns: wide ? 2 : 1
    readonly property real contentWidth: Math.min(1020, width - 2 * margin)
    readonly property bool connected: controller.status === Controller.Connected
    readonly property int noticeMs: 2000

    function notify(text, isError, ms) { controller.showNotice(text, isError, ms === undefined ? noticeMs : ms) }
    function reportErrors(pending) {
        pending.owner(screen).then(null, function(error) { screen.notify(error, true) })
    }
    function sync() {
        controller.syncSubscription().owner(screen).then(function() {
            screen.notify(Strings.syncedNodes, false)
        }, function(error) { screen.notify(error, true) })
    }
    function choose(name) {
        controller.selectNode(name).owner(screen).then(function() {
            screen.notify(Strings.chosenNodePrefix + name, false, 1000)
        }, function(error) { screen.notify(error, true) })
    }
    function copyCommand() {
        if (controller.copyText(controller.terminalProxyCommand)) notify(Strings.copiedCommand, false)
    }

    // Title bar, fixed above the page.
    Item {
        id: titleBar
        objectName: "nodesTitleBar"
        x: screen.margin + (screen.width - 2 * screen.margin - screen.contentWidth) / 2
        width: screen.contentWidth
        height: 64
        Text {
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            text: Strings.nodesTitle
            color: Theme.text
            font.pixelSize: screen.wide ? 22 : 19
            font.weight: Font.Black
        }
        Row {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            IconButton {
                objectName: "connectionsButton"
                iconName: "route"
                tip: Strings.connectionsTip
                anchors.verticalCenter: parent.verticalCenter
                onClicked: connectionsPage.active = true
            }
            IconButton {
                objectName: "syncButton"
                iconName: "sync"
                tip: Strings.syncTip
                anchors.verticalCenter: parent.verticalCenter
                onClicked: screen.sync()
            }
            TextButton {
                objectName: "testAllButton"
                anchors.verticalCenter: parent.verticalCenter
                enabled: screen.connected && !screen.controller.testingAll
                iconName: "speed"
                text: screen.controller.testingAll ? Strings.testingAll : Strings.testAll
                onClicked: screen.controller.testAllDelays()
            }
        }
    }

    GridView {
        id: grid
        objectName: "nodeGrid"
        anchors.top: titleBar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        clip: true
        leftMargin: (width - screen.contentWidth) / 2
        rightMargin: leftMargin
        bottomMargin: 24
        cellWidth: screen.contentWidth / screen.columns
        cellHeight: 82 + screen.gap
        model: screen.controller.nodes
        boundsBehavior: Flickable.StopAtBounds
        reuseItems: true
        cacheBuffer: 200
        ScrollBar.vertical: ThemedScrollBar { parent: grid; anchors.right: parent.right; anchors.top: parent.top; anchors.bottom: parent.bottom }

        header: Column {
            width: screen.contentWidth
            spacing: 14
            bottomPadding: 14

            Card {
                id: takeover
                objectName: "nodesTakeover"
                width: parent.width
                height: takeoverColumn.implicitHeight + 12
                Column {
                    id: takeoverColumn
                    x: 16
                    y: 6
                    width: parent.width - 32
                    SwitchRow {
                        objectName: "nodesSysProxy"
                        width: parent.width
                        title: Strings.nodesSysProxyTitle
                        subtitle: "通过混合端口 " + screen.controller.localProxyAddress + "（HTTP + SOCKS5）接管浏览器与系统流量，退出时自动恢复原代理"
                        on: screen.controller.systemProxy
                        onToggled: (value) => screen.reportErrors(screen.controller.setSystemProxy(value))
                    }
                    Rectangle { width: parent.width; height: 1; color: Theme.border }
                    SwitchRow {
                        objectName: "nodesTun"
                        width: parent.width
                        title: Strings.nodesTunTitle
                        subtitle: screen.controller.isAdmin ? Strings.nodesTunAdminLine : Strings.nodesTunUserLine
                        on: screen.controller.tunMode
                        onToggled: (value) => screen.reportErrors(screen.controller.setTunMode(value))
                    }
                    Rectangle { width: parent.width; height: 1; color: Theme.border }
                    SwitchRow {
                        objectName: "nodesLan"
                        width: parent.width
                        title: Strings.nodesLanTitle
                        subtitle: "开启后同一 Wi-Fi 下的手机/主机可通过本机 IP:" + screen.controller.effectiveMixedPort + " 共享加速"
                        on: screen.controller.allowLan
                        onToggled: (value) => screen.reportErrors(screen.controller.setAllowLan(value))
                    }
                    Rectangle { width: parent.width; height: 1; color: Theme.border }
                    AbstractButton {
                        id: commandRow
                        objectName: "commandRow"
                        width: parent.width
                        height: 62
                        hoverEnabled: true
                        onClicked: screen.copyCommand()
                        background: Item {}
                        contentItem: Item {
                            Rectangle {
                                id: termBadge
                                anchors.verticalCenter: parent.verticalCenter
                                width: 34
                                height: 34
                                radius: 11
                                color: Theme.tint(Theme.blue, 0.14)
                                Icon { anchors.centerIn: parent; width: 18; height: 18; name: "terminal"; color: Theme.blue }
                            }
                            Column {
                                anchors.left: termBadge.right
                                anchors.leftMargin: 12
                                anchors.right: copyIcon.left
                                anchors.rightMargin: 10
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 3
                                Text {
                                    objectName: "commandAddress"
                                    width: parent.width
                                    text: Strings.mixedPortPrefix + screen.controller.localProxyAddress
                                    color: Theme.text
                                    font.pixelSize: 14
                                    font.weight: Font.DemiBold
                                    elide: Text.ElideRight
                                }
                                Text { text: Strings.copyCommandLine; color: Theme.grey; font.pixelSize: 12 }
                            }
                            Icon {
                                id: copyIcon
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                width: 18
                                height: 18
                                name: "copy"
                                color: commandRow.hovered ? Theme.orange : Theme.grey
                            }
                        }
                    }
                }
            }

            Rectangle {
                objectName: "disconnectedNote"
                visible: !screen.connected
                width: parent.width
                height: visible ? noteText.implicitHeight + 26 : 0
                radius: 14
                color: Theme.tint(Theme.blue, 0.10)
                border.width: 1
                border.color: Theme.tint(Theme.blue, 0.30)
                Icon { id: noteIcon; x: 14; y: 13; width: 18; height: 18; name: "info"; color: Theme.blue }
                Text {
                    id: noteText
                    anchors.left: noteIcon.right
                    anchors.leftMargin: 10
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    y: 13
                    text: Strings.disconnectedNote
                    color: Theme.text
                    font.pixelSize: 13
                    lineHeight: 1.2
                    wrapMode: Text.Wrap
                }
            }

            Card {
                objectName: "emptyNodes"
                visible: screen.controller.nodes.count === 0
                width: parent.width
                height: visible ? emptyColumn.implicitHeight + 48 : 0
                Column {
                    id: emptyColumn
                    anchors.centerIn: parent
                    width: parent.width - 48
                    spacing: 12
                    Icon { anchors.horizontalCenter: parent.horizontalCenter; width: 46; height: 46; name: "server"; color: Theme.tint(Theme.grey, 0.7) }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: Strings.emptyNodesTitle
                        color: Theme.text
                        font.pixelSize: 16
                        font.bold: true
                    }
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: Strings.emptyNodesLine
                        color: Theme.grey
                        font.pixelSize: 13
                        wrapMode: Text.Wrap
                    }
                    PrimaryButton {
                        objectName: "pullNodesButton"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 180
                        text: ""
                        onClicked: screen.controller.syncSubscription()
                        contentItem: Item {
                            Row {
                                anchors.centerIn: parent
                                spacing: 6
                                Icon { name: "sync"; color: "white"; width: 16; height: 16; anchors.verticalCenter: parent.verticalCenter }
                                Text { text: Strings.pullNodes; color: "white"; font.pixelSize: 15; font.bold: true; anchors.verticalCenter: parent.verticalCenter }
                            }
                        }
                    }
                }
            }
        }

        delegate: Item {
            id: cell
            required property string name
            required property string type
            required property string now
            required property int delay
            required property bool isGroup
            required property int index
            width: grid.cellWidth
            height: grid.cellHeight
            NodeCard {
                objectName: "nodeCard" + cell.index
                x: screen.columns > 1 && cell.index % 2 === 1 ? screen.gap / 2 : 0
                width: screen.columns > 1 ? cell.width - screen.gap / 2 : cell.width
                height: 82
                name: cell.name
                type: cell.type
                now: cell.now
                delay: cell.delay
                isGroup: cell.isGroup
                selected: cell.name === screen.controller.selectedNode
                testable: screen.connected
                onClicked: screen.choose(cell.name)
                onTestRequested: screen.controller.testDelay(cell.name)
            }
        }
    }

    // The connections page covers the section while open; it exists (and polls) only then.
    Loader {
        id: connectionsPage
        objectName: "connectionsPage"
        anchors.fill: parent
        active: false
        z: 10
        sourceComponent: ConnectionsPage {
            controller: screen.controller
            onClosed: connectionsPage.active = false
        }
    }
}
