import QtQuick
import Velmora.App

// Traffic left of the subscription, with a bar of what was used.
Card {
    id: card
    required property var subscription
    // How long the traffic left lasts at the recent rate; empty while there is no forecast.
    property string forecast: ""
    implicitHeight: forecast === "" ? 84 : 106
    Rectangle {
        id: badge
        x: 16
        y: 16
        width: 30
        height: 30
        radius: 10
        color: Theme.tint(Theme.orange, 0.14)
        Icon { anchors.centerIn: parent; width: 16; height: 16; name: "speed"; color: Theme.orange }
    }
    Text {
        anchors.left: badge.right
        anchors.leftMargin: 10
        anchors.verticalCenter: badge.verticalCenter
        text: Strings.quotaTitle
        color: Theme.text
        font.pixelSize: 14
        font.bold: true
    }
    Text {
        objectName: "quotaText"
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: badge.verticalCenter
        text: Strings.remainingPrefix + Display.formatBytes(card.subscription.remainingBytes) + " / "
              + Display.formatBytes(card.subscription.transferEnable)
        color: Theme.orange
        font.pixelSize: 13
        font.weight: Font.DemiBold
    }
    Rectangle {
        objectName: "quotaBar"
        x: 16
        anchors.bottom: parent.bottom
        anchors.bottomMargin: card.forecast === "" ? 17 : 39
        width: card.width - 32
        height: 7
        radius: 3.5
        color: Theme.input
        Rectangle {
            objectName: "quotaFill"
            width: parent.width * card.subscription.usedRatio
            height: parent.height
            radius: parent.radius
            color: Theme.orange
        }
    }
    Text {
        objectName: "quotaForecast"
        visible: card.forecast !== ""
        x: 16
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 14
        width: card.width - 32
        text: card.forecast
        color: Theme.grey
        font.pixelSize: 12
        elide: Text.ElideRight
    }
}
