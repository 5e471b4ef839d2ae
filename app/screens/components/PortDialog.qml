import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// Asks for the preferred mixed port. The screen checks and applies it; the dialog stays
// open until the screen closes it after a success.
DialogFrame {
    id: dialog
    property int configuredPort: 17890
    property bool busy: false
    signal saveRequested(string text)
    onAboutToShow: {
        field.text = String(configuredPort)
        field.forceActiveFocus()
        field.selectAll()
    }
    contentItem: Column {
        spacing: 14
        Text {
            text: Strings.portDialogTitle
            color: Theme.text
            font.pixelSize: 18
            font.bold: true
        }
        Text {
            width: dialog.availableWidth
            text: Strings.portDialogText
            color: Theme.grey
            font.pixelSize: 13
            lineHeight: 1.2
            wrapMode: Text.Wrap
        }
        InputField {
            id: field
            objectName: "portField"
            width: dialog.availableWidth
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
        Row {
            anchors.right: parent.right
            spacing: 10
            ActionButton {
                objectName: "portCancel"
                look: "text"
                tone: Theme.grey
                text: Strings.cancel
                anchors.verticalCenter: parent.verticalCenter
                onClicked: dialog.close()
            }
            PrimaryButton {
                objectName: "portSave"
                width: 132
                implicitHeight: 42
                busy: dialog.busy
                text: Strings.portSave
                onClicked: dialog.saveRequested(field.text)
            }
        }
    }
}
