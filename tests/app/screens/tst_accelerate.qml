import QtQuick
import QtTest
import Velmora.App

// The accelerate screen as a view of a controller whose fields the test sets and whose
// operations it settles by hand.
Item {
    id: top
    width: 1100
    height: 760

    FakeController { id: fake }
    Binding { target: Theme; property: "dark"; value: fake.darkMode }

    Component {
        id: screenComponent
        AccelerateScreen {
            controller: fake
            property int nodesOpened: 0
            property int rewardsOpened: 0
            onOpenNodes: ++nodesOpened
            onOpenRewards: ++rewardsOpened
        }
    }

    TestCase {
        name: "AccelerateScreen"
        when: windowShown

        function init() { fake.reset() }
        function make(width) {
            const screen = createTemporaryObject(screenComponent, top, { width: width || 1100, height: 760 })
            verify(screen)
            return screen
        }
        function child(item, name) {
            const found = findChild(item, name)
            verify(found, "no item named " + name)
            return found
        }
        function lastNotice() { return fake.notices[fake.notices.length - 1] }
        function subscription(free) {
            return { isFreeTier: free, planLabel: "季付畅享版", remainingBytes: 5 * 1073741824,
                     transferEnable: 10 * 1073741824, usedRatio: 0.5 }
        }

        function test_layout_follows_own_width_data() {
            return [{ tag: "819", width: 819, wide: false }, { tag: "820", width: 820, wide: true }]
        }
        function test_layout_follows_own_width(data) {
            const screen = make(data.width)
            compare(child(screen, "accelerateWide").visible, data.wide)
            compare(child(screen, "accelerateNarrow").visible, !data.wide)
        }

        function test_connect_button_texts_data() {
            return [
                { tag: "disconnected", status: Controller.Disconnected, sub: null, title: "一键加速", subtitle: "点击立即畅游全球", icon: "power" },
                { tag: "disconnected, free tier", status: Controller.Disconnected, sub: true, title: "一键加速", subtitle: "体验线路就绪 · 点击连接", icon: "power" },
                { tag: "disconnected, paid", status: Controller.Disconnected, sub: false, title: "一键加速", subtitle: "点击立即畅游全球", icon: "power" },
                { tag: "connecting", status: Controller.Connecting, sub: false, title: "正在连接...", subtitle: "点击立即畅游全球", icon: "" },
                { tag: "connected", status: Controller.Connected, sub: true, seconds: 309, title: "加速保护中", subtitle: "00:05:09", icon: "rocket" },
                { tag: "connected a long time", status: Controller.Connected, sub: false, seconds: 360000, title: "加速保护中", subtitle: "100:00:00", icon: "rocket" },
                { tag: "disconnecting", status: Controller.Disconnecting, sub: false, title: "一键加速", subtitle: "点击立即畅游全球", icon: "power" },
            ]
        }
        function test_connect_button_texts(data) {
            fake.status = data.status
            fake.subscription = data.sub === null ? undefined : subscription(data.sub)
            fake.connectedSeconds = data.seconds || 0
            for (const layout of [[1100, "connectButtonWide"], [700, "connectButtonNarrow"]]) {
                const button = child(make(layout[0]), layout[1])
                verify(button.visible)
                compare(child(button, "connectTitle").text, data.title)
                compare(child(button, "connectSubtitle").text, data.subtitle)
                compare(child(button, "connectSpinner").visible, data.icon === "")
                if (data.icon !== "") compare(child(button, "connectIcon").name, data.icon)
            }
        }

        function test_connect_error_is_a_red_notice() {
            const screen = make(1100)
            mouseClick(child(screen, "connectButtonWide"))
            compare(fake.calls, ["toggleConnection"])
            fake.last("toggleConnection").reject("当前账号暂无可用流量，请前往网页控制台免费领取「Quillo」体验或选购正式套餐")
            compare(lastNotice(), ["当前账号暂无可用流量，请前往网页控制台免费领取「Quillo」体验或选购正式套餐", true, 2000])
        }

        function test_headers_without_and_with_subscription() {
            let screen = make(1100)
            compare(child(screen, "wideHeaderLine").text, "正在同步账号与最新节点配置...")
            compare(child(screen, "narrowHeaderLine").text, "正在同步流量...")
            verify(!child(screen, "quotaLoader").active)
            fake.subscription = subscription(false)
            compare(child(screen, "wideHeaderLine").text, "季付畅享版 · 剩余高速流量 5.00 GB")
            compare(child(screen, "narrowHeaderLine").text, "剩余 5.00 GB")
            verify(child(screen, "quotaLoader").active)
            compare(child(screen, "quotaText").text, "剩余 5.00 GB / 10.00 GB")
        }

        function test_line_card() {
            const screen = make(1100)
            const card = child(screen, "lineCardWide")
            compare(child(card, "lineLabel").text, "智能自动选择（全节点优选）")
            verify(!child(card, "lineBadge").visible)
            fake.selectedNode = "♻️ 自动选择"
            fake.selectedNow = "香港 01"
            fake.selectedDelay = 149
            compare(child(card, "lineLabel").text, "♻️ 自动选择 · 香港 01")
            verify(child(card, "lineBadge").visible)
            compare(child(card, "lineBadge").text, "149ms")
            verify(Qt.colorEqual(child(card, "lineBadge").tone, "#10B981"))
            fake.selectedDelay = 150
            verify(Qt.colorEqual(child(card, "lineBadge").tone, "#F59E0B"))
            fake.selectedDelay = 65535
            compare(child(card, "lineBadge").text, "未测")
        }

        function test_picker_dialog() {
            fake.addNode("♻️ 自动选择", "URLTest", "香港 01", 120, true)
            fake.addNode("香港 01", "vless", "", 120)
            fake.addNode("日本 01", "hysteria2", "", -1)
            fake.selectedNode = "香港 01"
            const screen = make(1100)
            mouseClick(child(screen, "lineCardWide"))
            const picker = child(screen, "nodePicker")
            tryVerify(function() { return picker.opened })
            verify(picker.asDialog)   // the window is 1100 wide
            const testAll = child(picker.contentItem, "pickerTestAll")
            verify(!testAll.enabled)  // nodes listed, but not connected
            fake.status = Controller.Connected
            verify(testAll.enabled)
            compare(testAll.text, "全部测速")
            fake.testingAll = true
            verify(!testAll.enabled)
            compare(testAll.text, "测速中...")
            fake.testingAll = false

            const list = child(picker.contentItem, "pickerList")
            tryVerify(function() { return findChild(list, "pickerRow2") !== null })
            const row = findChild(list, "pickerRow2")
            compare(child(row, "pickerBadge").text, "超时")
            mouseClick(row)
            compare(fake.calls[fake.calls.length - 1], "selectNode:日本 01")
            fake.last("selectNode").resolve()
            tryVerify(function() { return !picker.opened })
            compare(lastNotice(), ["已切换至 日本 01", false, 2000])
        }

        function test_picker_empty_leads_to_nodes() {
            const screen = make(1100)
            const picker = child(screen, "nodePicker")
            picker.open()
            tryVerify(function() { return picker.opened })
            verify(child(picker.contentItem, "pickerEmpty").visible)
            mouseClick(child(picker.contentItem, "pickerToNodes"))
            tryVerify(function() { return !picker.opened })
            compare(screen.nodesOpened, 1)
        }

        function test_copy_address_and_switches() {
            fake.effectiveMixedPort = 18555
            const screen = make(1100)
            const card = child(screen, "takeoverWide")
            compare(child(card, "addressText").text, "127.0.0.1:18555")
            mouseClick(child(card, "addressChip"))
            compare(fake.copied, ["127.0.0.1:18555"])
            compare(lastNotice(), ["已复制本地代理地址 127.0.0.1:18555", false, 2000])

            const tun = child(card, "tunRowSwitch")
            mouseClick(tun)
            compare(fake.calls, ["setTunMode:true"])
            fake.last("setTunMode").reject("TUN 虚拟网卡模式需要管理员权限，请右键「以管理员身份运行」Velmora")
            compare(lastNotice(), ["TUN 虚拟网卡模式需要管理员权限，请右键「以管理员身份运行」Velmora", true, 2000])
            verify(!tun.on)   // the controller's value did not change
            mouseClick(child(card, "sysProxyRowSwitch"))
            compare(fake.calls[1], "setSystemProxy:false")
        }

        function test_mode_segments() {
            const screen = make(700)
            mouseClick(child(screen, "mode_global"))
            compare(fake.calls, ["setProxyMode:global"])
            verify(!child(child(screen, "mode_global"), "modeFill").visible)
            fake.proxyMode = "global"
            verify(child(child(screen, "mode_global"), "modeFill").visible)
            verify(!child(child(screen, "mode_rule"), "modeFill").visible)
        }

        function test_check_in_chip_data() {
            return [
                { tag: "no growth status", growth: undefined, text: "福利卡包", action: "rewards" },
                { tag: "coupons", growth: { canCheckin: false, activeCouponCount: 2 }, text: "卡包 (2)", action: "rewards" },
                { tag: "trial", growth: { canCheckin: false, activeCouponCount: 2, trial: { canClaim: true, eligibleGb: 7 } }, text: "0元领 7G 体验", action: "rewards" },
                { tag: "can check in", growth: { canCheckin: true, checkedInToday: false }, text: "签到领流量", action: "checkIn" },
                { tag: "checked in", growth: { canCheckin: true, checkedInToday: true, todayGb: 1.25 }, text: "已签 +1.3G", action: "rewards" },
                { tag: "checking in", growth: { canCheckin: true, checkedInToday: false }, checking: true, text: "签到中...", action: "checkIn" },
            ]
        }
        function test_check_in_chip(data) {
            fake.growth = data.growth
            fake.checkingIn = !!data.checking
            const screen = make(1100)
            const chip = child(screen, "checkInChipWide")
            compare(child(chip, "checkInText").text, data.text)
            compare(chip.tapAction, data.action)
        }

        function test_check_in_result_dialog() {
            fake.growth = { canCheckin: true, checkedInToday: false }
            const screen = make(1100)
            mouseClick(child(screen, "checkInChipWide"))
            compare(fake.calls, ["checkIn"])
            fake.last("checkIn").resolve({ baseGb: 1.5, streakBonusGb: 2, totalGb: 3.5, streakDays: 7, luckLabel: "欧皇附体" })
            const dialog = child(screen, "checkInResult")
            tryVerify(function() { return dialog.opened })
            compare(child(dialog.contentItem, "checkInResultTitle").text, "🎉 欧皇附体！")
            compare(child(dialog.contentItem, "checkInResultAmount").text, "+3.50 GB")
            compare(child(dialog.contentItem, "checkInResultLine").text, "随机抽中 1.50 GB + 连签 7 天暴击 +2 GB！")
            dialog.result = { baseGb: 1.5, streakBonusGb: 0, totalGb: 1.5, streakDays: 3, luckLabel: "小有收获" }
            compare(child(dialog.contentItem, "checkInResultLine").text, "已连续签到 3 天，订阅加赠流量已实时同步至全节点！")
            mouseClick(child(dialog.contentItem, "checkInToRewards"))
            tryVerify(function() { return !dialog.opened })
            compare(screen.rewardsOpened, 1)
        }

        function test_referral_banner() {
            const screen = make(1100)
            const banner = child(screen, "referralWide")
            compare(child(banner, "referralTitle").text, "邀新享 10%–20% 阶梯返佣 · 赠永不过期折扣卡")
            compare(child(banner, "referralLine").text, "好友注册领 7 GB 体验你即得折扣卡 · 在期订阅首付再赠 +10 GB")
            fake.growth = { partner: { commissionRate: 30, inviteCode: "VM8", discountPercent: 15 } }
            compare(child(banner, "referralTitle").text, "专属渠道代理中心 · 30% 余额返佣")
            compare(child(banner, "referralLine").text, "专属码 VM8 · 受邀首单自动立减 15% · 点此查看数据")
            mouseClick(banner)
            compare(screen.rewardsOpened, 1)
        }

        function sites() {
            return [
                { id: "youtube", name: "YouTube", shortLabel: "YT", url: "https://m.youtube.com/feed", color: "#ffff0033", isCustom: false },
                { id: "netflix", name: "Netflix", shortLabel: "NF", url: "https://www.netflix.com", color: "#ffe50914", isCustom: false },
                { id: "custom_1", name: "Discord", shortLabel: "DI", url: "https://discord.com", color: "#fff97316", isCustom: true },
            ]
        }

        function test_site_opens_after_connecting_and_busy_ignores_taps() {
            fake.quickSites = sites()
            const screen = make(1100)
            const wall = child(screen, "wallWide")
            // The tile's mark is a 16 % tint of the site's own colour.
            const mark = child(child(wall, "site_youtube"), "siteMark")
            verify(Qt.colorEqual(mark.color, Qt.rgba(1, 0, 0.2, 0.16)), mark.color)
            compare(child(wall, "sitesChip").text, "自动加速 · 浏览器直达")
            compare(child(child(screen, "wallNarrow"), "sitesChip").text, "点击自动加速")
            mouseClick(child(wall, "site_youtube"))
            verify(screen.siteBusy)
            compare(lastNotice(), ["正在一键开启加速并前往 YouTube...", false, 2000])
            compare(fake.calls, ["connect"])
            mouseClick(child(wall, "site_netflix"))   // ignored while busy
            compare(fake.calls, ["connect"])
            fake.status = Controller.Connected
            fake.last("connect").resolve(true)
            wait(200)
            compare(fake.opened, [])                  // half a second after connecting
            tryCompare(fake, "opened", ["https://www.youtube.com/feed"], 2000)
            verify(!screen.siteBusy)

            // Connected: straight to the browser; a browser that does not start is reported.
            fake.openWorks = false
            mouseClick(child(wall, "site_netflix"))
            compare(fake.opened[1], "https://www.netflix.com")
            compare(lastNotice(), ["未能唤起系统浏览器，请手动访问 https://www.netflix.com", true, 2000])
            verify(!screen.siteBusy)
        }

        function test_site_connect_failure_and_direct_open() {
            fake.quickSites = sites()
            const screen = make(1100)
            const wall = child(screen, "wallWide")
            mouseClick(child(wall, "site_netflix"))
            fake.last("connect").reject("Exception: daemon did not start")
            compare(lastNotice(), ["打开失败：Exception: daemon did not start", true, 2000])
            compare(fake.opened, [])
            verify(!screen.siteBusy)

            fake.autoConnectSite = false
            compare(child(wall, "sitesChip").text, "快捷直达")
            mouseClick(child(wall, "site_netflix"))
            compare(fake.opened, ["https://www.netflix.com"])
            compare(fake.calls, ["connect"])          // no second connect
        }

        function test_custom_site_add_and_remove() {
            fake.quickSites = sites()
            const screen = make(1100)
            const wall = child(screen, "wallWide")
            verify(!child(child(wall, "site_youtube"), "siteRemove").visible)
            mouseClick(child(wall, "sitesAdd"))
            const add = child(wall, "addSiteDialog")
            tryVerify(function() { return add.opened })
            const nameField = child(add.contentItem, "addSiteName")
            const urlField = child(add.contentItem, "addSiteUrl")
            compare(nameField.placeholderText, "网站名称（如 Discord / Pixiv）")
            compare(urlField.placeholderText, "网址（如 https://discord.com）")
            nameField.text = "  "
            urlField.text = "pixiv.net"
            mouseClick(child(add.contentItem, "addSiteSave"))
            compare(fake.calls, [])                   // a blank name saves nothing
            nameField.text = "pixiv"
            mouseClick(child(add.contentItem, "addSiteSave"))
            compare(fake.calls, ["addCustomSite:pixiv|pixiv.net"])
            verify(add.opened)                        // until the list is stored
            fake.last("addCustomSite").resolve()
            tryVerify(function() { return !add.opened })
            compare(lastNotice(), ["已添加到常用加速网站墙", false, 2000])

            // Built-in tiles ignore a long press; user tiles ask first.
            mousePress(child(wall, "site_youtube"))
            wait(900)
            mouseRelease(child(wall, "site_youtube"))
            const confirm = child(wall, "removeSiteDialog")
            verify(!confirm.opened)
            mouseClick(child(child(wall, "site_custom_1"), "siteRemove"))
            tryVerify(function() { return confirm.opened })
            compare(child(confirm.contentItem, "removeSiteText").text, "删除「Discord」？")
            mouseClick(child(confirm.contentItem, "removeSiteConfirm"))
            compare(fake.calls[fake.calls.length - 1], "removeCustomSite:custom_1")
            fake.last("removeCustomSite").resolve()
            compare(lastNotice(), ["已移除 Discord", false, 2000])
        }

        // The glow breathes while the screen is seen, and rests behind another section.
        function test_pulse_rests_when_hidden() {
            const screen = make(1100)
            const timer = child(screen, "pulseTimer")
            verify(timer.running)
            const before = screen.pulse
            tryVerify(function() { return screen.pulse !== before }, 1000)
            verify(screen.pulse >= 0 && screen.pulse <= 1)
            screen.visible = false
            verify(!timer.running)
            screen.visible = true
            verify(timer.running)
        }

        // Below 780 pixels of window width the picker is a sheet at 56 % of the window's
        // height that the handle drags between 25 % and 85 %.
        function test_picker_sheet_on_narrow_windows() {
            fake.addNode("香港 01", "vless", "", 120)
            const win = top.Window.window
            const oldWidth = win.width
            win.width = 700
            tryCompare(win, "width", 700)
            const screen = make(700)
            const picker = child(screen, "nodePicker")
            picker.open()
            tryVerify(function() { return picker.opened })
            verify(!picker.asDialog)
            compare(picker.height, Math.round(win.height * 0.56))
            compare(picker.y + picker.height, win.height)
            const handle = child(picker.contentItem, "pickerDrag")
            mousePress(handle, 100, 10)
            mouseMove(handle, 100, 10 - win.height)     // far up: held at 85 %
            compare(picker.sheetShare, 0.85)
            mouseMove(handle, 100, 10 + win.height)     // far down: held at 25 %
            compare(picker.sheetShare, 0.25)
            mouseRelease(handle, 100, 10 + win.height)
            picker.close()
            win.width = oldWidth
        }
    }
}
