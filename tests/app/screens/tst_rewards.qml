import QtQuick
import QtTest
import Velmora.App

// The rewards section with the real controller, against the fake service's scripted
// account variants and the daemon.
Item {
    id: top
    width: 1000
    height: 720

    Component { id: controllerComponent; Controller {} }
    Component { id: screenComponent; RewardsScreen {} }

    TestCase {
        id: test
        name: "RewardsScreen"
        when: windowShown

        property var controller: null
        property var screen: null
        SignalSpy { id: notices; signalName: "notice" }

        function post(path, body) {
            const xhr = new XMLHttpRequest()
            xhr.open("POST", fakeOrigin + path)
            xhr.setRequestHeader("Content-Type", "application/json")
            xhr.send(JSON.stringify(body || {}))
            tryVerify(function() { return xhr.readyState === XMLHttpRequest.DONE }, 5000)
            compare(xhr.status, 200, path + ": " + xhr.responseText)
        }
        function settle(pending) {
            const out = { done: false }
            pending.then(function(v) { out.done = true; out.ok = true; out.value = v },
                         function(e) { out.done = true; out.ok = false; out.error = e })
            tryVerify(function() { return out.done }, 30000)
            return out
        }
        // A controller signed in to an account in the given variants, and the section.
        function start(variants) {
            verify(fakeOrigin !== "", "the fake service did not start")
            post("/__fake/reset")
            post("/__fake/state", { variants: variants || [] })
            controller = createTemporaryObject(controllerComponent, top)
            verify(controller)
            tryVerify(function() { return controller.initialized }, 30000, "controller init")
            const r = settle(controller.login("demo@velmora.test", "demo-pass-123"))
            verify(r.ok, r.error)
            screen = createTemporaryObject(screenComponent, top, { controller: controller, width: top.width, height: top.height })
            verify(screen)
            notices.clear()
            notices.target = controller
        }
        function child(item, name) {
            const found = findChild(item, name)
            verify(found, "no item named " + name)
            return found
        }
        function click(item) {
            const scroller = child(screen, "rewardsScroller")
            const y = item.mapToItem(scroller.contentItem, 0, 0).y
            scroller.contentY = Math.max(0, Math.min(y - 40, scroller.contentHeight - scroller.height))
            waitForRendering(screen)
            mouseClick(item)
        }
        function expectNotice(text, isError) {
            tryVerify(function() { return notices.count > 0 }, 15000, "no notice for " + text)
            const last = notices.signalArguments[notices.count - 1]
            compare(last[0], text)
            compare(last[1], isError)
            compare(last[2], 4000)
            notices.clear()
        }
        function planNames() {
            const names = []
            for (let i = 0; i < 8; ++i) {
                const p = findChild(screen, "plan" + i)
                if (p) names.push(child(p, "planName").text)
            }
            return names
        }

        function test_default_account() {
            start([])
            verify(!child(screen, "noticeCard").visible)
            verify(!child(screen, "trialCard").visible)
            compare(child(screen, "couponTitle").text, "个人优惠券卡包（可用 1 张）")
            compare(child(child(screen, "coupon0"), "couponBadge").text, "9折")
            compare(child(screen, "streakPill").text, "连签 3 天")
            compare(child(screen, "checkinProgress").text, "再连签 4 天即可触发连签暴击 +5 GB！（累计已领 12.50 GB）")
            compare(child(child(screen, "day6"), "dayValue").text, "待签")
            compare(child(screen, "referralTitle").text, "邀新享 10%–25% 阶梯返佣 · 赠永不过期折扣卡")
            compare(child(child(screen, "figure1"), "figureValue").text, "¥16.80")
            verify(child(screen, "tierTable").visible)
            compare(child(screen, "tiersHeading").text, "套餐阶梯返现比例表")
            // The free plan and the placeholder are not listed.
            compare(planNames(), ["月付基础版", "季付畅享版", "不限时按量 50G"])
            compare(child(child(screen, "plan1"), "halfYearChip").text, "半年付 ¥80.00")
            compare(child(child(screen, "plan1"), "planTerm").text, "/ 季付")
        }

        function test_no_growth_record() {
            start(["no-growth"])
            compare(controller.growth, undefined)
            compare(child(screen, "couponTitle").text, "个人优惠券卡包（可用 0 张）")
            verify(child(screen, "couponEmpty").text.indexOf("获赠永不过期「LUMO分享卡」") > 0)
            compare(child(screen, "streakPill").text, "正式订阅专享")
            verify(child(screen, "checkinStore").visible)
            compare(child(screen, "referralTitle").text, "邀新享 10%–20% 阶梯返佣 · 赠永不过期折扣卡")
            verify(!child(screen, "tierTable").visible)
            // The plans do not depend on the growth record.
            compare(planNames().length, 3)
        }

        function test_notice_trial_and_coupons() {
            start(["legacy-notice", "trial", "coupons-some", "checkin-closed"])
            verify(child(screen, "noticeCard").visible)
            compare(child(screen, "noticeTitle").text, "老用户续费专享 · 正式套餐 8 折")
            compare(child(screen, "noticeButton").text, "立即续费 →")
            verify(child(screen, "trialCard").visible)
            compare(child(screen, "trialTitle").text, "新人 0 元领「Quillo」7 GB / 72h 体验")
            compare(child(screen, "couponTitle").text, "个人优惠券卡包（可用 3 张）")
            compare(child(child(screen, "coupon1"), "couponBadge").text, "-15%")
            compare(child(screen, "checkinHint").text, "老用户开通任意正式套餐即可恢复每日签到与连签暴击！")
            compare(child(screen, "tiersHeading").text, "套餐阶梯返现比例表（老用户邀新额外 +5%）")
            click(child(screen, "coupon1"))
            expectNotice("优惠码 SPRING15 已复制，前往网页下单即可抵扣！", false)
            compare(hooks.clipboardText(), "SPRING15")
            const opened = hooks.openedUrls.length
            click(child(screen, "trialButton"))
            click(child(screen, "checkinStore"))
            compare(hooks.openedUrls.slice(opened), [controller.webStoreUrl, controller.webStoreUrl])
        }

        function test_check_in() {
            start(["coupons-none"])
            compare(child(screen, "couponTitle").text, "个人优惠券卡包（可用 0 张）")
            const button = child(screen, "checkinButton")
            verify(button.visible)
            click(button)
            const dialog = child(screen, "checkinResultDialog")
            tryVerify(function() { return dialog.opened }, 15000)
            compare(child(dialog.contentItem, "checkinResultTitle").text, "🎉 小有收获！")
            compare(child(dialog.contentItem, "checkinResultGain").text, "+1.50 GB")
            compare(child(dialog.contentItem, "checkinResultLine").text, "连续签到第 4 天，订阅加赠流量已实时同步至全节点！")
            // The silent refresh after it: the card shows today's gain.
            tryVerify(function() { return child(screen, "checkinDone").visible })
            verify(!button.visible)
            compare(child(screen, "checkinDoneText").text, "今日已签到 +1.50 GB（小有收获）")
            compare(child(child(screen, "day6"), "dayValue").text, "+1.5G")
            compare(child(screen, "streakPill").text, "连签 4 天")
            mouseClick(child(dialog.contentItem, "checkinCollect"))
            tryVerify(function() { return !dialog.visible })
            // A refused check-in reaches the user as a red notice.
            const again = settle(controller.checkIn())
            verify(!again.ok)
            compare(again.error, "今天已经签到过了，明天再来吧")
        }

        function test_check_in_closed_and_done() {
            start(["checkin-done"])
            verify(child(screen, "checkinDone").visible)
            verify(!child(screen, "checkinButton").visible)
            compare(child(screen, "checkinDoneText").text, "今日已签到 +1.50 GB（小有收获）")
            post("/__fake/state", { variants: ["checkin-closed"] })
            click(child(screen, "refreshButton"))
            tryVerify(function() { return child(screen, "checkinStore").visible })
            verify(!child(screen, "checkinDone").visible)
            verify(!child(screen, "weekCalendar").visible)
            compare(child(screen, "checkinHint").text,
                    "每日随机签到（0.5G–2G + 连签暴击）为在期正式付费订阅专享福利；开通任意正式套餐即可解锁每日签到与 Hysteria2 极速通道！")
        }

        function test_partner_links() {
            start(["partner"])
            compare(child(screen, "referralTitle").text, "专属渠道代理中心 · 25% 余额返佣")
            compare(child(child(screen, "figure2"), "figureValue").text, "¥458.00")
            verify(!child(screen, "tierTable").visible)
            click(child(screen, "linkButton"))
            expectNotice("专属邀请链接已复制！", false)
            compare(hooks.clipboardText(), fakeOrigin + "/?code=LUMOVIP")
            click(child(screen, "shareButton"))
            expectNotice("专属推广文案已复制，可直接粘贴到微信 / QQ / TG 分享！", false)
            verify(hooks.clipboardText().indexOf("🎟️ 填写专属码 LUMOVIP，首单选购正式套餐自动立减 15%！") > 0, hooks.clipboardText())
            verify(hooks.clipboardText().endsWith("👉 专属直达链接：" + fakeOrigin + "/?code=LUMOVIP"))
        }

        function test_invite_code_missing() {
            start([])
            // The service never hands out a code, even after creating one.
            post("/__fake/faults", { faults: [{ path: "/api/v1/user/invite/fetch", status: 200, body: "{\"data\":{\"codes\":[]}}" }] })
            click(child(screen, "linkButton"))
            expectNotice("未能获取邀请码，请稍后再试", true)
            click(child(screen, "shareButton"))
            expectNotice("未能获取邀请码，请稍后再试", true)
            post("/__fake/faults", { faults: [] })
        }

        function test_plans_data() {
            return [
                { tag: "with half-year prices", variant: "plans-half-year",
                  names: ["月付基础版", "季付畅享版", "半年尊享版", "月付进阶版", "家庭共享版", "不限时按量 50G"],
                  halfYear: [true, true, true, true, false, false],
                  prices: ["¥10.00", "¥45.00", "¥138.00", "¥18.00", "¥30.00", "¥25.00"],
                  terms: ["/ 月付", "/ 季付", "/ 半年付", "/ 月付", "/ 月付", "/ 不限时"] },
                { tag: "without half-year prices", variant: "plans-no-half-year",
                  names: ["月付基础版", "季付畅享版", "不限时按量 50G"],
                  halfYear: [false, false, false],
                  prices: ["¥10.00", "¥45.00", "¥25.00"],
                  terms: ["/ 月付", "/ 季付", "/ 不限时"] },
            ]
        }
        function test_plans(data) {
            start([data.variant])
            compare(planNames(), data.names)
            for (let i = 0; i < data.names.length; ++i) {
                const plan = child(screen, "plan" + i)
                compare(child(plan, "halfYearChip").visible, data.halfYear[i], data.names[i])
                compare(child(plan, "planPrice").text, data.prices[i])
                compare(child(plan, "planTerm").text, data.terms[i])
            }
            const opened = hooks.openedUrls.length
            click(child(screen, "plan0"))
            compare(hooks.openedUrls.slice(opened), [controller.webStoreUrl])
        }

        function test_pull_to_refresh() {
            start([])
            verify(!child(screen, "trialCard").visible)
            post("/__fake/state", { variants: ["trial"] })
            const scroller = child(screen, "rewardsScroller")
            scroller.contentY = 0
            waitForRendering(screen)
            // Drag the list down well past the mark and let go.
            mouseDrag(scroller, scroller.width / 2, 40, 0, 260, Qt.LeftButton, Qt.NoModifier, 30)
            tryVerify(function() { return child(screen, "trialCard").visible }, 15000)
            tryVerify(function() { return !screen.refreshing })
        }
    }
}
