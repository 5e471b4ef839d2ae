import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import Velmora.App

// A centred modal dialog in the theme's card style, over a dimmed window.
Popup {
    id: dialog
    property string title
    property bool closeButton: false
    default property alias body: bodyColumn.data
    property alias footer: footerRow.data
    parent: Overlay.overlay
    modal: true
    focus: true
    anchors.centerIn: parent
    width: Math.min(420, (parent ? parent.width : 420) - 48)
    padding: 22
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, Theme.dark ? 0.55 : 0.35) }
    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 140 } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 110 } }
    background: Rectangle {
        radius: Theme.cardRadius
        color: Theme.card
        border.width: 1
        border.color: Theme.border
    }
    contentItem: Column {
        spacing: 16
        Item {
            width: dialog.availableWidth
            height: Math.max(titleText.implicitHeight, closer.visible ? closer.height : 0)
            visible: dialog.title !== "" || dialog.closeButton
            Text {
                id: titleText
                anchors.left: parent.left
                anchors.right: closer.left
                anchors.verticalCenter: parent.verticalCenter
                text: dialog.title
                color: Theme.text
                font.pixelSize: 17
                font.bold: true
                wrapMode: Text.Wrap
            }
            IconButton {
                id: closer
                objectName: "dialogClose"
                visible: dialog.closeButton
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 30
                height: 30
                iconName: "close"
                onClicked: dialog.close()
            }
        }
        Column {
            id: bodyColumn
            width: dialog.availableWidth
            spacing: 12
        }
        Row {
            id: footerRow
            anchors.right: parent.right
            spacing: 10
            visible: children.length > 0
        }
    }
}
