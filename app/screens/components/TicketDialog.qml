import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// A support ticket: a subject and a message. Submitting with either blank does nothing;
// the screen sends it and closes the dialog on success.
DialogFrame {
    id: dialog
    property bool busy: false
    readonly property bool complete: subject.text.trim() !== "" && message.text.trim() !== ""
    signal submitRequested(string subject, string message)
    width: Math.min(480, (parent ? parent.width : 480) - 32)
    onAboutToShow: subject.forceActiveFocus()
    function submit() {
        if (!complete || busy) return
        submitRequested(subject.text.trim(), message.text.trim())
    }
    function clear() {
        subject.text = ""
        message.text = ""
    }
    contentItem: Column {
        spacing: 14
        Text {
            text: Strings.ticketDialogTitle
            color: Theme.text
            font.pixelSize: 18
            font.bold: true
        }
        InputField {
            id: subject
            objectName: "ticketSubject"
            width: dialog.availableWidth
            iconName: "edit"
            placeholderText: Strings.ticketSubjectHint
        }
        ScrollView {
            width: dialog.availableWidth
            height: 4 * 20 + 2 * Theme.inputPadding
            TextArea {
                id: message
                objectName: "ticketMessage"
                placeholderText: Strings.ticketMessageHint
                placeholderTextColor: Theme.grey
                color: Theme.text
                font.pixelSize: 14
                wrapMode: TextArea.Wrap
                padding: Theme.inputPadding
                selectionColor: Theme.tint(Theme.orange, 0.4)
                background: Rectangle {
                    radius: Theme.inputRadius
                    color: Theme.input
                    border.width: message.activeFocus ? 1.5 : 0
                    border.color: Theme.orange
                }
            }
        }
        Row {
            anchors.right: parent.right
            spacing: 10
            ActionButton {
                objectName: "ticketCancel"
                look: "text"
                tone: Theme.grey
                text: Strings.cancel
                anchors.verticalCenter: parent.verticalCenter
                onClicked: dialog.close()
            }
            PrimaryButton {
                objectName: "ticketSubmit"
                width: 132
                implicitHeight: 42
                busy: dialog.busy
                opacity: dialog.complete ? 1 : 0.6
                text: Strings.ticketSubmit
                onClicked: dialog.submit()
            }
        }
    }
}
