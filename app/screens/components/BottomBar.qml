import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The narrow layout's navigation bar with the short labels.
Rectangle {
    id: bar
    required property var controller
    property int currentIndex: 0
    readonly property var icons: ["bolt", "globe", "gift", "person"]
    signal selected(int index)
    color: Theme.card
    implicitHeight: 66

    Rectangle {
        width: parent.width
        height: 1
        color: Theme.border
    }
    Row {
        anchors.fill: parent
        anchors.topMargin: 1
        Repeater {
            model: 4
            delegate: AbstractButton {
                id: item
                required property int index
                readonly property bool current: bar.currentIndex === index
                objectName: "navBottom" + index
                width: bar.width / 4
                height: bar.height - 1
                onClicked: bar.selected(index)
                background: Item {}
                contentItem: Item {
                    Rectangle {
                        anchors.centerIn: navIcon
                        width: 56
                        height: 30
                        radius: 15
                        visible: item.current
                        color: Theme.tint(Theme.orange, 0.14)
                    }
                    Icon {
                        id: navIcon
                        anchors.horizontalCenter: parent.horizontalCenter
                        y: 10
                        width: 22
                        height: 22
                        name: bar.icons[item.index]
                        filled: item.current
                        color: item.current ? Theme.orange : Theme.grey
                    }
                    Badge {
                        objectName: item.index === 2 ? "badgeBottom" : ""
                        visible: item.index === 2 && !item.current && bar.controller.checkinBadge
                        x: navIcon.x + navIcon.width - 4
                        y: navIcon.y - 2
                    }
                    Text {
                        objectName: "navBottomLabel" + item.index
                        anchors.horizontalCenter: parent.horizontalCenter
                        anchors.top: navIcon.bottom
                        anchors.topMargin: 6
                        text: Strings.sectionShort[item.index]
                        color: item.current ? Theme.orange : Theme.grey
                        font.pixelSize: 12
                        font.bold: item.current
                    }
                }
            }
        }
    }
}
