import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The account and every desktop setting. A pure view: values come from the controller,
// changes go to it; only the dialogs' text fields live here.
Item {
    id: screen
    required property var controller
    readonly property int noticeMs: 4000
    readonly property bool compact: width < 560

    // What the account card shows.
    readonly property var user: controller.userInfo
    readonly property var sub: controller.subscription
    // A record that was just replaced can still be read for a moment and then reads
    // undefined: every field goes through these.
    function textOf(v, fallback) { return typeof v === "string" && v !== "" ? v : fallback }
    function numberOf(v) { return typeof v === "number" && isFinite(v) ? v : 0 }
    readonly property string accountName: textOf(user ? user.email : "", textOf(sub ? sub.email : "", Strings.accountFallbackName))
    readonly property string planLabel: sub ? textOf(sub.planLabel, Strings.planNone) : Strings.planNone
    readonly property bool usable: sub ? sub.usable === true : false
    readonly property real usedBytes: sub ? numberOf(sub.uploadBytes) + numberOf(sub.downloadBytes) : 0
    readonly property real limitBytes: sub ? numberOf(sub.transferEnable) : 0
    readonly property real remainingBytes: sub ? numberOf(sub.remainingBytes) : 0
    readonly property real usedRatio: sub ? numberOf(sub.usedRatio) : 0
    readonly property real balanceCents: user ? numberOf(user.balance) : 0
    readonly property string webDomain: String(controller.consoleUrl).replace(/^[a-z]+:\/\//i, "").split("/")[0]

    function notify(text, isError) { controller.showNotice(text, isError, noticeMs) }
    function showError(error) { notify(error, true) }

    function setCloseToTray(wanted) {
        controller.setCloseToTray(wanted).owner(screen).then(function() {
            notify(wanted ? Strings.closeToTrayOn : Strings.closeToTrayOff, false)
        })
    }
    function setAutostart(wanted) {
        controller.setAutostart(wanted).owner(screen).then(function() {
            notify(wanted ? Strings.autostartOn : Strings.autostartOff, false)
        }, showError)
    }
    function copyTerminalCommand() {
        controller.copyText(controller.terminalProxyCommand)
        notify(Strings.terminalCopied, false)
    }
    function copySubscriptionLink() {
        const link = sub ? textOf(sub.subscribeUrl, "") : ""
        if (link === "") {
            notify(Strings.subLinkMissing, true)
            return
        }
        controller.copyText(link)
        notify(Strings.subLinkCopied, false)
    }
    function savePort(text) {
        const problem = controller.mixedPortInputError(text)
        if (problem !== "") {
            notify(problem, true)
            return
        }
        const port = controller.parseMixedPort(text)
        portDialog.busy = true
        controller.setMixedPort(port).owner(screen).then(function() {
            portDialog.busy = false
            if (portDialog.opened) portDialog.close()
            notify(Strings.portUpdatedPrefix + port, false)
        }, function(error) {
            portDialog.busy = false
            showError(error)
        })
    }
    function submitTicket(subject, message) {
        ticketDialog.busy = true
        controller.submitTicket(subject, message).owner(screen).then(function() {
            ticketDialog.busy = false
            ticketDialog.close()
            ticketDialog.clear()
            notify(Strings.ticketSent, false)
        }, function(error) {
            ticketDialog.busy = false
            showError(error)
        })
    }
    // A failed check counts as being up to date.
    function checkForUpdate() {
        const upToDate = function() { notify(Strings.upToDate, false) }
        controller.checkForUpdate().owner(screen).then(function(offer) {
            if (!offer) {
                upToDate()
                return
            }
            updateDialog.version = offer.version
            updateDialog.notes = offer.notes
            updateDialog.url = offer.url
            updateDialog.open()
        }, upToDate)
    }

    Text {
        id: heading
        x: 28
        y: 26
        text: Strings.accountTitle
        color: Theme.text
        font.pixelSize: 22
        font.weight: Font.Bold
    }

    Flickable {
        id: scroller
        objectName: "accountScroller"
        anchors.top: heading.bottom
        anchors.topMargin: 18
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ThemedScrollBar { objectName: "accountScrollBar" }

        Column {
            id: column
            x: 28
            width: Math.min(920, scroller.width - 56)
            spacing: 16

            // The account.
            Card {
                objectName: "accountCard"
                width: parent.width
                height: accountBody.implicitHeight + 40
                Column {
                    id: accountBody
                    x: 20
                    y: 20
                    width: parent.width - 40
                    spacing: 16
                    Item {
                        width: parent.width
                        height: screen.compact ? identity.height + 12 + balance.height : Math.max(identity.height, balance.height)
                        Row {
                            id: identity
                            spacing: 14
                            width: screen.compact ? parent.width : parent.width - balance.width - 20
                            Logo { size: 48; anchors.verticalCenter: parent.verticalCenter }
                            Column {
                                spacing: 7
                                width: parent.width - 62
                                anchors.verticalCenter: parent.verticalCenter
                                Text {
                                    objectName: "accountName"
                                    width: parent.width
                                    text: screen.accountName
                                    color: Theme.text
                                    font.pixelSize: 17
                                    font.bold: true
                                    wrapMode: Text.WrapAnywhere
                                    maximumLineCount: 2
                                    elide: Text.ElideRight
                                }
                                Pill {
                                    objectName: "planPill"
                                    text: screen.planLabel
                                    tone: screen.usable ? Theme.green : Theme.grey
                                }
                            }
                        }
                        Column {
                            id: balance
                            x: screen.compact ? 62 : parent.width - width
                            y: screen.compact ? identity.height + 12 : (parent.height - height) / 2
                            spacing: 4
                            Text {
                                anchors.right: screen.compact ? undefined : parent.right
                                text: Strings.balanceLabel
                                color: Theme.grey
                                font.pixelSize: 13
                            }
                            Text {
                                objectName: "balance"
                                anchors.right: screen.compact ? undefined : parent.right
                                text: Display.formatYuan(screen.balanceCents)
                                color: Theme.orange
                                font.pixelSize: 22
                                font.weight: Font.Black
                            }
                        }
                    }
                    Item {
                        width: parent.width
                        height: Math.max(usedLine.implicitHeight, remainingLine.implicitHeight)
                        Text {
                            id: usedLine
                            objectName: "usedLine"
                            width: parent.width - remainingLine.implicitWidth - 12
                            text: Strings.usedPrefix + Display.formatBytes(screen.usedBytes) + Strings.totalInfix
                                  + Display.formatBytes(screen.limitBytes)
                            color: Theme.grey
                            font.pixelSize: 13
                            elide: Text.ElideRight
                        }
                        Text {
                            id: remainingLine
                            objectName: "remainingLine"
                            anchors.right: parent.right
                            text: Strings.remainingPrefix + Display.formatBytes(screen.remainingBytes)
                            color: Theme.orange
                            font.pixelSize: 13
                            font.weight: Font.DemiBold
                        }
                    }
                    Rectangle {
                        objectName: "usageBar"
                        width: parent.width
                        height: 8
                        radius: 4
                        color: Theme.input
                        Rectangle {
                            objectName: "usageFill"
                            width: parent.width * Math.max(0, Math.min(1, screen.usedRatio))
                            height: parent.height
                            radius: 4
                            color: Theme.orange
                        }
                    }
                    Text {
                        objectName: "accountForecast"
                        visible: text !== ""
                        width: parent.width
                        text: screen.controller.quotaForecast
                        color: Theme.grey
                        font.pixelSize: 12
                        elide: Text.ElideRight
                    }
                }
            }

            // The desktop.
            Card {
                width: parent.width
                height: desktopRows.implicitHeight + 8
                clip: true
                Column {
                    id: desktopRows
                    y: 4
                    width: parent.width
                    SettingRow {
                        objectName: "closeToTrayRow"
                        divider: false
                        iconName: "desktop"
                        title: Strings.closeToTrayTitle
                        line: Strings.closeToTrayLine
                        trailing: "switch"
                        on: screen.controller.closeToTray
                        onToggled: (wanted) => screen.setCloseToTray(wanted)
                    }
                    SettingRow {
                        objectName: "autostartRow"
                        iconName: "power"
                        iconColor: Theme.green
                        title: Strings.autostartTitle
                        line: Strings.autostartLine
                        trailing: "switch"
                        on: screen.controller.autostartEnabled
                        onToggled: (wanted) => screen.setAutostart(wanted)
                    }
                    SettingRow {
                        objectName: "portRow"
                        iconName: "network"
                        iconColor: Theme.blue
                        title: Strings.portTitle
                        line: Strings.portLinePrefix + screen.controller.effectiveMixedPort + Strings.portLineSuffix
                        trailing: "icon"
                        actionIcon: "edit"
                        onClicked: portDialog.open()
                    }
                    SettingRow {
                        objectName: "terminalRow"
                        iconName: "terminal"
                        iconColor: Theme.blue
                        title: Strings.terminalTitle
                        line: screen.controller.terminalProxyCommand
                        trailing: "icon"
                        actionIcon: "copy"
                        onClicked: screen.copyTerminalCommand()
                    }
                    SettingRow {
                        objectName: "repairRow"
                        iconName: "sync"
                        iconColor: Theme.green
                        title: Strings.repairTitle
                        line: Strings.repairLine
                        trailing: "icon"
                        actionIcon: "chevron"
                        onClicked: screen.controller.repairNetwork()
                    }
                    SettingRow {
                        objectName: "privilegeRow"
                        iconName: screen.controller.isAdmin ? "verified" : "shield"
                        iconColor: screen.controller.isAdmin ? Theme.green : Theme.amber
                        title: Strings.privilegeTitle
                        line: screen.controller.isAdmin ? Strings.privilegeAdmin : Strings.privilegeStandard
                        lineColor: screen.controller.isAdmin ? Theme.green : Theme.amber
                    }
                }
            }

            // Preferences.
            Card {
                width: parent.width
                height: preferenceRows.implicitHeight + 8
                clip: true
                Column {
                    id: preferenceRows
                    y: 4
                    width: parent.width
                    SettingRow {
                        objectName: "autoSiteRow"
                        divider: false
                        iconName: "compass"
                        title: Strings.autoSiteTitle
                        line: Strings.autoSiteLine
                        trailing: "switch"
                        on: screen.controller.autoConnectSite
                        onToggled: (wanted) => screen.controller.setAutoConnectSite(wanted)
                    }
                    SettingRow {
                        objectName: "themeRow"
                        iconName: screen.controller.darkMode ? "moon" : "sun"
                        iconColor: Theme.amber
                        title: Strings.themeTitle
                        line: Strings.themeLine
                        trailing: "switch"
                        on: screen.controller.darkMode
                        onToggled: screen.controller.toggleDarkMode()
                    }
                    SettingRow {
                        objectName: "subLinkRow"
                        iconName: "link"
                        iconColor: Theme.blue
                        title: Strings.subLinkTitle
                        line: Strings.subLinkLine
                        trailing: "icon"
                        actionIcon: "copy"
                        onClicked: screen.copySubscriptionLink()
                    }
                }
            }

            // Support.
            Card {
                width: parent.width
                height: supportRows.implicitHeight + 8
                clip: true
                Column {
                    id: supportRows
                    y: 4
                    width: parent.width
                    SettingRow {
                        objectName: "chatRow"
                        divider: false
                        iconName: "send"
                        iconColor: Theme.blue
                        title: Strings.chatTitle
                        line: Strings.chatLine
                        trailing: "icon"
                        actionIcon: "forward"
                        onClicked: screen.controller.openUrl(screen.controller.chatGroupUrl)
                    }
                    SettingRow {
                        objectName: "ticketRow"
                        iconName: "ticket"
                        title: Strings.ticketTitle
                        line: Strings.ticketLine
                        trailing: "icon"
                        actionIcon: "forward"
                        onClicked: ticketDialog.open()
                    }
                    SettingRow {
                        objectName: "consoleRow"
                        iconName: "globe"
                        iconColor: Theme.green
                        title: Strings.consoleRowTitle
                        line: screen.webDomain + Strings.consoleLineSuffix
                        trailing: "icon"
                        actionIcon: "forward"
                        onClicked: screen.controller.openUrl(screen.controller.consoleUrl)
                    }
                    SettingRow {
                        objectName: "updateRow"
                        iconName: "sync"
                        iconColor: Theme.amber
                        title: Strings.updateCheckTitle
                        line: Strings.updateCheckLine
                        trailing: "icon"
                        actionIcon: "forward"
                        onClicked: screen.checkForUpdate()
                    }
                }
            }

            OutlineButton {
                objectName: "logoutButton"
                width: parent.width
                implicitHeight: 48
                tone: Theme.red
                iconName: "logOut"
                text: Strings.logout
                onClicked: screen.controller.logout()
            }
        }
    }

    PortDialog {
        id: portDialog
        objectName: "portDialog"
        configuredPort: screen.controller.mixedPort
        onSaveRequested: (text) => screen.savePort(text)
    }
    TicketDialog {
        id: ticketDialog
        objectName: "ticketDialog"
        onSubmitRequested: (subject, message) => screen.submitTicket(subject, message)
    }
    UpdateDialog {
        id: updateDialog
        objectName: "manualUpdateDialog"
        laterText: Strings.updateLaterManual
        onAccepted: screen.controller.openUrl(url)
    }
}
