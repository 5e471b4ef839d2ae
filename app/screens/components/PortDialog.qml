import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// Asks for the preferred mixed port. The screen checks and applies it; the dialog stays
// open until the screen closes it after a success.
AppDialog {
    id: dialog
    property int configuredPort: 17890
    property bool busy: false
    signal saveRequested(string text)
    title: Strings.portDialogTitle
    width: Math.min(440, (parent ? parent.width : 440) - 32)
    // Typed text is not thrown away by a stray click beside the dialog.
    closePolicy: Popup.CloseOnEscape
    onAboutToShow: {
        field.text = String(configuredPort)
        field.forceActiveFocus()
        field.selectAll()
    }

    Text {
        width: parent.width
        text: Strings.portDialogText
        color: Theme.grey
        font.pixelSize: 13
        lineHeight: 1.2
        wrapMode: Text.Wrap
    }
    InputField {
        id: field
        objectName: "portField"
        width: parent.width
        iconName: "network"
        placeholderText: Strings.portHint
        inputMethodHints: Qt.ImhDigitsOnly
        onAccepted: dialog.saveRequested(text)
    }
    Text {
        text: Strings.portHint
        color: Theme.grey
        font.pixelSize: 12
    }
    footer: [
        TextButton {
            objectName: "portCancel"
            tone: Theme.grey
            height: 42
            text: Strings.cancel
            onClicked: dialog.close()
        },
        PrimaryButton {
            objectName: "portSave"
            width: 132
            height: 42
            implicitHeight: 42
            busy: dialog.busy
            text: Strings.portSave
            onClicked: dialog.saveRequested(field.text)
        }
    ]
}
