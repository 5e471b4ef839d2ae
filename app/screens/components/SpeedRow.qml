import QtQuick
import Velmora.App

// Live download and upload rates, each with the total of this connection.
Row {
    id: row
    required property var controller
    spacing: 12
    readonly property real cardWidth: (width - spacing) / 2

    Repeater {
        model: [
            { key: "down", icon: "arrowDown", tone: Theme.green, label: Strings.speedDown },
            { key: "up", icon: "arrowUp", tone: Theme.orange, label: Strings.speedUp }
        ]
        delegate: Card {
            required property var modelData
            readonly property bool down: modelData.key === "down"
            width: row.cardWidth
            height: 82
            Rectangle {
                id: badge
                x: 14
                anchors.verticalCenter: parent.verticalCenter
                width: 34
                height: 34
                radius: 11
                color: Theme.tint(modelData.tone, 0.14)
                Icon { anchors.centerIn: parent; width: 18; height: 18; name: modelData.icon; color: modelData.tone; strokeWidth: 2.2 }
            }
            Column {
                anchors.left: badge.right
                anchors.leftMargin: 11
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 3
                Text { text: modelData.label; color: Theme.grey; font.pixelSize: 12 }
                Text {
                    objectName: modelData.key + "Value"
                    width: parent.width
                    text: Display.formatSpeed(down ? row.controller.downSpeed : row.controller.upSpeed)
                    color: Theme.text
                    font.pixelSize: 17
                    font.weight: Font.Bold
                    elide: Text.ElideRight
                }
                Text {
                    objectName: modelData.key + "Total"
                    width: parent.width
                    text: Strings.sessionPrefix + Display.formatBytes(down ? row.controller.downTotal : row.controller.upTotal)
                    color: Theme.grey
                    font.pixelSize: 11
                    elide: Text.ElideRight
                }
            }
        }
    }
}
