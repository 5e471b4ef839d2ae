import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The service's growth features from one growth record: notice, trial, coupons, daily
// check-in, referral and the paid plans. A pure view of the controller; buying and
// claiming happen on the web store.
Item {
    id: screen
    required property var controller
    readonly property int noticeMs: 4000
    readonly property bool compact: width < 600
    property bool refreshing: false

    // Without a growth record the screen shows the service's standing terms.
    readonly property var absentGrowth: ({
        canCheckin: false, checkedInToday: false, todayGb: 0, todayLuckLabel: "", streakDays: 0,
        nextStreakTarget: null, nextStreakBonusGb: 0, totalGb: 0, weekCalendar: [],
        invitedRegisterCount: 0, referralTrafficGb: 0, totalBalanceCents: 0,
        cashbackMinPct: 10, cashbackMaxPct: 20, shareCouponName: "LUMO分享卡", paidInviteBonusGb: 10,
        tiers: [], activeCoupons: [], trial: null, partner: null, legacyNotice: null
    })
    readonly property var g: controller.growth ? controller.growth : absentGrowth
    readonly property var notice: present(g.legacyNotice) ? g.legacyNotice : null
    readonly property var partner: present(g.partner) ? g.partner : null
    readonly property var shownPlans: {
        const out = []
        const all = controller.plans || []
        for (let i = 0; i < all.length && out.length < 6; ++i) {
            if (!isFreePlan(all[i])) out.push(all[i])
        }
        return out
    }

    function present(v) { return v !== undefined && v !== null }
    function isFreePlan(p) {
        return !present(p.monthPrice) && !present(p.quarterPrice) && !present(p.halfYearPrice)
               && present(p.onetimePrice) && p.onetimePrice === 0
    }
    // The first price a plan has, with its term's name.
    function planPrice(p) {
        const prices = [p.monthPrice, p.quarterPrice, p.halfYearPrice, p.onetimePrice]
        for (let i = 0; i < prices.length; ++i) {
            if (present(prices[i])) return { cents: prices[i], term: Strings.planTerms[i] }
        }
        return { cents: 0, term: "" }
    }
    function onlyOnetime(p) {
        return present(p.onetimePrice) && !present(p.monthPrice) && !present(p.quarterPrice) && !present(p.halfYearPrice)
    }
    function streakDistance() { return Math.max(1, Math.min(30, g.nextStreakTarget - g.streakDays)) }
    function progressLine() {
        const total = Number(g.totalGb).toFixed(2)
        if (!present(g.nextStreakTarget)) return Strings.checkinTotalPrefix + total + Strings.checkinTotalSuffix
        return Strings.streakProgress(streakDistance(), g.nextStreakBonusGb, total)
    }
    function couponBadge(c) { return c.zheLabel !== "" ? c.zheLabel : "-" + c.discountPercent + "%" }

    function notify(text, isError) { controller.showNotice(text, isError, noticeMs) }
    function showError(error) { notify(error, true) }
    function openStore() { controller.openUrl(controller.webStoreUrl) }
    function refresh() {
        if (refreshing) return
        refreshing = true
        const settle = function() { screen.refreshing = false }
        controller.refreshAccount(false).owner(screen).then(settle, settle)
    }
    function checkIn() {
        controller.checkIn().owner(screen).then(function(result) {
            resultDialog.result = result
            resultDialog.open()
        }, showError)
    }
    function copyCoupon(code) {
        controller.copyText(code)
        notify(Strings.couponCopiedPrefix + code + Strings.couponCopiedSuffix, false)
    }
    function copyShareText() {
        controller.inviteShareText().owner(screen).then(function(text) {
            controller.copyText(text)
            notify(Strings.shareCopied, false)
        }, showError)
    }
    function copyInviteLink() {
        controller.inviteLink().owner(screen).then(function(link) {
            controller.copyText(link)
            notify(Strings.linkCopied, false)
        }, showError)
    }

    Text {
        id: heading
        x: 28
        y: 26
        text: Strings.rewardsTitle
        color: Theme.text
        font.pixelSize: 22
        font.weight: Font.Bold
    }
    AbstractButton {
        id: refreshButton
        objectName: "refreshButton"
        x: Math.min(28 + column.width, screen.width - 28) - width
        anchors.verticalCenter: heading.verticalCenter
        width: 36
        height: 36
        hoverEnabled: true
        onClicked: screen.refresh()
        ThemedToolTip {
            objectName: "refreshTip"
            text: Strings.refresh
            visible: refreshButton.hovered
        }
        background: Rectangle { radius: 10; color: refreshButton.hovered ? Theme.input : "transparent" }
        contentItem: Item {
            Icon {
                anchors.centerIn: parent
                width: 20
                height: 20
                name: "sync"
                color: screen.refreshing ? Theme.orange : Theme.grey
                RotationAnimator on rotation {
                    running: screen.refreshing
                    from: 0
                    to: 360
                    duration: 900
                    loops: Animation.Infinite
                }
            }
        }
    }

    Flickable {
        id: scroller
        objectName: "rewardsScroller"
        readonly property real pullDistance: Math.max(0, -contentY)
        anchors.top: heading.bottom
        anchors.topMargin: 18
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.DragOverBounds
        clip: true
        ScrollBar.vertical: ThemedScrollBar {}
        // Pulling the list down past the mark and letting go refreshes.
        onDragEnded: if (pullDistance >= 64) screen.refresh()

        Spinner {
            objectName: "pullIndicator"
            visible: scroller.pullDistance > 4 || screen.refreshing
            opacity: screen.refreshing ? 1 : Math.min(1, scroller.pullDistance / 64)
            width: 26
            height: 26
            x: (scroller.width - width) / 2
            y: -Math.max(scroller.pullDistance, screen.refreshing ? 40 : 0) + 8
            color: Theme.orange
        }

        Column {
            id: column
            x: 28
            width: Math.min(960, scroller.width - 56)
            spacing: 16

            // 1. The promotional notice.
            Rectangle {
                objectName: "noticeCard"
                visible: screen.notice !== null && screen.notice.bannerTitle !== ""
                width: parent.width
                height: visible ? noticeBody.height + 36 : 0
                radius: Theme.cardRadius
                border.width: 1
                border.color: Theme.tint(Theme.orange, 0.35)
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: Theme.tint(Theme.orange, Theme.dark ? 0.20 : 0.13) }
                    GradientStop { position: 1; color: Theme.tint(Theme.amber, Theme.dark ? 0.10 : 0.07) }
                }
                Item {
                    id: noticeBody
                    x: 18
                    y: 18
                    width: parent.width - 36
                    height: screen.compact ? noticeTexts.height + 12 + noticeButton.height : Math.max(noticeTexts.height, noticeButton.height)
                    Icon {
                        id: noticeIcon
                        width: 26
                        height: 26
                        name: "premium"
                        color: Theme.amber
                    }
                    Column {
                        id: noticeTexts
                        x: 40
                        width: parent.width - 40 - (screen.compact ? 0 : noticeButton.width + 16)
                        spacing: 5
                        Text {
                            objectName: "noticeTitle"
                            width: parent.width
                            text: screen.notice ? screen.notice.bannerTitle : ""
                            color: Theme.text
                            font.pixelSize: 16
                            font.bold: true
                            wrapMode: Text.Wrap
                        }
                        Text {
                            width: parent.width
                            visible: text !== ""
                            text: screen.notice ? screen.notice.bannerDesc : ""
                            color: Theme.grey
                            font.pixelSize: 13
                            wrapMode: Text.Wrap
                        }
                    }
                    OutlineButton {
                        filled: true
                        id: noticeButton
                        objectName: "noticeButton"
                        x: screen.compact ? 40 : parent.width - width
                        y: screen.compact ? noticeTexts.height + 12 : (parent.height - height) / 2
                        text: screen.notice && screen.notice.ctaLabel !== "" ? screen.notice.ctaLabel : Strings.noticeDefaultCta
                        onClicked: screen.openStore()
                    }
                }
            }

            // 2. The free trial.
            Rectangle {
                objectName: "trialCard"
                visible: screen.present(screen.g.trial) && screen.g.trial.canClaim
                width: parent.width
                height: visible ? trialBody.height + 36 : 0
                radius: Theme.cardRadius
                color: Theme.tint(Theme.green, Theme.dark ? 0.12 : 0.08)
                border.width: 1
                border.color: Theme.tint(Theme.green, 0.35)
                Item {
                    id: trialBody
                    x: 18
                    y: 18
                    width: parent.width - 36
                    height: screen.compact ? trialTexts.height + 12 + trialButton.height : Math.max(trialTexts.height, trialButton.height)
                    Icon { width: 26; height: 26; name: "gift"; color: Theme.green }
                    Column {
                        id: trialTexts
                        x: 40
                        width: parent.width - 40 - (screen.compact ? 0 : trialButton.width + 16)
                        spacing: 5
                        Text {
                            objectName: "trialTitle"
                            width: parent.width
                            text: screen.present(screen.g.trial) ? Strings.trialTitle(screen.g.trial.eligibleGb, screen.g.trial.hours) : ""
                            color: Theme.text
                            font.pixelSize: 16
                            font.bold: true
                            wrapMode: Text.Wrap
                        }
                        Text {
                            width: parent.width
                            text: Strings.trialLine
                            color: Theme.grey
                            font.pixelSize: 13
                            wrapMode: Text.Wrap
                        }
                    }
                    OutlineButton {
                        filled: true
                        id: trialButton
                        objectName: "trialButton"
                        x: screen.compact ? 40 : parent.width - width
                        y: screen.compact ? trialTexts.height + 12 : (parent.height - height) / 2
                        tone: Theme.green
                        text: Strings.trialClaim
                        onClicked: screen.openStore()
                    }
                }
            }

            // 3. The coupon wallet.
            Card {
                objectName: "couponCard"
                width: parent.width
                height: couponBody.implicitHeight + 36
                Column {
                    id: couponBody
                    x: 18
                    y: 18
                    width: parent.width - 36
                    spacing: 12
                    Item {
                        width: parent.width
                        height: Math.max(couponHeader.implicitHeight, couponGo.height)
                        Row {
                            id: couponHeader
                            spacing: 10
                            width: parent.width - couponGo.width - 8
                            anchors.verticalCenter: parent.verticalCenter
                            Icon { width: 22; height: 22; name: "ticket"; color: Theme.amber; anchors.verticalCenter: parent.verticalCenter }
                            Text {
                                objectName: "couponTitle"
                                width: parent.width - 32
                                anchors.verticalCenter: parent.verticalCenter
                                text: Strings.couponsTitlePrefix + screen.g.activeCoupons.length + Strings.couponsTitleSuffix
                                color: Theme.text
                                font.pixelSize: 16
                                font.bold: true
                                wrapMode: Text.Wrap
                            }
                        }
                        TextButton {
                            id: couponGo
                            objectName: "couponGo"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: Strings.couponsGo
                            onClicked: screen.openStore()
                        }
                    }
                    Text {
                        objectName: "couponEmpty"
                        visible: screen.g.activeCoupons.length === 0
                        width: parent.width
                        text: Strings.couponsEmptyPrefix + screen.g.shareCouponName + Strings.couponsEmptySuffix
                        color: Theme.grey
                        font.pixelSize: 13
                        lineHeight: 1.2
                        wrapMode: Text.Wrap
                    }
                    Repeater {
                        model: screen.g.activeCoupons
                        delegate: AbstractButton {
                            id: coupon
                            required property var modelData
                            required property int index
                            objectName: "coupon" + index
                            width: couponBody.width
                            height: couponTexts.implicitHeight + 24
                            hoverEnabled: true
                            onClicked: screen.copyCoupon(modelData.code)
                            background: Rectangle {
                                radius: 13
                                color: coupon.hovered ? Theme.tint(Theme.orange, 0.08) : Theme.input
                                border.width: 1
                                border.color: Theme.tint(Theme.orange, coupon.hovered ? 0.45 : 0.18)
                            }
                            contentItem: Item {
                                Column {
                                    id: couponTexts
                                    x: 14
                                    width: parent.width - 60
                                    anchors.verticalCenter: parent.verticalCenter
                                    spacing: 5
                                    Row {
                                        spacing: 8
                                        Text {
                                            text: coupon.modelData.name
                                            color: Theme.text
                                            font.pixelSize: 15
                                            font.bold: true
                                            anchors.verticalCenter: parent.verticalCenter
                                        }
                                        Pill {
                                            objectName: "couponBadge"
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: screen.couponBadge(coupon.modelData)
                                            tone: "white"
                                            fill: Theme.orange
                                            fontSize: 11
                                        }
                                    }
                                    Text {
                                        width: parent.width
                                        text: Strings.couponCodePrefix + coupon.modelData.code + " · "
                                              + (coupon.modelData.neverExpires ? Strings.couponNeverExpires : Strings.couponLimited)
                                              + Strings.couponAllPlans
                                        color: Theme.grey
                                        font.pixelSize: 13
                                        wrapMode: Text.Wrap
                                    }
                                }
                                Icon {
                                    anchors.right: parent.right
                                    anchors.rightMargin: 16
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 20
                                    height: 20
                                    name: "copy"
                                    color: Theme.orange
                                }
                            }
                        }
                    }
                }
            }

            // 4. The daily check-in.
            Rectangle {
                objectName: "checkinCard"
                width: parent.width
                height: checkinBody.implicitHeight + 36
                radius: Theme.cardRadius
                color: Theme.dark ? Qt.tint(Theme.card, Theme.tint(Theme.orange, 0.07)) : Qt.tint(Theme.card, Theme.tint(Theme.orange, 0.05))
                border.width: 1
                border.color: Theme.tint(Theme.orange, 0.30)
                Column {
                    id: checkinBody
                    x: 18
                    y: 18
                    width: parent.width - 36
                    spacing: 14
                    Item {
                        width: parent.width
                        height: Math.max(checkinHeader.implicitHeight, streakPill.height)
                        Row {
                            id: checkinHeader
                            spacing: 10
                            width: parent.width - streakPill.width - 8
                            anchors.verticalCenter: parent.verticalCenter
                            Icon { width: 22; height: 22; name: "gift"; color: Theme.orange; anchors.verticalCenter: parent.verticalCenter }
                            Text {
                                width: parent.width - 32
                                anchors.verticalCenter: parent.verticalCenter
                                text: Strings.checkinTitle
                                color: Theme.text
                                font.pixelSize: 16
                                font.bold: true
                                wrapMode: Text.Wrap
                            }
                        }
                        Pill {
                            id: streakPill
                            objectName: "streakPill"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            tone: Theme.green
                            text: screen.g.canCheckin ? Strings.streakPillPrefix + screen.g.streakDays + Strings.daysSuffix
                                                      : Strings.checkinMembersOnly
                        }
                    }
                    Text {
                        objectName: "checkinProgress"
                        visible: screen.g.canCheckin
                        width: parent.width
                        text: screen.g.canCheckin ? screen.progressLine() : ""
                        color: Theme.text
                        font.pixelSize: 14
                        wrapMode: Text.Wrap
                    }
                    Row {
                        objectName: "weekCalendar"
                        visible: screen.g.canCheckin && screen.g.weekCalendar.length > 0
                        width: parent.width
                        spacing: 8
                        Repeater {
                            model: screen.g.canCheckin ? screen.g.weekCalendar : []
                            delegate: Rectangle {
                                id: day
                                required property var modelData
                                required property int index
                                readonly property bool isToday: modelData.label === Strings.today
                                readonly property int count: screen.g.weekCalendar.length
                                objectName: "day" + index
                                width: (checkinBody.width - 8 * (count - 1)) / count
                                height: 58
                                radius: 12
                                color: modelData.checked ? Theme.tint(Theme.green, 0.14) : Theme.input
                                border.width: modelData.checked || isToday ? 1.2 : 0
                                border.color: modelData.checked ? Theme.tint(Theme.green, 0.7) : Theme.orange
                                Column {
                                    anchors.centerIn: parent
                                    spacing: 5
                                    Text {
                                        anchors.horizontalCenter: parent.horizontalCenter
                                        text: day.modelData.label
                                        color: day.isToday ? Theme.orange : Theme.grey
                                        font.pixelSize: 12
                                        font.bold: day.isToday
                                    }
                                    Text {
                                        objectName: "dayValue"
                                        anchors.horizontalCenter: parent.horizontalCenter
                                        text: day.modelData.checked ? "+" + Number(day.modelData.totalGb).toFixed(1) + "G"
                                              : (day.isToday ? Strings.pending : "—")
                                        color: day.modelData.checked ? Theme.green : (day.isToday ? Theme.orange : Theme.grey)
                                        font.pixelSize: day.width < 60 ? 11 : 13
                                        font.weight: Font.DemiBold
                                    }
                                }
                            }
                        }
                    }
                    // Checked in today: a quiet record of what it brought.
                    Rectangle {
                        objectName: "checkinDone"
                        visible: screen.g.canCheckin && screen.g.checkedInToday
                        width: parent.width
                        height: visible ? 46 : 0
                        radius: Theme.inputRadius
                        color: "transparent"
                        border.width: 1
                        border.color: Theme.tint(Theme.green, 0.45)
                        Row {
                            anchors.centerIn: parent
                            spacing: 8
                            Icon { width: 18; height: 18; name: "check"; color: Theme.green; anchors.verticalCenter: parent.verticalCenter }
                            Text {
                                objectName: "checkinDoneText"
                                anchors.verticalCenter: parent.verticalCenter
                                text: Strings.checkinDonePrefix + Number(screen.g.todayGb).toFixed(2) + " GB（" + screen.g.todayLuckLabel + "）"
                                color: Theme.green
                                font.pixelSize: 14
                                font.weight: Font.DemiBold
                            }
                        }
                    }
                    PrimaryButton {
                        objectName: "checkinButton"
                        visible: screen.g.canCheckin && !screen.g.checkedInToday
                        width: parent.width
                        implicitHeight: 46
                        enabled: !screen.controller.checkingIn
                        text: screen.controller.checkingIn ? Strings.checkinBusy : Strings.checkinButton
                        onClicked: screen.checkIn()
                    }
                    Text {
                        objectName: "checkinHint"
                        visible: !screen.g.canCheckin
                        width: parent.width
                        text: screen.notice && screen.notice.checkinHint !== "" ? screen.notice.checkinHint : Strings.checkinClosedHint
                        color: Theme.grey
                        font.pixelSize: 13
                        lineHeight: 1.2
                        wrapMode: Text.Wrap
                    }
                    OutlineButton {
                        filled: true
                        objectName: "checkinStore"
                        visible: !screen.g.canCheckin
                        text: Strings.checkinStore
                        onClicked: screen.openStore()
                    }
                }
            }

            // 5. Referral, or the partner's own programme.
            Card {
                objectName: "referralCard"
                width: parent.width
                height: referralBody.implicitHeight + 36
                Column {
                    id: referralBody
                    x: 18
                    y: 18
                    width: parent.width - 36
                    spacing: 14
                    Row {
                        spacing: 10
                        width: parent.width
                        Icon {
                            width: 22
                            height: 22
                            name: screen.partner ? "premium" : "trophy"
                            color: Theme.amber
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            objectName: "referralTitle"
                            width: parent.width - 32
                            anchors.verticalCenter: parent.verticalCenter
                            text: screen.partner ? Strings.partnerTitle(screen.partner.commissionRate)
                                                 : Strings.referralTitle(screen.g.cashbackMinPct, screen.g.cashbackMaxPct)
                            color: Theme.text
                            font.pixelSize: 16
                            font.bold: true
                            wrapMode: Text.Wrap
                        }
                    }
                    Text {
                        objectName: "referralText"
                        width: parent.width
                        text: screen.partner
                              ? Strings.partnerText(screen.partner.inviteCode, screen.partner.discountPercent, screen.partner.commissionRate)
                              : Strings.referralText(screen.g.shareCouponName, screen.g.cashbackMinPct, screen.g.cashbackMaxPct,
                                                     screen.g.paidInviteBonusGb)
                        color: Theme.grey
                        font.pixelSize: 13
                        lineHeight: 1.25
                        wrapMode: Text.Wrap
                    }
                    Row {
                        id: figures
                        width: parent.width
                        spacing: 10
                        readonly property var items: screen.partner
                            ? [{ label: Strings.referredLabel, value: screen.partner.referredUsers + Strings.peopleSuffix, tone: Theme.text },
                               { label: Strings.paidOrdersLabel, value: screen.partner.paidOrders + Strings.ordersSuffix, tone: Theme.text },
                               { label: Strings.commissionLabel, value: Display.formatYuan(screen.partner.totalCommissionCents), tone: Theme.green }]
                            : [{ label: Strings.invitedLabel, value: screen.g.invitedRegisterCount + Strings.peopleSuffix, tone: Theme.text },
                               { label: Strings.cashbackLabel, value: Display.formatYuan(screen.g.totalBalanceCents), tone: Theme.green },
                               { label: Strings.referralTrafficLabel, value: Number(screen.g.referralTrafficGb).toFixed(0) + " GB", tone: Theme.orange }]
                        Repeater {
                            model: figures.items
                            delegate: Rectangle {
                                required property var modelData
                                required property int index
                                objectName: "figure" + index
                                width: (figures.width - 20) / 3
                                height: 68
                                radius: 13
                                color: Theme.input
                                Column {
                                    anchors.centerIn: parent
                                    spacing: 6
                                    Text {
                                        objectName: "figureValue"
                                        anchors.horizontalCenter: parent.horizontalCenter
                                        text: modelData.value
                                        color: modelData.tone
                                        font.pixelSize: 18
                                        font.weight: Font.Black
                                    }
                                    Text {
                                        anchors.horizontalCenter: parent.horizontalCenter
                                        text: modelData.label
                                        color: Theme.grey
                                        font.pixelSize: 12
                                    }
                                }
                            }
                        }
                    }
                    Row {
                        spacing: 10
                        OutlineButton {
                            filled: true
                            objectName: "shareButton"
                            iconName: "share"
                            text: screen.partner ? Strings.partnerShareText : Strings.shareText
                            onClicked: screen.copyShareText()
                        }
                        OutlineButton {
                            objectName: "linkButton"
                            iconName: "copy"
                            text: Strings.copyLink
                            onClicked: screen.copyInviteLink()
                        }
                    }
                    Text {
                        objectName: "tiersHeading"
                        visible: !screen.partner && screen.g.tiers.length > 0
                        width: parent.width
                        topPadding: 4
                        text: Strings.tiersHeading + (screen.notice ? screen.notice.tierSuffix : "")
                        color: Theme.text
                        font.pixelSize: 14
                        font.bold: true
                        wrapMode: Text.Wrap
                    }
                    Rectangle {
                        objectName: "tierTable"
                        visible: !screen.partner && screen.g.tiers.length > 0
                        width: parent.width
                        height: visible ? tierRows.implicitHeight : 0
                        radius: 13
                        color: "transparent"
                        border.width: 1
                        border.color: Theme.border
                        Column {
                            id: tierRows
                            width: parent.width
                            Repeater {
                                model: screen.partner ? [] : screen.g.tiers
                                delegate: Item {
                                    id: tier
                                    required property var modelData
                                    required property int index
                                    objectName: "tier" + index
                                    width: tierRows.width
                                    height: 58
                                    Rectangle {
                                        visible: tier.index > 0
                                        x: 14
                                        width: parent.width - 28
                                        height: 1
                                        color: Theme.border
                                    }
                                    Column {
                                        x: 16
                                        width: parent.width - 130
                                        anchors.verticalCenter: parent.verticalCenter
                                        spacing: 3
                                        Text { text: tier.modelData.plan; color: Theme.text; font.pixelSize: 14; font.weight: Font.DemiBold; elide: Text.ElideRight; width: parent.width }
                                        Text { text: tier.modelData.spec; color: Theme.grey; font.pixelSize: 12; elide: Text.ElideRight; width: parent.width }
                                    }
                                    Column {
                                        anchors.right: parent.right
                                        anchors.rightMargin: 16
                                        anchors.verticalCenter: parent.verticalCenter
                                        spacing: 3
                                        Text {
                                            anchors.right: parent.right
                                            text: Strings.tierCashbackPrefix + tier.modelData.cashback
                                            color: Theme.green
                                            font.pixelSize: 15
                                            font.bold: true
                                        }
                                        Text { anchors.right: parent.right; text: Strings.tierCashbackUnder; color: Theme.grey; font.pixelSize: 11 }
                                    }
                                }
                            }
                        }
                    }
                }
            }

            // 6. The paid plans.
            Item {
                objectName: "plansHeader"
                visible: screen.shownPlans.length > 0
                width: parent.width
                height: visible ? 36 : 0
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - plansGo.width - 8
                    text: Strings.plansHeading
                    color: Theme.text
                    font.pixelSize: 16
                    font.bold: true
                    elide: Text.ElideRight
                }
                TextButton {
                    id: plansGo
                    objectName: "plansGo"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: Strings.plansGo
                    onClicked: screen.openStore()
                }
            }
            Repeater {
                model: screen.shownPlans
                delegate: AbstractButton {
                    id: plan
                    required property var modelData
                    required property int index
                    readonly property var price: screen.planPrice(modelData)
                    objectName: "plan" + index
                    width: column.width
                    height: planTexts.implicitHeight + 32
                    hoverEnabled: true
                    onClicked: screen.openStore()
                    background: Rectangle {
                        radius: Theme.cardRadius
                        color: Theme.card
                        border.width: 1
                        border.color: plan.hovered ? Theme.tint(Theme.orange, 0.6) : Theme.border
                    }
                    contentItem: Item {
                        Column {
                            id: planTexts
                            x: 18
                            width: parent.width - 36 - priceColumn.width - 12
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8
                            Flow {
                                width: parent.width
                                spacing: 8
                                Text {
                                    objectName: "planName"
                                    text: plan.modelData.name
                                    color: Theme.text
                                    font.pixelSize: 16
                                    font.bold: true
                                }
                                Pill {
                                    objectName: "planChip"
                                    tone: screen.onlyOnetime(plan.modelData) ? Theme.blue : Theme.orange
                                    text: (screen.onlyOnetime(plan.modelData) ? Strings.planOnetimeChip : Strings.planMonthlyChip)
                                          + plan.modelData.transferEnable + "G"
                                }
                                Pill {
                                    objectName: "halfYearChip"
                                    visible: screen.present(plan.modelData.halfYearPrice)
                                    tone: Theme.green
                                    text: visible ? Strings.planHalfYearChip + Display.formatYuan(plan.modelData.halfYearPrice) : ""
                                }
                            }
                            Text {
                                width: parent.width
                                text: Strings.planLine
                                color: Theme.grey
                                font.pixelSize: 13
                                wrapMode: Text.Wrap
                            }
                        }
                        Column {
                            id: priceColumn
                            anchors.right: parent.right
                            anchors.rightMargin: 18
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text {
                                objectName: "planPrice"
                                anchors.right: parent.right
                                text: Display.formatYuan(plan.price.cents)
                                color: Theme.orange
                                font.pixelSize: 21
                                font.weight: Font.Black
                            }
                            Text {
                                objectName: "planTerm"
                                anchors.right: parent.right
                                text: "/ " + plan.price.term
                                color: Theme.grey
                                font.pixelSize: 12
                            }
                        }
                    }
                }
            }
        }
    }

    RewardsCheckinDialog {
        id: resultDialog
        objectName: "checkinResultDialog"
    }
}
