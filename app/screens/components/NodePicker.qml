import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import Velmora.App

// Choosing the node: a dialog on wide windows, a draggable bottom sheet on narrow ones.
Popup {
    id: picker
    required property var controller
    // Asks the screen to choose (it shows the notice and closes this).
    signal nodeChosen(string name)
    signal openNodes()
    readonly property real windowWidth: parent ? parent.width : 0
    readonly property real windowHeight: parent ? parent.height : 0
    readonly property bool asDialog: windowWidth >= 780
    // The sheet's height as a share of the window, dragged between 25 % and 85 %.
    property real sheetShare: 0.56
    readonly property bool connected: controller.status === Controller.Connected

    parent: Overlay.overlay
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, Theme.dark ? 0.55 : 0.35) }
    onAboutToShow: sheetShare = 0.56

    width: asDialog ? Math.min(480, windowWidth - 48) : windowWidth
    // The dialog grows with its rows up to 560 pixels; the sheet takes its share.
    height: asDialog ? Math.min(560, windowHeight - 48, Math.max(280, 84 + list.contentHeight))
                     : Math.round(windowHeight * sheetShare)
    x: asDialog ? (windowWidth - width) / 2 : 0
    y: asDialog ? (windowHeight - height) / 2 : windowHeight - height

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 140 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 110 }
    }
    background: Rectangle {
        color: Theme.card
        radius: Theme.cardRadius
        border.width: 1
        border.color: Theme.border
        // The sheet's lower corners sit on the window's edge.
        Rectangle {
            visible: !picker.asDialog
            anchors.bottom: parent.bottom
            width: parent.width
            height: parent.radius
            color: Theme.card
        }
    }

    contentItem: Item {
        Rectangle {
            id: handle
            objectName: "pickerHandle"
            visible: !picker.asDialog
            anchors.horizontalCenter: parent.horizontalCenter
            y: 8
            width: 40
            height: 5
            radius: 2.5
            color: Theme.tint(Theme.grey, 0.5)
        }
        MouseArea {
            objectName: "pickerDrag"
            visible: !picker.asDialog
            width: parent.width
            height: 26
            cursorShape: Qt.SizeVerCursor
            property real startY: 0
            property real startShare: 0
            onPressed: (mouse) => { startY = mapToGlobal(0, mouse.y).y; startShare = picker.sheetShare }
            onPositionChanged: (mouse) => {
                const dy = mapToGlobal(0, mouse.y).y - startY
                picker.sheetShare = Math.max(0.25, Math.min(0.85, startShare - dy / Math.max(1, picker.windowHeight)))
            }
        }

        Item {
            id: header
            x: 20
            y: picker.asDialog ? 16 : 28
            width: parent.width - 40
            height: 36
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: Strings.pickerTitle
                color: Theme.text
                font.pixelSize: 17
                font.bold: true
            }
            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                TextButton {
                    objectName: "pickerTestAll"
                    enabled: picker.connected && !picker.controller.testingAll
                    iconName: "speed"
                    text: picker.controller.testingAll ? Strings.testingAllPicker : Strings.testAll
                    onClicked: picker.controller.testAllDelays()
                }
                IconButton {
                    objectName: "pickerClose"
                    visible: picker.asDialog
                    width: 30
                    height: 30
                    iconName: "close"
                    onClicked: picker.close()
                }
            }
        }

        Column {
            objectName: "pickerEmpty"
            visible: picker.controller.nodes.count === 0
            anchors.centerIn: list
            spacing: 16
            Icon { anchors.horizontalCenter: parent.horizontalCenter; width: 44; height: 44; name: "server"; color: Theme.tint(Theme.grey, 0.6) }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: Strings.pickerEmpty
                color: Theme.grey
                font.pixelSize: 13
            }
            OutlineButton {
                objectName: "pickerToNodes"
                anchors.horizontalCenter: parent.horizontalCenter
                text: Strings.pickerToNodes
                onClicked: { picker.close(); picker.openNodes() }
            }
        }

        ListView {
            id: list
            objectName: "pickerList"
            anchors.top: header.bottom
            anchors.topMargin: 10
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 12
            x: 12
            width: parent.width - 24
            clip: true
            spacing: 6
            visible: count > 0
            model: picker.controller.nodes
            boundsBehavior: Flickable.StopAtBounds
            reuseItems: true
            ScrollBar.vertical: ThemedScrollBar {}
            delegate: AbstractButton {
                id: row
                required property string name
                required property string now
                required property int delay
                required property bool isGroup
                required property int index
                readonly property bool selected: name === picker.controller.selectedNode
                readonly property var badge: Display.latencyBadge(delay, Theme.dark)
                objectName: "pickerRow" + index
                text: name  // read out by screen readers; the row draws its own content
                width: list.width - 8
                height: 58
                hoverEnabled: true
                onClicked: picker.nodeChosen(name)
                background: Rectangle {
                    radius: 13
                    color: row.selected ? Theme.tint(Theme.orange, 0.10) : (row.hovered ? Theme.input : "transparent")
                    border.width: row.selected ? 1 : 0
                    border.color: Theme.tint(Theme.orange, 0.6)
                }
                contentItem: Item {
                    Text { id: flag; x: 12; anchors.verticalCenter: parent.verticalCenter; text: Display.regionFlag(row.name); font.pixelSize: 22 }
                    Column {
                        anchors.left: flag.right
                        anchors.leftMargin: 10
                        anchors.right: pill.left
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Text {
                            objectName: "pickerName"
                            width: parent.width
                            text: row.name
                            color: row.selected ? Theme.orange : Theme.text
                            font.pixelSize: 14
                            font.bold: true
                            elide: Text.ElideRight
                        }
                        Text {
                            width: parent.width
                            visible: row.isGroup && row.now !== ""
                            text: Strings.pickerNowPrefix + row.now
                            color: Theme.grey
                            font.pixelSize: 11
                            elide: Text.ElideRight
                        }
                    }
                    Pill {
                        id: pill
                        objectName: "pickerBadge"
                        anchors.right: check.visible ? check.left : parent.right
                        anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        text: row.badge.text
                        tone: row.badge.color
                        fill: row.badge.background
                    }
                    Icon {
                        id: check
                        visible: row.selected
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        width: 18
                        height: 18
                        name: "check"
                        color: Theme.orange
                        strokeWidth: 2.4
                    }
                }
            }
        }
    }
}
