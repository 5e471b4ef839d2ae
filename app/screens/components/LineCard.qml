import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The current line: its flag, name and delay; a tap opens the node picker.
AbstractButton {
    id: card
    required property var controller
    readonly property string label: Display.lineLabel(controller.selectedNode, controller.selectedNow)
    readonly property bool hasEntry: controller.selectedDelay !== undefined && controller.selectedDelay !== null
    readonly property var badge: Display.latencyBadge(hasEntry ? controller.selectedDelay : 0, Theme.dark)
    hoverEnabled: true
    implicitHeight: Math.max(72, texts.implicitHeight + 28)
    background: Card {
        color: card.hovered ? Qt.lighter(Theme.card, Theme.dark ? 1.12 : 1.0) : Theme.card
        border.color: card.hovered ? Theme.tint(Theme.orange, 0.45) : Theme.border
    }
    contentItem: Item {
        Text {
            id: flag
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            text: Display.regionFlag(card.label)
            font.pixelSize: 28
        }
        Column {
            id: texts
            anchors.left: flag.right
            anchors.leftMargin: 12
            anchors.right: badgePill.visible ? badgePill.left : chevron.left
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 3
            Text { text: Strings.currentLine; color: Theme.grey; font.pixelSize: 11 }
            Text {
                objectName: "lineLabel"
                width: parent.width
                text: card.label
                color: Theme.text
                font.pixelSize: 15
                font.bold: true
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
        Pill {
            id: badgePill
            objectName: "lineBadge"
            visible: card.hasEntry
            anchors.right: chevron.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: card.badge.text
            tone: card.badge.color
            fill: card.badge.background
        }
        Icon {
            id: chevron
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            name: "chevron"
            color: Theme.grey
        }
    }
}
