import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The service's notice, leading to its web store.
AbstractButton {
    id: banner
    required property var notice
    hoverEnabled: true
    implicitHeight: Math.max(70, texts.implicitHeight + 28)
    background: Rectangle {
        radius: Theme.cardRadius
        border.width: 1
        border.color: Theme.tint(Theme.orange, 0.35)
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: Theme.tint(Theme.orange, banner.hovered ? 0.20 : 0.14) }
            GradientStop { position: 1; color: Theme.tint(Theme.amber, 0.06) }
        }
    }
    contentItem: Item {
        Icon { id: icon; x: 16; anchors.verticalCenter: parent.verticalCenter; width: 24; height: 24; name: "premium"; color: Theme.orange }
        Column {
            id: texts
            anchors.left: icon.right
            anchors.leftMargin: 12
            anchors.right: arrow.left
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 3
            Text {
                objectName: "promoTitle"
                width: parent.width
                text: banner.notice.bannerTitle
                color: Theme.text
                font.pixelSize: 14
                font.bold: true
                wrapMode: Text.Wrap
            }
            Text {
                width: parent.width
                visible: text !== ""
                text: banner.notice.bannerDesc
                color: Theme.grey
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
        }
        Icon { id: arrow; anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter; width: 18; height: 18; name: "forward"; color: Theme.orange }
    }
}
