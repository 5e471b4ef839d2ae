import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic
import Velmora.App

// Section 0: the whole connection on one page. A console of two columns from 820 pixels of
// the screen's own width, one scrolling column below that.
Item {
    id: screen
    required property var controller
    readonly property bool wide: width >= 820
    readonly property bool connected: controller.status === Controller.Connected
    readonly property var subscription: controller.subscription
    readonly property bool hasSubscription: subscription !== undefined && subscription !== null
    readonly property var growth: controller.growth
    readonly property var legacyNotice: growth !== undefined ? growth.legacyNotice : undefined
    readonly property bool showPromo: legacyNotice !== undefined && legacyNotice !== null && legacyNotice.bannerTitle !== ""
    readonly property int noticeMs: 2000
    // The glow's breath, 0..1 and back over 1800 ms each way, for the life of the screen.
    property real pulse: 0
    // A quick site is being opened; further taps wait for it.
    property bool siteBusy: false
    signal openNodes()
    signal openRewards()

    function notify(text, isError) { controller.showNotice(text, isError, noticeMs) }

    function toggleConnection() {
        controller.toggleConnection().owner(screen).then(null, function(error) { screen.notify(error, true) })
    }
    function chooseNode(name) {
        controller.selectNode(name).owner(screen).then(function() {
            picker.close()   // a no-op when the user closed it already
            screen.notify(Strings.switchedTo + name, false)
        }, function(error) { screen.notify(error, true) })
    }
    function copyAddress() {
        const address = controller.localProxyAddress
        if (controller.copyText(address)) notify(Strings.copiedAddress + address, false)
    }
    function setSystemProxy(value) {
        controller.setSystemProxy(value).owner(screen).then(null, function(error) { screen.notify(error, true) })
    }
    function setTunMode(value) {
        controller.setTunMode(value).owner(screen).then(null, function(error) { screen.notify(error, true) })
    }
    function checkIn() {
        if (checkInChip.tapAction !== "checkIn") { openRewards(); return }
        controller.checkIn().owner(screen).then(function(result) {
            checkInDialog.result = result
            checkInDialog.open()
        }, function(error) { screen.notify(error, true) })
    }
    function refresh() { controller.refreshAccount(false) }

    // The quick sites' opening flow: connect first when wanted, then the browser.
    function openSite(site) {
        if (siteBusy) return
        siteBusy = true
        if (controller.status !== Controller.Connected && controller.autoConnectSite) {
            notify(Strings.siteConnectingPrefix + site.name + "...", false)
            controller.connect().owner(screen).then(function() {
                openTimer.site = site
                openTimer.start()
            }, function(error) {
                screen.notify(Strings.openFailedPrefix + error, true)
                screen.siteBusy = false
            })
            return
        }
        launchSite(site)
    }
    function launchSite(site) {
        const address = controller.quickSiteAddress(site.url)
        if (!controller.openUrl(address)) notify(Strings.browserFailedPrefix + address, true)
        siteBusy = false
    }
    function addSite(name, url) {
        controller.addCustomSite(name, url).owner(screen).then(function() {
            wideWall.closeAddDialog()
            narrowWall.closeAddDialog()
            screen.notify(Strings.siteAdded, false)
        }, function(error) { screen.notify(error, true) })
    }
    function removeSite(site) {
        controller.removeCustomSite(site.id).owner(screen).then(function() {
            screen.notify(Strings.siteRemovedPrefix + site.name, false)
        }, function(error) { screen.notify(error, true) })
    }

    Timer {
        id: openTimer
        property var site: null
        interval: 500
        onTriggered: screen.launchSite(site)
    }

    // Nobody sees the glow while another section or no window is shown: it rests then,
    // and the window draws nothing for it.
    readonly property bool shown: visible && Window.visibility !== Window.Hidden && Window.visibility !== Window.Minimized
    // The glow moves a few pixels over 1.8 s, a quarter of a pixel per step at ten steps
    // a second: as smooth to the eye as sixty, for a sixth of the frames.
    Timer {
        objectName: "pulseTimer"
        interval: 100
        repeat: true
        running: screen.shown
        onTriggered: {
            const phase = (Date.now() % 3600) / 1800
            const t = phase <= 1 ? phase : 2 - phase
            screen.pulse = (1 - Math.cos(Math.PI * t)) / 2
        }
    }

    Rectangle {
        width: parent.width
        height: Math.min(parent.height, 380)
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.tint(screen.connected ? Theme.green : Theme.orange, Theme.dark ? 0.13 : 0.10) }
            GradientStop { position: 1; color: Theme.tint(screen.connected ? Theme.green : Theme.orange, 0) }
        }
    }

    // ---- narrow layout ----
    Flickable {
        id: narrow
        objectName: "accelerateNarrow"
        visible: !screen.wide
        anchors.fill: parent
        contentWidth: width
        contentHeight: narrowColumn.height + 40
        boundsBehavior: Flickable.DragOverBounds
        ScrollBar.vertical: ThemedScrollBar {}
        readonly property bool pulledFar: contentY < -72
        property bool refreshing: false
        onDraggingChanged: if (!dragging && pulledFar) { refreshing = true; screen.refresh(); refreshEnd.restart() }
        Timer { id: refreshEnd; interval: 900; onTriggered: narrow.refreshing = false }

        Spinner {
            objectName: "pullIndicator"
            visible: narrow.contentY < -16 || narrow.refreshing
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(8, -narrow.contentY / 2 - 12)
            width: 24
            height: 24
            opacity: narrow.refreshing ? 1 : Math.min(1, -narrow.contentY / 72)
        }

        Column {
            id: narrowColumn
            x: 16
            y: 18
            width: narrow.width - 32
            spacing: 14

            Item {
                width: parent.width
                height: 44
                Logo { id: narrowLogo; size: 36; anchors.verticalCenter: parent.verticalCenter }
                Column {
                    anchors.left: narrowLogo.right
                    anchors.leftMargin: 10
                    anchors.right: checkInChip.left
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    Text { text: "Velmora"; color: Theme.text; font.pixelSize: 19; font.weight: Font.Black }
                    Text {
                        objectName: "narrowHeaderLine"
                        width: parent.width
                        text: screen.hasSubscription ? Strings.remainingPrefix + Display.formatBytes(screen.subscription.remainingBytes)
                                                     : Strings.syncingTraffic
                        color: Theme.grey
                        font.pixelSize: 12
                        elide: Text.ElideRight
                    }
                }
                CheckInChip {
                    id: checkInChip
                    objectName: "checkInChip"
                    controller: screen.controller
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    onClicked: screen.checkIn()
                }
            }
            Item {
                width: parent.width
                height: 178 + 56
                ConnectButton {
                    objectName: "connectButtonNarrow"
                    controller: screen.controller
                    size: 178
                    pulse: screen.pulse
                    live: screen.shown && !screen.wide
                    anchors.centerIn: parent
                    onClicked: screen.toggleConnection()
                }
            }
            SpeedRow { objectName: "speedRowNarrow"; controller: screen.controller; width: parent.width }
            LineCard { objectName: "lineCardNarrow"; controller: screen.controller; width: parent.width; onClicked: picker.open() }
            ModeBar { controller: screen.controller; width: parent.width; onChosen: (mode) => screen.controller.setProxyMode(mode) }
            TakeoverCard {
                objectName: "takeoverNarrow"
                controller: screen.controller
                width: parent.width
                onCopyAddress: screen.copyAddress()
                onSystemProxyWanted: (value) => screen.setSystemProxy(value)
                onTunWanted: (value) => screen.setTunMode(value)
            }
            QuickSiteWall {
                id: narrowWall
                objectName: "wallNarrow"
                controller: screen.controller
                width: parent.width
                wide: false
                onOpenRequested: (site) => screen.openSite(site)
                onRemoveConfirmed: (site) => screen.removeSite(site)
                onAddRequested: (name, url) => screen.addSite(name, url)
            }
            Loader {
                width: parent.width
                active: screen.showPromo
                visible: active
                sourceComponent: PromoBanner {
                    objectName: "promoNarrow"
                    notice: screen.legacyNotice
                    onClicked: screen.controller.openUrl(screen.controller.webStoreUrl)
                }
            }
            ReferralBanner { objectName: "referralNarrow"; growth: screen.growth; width: parent.width; onClicked: screen.openRewards() }
        }
    }

    // ---- wide console layout ----
    Flickable {
        id: consoleView
        objectName: "accelerateWide"
        visible: screen.wide
        anchors.fill: parent
        contentWidth: width
        contentHeight: wideColumn.height + 48
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ThemedScrollBar {}

        Column {
            id: wideColumn
            width: Math.min(1140, consoleView.width - 56)
            x: (consoleView.width - width) / 2
            y: 26
            spacing: 20

            Item {
                width: parent.width
                height: 52
                Column {
                    anchors.left: parent.left
                    anchors.right: headerActions.left
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Text { text: Strings.consoleTitle; color: Theme.text; font.pixelSize: 24; font.weight: Font.Black }
                    Text {
                        objectName: "wideHeaderLine"
                        width: parent.width
                        text: screen.hasSubscription
                              ? screen.subscription.planLabel + Strings.remainingFastPrefix + Display.formatBytes(screen.subscription.remainingBytes)
                              : Strings.syncingAccount
                        color: Theme.grey
                        font.pixelSize: 13
                        elide: Text.ElideRight
                    }
                }
                Row {
                    id: headerActions
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    IconButton {
                        objectName: "refreshButton"
                        iconName: "sync"
                        tip: Strings.refreshTip
                        anchors.verticalCenter: parent.verticalCenter
                        onClicked: screen.refresh()
                    }
                    CheckInChip {
                        objectName: "checkInChipWide"
                        controller: screen.controller
                        anchors.verticalCenter: parent.verticalCenter
                        onClicked: screen.checkIn()
                    }
                }
            }

            Row {
                width: parent.width
                spacing: 20
                Column {
                    id: leftColumn
                    width: 368
                    spacing: 14
                    Card {
                        width: parent.width
                        height: connectArea.height + speedWide.height + 44
                        Item {
                            id: connectArea
                            y: 14
                            width: parent.width
                            height: 186 + 52
                            ConnectButton {
                                objectName: "connectButtonWide"
                                controller: screen.controller
                                size: 186
                                pulse: screen.pulse
                                live: screen.shown && screen.wide
                                anchors.centerIn: parent
                                onClicked: screen.toggleConnection()
                            }
                        }
                        SpeedRow {
                            id: speedWide
                            objectName: "speedRowWide"
                            controller: screen.controller
                            x: 14
                            anchors.top: connectArea.bottom
                            anchors.topMargin: 8
                            width: parent.width - 28
                        }
                    }
                    LineCard { objectName: "lineCardWide"; controller: screen.controller; width: parent.width; onClicked: picker.open() }
                    ModeBar { controller: screen.controller; width: parent.width; onChosen: (mode) => screen.controller.setProxyMode(mode) }
                    TakeoverCard {
                        objectName: "takeoverWide"
                        controller: screen.controller
                        width: parent.width
                        onCopyAddress: screen.copyAddress()
                        onSystemProxyWanted: (value) => screen.setSystemProxy(value)
                        onTunWanted: (value) => screen.setTunMode(value)
                    }
                }
                Column {
                    width: parent.width - leftColumn.width - parent.spacing
                    spacing: 14
                    Loader {
                        objectName: "quotaLoader"
                        width: parent.width
                        active: screen.hasSubscription
                        visible: active
                        sourceComponent: QuotaCard { objectName: "quotaCard"; subscription: screen.subscription; forecast: screen.controller.quotaForecast }
                    }
                    Card {
                        width: parent.width
                        height: wideWall.height + 32
                        QuickSiteWall {
                            id: wideWall
                            objectName: "wallWide"
                            x: 16
                            y: 16
                            width: parent.width - 32
                            controller: screen.controller
                            wide: true
                            onOpenRequested: (site) => screen.openSite(site)
                            onRemoveConfirmed: (site) => screen.removeSite(site)
                            onAddRequested: (name, url) => screen.addSite(name, url)
                        }
                    }
                    Loader {
                        width: parent.width
                        active: screen.showPromo
                        visible: active
                        sourceComponent: PromoBanner {
                            objectName: "promoWide"
                            notice: screen.legacyNotice
                            onClicked: screen.controller.openUrl(screen.controller.webStoreUrl)
                        }
                    }
                    ReferralBanner { objectName: "referralWide"; growth: screen.growth; width: parent.width; onClicked: screen.openRewards() }
                }
            }
        }
    }

    NodePicker {
        id: picker
        objectName: "nodePicker"
        controller: screen.controller
        onNodeChosen: (name) => screen.chooseNode(name)
        onOpenNodes: screen.openNodes()
    }
    CheckInResultDialog {
        id: checkInDialog
        objectName: "checkInResult"
        onOpenRewards: screen.openRewards()
    }
}
