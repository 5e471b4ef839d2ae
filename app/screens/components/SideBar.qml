import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The wide layout's column: header, the four sections and the status card.
Rectangle {
    id: bar
    required property var controller
    property int currentIndex: 0
    readonly property var icons: ["bolt", "globe", "gift", "person"]
    signal selected(int index)
    color: Theme.sideBar

    Column {
        id: header
        x: 20
        y: 24
        spacing: 0
        Row {
            spacing: 12
            Logo { size: 40; anchors.verticalCenter: parent.verticalCenter }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 5
                Text {
                    text: Strings.appTitle
                    color: Theme.text
                    font.pixelSize: 18
                    font.weight: Font.Black
                }
                Rectangle {
                    width: edition.implicitWidth + 14
                    height: 20
                    radius: 10
                    color: Theme.tint(Theme.orange, 0.14)
                    Text {
                        id: edition
                        anchors.centerIn: parent
                        text: Strings.desktopEdition
                        color: Theme.orange
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                    }
                }
            }
        }
    }

    Column {
        id: buttons
        anchors.top: header.bottom
        anchors.topMargin: 30
        x: 14
        width: bar.width - 28
        spacing: 6
        Repeater {
            model: 4
            delegate: AbstractButton {
                id: item
                required property int index
                readonly property bool current: bar.currentIndex === index
                objectName: "navSide" + index
                width: buttons.width
                height: 46
                hoverEnabled: true
                onClicked: bar.selected(index)
                background: Rectangle {
                    radius: 13
                    color: item.current ? Theme.tint(Theme.orange, 0.12)
                                        : (item.hovered ? Theme.input : "transparent")
                    border.width: item.current ? 1 : 0
                    border.color: Theme.tint(Theme.orange, 0.55)
                }
                contentItem: Item {
                    Icon {
                        id: navIcon
                        x: 14
                        anchors.verticalCenter: parent.verticalCenter
                        width: 20
                        height: 20
                        name: bar.icons[item.index]
                        filled: item.current
                        color: item.current ? Theme.orange : Theme.grey
                    }
                    Badge {
                        objectName: item.index === 2 ? "badgeSide" : ""
                        visible: item.index === 2 && bar.controller.checkinBadge
                        x: navIcon.x + navIcon.width - 4
                        y: navIcon.y - 2
                    }
                    Text {
                        objectName: "navSideLabel" + item.index
                        anchors.left: navIcon.right
                        anchors.leftMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: Strings.sectionLong[item.index]
                        color: item.current ? Theme.orange : Theme.text
                        font.pixelSize: 14
                        font.bold: item.current
                    }
                }
            }
        }
    }

    StatusCard {
        objectName: "statusCard"
        controller: bar.controller
        x: 14
        width: bar.width - 28
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 18
    }
}
