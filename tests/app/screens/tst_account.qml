import QtQuick
import QtTest
import Velmora.App

// The account section with the real controller, against the fake service and the daemon.
Item {
    id: top
    width: 1000
    height: 720

    Component { id: controllerComponent; Controller {} }
    Component { id: screenComponent; AccountScreen {} }
    Component { id: rootComponent; AppRoot {} }

    TestCase {
        id: test
        name: "AccountScreen"
        when: windowShown

        property var controller: null
        property var screen: null
        // A subscription the engine starts without downloading anything.
        readonly property string directSubscription: "mode: rule\nlog-level: warning\nproxies:\n"
            + "  - {name: \"香港 01\", type: direct}\nproxy-groups:\n"
            + "  - {name: \"🚀 节点选择\", type: select, proxies: [\"香港 01\", DIRECT]}\n"
            + "rules:\n  - MATCH,🚀 节点选择\n"

        SignalSpy { id: notices; signalName: "notice" }

        function post(path, body) {
            const xhr = new XMLHttpRequest()
            xhr.open("POST", fakeOrigin + path)
            xhr.setRequestHeader("Content-Type", "application/json")
            xhr.send(JSON.stringify(body || {}))
            tryVerify(function() { return xhr.readyState === XMLHttpRequest.DONE }, 5000)
            compare(xhr.status, 200, path)
        }
        function requests(path) {
            const xhr = new XMLHttpRequest()
            xhr.open("GET", fakeOrigin + "/__fake/requests")
            xhr.send()
            tryVerify(function() { return xhr.readyState === XMLHttpRequest.DONE }, 5000)
            return JSON.parse(xhr.responseText).requests.filter(function(r) { return r.path === path })
        }
        function settle(pending) {
            const out = { done: false }
            pending.then(function(v) { out.done = true; out.ok = true; out.value = v },
                         function(e) { out.done = true; out.ok = false; out.error = e })
            tryVerify(function() { return out.done }, 30000)
            return out
        }
        function newController() {
            const c = createTemporaryObject(controllerComponent, top)
            verify(c)
            tryVerify(function() { return c.initialized }, 30000, "controller init")
            return c
        }
        // A signed-in controller and the section over it.
        function start() {
            verify(fakeOrigin !== "", "the fake service did not start")
            post("/__fake/reset")
            controller = newController()
            const r = settle(controller.login("demo@velmora.test", "demo-pass-123"))
            verify(r.ok, r.error)
            // Settings persist between cases; start from the defaults the expectations use.
            if (controller.mixedPort !== 17890) verify(settle(controller.setMixedPort(17890)).ok)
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
        function click(name) {
            const item = child(screen, name)
            const scroller = child(screen, "accountScroller")
            if (item.mapToItem(scroller.contentItem, 0, 0).y >= 0) {
                const y = item.mapToItem(scroller.contentItem, 0, 0).y
                scroller.contentY = Math.max(0, Math.min(y - 40, scroller.contentHeight - scroller.height))
            }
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

        function test_account_card_follows_the_records() {
            start()
            compare(child(screen, "accountName").text, "demo@velmora.test")
            compare(child(screen, "planPill").text, "季付畅享版")
            compare(child(screen, "planPill").tone, Theme.green)
            compare(child(screen, "balance").text, "¥12.50")
            compare(child(screen, "usedLine").text, "已用 20.00 GB / 总计 200.0 GB")
            compare(child(screen, "remainingLine").text, "剩余 180.0 GB")
            fuzzyCompare(child(screen, "usageFill").width, child(screen, "usageBar").width * 0.1, 1)
            // Expired with traffic left: the plan keeps its name in a grey pill.
            post("/__fake/state", { subscription: { expired_at: Math.floor(Date.now() / 1000) - 60 } })
            verify(settle(controller.refreshAccount(true)).ok)
            compare(child(screen, "planPill").text, "季付畅享版")
            compare(child(screen, "planPill").tone, Theme.grey)
        }

        function test_account_card_without_records() {
            verify(fakeOrigin !== "", "the fake service did not start")
            post("/__fake/reset")
            post("/__fake/faults", { faults: [{ path: "/api/v1/user/info", status: 500 },
                                              { path: "/api/v1/user/getSubscribe", status: 500 }] })
            controller = newController()
            verify(settle(controller.login("demo@velmora.test", "demo-pass-123")).ok)
            screen = createTemporaryObject(screenComponent, top, { controller: controller, width: top.width, height: top.height })
            compare(controller.userInfo, undefined)
            compare(child(screen, "accountName").text, "已登录账号")
            compare(child(screen, "planPill").text, "未开通")
            compare(child(screen, "planPill").tone, Theme.grey)
            compare(child(screen, "balance").text, "¥0.00")
            compare(child(screen, "usedLine").text, "已用 0 B / 总计 0 B")
            compare(child(screen, "remainingLine").text, "剩余 0 B")
            // No subscription address to copy.
            notices.target = controller
            notices.clear()
            click("subLinkRow")
            expectNotice("暂无订阅链接", true)
            post("/__fake/faults", { faults: [] })
        }

        function test_port_dialog_data() {
            return [
                { tag: "letters", text: "abc", notice: "请输入有效的数字端口号" },
                { tag: "below the range", text: "80", notice: "代理端口需在 1024–65535 之间" },
                { tag: "above the range", text: "65536", notice: "代理端口需在 1024–65535 之间" },
            ]
        }
        function test_port_dialog(data) {
            start()
            click("portRow")
            const dialog = child(screen, "portDialog")
            tryVerify(function() { return dialog.opened })
            const field = child(dialog.contentItem, "portField")
            compare(field.text, "17890")
            field.text = data.text
            mouseClick(child(dialog.contentItem, "portSave"))
            expectNotice(data.notice, true)
            verify(dialog.opened)
            compare(field.text, data.text)
            compare(controller.mixedPort, 17890)
            child(dialog.contentItem, "portCancel").clicked()
            tryVerify(function() { return !dialog.visible })
        }

        function test_port_saved_while_disconnected() {
            start()
            click("portRow")
            const dialog = child(screen, "portDialog")
            tryVerify(function() { return dialog.opened })
            child(dialog.contentItem, "portField").text = "  20000 "
            mouseClick(child(dialog.contentItem, "portSave"))
            expectNotice("端口已更新为 20000", false)
            tryVerify(function() { return !dialog.visible })
            compare(controller.mixedPort, 20000)
            compare(controller.status, Controller.Disconnected)
            compare(child(child(screen, "portRow"), "line").text, "HTTP + SOCKS5：127.0.0.1:20000（点击修改端口）")
            verify(controller.terminalProxyCommand.indexOf("127.0.0.1:20000") > 0)
            // The dialog opens with the configured port, not the one the daemon last used.
            click("portRow")
            tryVerify(function() { return dialog.opened })
            compare(child(dialog.contentItem, "portField").text, "20000")
            dialog.close()
        }

        function test_port_change_restarts_a_connection() {
            start()
            post("/__fake/state", { subscriptionBody: test.directSubscription })
            const r = settle(controller.connect())
            verify(r.ok, r.error)
            compare(controller.status, Controller.Connected)
            const before = controller.effectiveMixedPort
            const wanted = 20000 + Math.floor(Math.random() * 20000)
            const states = []
            const follow = function() { states.push(controller.status) }
            controller.statusChanged.connect(follow)
            click("portRow")
            const dialog = child(screen, "portDialog")
            tryVerify(function() { return dialog.opened })
            child(dialog.contentItem, "portField").text = String(wanted)
            mouseClick(child(dialog.contentItem, "portSave"))
            expectNotice("端口已更新为 " + wanted, false)
            controller.statusChanged.disconnect(follow)
            compare(states, [Controller.Disconnecting, Controller.Disconnected, Controller.Connecting, Controller.Connected])
            compare(controller.status, Controller.Connected)
            // The engine listens on the new port, or the next free one after it.
            verify(controller.effectiveMixedPort >= wanted && controller.effectiveMixedPort < wanted + 100,
                   "listening on " + controller.effectiveMixedPort + " (was " + before + ")")
            compare(child(child(screen, "portRow"), "line").text,
                    "HTTP + SOCKS5：127.0.0.1:" + controller.effectiveMixedPort + "（点击修改端口）")
            verify(settle(controller.disconnect()).ok)
        }

        function test_ticket_dialog() {
            start()
            click("ticketRow")
            const dialog = child(screen, "ticketDialog")
            tryVerify(function() { return dialog.opened })
            const subject = child(dialog.contentItem, "ticketSubject")
            const message = child(dialog.contentItem, "ticketMessage")
            // Either field blank after trimming: nothing is sent.
            subject.text = "节点问题"
            message.text = "   "
            mouseClick(child(dialog.contentItem, "ticketSubmit"))
            subject.text = "  "
            message.text = "香港 01 无法连接"
            mouseClick(child(dialog.contentItem, "ticketSubmit"))
            wait(300)
            compare(requests("/api/v1/user/ticket/save").length, 0)
            verify(dialog.opened)
            // The service refuses: red notice, the dialog and its text stay.
            post("/__fake/faults", { faults: [{ path: "/api/v1/user/ticket/save", status: 500, body: "{\"message\":\"工单系统维护中\"}", times: 1 }] })
            subject.text = "  节点问题 "
            mouseClick(child(dialog.contentItem, "ticketSubmit"))
            expectNotice("工单系统维护中", true)
            verify(dialog.opened)
            compare(message.text, "香港 01 无法连接")
            mouseClick(child(dialog.contentItem, "ticketSubmit"))
            expectNotice("工单已提交，管理员会尽快回复！", false)
            tryVerify(function() { return !dialog.visible })
            const sent = requests("/api/v1/user/ticket/save")
            compare(sent.length, 2)
            compare(JSON.parse(sent[1].body), { subject: "节点问题", level: 1, message: "香港 01 无法连接" })
        }

        function test_switches_and_copies() {
            start()
            click("closeToTrayRow")
            expectNotice("已关闭：点击关闭按钮将直接退出", false)
            verify(!controller.closeToTray)
            verify(!child(child(screen, "closeToTrayRow"), "toggle").on)
            click("closeToTrayRow")
            expectNotice("已开启：关闭窗口时最小化到系统托盘", false)
            verify(controller.closeToTray)

            click("terminalRow")
            expectNotice("终端代理命令已复制到剪贴板", false)
            compare(hooks.clipboardText(), "set http_proxy=http://127.0.0.1:17890 && set https_proxy=http://127.0.0.1:17890")
            click("subLinkRow")
            expectNotice("Orvix 订阅链接已复制", false)
            compare(hooks.clipboardText(), controller.subscription.subscribeUrl)
            verify(hooks.clipboardText().indexOf(fakeOrigin + "/api/v1/client/subscribe?token=") === 0)

            const dark = controller.darkMode
            click("themeRow")
            compare(controller.darkMode, !dark)
            click("themeRow")
            compare(controller.darkMode, dark)
            click("autoSiteRow")
            verify(!controller.autoConnectSite)
            click("autoSiteRow")
            verify(controller.autoConnectSite)

            // Nothing of ours in the system proxy settings: the repair says so and changes nothing.
            click("repairRow")
            expectNotice("系统代理设置正常，无需修复", false)

            const opened = hooks.openedUrls.length
            click("chatRow")
            click("consoleRow")
            compare(hooks.openedUrls.slice(opened), [controller.chatGroupUrl, controller.consoleUrl])
        }

        // The daemon's real autostart value, in its per-user registry store.
        function test_autostart_switch() {
            start()
            // The Run key's value named Velmora: the quoted path of the program to start.
            const runValue = /\nsz\tVelmora\t"\/[^"\n]+"\n/
            verify(!controller.autostartEnabled)
            verify(!runValue.test(hooks.registryText()))
            mouseClick(child(child(screen, "autostartRow"), "toggle"))
            expectNotice("已开启 Windows 开机自启", false)
            verify(controller.autostartEnabled)
            verify(child(child(screen, "autostartRow"), "toggle").on)
            verify(runValue.test(hooks.registryText()), hooks.registryText())
            // A fresh controller reads the state back from the daemon.
            verify(newController().autostartEnabled)
            mouseClick(child(child(screen, "autostartRow"), "toggle"))
            expectNotice("已关闭开机自启", false)
            verify(!controller.autostartEnabled)
            verify(!child(child(screen, "autostartRow"), "toggle").on)
            verify(!runValue.test(hooks.registryText()), hooks.registryText())
            verify(!newController().autostartEnabled)
        }

        function test_manual_update_check() {
            start()
            post("/__fake/state", { release: { version: "2.0.10", download_url: fakeOrigin + "/downloads/setup.exe" } })
            click("updateRow")
            const dialog = child(screen, "manualUpdateDialog")
            tryVerify(function() { return dialog.opened }, 15000)
            compare(dialog.version, "2.0.10")
            compare(dialog.notes, "优化加速性能与客户端体验，建议立即升级！")
            compare(child(dialog.contentItem, "updateLater").text, "稍后")
            const opened = hooks.openedUrls.length
            mouseClick(child(dialog.contentItem, "updateNow"))
            tryVerify(function() { return !dialog.visible })
            compare(hooks.openedUrls.slice(opened), [fakeOrigin + "/downloads/setup.exe"])
            // Not newer, then no release file at all: both say up to date.
            post("/__fake/state", { release: { version: "2.0.1" } })
            click("updateRow")
            expectNotice("当前已是最新版本 v2.0.1", false)
            post("/__fake/state", { release: null })
            click("updateRow")
            expectNotice("当前已是最新版本 v2.0.1", false)
            verify(!dialog.opened)
        }

        // From the frame: log-out brings back the sign-in screen and the token is gone.
        function test_logout_returns_to_sign_in() {
            verify(fakeOrigin !== "", "the fake service did not start")
            post("/__fake/reset")
            post("/__fake/state", { release: null })  // no start-up update offer over the frame
            const root = createTemporaryObject(rootComponent, top, { width: top.width, height: top.height })
            tryVerify(function() { return root.controller.initialized }, 30000)
            verify(settle(root.controller.login("demo@velmora.test", "demo-pass-123")).ok)
            compare(root.view, "frame")
            // The token was stored: another controller starts signed in.
            verify(newController().isLoggedIn)
            // Connected: log-out disconnects first.
            post("/__fake/state", { subscriptionBody: test.directSubscription })
            const r = settle(root.controller.connect())
            verify(r.ok, r.error)
            root.tabIndex = 3
            const section = child(root, "section3")
            tryVerify(function() { return section.visible })
            const button = child(section, "logoutButton")
            const scroller = child(section, "accountScroller")
            scroller.contentY = scroller.contentHeight - scroller.height
            waitForRendering(root)
            mouseClick(button)
            tryVerify(function() { return root.view === "signIn" }, 15000)
            verify(!root.controller.isLoggedIn)
            compare(root.controller.status, Controller.Disconnected)
            compare(root.controller.userInfo, undefined)
            verify(!newController().isLoggedIn, "the token is still in the preferences")
            // The section stays selected for the next sign-in.
            compare(root.tabIndex, 3)
        }
    }
}
