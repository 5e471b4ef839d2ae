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
            OfferCard {
                name: "notice"
                visible: screen.notice !== null && screen.notice.bannerTitle !== ""
                compact: screen.compact
                iconName: "premium"
                iconColor: Theme.amber
                tone: Theme.orange
                toneEnd: Theme.amber
                strength: Theme.dark ? 0.20 : 0.13
                title: screen.notice ? screen.notice.bannerTitle : ""
                text: screen.notice ? screen.notice.bannerDesc : ""
                buttonText: screen.notice && screen.notice.ctaLabel !== "" ? screen.notice.ctaLabel : Strings.noticeDefaultCta
                onClicked: screen.openStore()
            }

            // 2. The free trial.
            OfferCard {
                name: "trial"
                visible: screen.present(screen.g.trial) && screen.g.trial.canClaim
                compact: screen.compact
                iconName: "gift"
                tone: Theme.green
                strength: Theme.dark ? 0.12 : 0.08
                title: screen.present(screen.g.trial) ? Strings.trialTitle(screen.g.trial.eligibleGb, screen.g.trial.hours) : ""
                text: Strings.trialLine
                buttonText: Strings.trialClaim
                onClicked: screen.openStore()
            }

            // 3. The coupon wallet.
            CouponWallet { rewards: screen }

            // 4. The daily check-in.
            CheckinCard { rewards: screen }

            // 5. Referral, or the partner's own programme.
            ReferralCard { rewards: screen }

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
                delegate: PlanCard {
                    required property var modelData
                    required property int index
                    objectName: "plan" + index
                    rewards: screen
                    info: modelData
                    width: column.width
                }
            }
        }
    }

    RewardsCheckinDialog {
        id: resultDialog
        objectName: "checkinResultDialog"
    }
}
