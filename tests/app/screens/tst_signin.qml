import QtQuick
import QtTest
import Velmora.App

// The sign-in screen with the real controller, against the fake service and the daemon.
Item {
    id: top
    width: 1000
    height: 900

    Component { id: controllerComponent; Controller {} }
    Component { id: screenComponent; SignInScreen {} }

    function fake(path, body) {
        const xhr = new XMLHttpRequest()
        xhr.open("POST", fakeOrigin + path)
        xhr.setRequestHeader("Content-Type", "application/json")
        xhr.send(JSON.stringify(body || {}))
        return xhr
    }

    TestCase {
        id: test
        name: "SignInScreen"
        when: windowShown

        property var controller: null
        property var screen: null
        SignalSpy { id: notices; signalName: "notice" }

        function post(path, body) {
            const xhr = top.fake(path, body)
            tryVerify(function() { return xhr.readyState === XMLHttpRequest.DONE }, 5000)
            compare(xhr.status, 200, path)
        }
        // A fresh controller (and so a fresh guest configuration) and screen per case.
        function start(guestConfigBody) {
            verify(fakeOrigin !== "", "the fake service did not start")
            post("/__fake/reset")
            if (guestConfigBody !== undefined) {
                post("/__fake/faults", { faults: [{ path: "/api/v1/guest/comm/config", status: 200,
                                                    body: JSON.stringify({ data: guestConfigBody }) }] })
            }
            controller = createTemporaryObject(controllerComponent, top)
            verify(controller)
            tryVerify(function() { return controller.initialized }, 30000, "controller init")
            screen = createTemporaryObject(screenComponent, top, { controller: controller, width: top.width, height: top.height })
            verify(screen)
            notices.clear()
            notices.target = controller
        }
        function field(name) {
            const item = findChild(screen, name)
            verify(item, name)
            return item
        }
        function fill(values) {
            for (const name in values) field(name).text = values[name]
        }
        function submit() { mouseClick(field("submitButton")) }
        function expectNotice(text, isError) {
            tryVerify(function() { return notices.count > 0 }, 15000, "no notice for " + text)
            const last = notices.signalArguments[notices.count - 1]
            compare(last[0], text)
            compare(last[1], isError)
            compare(last[2], 4000)
            notices.clear()
        }

        function test_validation_data() {
            return [
                { tag: "blank e-mail before the password", mode: 0, email: "   ", password: "", notice: "请输入有效的邮箱账号" },
                { tag: "e-mail without @", mode: 0, email: "demo.velmora.test", password: "demo-pass-123", notice: "请输入有效的邮箱账号" },
                { tag: "seven characters", mode: 0, email: "demo@velmora.test", password: "1234567", notice: "密码长度至少需要 8 位" },
                { tag: "seven characters in reset mode", mode: 2, email: "demo@velmora.test", password: "1234567", notice: "密码长度至少需要 8 位" },
                { tag: "passwords differ", mode: 1, email: "n@velmora.test", password: "12345678", again: "12345679", notice: "两次输入的密码不一致" },
                { tag: "reset without a code", mode: 2, email: "demo@velmora.test", password: "12345678", code: "   ", notice: "请输入邮箱验证码" },
            ]
        }
        function test_validation(data) {
            start()
            screen.mode = data.mode
            fill({ emailField: data.email, passwordField: data.password, password2Field: data.again || "",
                   codeField: data.code || "" })
            submit()
            expectNotice(data.notice, true)
            verify(!screen.busy)
            verify(!controller.isLoggedIn)
            // Fields keep what was typed.
            compare(field("emailField").text, data.email)
            compare(field("passwordField").text, data.password)
        }

        function test_wrong_password() {
            start()
            fill({ emailField: "demo@velmora.test", passwordField: "not-the-password" })
            submit()
            verify(screen.busy)
            expectNotice("邮箱或密码错误", true)
            tryVerify(function() { return !screen.busy })
            verify(!controller.isLoggedIn)
            compare(field("passwordField").text, "not-the-password")
        }

        function test_sign_in() {
            start()
            compare(field("submitButton").text, "立即登录")
            fill({ emailField: "  demo@velmora.test ", passwordField: "demo-pass-123" })
            submit()
            expectNotice("登录成功，欢迎回来！", false)
            verify(controller.isLoggedIn)
        }

        function test_registration_without_verification() {
            start()   // the fake service's own configuration says 0
            screen.mode = 1
            verify(!field("codeRow").visible)
            verify(field("password2Field").visible)
            verify(field("inviteField").visible)
            compare(field("submitButton").text, "立即免费注册")
            fill({ emailField: "fresh@velmora.test", passwordField: "abcdefgh", password2Field: "abcdefgh" })
            submit()
            expectNotice("注册成功！可前往网页商店免费领取「Quillo」72h 体验，个人卡包已发新人券！", false)
            verify(controller.isLoggedIn)
        }

        function test_registration_with_verification_data() {
            return [
                { tag: "service asks for it", config: { is_email_verify: 1 } },
                { tag: "value missing counts as asked", config: { app_description: "Velmora" } },
            ]
        }
        function test_registration_with_verification(data) {
            start(data.config)
            screen.mode = 1
            verify(field("codeRow").visible)
            fill({ emailField: "coded@velmora.test", passwordField: "abcdefgh", password2Field: "abcdefgh" })
            submit()
            expectNotice("请输入邮箱验证码", true)
            verify(!controller.isLoggedIn)

            const button = field("codeButton")
            compare(button.text, "获取验证码")
            mouseClick(button)
            expectNotice("验证码已发送，请查收邮件（如未收到请检查垃圾箱）", false)
            compare(button.text, "60s")
            verify(!button.enabled)
            tryCompare(button, "text", "59s", 2500)

            field("codeField").text = "123456"
            submit()
            expectNotice("注册成功！可前往网页商店免费领取「Quillo」72h 体验，个人卡包已发新人券！", false)
            verify(controller.isLoggedIn)
        }

        function test_code_request_needs_an_address() {
            start()
            screen.mode = 2
            field("emailField").text = "nobody"
            mouseClick(field("codeButton"))
            expectNotice("请先输入正确的邮箱地址", true)
            compare(screen.countdown, 0)
        }

        function test_reset_switches_back_to_sign_in() {
            start()
            screen.mode = 2
            verify(field("codeRow").visible)
            verify(!field("password2Field").visible)
            compare(field("passwordField").placeholderText, "设置新密码（至少 8 位）")
            compare(field("submitButton").text, "重置登录密码")
            fill({ emailField: "demo@velmora.test", codeField: "654321", passwordField: "brand-new-pass" })
            submit()
            expectNotice("密码已重置，请使用新密码登录", false)
            tryCompare(screen, "mode", 0)
            verify(!controller.isLoggedIn)
            compare(field("emailField").text, "demo@velmora.test")
            compare(field("passwordField").text, "brand-new-pass")
            compare(field("passwordField").placeholderText, "请输入密码（至少 8 位）")
            submit()
            expectNotice("登录成功，欢迎回来！", false)
            verify(controller.isLoggedIn)
        }

        function test_offer_card_follows_mode_and_invitation() {
            start()
            const offer = field("offerText")
            compare(offer.text, "VLESS-Reality + Hysteria2 双协议高速通道 · 港/日/台/美节点与 AI 纯净分流，纯内存零日志！")
            screen.mode = 1
            compare(offer.text, "新人专享：注册可 0 元免费领 5 GB / 72h「Quillo」体验 + 9 折新人券（填邀请码体验额外 +2 GB）！")
            compare(field("offerCard").tone, Theme.orange)
            field("inviteField").text = "  "
            compare(field("offerCard").tone, Theme.orange)
            field("inviteField").text = "VM2024"
            compare(offer.text, "已填邀请码！注册后可 0 元免费领 7 GB「Quillo」72h 体验（含受邀加赠 +2 GB），正式套餐享专属折扣！")
            compare(field("offerCard").tone, Theme.green)
            screen.mode = 2
            compare(offer.text, "VLESS-Reality + Hysteria2 双协议高速通道 · 港/日/台/美节点与 AI 纯净分流，纯内存零日志！")
        }

        function test_eye_button_hides_both_passwords() {
            start()
            screen.mode = 1
            compare(field("passwordField").echoMode, TextInput.Password)
            compare(field("password2Field").echoMode, TextInput.Password)
            mouseClick(field("eyeButton"))
            compare(field("passwordField").echoMode, TextInput.Normal)
            compare(field("password2Field").echoMode, TextInput.Normal)
        }
    }
}
