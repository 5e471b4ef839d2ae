import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import Velmora.App

// Offers a newer release: the start-up check's, or the one the user asked for, whose
// dismiss button reads differently.
Popup {
    id: dialog
    property string version
    property string notes
    property string url
    // Kept while the window's views are rebuilt after a stay in the tray.
    readonly property var keptProperties: ["version", "notes", "url"]
    property string laterText: Strings.updateLater
    signal accepted()
    modal: true
    focus: true
    parent: Overlay.overlay
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0
    width: 400
    padding: 24
    closePolicy: Popup.CloseOnEscape
    background: Rectangle {
        radius: Theme.cardRadius
        color: Theme.card
        border.width: 1
        border.color: Theme.border
    }
    contentItem: Column {
        spacing: 16
        Text {
            text: Strings.updateTitlePrefix + dialog.version
            color: Theme.text
            font.pixelSize: 18
            font.bold: true
        }
        Text {
            width: dialog.availableWidth
            text: dialog.notes
            color: Theme.grey
            wrapMode: Text.Wrap
            font.pixelSize: 14
        }
        Row {
            anchors.right: parent.right
            spacing: 10
            Button {
                objectName: "updateLater"
                flat: true
                text: dialog.laterText
                onClicked: dialog.close()
                contentItem: Text { text: parent.text; color: Theme.grey; font.pixelSize: 14 }
                background: Item {}
            }
            PrimaryButton {
                objectName: "updateNow"
                width: 150
                text: Strings.updateNow
                onClicked: {
                    dialog.close()
                    dialog.accepted()
                }
            }
        }
    }
}
