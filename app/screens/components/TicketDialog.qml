import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// A support ticket: a subject and a message. Submitting with either blank does nothing;
// the screen sends it and closes the dialog on success.
AppDialog {
    id: dialog
    property bool busy: false
    readonly property bool complete: subject.text.trim() !== "" && message.text.trim() !== ""
    signal submitRequested(string subject, string message)
    title: Strings.ticketDialogTitle
    width: Math.min(480, (parent ? parent.width : 480) - 32)
    closePolicy: Popup.CloseOnEscape
    onAboutToShow: subject.forceActiveFocus()
    function submit() {
        if (!complete || busy) return
        submitRequested(subject.text.trim(), message.text.trim())
    }
    function clear() {
        subject.text = ""
        message.text = ""
    }

    InputField {
        id: subject
        objectName: "ticketSubject"
        width: parent.width
        iconName: "edit"
        placeholderText: Strings.ticketSubjectHint
    }
    ScrollView {
        width: parent.width
        height: 4 * 20 + 2 * Theme.inputPadding
        ScrollBar.vertical: ThemedScrollBar {}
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
            selectedTextColor: Theme.text
            background: Rectangle {
                radius: Theme.inputRadius
                color: Theme.input
                border.width: message.activeFocus ? 1.5 : 0
                border.color: Theme.orange
            }
        }
    }
    footer: [
        TextButton {
            objectName: "ticketCancel"
            tone: Theme.grey
            height: 42
            text: Strings.cancel
            onClicked: dialog.close()
        },
        PrimaryButton {
            objectName: "ticketSubmit"
            width: 132
            height: 42
            implicitHeight: 42
            busy: dialog.busy
            opacity: dialog.complete ? 1 : 0.6
            text: Strings.ticketSubmit
            onClicked: dialog.submit()
        }
    ]
}
