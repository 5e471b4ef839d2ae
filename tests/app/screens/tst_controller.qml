import QtQuick
import QtTest
import Velmora.App

// The controller as the screens see it, with the real daemon and the fake service: records
// read as values, operations answered through their Pending, the clipboard and the browser.
Item {
    id: top
    width: 400
    height: 300

    Component { id: controllerComponent; Controller {} }
    Component { id: ownerComponent; Item {} }
    Component { id: accelerateComponent; AccelerateScreen {} }
    Component { id: nodesComponent; NodesScreen {} }

    TestCase {
        name: "Controller"
        when: windowShown

        property var controller: null

        function post(path, body) {
            const xhr = new XMLHttpRequest()
            xhr.open("POST", fakeOrigin + path)
            xhr.setRequestHeader("Content-Type", "application/json")
            xhr.send(JSON.stringify(body || {}))
            tryVerify(function() { return xhr.readyState === XMLHttpRequest.DONE }, 5000)
            compare(xhr.status, 200, path)
        }
        function settle(pending) {
            verify(pending)
            const out = { done: false }
            pending.then(function(value) { out.done = true; out.ok = true; out.value = value },
                         function(error) { out.done = true; out.ok = false; out.error = error })
            tryVerify(function() { return out.done }, 30000)
            return out
        }
        function initTestCase() {
            verify(fakeOrigin !== "", "the fake service did not start")
            post("/__fake/reset")
            controller = controllerComponent.createObject(top)
            tryVerify(function() { return controller.initialized }, 30000, "controller init")
            compare(controller.userInfo, undefined)
            compare(controller.subscription, undefined)
            const r = settle(controller.login("demo@velmora.test", "demo-pass-123"))
            verify(r.ok, r.error)
        }
        function cleanupTestCase() {
            settle(controller.quit())
            controller.destroy()
        }

        function test_records_after_sign_in() {
            verify(controller.isLoggedIn)
            compare(controller.userInfo.email, "demo@velmora.test")
            verify(controller.subscription.transferEnable > 0)
            compare(typeof controller.subscription.planLabel, "string")
            verify(controller.subscription.planLabel !== "")
            verify(controller.subscription.remainingBytes <= controller.subscription.transferEnable)
            verify(controller.growth !== undefined)
            compare(typeof controller.growth.canCheckin, "boolean")
            compare(controller.growth.weekCalendar[0].label, "一")
            verify(controller.growth.weekCalendar[0].checked)
            compare(controller.growth.trial.eligibleGb, 7)
            compare(controller.growth.partner, undefined)
            verify(controller.plans.length > 0)
            compare(typeof controller.plans[0].name, "string")
        }

        function test_failure_text_and_value() {
            const r = settle(controller.setMixedPort(80))
            verify(!r.ok)
            compare(r.error, "代理端口需在 1024–65535 之间")
            // testDelay answers -1 without a connection.
            const d = settle(controller.testDelay("香港 01"))
            verify(d.ok)
            compare(d.value, -1)
        }

        function test_owner_gone_drops_callbacks() {
            const owner = createTemporaryObject(ownerComponent, top)
            let called = false
            const pending = controller.sendEmailCode("demo@velmora.test")
            pending.owner(owner).then(function() { called = true }, function() { called = true })
            owner.destroy()
            wait(1500)
            verify(!called)
        }

        function test_form_rules_follow_the_service() {
            compare(controller.signInFormError(0, "x", "12345678", "", ""), "请输入有效的邮箱账号")
            // The fake service asks for no e-mail code at registration.
            verify(!controller.emailVerifyRequired)
            compare(controller.signInFormError(1, "a@b", "12345678", "12345678", ""), "")
            compare(controller.mixedPortInputError(" 20000 "), "")
            compare(controller.parseMixedPort("abc"), -1)
        }

        function test_clipboard_and_browser() {
            verify(controller.copyText("set http_proxy=http://127.0.0.1:17890"))
            compare(hooks.clipboardText(), "set http_proxy=http://127.0.0.1:17890")
            verify(!controller.openUrl("file:///etc/passwd"))
            verify(!controller.openUrl("https://"))
            verify(controller.openUrl("https://www.example.test/page"))
            compare(hooks.openedUrls[hooks.openedUrls.length - 1], "https://www.example.test/page")
        }

        function test_quick_sites() {
            const before = controller.quickSites.length
            verify(before >= 12)
            compare(controller.quickSites[0].id, "youtube")
            compare(controller.quickSites[5].url, controller.chatGroupUrl)
            const r = settle(controller.addCustomSite(" discord ", "discord.com"))
            verify(r.ok, r.error)
            compare(controller.quickSites.length, before + 1)
            const site = controller.customSites[controller.customSites.length - 1]
            compare(site.shortLabel, "DI")
            compare(site.url, "https://discord.com")
            verify(site.isCustom)
            verify(Qt.colorEqual(site.color, "#F97316") || controller.customSites.length > 1)
            settle(controller.removeCustomSite(site.id))
            compare(controller.quickSites.length, before)
        }

        // The screens' copy actions put the real controller's texts on the clipboard.
        function test_screens_copy_to_clipboard() {
            const accelerate = createTemporaryObject(accelerateComponent, top, { controller: controller, width: 1100, height: 760 })
            mouseClick(findChild(findChild(accelerate, "takeoverWide"), "addressChip"))
            compare(hooks.clipboardText(), "127.0.0.1:" + controller.effectiveMixedPort)
            accelerate.destroy()
            const nodes = createTemporaryObject(nodesComponent, top, { controller: controller, width: 1000, height: 760 })
            const row = findChild(nodes, "commandRow")
            verify(row)
            mouseClick(row)
            compare(hooks.clipboardText(), "set http_proxy=http://127.0.0.1:" + controller.effectiveMixedPort
                    + " && set https_proxy=http://127.0.0.1:" + controller.effectiveMixedPort)
        }

        // Custom sites live in the preference store: a second controller reads them back.
        function test_custom_sites_persist() {
            const before = controller.customSites.length
            verify(settle(controller.addCustomSite("ab", "http://ab.example.test")).ok)
            const added = controller.customSites[before]
            compare(added.shortLabel, "AB")
            compare(added.url, "http://ab.example.test")
            const second = createTemporaryObject(controllerComponent, top)
            tryVerify(function() { return second.initialized }, 30000)
            compare(second.customSites.length, before + 1)
            compare(second.customSites[before].id, added.id)
            compare(second.customSites[before].name, "ab")
            verify(settle(second.removeCustomSite(added.id)).ok)
            settle(second.quit())
            const third = createTemporaryObject(controllerComponent, top)
            tryVerify(function() { return third.initialized }, 30000)
            compare(third.customSites.length, before)
            settle(third.quit())
            // The first controller's own list is its own until it writes again.
            verify(settle(controller.removeCustomSite(added.id)).ok)
        }
    }
}
