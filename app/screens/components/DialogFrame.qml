import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import Velmora.App

// A centred modal card for the screens' dialogs, in the theme's colours.
Popup {
    id: dialog
    modal: true
    focus: true
    parent: Overlay.overlay
    width: Math.min(440, (parent ? parent.width : 440) - 32)
    anchors.centerIn: parent
    padding: 24
    closePolicy: Popup.CloseOnEscape
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, Theme.dark ? 0.55 : 0.35) }
    background: Rectangle {
        radius: Theme.cardRadius
        color: Theme.card
        border.width: 1
        border.color: Theme.border
    }
}
