import QtQuick
import QtTest
import Velmora.App

// The rewards section's display rules over a controller whose fields the test sets.
Item {
    id: top
    width: 1000
    height: 700

    QtObject {
        id: fake
        property var growth: null
        property var plans: []
        property bool checkingIn: false
        property string webStoreUrl: "https://store.example.test/plans"
        property var calls: []
        property var notices: []
        property var copied: []
        property var opened: []
        // Operations settle at once, successfully.
        function settled(value) {
            return { owner: function() { return this }, then: function(ok) { if (ok) ok(value); return this } }
        }
        function refreshAccount(silent) { calls.push("refreshAccount"); return settled() }
        function showNotice(text, isError, ms) { notices.push([text, isError, ms]) }
        function copyText(text) { copied.push(text) }
        function openUrl(url) { opened.push(url) }
    }

    Component {
        id: screenComponent
        RewardsScreen { controller: fake }
    }

    function growth(over) {
        const g = {
            canCheckin: true, checkedInToday: false, todayGb: 0, todayLuckLabel: "", streakDays: 3,
            nextStreakTarget: 10, nextStreakBonusGb: 5, totalGb: 12.5, weekCalendar: [],
            invitedRegisterCount: 4, referralTrafficGb: 8.4, totalBalanceCents: 1680,
            cashbackMinPct: 10, cashbackMaxPct: 25, shareCouponName: "LUMO分享卡", paidInviteBonusGb: 10,
            tiers: [], activeCoupons: [], trial: null, partner: null, legacyNotice: null
        }
        for (const k in over) g[k] = over[k]
        return g
    }

    TestCase {
        name: "RewardsView"
        when: windowShown

        function init() {
            fake.growth = null
            fake.plans = []
            fake.checkingIn = false
            fake.calls = []
            fake.notices = []
            fake.copied = []
            fake.opened = []
        }
        function make() {
            const s = createTemporaryObject(screenComponent, top, { width: top.width, height: top.height })
            verify(s)
            return s
        }
        // Scrolls the section until the item is in the window, then clicks it.
        function click(s, item) {
            const scroller = child(s, "rewardsScroller")
            const y = item.mapToItem(scroller.contentItem, 0, 0).y
            scroller.contentY = Math.max(0, Math.min(y - 40, scroller.contentHeight - scroller.height))
            waitForRendering(s)
            mouseClick(item)
        }
        function child(item, name) {
            const found = findChild(item, name)
            verify(found, "no item named " + name)
            return found
        }

        function test_absent_growth_shows_the_standing_terms() {
            const s = make()
            verify(!child(s, "noticeCard").visible)
            verify(!child(s, "trialCard").visible)
            compare(child(s, "couponTitle").text, "个人优惠券卡包（可用 0 张）")
            compare(child(s, "couponEmpty").text,
                    "当前暂无可用个人券。邀请好友注册即可获赠永不过期「LUMO分享卡」，网页下单弹窗一键选用、未付取消自动退回！")
            compare(child(s, "streakPill").text, "正式订阅专享")
            verify(!child(s, "checkinButton").visible)
            compare(child(s, "checkinHint").text,
                    "每日随机签到（0.5G–2G + 连签暴击）为在期正式付费订阅专享福利；开通任意正式套餐即可解锁每日签到与 Hysteria2 极速通道！")
            compare(child(s, "referralTitle").text, "邀新享 10%–20% 阶梯返佣 · 赠永不过期折扣卡")
            verify(child(s, "referralText").text.indexOf("你立得「LUMO分享卡」（永不过期）") > 0)
            verify(child(s, "referralText").text.indexOf("额外加赠 +10 GB 流量！") > 0)
            compare(child(child(s, "figure0"), "figureValue").text, "0 人")
            compare(child(child(s, "figure1"), "figureValue").text, "¥0.00")
            compare(child(child(s, "figure2"), "figureValue").text, "0 GB")
            verify(!child(s, "tiersHeading").visible)
            verify(!child(s, "plansHeader").visible)
        }

        function test_streak_progress_data() {
            return [
                { tag: "target ahead", target: 10, streak: 3, line: "再连签 7 天即可触发连签暴击 +5 GB！（累计已领 12.50 GB）" },
                { tag: "target reached", target: 3, streak: 3, line: "再连签 1 天即可触发连签暴击 +5 GB！（累计已领 12.50 GB）" },
                { tag: "far target", target: 60, streak: 3, line: "再连签 30 天即可触发连签暴击 +5 GB！（累计已领 12.50 GB）" },
                { tag: "no target", target: null, streak: 3, line: "累计签到已领取 12.50 GB 加赠流量" },
            ]
        }
        function test_streak_progress(data) {
            fake.growth = growth({ nextStreakTarget: data.target, streakDays: data.streak })
            const s = make()
            compare(child(s, "checkinProgress").text, data.line)
            compare(child(s, "streakPill").text, "连签 " + data.streak + " 天")
        }

        function test_week_calendar_and_action() {
            fake.growth = growth({ weekCalendar: [{ label: "周五", checked: true, totalGb: 1.25 },
                                                  { label: "周六", checked: false, totalGb: 0 },
                                                  { label: "今天", checked: false, totalGb: 0 }] })
            const s = make()
            compare(child(child(s, "day0"), "dayValue").text, "+1.3G")
            compare(child(child(s, "day1"), "dayValue").text, "—")
            compare(child(child(s, "day2"), "dayValue").text, "待签")
            compare(child(s, "day2").border.color, Theme.orange)
            compare(child(s, "day0").width, child(s, "day2").width)
            const button = child(s, "checkinButton")
            compare(button.text, "立即签到 · 随机领 0.5G–2G 流量")
            verify(button.enabled)
            fake.checkingIn = true
            compare(button.text, "正在抽取幸运流量...")
            verify(!button.enabled)
            fake.growth = growth({ checkedInToday: true, todayGb: 1.5, todayLuckLabel: "小有收获",
                                   weekCalendar: [{ label: "今天", checked: true, totalGb: 1.5 }] })
            verify(!button.visible)
            verify(child(s, "checkinDone").visible)
            compare(child(s, "checkinDoneText").text, "今日已签到 +1.50 GB（小有收获）")
            compare(child(child(s, "day0"), "dayValue").text, "+1.5G")
        }

        function test_coupons() {
            fake.growth = growth({ activeCoupons: [
                { code: "LUMO90", name: "LUMO邀请函", discountPercent: 10, zheLabel: "9折", neverExpires: true },
                { code: "SPRING15", name: "春季限时券", discountPercent: 15, zheLabel: "", neverExpires: false }] })
            const s = make()
            compare(child(s, "couponTitle").text, "个人优惠券卡包（可用 2 张）")
            verify(!child(s, "couponEmpty").visible)
            compare(child(child(s, "coupon0"), "couponBadge").text, "9折")
            compare(child(child(s, "coupon1"), "couponBadge").text, "-15%")
            click(s, child(s, "coupon1"))
            compare(fake.copied, ["SPRING15"])
            compare(fake.notices, [["优惠码 SPRING15 已复制，前往网页下单即可抵扣！", false, 4000]])
        }

        function test_notice_and_trial() {
            fake.growth = growth({ legacyNotice: { bannerTitle: "老用户专享", bannerDesc: "", ctaLabel: "", checkinHint: "开通即可恢复签到",
                                                   tierSuffix: "（老用户 +5%）" },
                                   trial: { canClaim: true, eligibleGb: 7, hours: 72 }, canCheckin: false,
                                   tiers: [{ plan: "月付基础版", spec: "100 GB", cashback: "10%" }] })
            const s = make()
            verify(child(s, "noticeCard").visible)
            compare(child(s, "noticeButton").text, "前往订阅商店 →")
            compare(child(s, "trialTitle").text, "新人 0 元领「Quillo」7 GB / 72h 体验")
            compare(child(s, "checkinHint").text, "开通即可恢复签到")
            compare(child(s, "tiersHeading").text, "套餐阶梯返现比例表（老用户 +5%）")
            click(s, child(s, "trialButton"))
            click(s, child(s, "noticeButton"))
            compare(fake.opened, [fake.webStoreUrl, fake.webStoreUrl])
            // A notice without a title, a trial that cannot be claimed: neither card.
            fake.growth = growth({ legacyNotice: { bannerTitle: "", bannerDesc: "x", ctaLabel: "y", checkinHint: "", tierSuffix: "" },
                                   trial: { canClaim: false, eligibleGb: 7, hours: 72 } })
            verify(!child(s, "noticeCard").visible)
            verify(!child(s, "trialCard").visible)
        }

        function test_partner_card() {
            fake.growth = growth({ partner: { inviteCode: "LUMOVIP", discountPercent: 15, commissionRate: 25, referredUsers: 36,
                                              paidOrders: 12, totalCommissionCents: 45800 },
                                   tiers: [{ plan: "月付基础版", spec: "100 GB", cashback: "10%" }] })
            const s = make()
            compare(child(s, "referralTitle").text, "专属渠道代理中心 · 25% 余额返佣")
            compare(child(s, "referralText").text,
                    "专属邀请码 LUMOVIP：受邀新人享 7 GB Quillo体验 + 首单自动立减 15%（限 1 次），下级每笔真实付费/续费实付金额的 25% 实时直充您的账户余额！")
            compare(child(child(s, "figure0"), "figureValue").text, "36 人")
            compare(child(child(s, "figure1"), "figureValue").text, "12 笔")
            compare(child(child(s, "figure2"), "figureValue").text, "¥458.00")
            compare(child(s, "shareButton").text, "复制专属推广文案")
            verify(!child(s, "tierTable").visible)
        }

        function test_plans() {
            const paid = []
            for (let i = 0; i < 7; ++i) paid.push({ name: "套餐" + i, transferEnable: 100, monthPrice: 1000 + i, quarterPrice: null,
                                                    halfYearPrice: null, onetimePrice: null })
            paid[0].halfYearPrice = 5000
            paid[1] = { name: "不限时 50G", transferEnable: 50, monthPrice: null, quarterPrice: null, halfYearPrice: null, onetimePrice: 2500 }
            paid[2] = { name: "季付", transferEnable: 200, monthPrice: null, quarterPrice: 4500, halfYearPrice: 8000, onetimePrice: null }
            const free = { name: "Quillo 体验", transferEnable: 7, monthPrice: null, quarterPrice: null, halfYearPrice: null, onetimePrice: 0 }
            fake.plans = [free].concat(paid)
            const s = make()
            verify(child(s, "plansHeader").visible)
            const names = []
            for (let j = 0; j < 7; ++j) {
                const p = findChild(s, "plan" + j)
                if (p) names.push(child(p, "planName").text)
            }
            compare(names, ["套餐0", "不限时 50G", "季付", "套餐3", "套餐4", "套餐5"])
            const first = child(s, "plan0")
            compare(child(first, "planPrice").text, "¥10.00")
            compare(child(first, "planTerm").text, "/ 月付")
            compare(child(first, "planChip").text, "每月 100G")
            compare(child(first, "halfYearChip").text, "半年付 ¥50.00")
            verify(child(first, "halfYearChip").visible)
            const onetime = child(s, "plan1")
            compare(child(onetime, "planChip").text, "不限时 50G")
            compare(child(onetime, "planChip").tone, Theme.blue)
            compare(child(onetime, "planTerm").text, "/ 不限时")
            verify(!child(onetime, "halfYearChip").visible)
            compare(child(child(s, "plan2"), "planTerm").text, "/ 季付")
            click(s, child(s, "plan3"))
            compare(fake.opened, [fake.webStoreUrl])
        }
    }
}
