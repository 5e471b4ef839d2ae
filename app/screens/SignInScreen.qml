import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// Sign-in, registration and password reset in one form. Success needs no navigation: the
// controller signs in and the root shows the frame.
Rectangle {
    id: screen
    objectName: "signInScreen"
    required property var controller
    property int mode: 0
    property bool busy: false
    property bool hidePassword: true
    property int countdown: 0
    // Kept while the window's views are rebuilt after a stay in the tray.
    readonly property var keptProperties: ["mode", "hidePassword"]
    readonly property bool showCodeRow: mode === 2 || (mode === 1 && controller.emailVerifyRequired)
    readonly property bool invited: inviteField.text.trim() !== ""
    readonly property int noticeMs: 4000
    // Short windows (down to the minimum size) keep the whole sign-in form and its footer
    // in view: a smaller logo and tighter spacing.
    readonly property bool compact: height < 760
    color: Theme.page

    function notify(text, isError) { screen.controller.showNotice(text, isError, noticeMs) }

    function submit() {
        const email = emailField.text.trim()
        const password = passwordField.text
        const code = codeField.text.trim()
        const problem = controller.signInFormError(mode, email, password, password2Field.text, code)
        if (problem !== "") { notify(problem, true); return }
        busy = true
        let pending
        let success
        if (mode === 0) {
            pending = controller.login(email, password)
            success = Strings.signedIn
        } else if (mode === 1) {
            pending = controller.registerAccount(email, code, inviteField.text.trim(), password)
            success = Strings.registered
        } else {
            pending = controller.resetPassword(email, code, password)
            success = Strings.passwordReset
        }
        // A sign-in replaces this screen with the frame before the callback runs: the
        // success notice goes out through the controller, and the screen is touched only
        // while nobody is signed in.
        const c = controller
        const ms = noticeMs
        pending.then(function() {
            c.showNotice(success, false, ms)
            if (c.isLoggedIn) return
            screen.busy = false
            if (screen.mode === 2) screen.mode = 0
        }, function(error) {
            c.showNotice(error, true, ms)
            if (c.isLoggedIn) return
            screen.busy = false
        })
    }

    function requestCode() {
        const email = emailField.text.trim()
        const problem = controller.emailCodeRequestError(email)
        if (problem !== "") { notify(problem, true); return }
        controller.sendEmailCode(email).owner(screen).then(function() {
            notify(Strings.codeSent, false)
            screen.countdown = 60
            countdownTimer.restart()
        }, function(error) { notify(error, true) })
    }

    Timer {
        id: countdownTimer
        interval: 1000
        repeat: true
        onTriggered: {
            screen.countdown -= 1
            if (screen.countdown <= 0) {
                screen.countdown = 0
                stop()
            }
        }
    }

    Rectangle {
        width: parent.width
        height: Math.min(parent.height, 420)
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.tint(Theme.orange, Theme.dark ? 0.16 : 0.12) }
            GradientStop { position: 1; color: Theme.tint(Theme.orange, 0) }
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + column.y + 24
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ThemedScrollBar {}

        Column {
            id: column
            width: Math.min(420, scroller.width - 40)
            x: (scroller.width - width) / 2
            y: screen.compact ? 20 : 40
            spacing: screen.compact ? 12 : 18

            Item {
                width: parent.width
                height: logo.size
                // A soft orange glow: rings of fading tint around the logo's rounded square.
                // (A shader effect would compile its shaders at run time and keep the
                // compiler's tables for the life of the process.)
                Repeater {
                    model: 6
                    Rectangle {
                        required property int index
                        readonly property real grow: 3 + index * 4
                        x: logo.x - grow
                        y: logo.y - grow
                        width: logo.width + 2 * grow
                        height: logo.height + 2 * grow
                        radius: logo.width * 60 / 256 + grow
                        color: Theme.tint(Theme.orange, 0.16 - index * 0.025)
                    }
                }
                Logo { id: logo; size: screen.compact ? 60 : 84; anchors.horizontalCenter: parent.horizontalCenter }
            }
            Column {
                width: parent.width
                spacing: 8
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: Strings.appTitle
                    color: Theme.text
                    font.pixelSize: screen.compact ? 24 : 28
                    font.weight: Font.Black
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: Strings.tagline
                    color: Theme.grey
                    font.pixelSize: 13
                }
            }

            Rectangle {
                id: offer
                objectName: "offerCard"
                readonly property color tone: screen.mode === 1 && screen.invited ? Theme.green : Theme.orange
                width: parent.width
                height: offerText.implicitHeight + 28
                radius: 14
                color: Theme.tint(tone, 0.10)
                border.width: 1
                border.color: Theme.tint(tone, 0.35)
                Icon {
                    id: giftIcon
                    x: 14
                    y: 14
                    width: 20
                    height: 20
                    name: "gift"
                    color: offer.tone
                }
                Text {
                    id: offerText
                    objectName: "offerText"
                    anchors.left: giftIcon.right
                    anchors.leftMargin: 10
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    y: 14
                    wrapMode: Text.Wrap
                    lineHeight: 1.25
                    color: Theme.text
                    font.pixelSize: 13
                    text: screen.mode === 1 ? (screen.invited ? Strings.offerInvited : Strings.offerNewUser)
                                            : Strings.offerDefault
                }
            }

            Card {
                width: parent.width
                height: form.implicitHeight + 40
                Column {
                    id: form
                    x: 20
                    y: 20
                    width: parent.width - 40
                    spacing: 14

                    Rectangle {
                        width: parent.width
                        height: 44
                        radius: 13
                        color: Theme.input
                        Row {
                            anchors.fill: parent
                            anchors.margins: 4
                            Repeater {
                                model: 3
                                delegate: AbstractButton {
                                    id: tab
                                    required property int index
                                    readonly property bool current: screen.mode === index
                                    objectName: "modeTab" + index
                                    width: (form.width - 8) / 3
                                    height: 36
                                    onClicked: screen.mode = index
                                    background: Rectangle {
                                        radius: 10
                                        color: tab.current ? Theme.card : "transparent"
                                        border.width: tab.current ? 1 : 0
                                        border.color: Theme.border
                                    }
                                    contentItem: Text {
                                        text: Strings.modeNames[tab.index]
                                        horizontalAlignment: Text.AlignHCenter
                                        verticalAlignment: Text.AlignVCenter
                                        color: tab.current ? Theme.orange : Theme.grey
                                        font.pixelSize: 14
                                        font.bold: tab.current
                                    }
                                }
                            }
                        }
                    }

                    InputField {
                        id: emailField
                        objectName: "emailField"
                        width: parent.width
                        iconName: "mail"
                        placeholderText: Strings.emailHint
                        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    }

                    Row {
                        objectName: "codeRow"
                        visible: screen.showCodeRow
                        width: parent.width
                        spacing: 10
                        InputField {
                            id: codeField
                            objectName: "codeField"
                            width: parent.width - codeButton.width - 10
                            iconName: "shieldCheck"
                            placeholderText: Strings.codeHint
                            inputMethodHints: Qt.ImhDigitsOnly
                        }
                        Button {
                            id: codeButton
                            objectName: "codeButton"
                            width: 112
                            height: 48
                            anchors.verticalCenter: parent.verticalCenter
                            enabled: screen.countdown < 1
                            text: screen.countdown > 0 ? screen.countdown + "s" : Strings.getCode
                            onClicked: screen.requestCode()
                            background: Rectangle {
                                radius: 13
                                color: "transparent"
                                border.width: 1
                                border.color: codeButton.enabled ? Theme.orange : Theme.border
                            }
                            contentItem: Text {
                                text: codeButton.text
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                color: codeButton.enabled ? Theme.orange : Theme.grey
                                font.pixelSize: 14
                                font.bold: true
                            }
                        }
                    }

                    InputField {
                        id: passwordField
                        objectName: "passwordField"
                        width: parent.width
                        iconName: "lock"
                        echoMode: screen.hidePassword ? TextInput.Password : TextInput.Normal
                        placeholderText: screen.mode === 2 ? Strings.newPasswordHint : Strings.passwordHint
                        trailing: eyeButton
                        ToolButton {
                            id: eyeButton
                            objectName: "eyeButton"
                            anchors.right: parent.right
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            width: 32
                            height: 32
                            background: Item {}
                            contentItem: Icon { name: screen.hidePassword ? "eyeOff" : "eye"; color: Theme.grey }
                            onClicked: screen.hidePassword = !screen.hidePassword
                        }
                    }

                    InputField {
                        id: password2Field
                        objectName: "password2Field"
                        visible: screen.mode === 1
                        width: parent.width
                        iconName: "lock"
                        echoMode: screen.hidePassword ? TextInput.Password : TextInput.Normal
                        placeholderText: Strings.passwordAgainHint
                    }
                    InputField {
                        id: inviteField
                        objectName: "inviteField"
                        visible: screen.mode === 1
                        width: parent.width
                        iconName: "ticket"
                        placeholderText: Strings.inviteHint
                    }

                    PrimaryButton {
                        objectName: "submitButton"
                        width: parent.width
                        busy: screen.busy
                        text: Strings.submitNames[screen.mode]
                        onClicked: screen.submit()
                    }
                }
            }

            Item {
                width: parent.width
                height: 36
                Row {
                    anchors.centerIn: parent
                    spacing: 18
                    FooterButton {
                        objectName: "chatButton"
                        iconName: "send"
                        text: Strings.chatGroup
                        onClicked: screen.controller.openUrl(screen.controller.chatGroupUrl)
                    }
                    FooterButton {
                        objectName: "themeToggle"
                        iconName: Theme.dark ? "sun" : "moon"
                        text: Theme.dark ? Strings.lightMode : Strings.darkMode
                        onClicked: screen.controller.toggleDarkMode()
                    }
                }
            }
        }
    }
}
