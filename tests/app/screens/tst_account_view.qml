import QtQuick
import QtTest
import Velmora.App

// The account section's rows that follow the daemon's elevation, over a controller whose
// fields the test sets (the test machine's daemon always runs with one of the two).
Item {
    id: top
    width: 900
    height: 700

    QtObject {
        id: fake
        property var userInfo: undefined
        property var subscription: undefined
        property bool closeToTray: true
        property bool autostartEnabled: false
        property int mixedPort: 17890
        property int effectiveMixedPort: 17890
        property bool isAdmin: false
        property bool autoConnectSite: true
        property bool darkMode: true
        property string terminalProxyCommand: "set http_proxy=http://127.0.0.1:17890 && set https_proxy=http://127.0.0.1:17890"
        property string consoleUrl: "https://console.example.test/user"
        property string chatGroupUrl: "https://chat.example.test/group"
    }
    Component {
        id: screenComponent
        AccountScreen { controller: fake }
    }
    Component {
        id: startupUpdateComponent
        UpdateDialog { version: "2.1.0"; notes: "n" }
    }

    TestCase {
        name: "AccountView"
        when: windowShown

        function child(item, name) {
            const found = findChild(item, name)
            verify(found, "no item named " + name)
            return found
        }

        function test_privilege_row_data() {
            return [
                { tag: "standard user", admin: false, icon: "shield", tone: Theme.amber,
                  line: "标准用户模式（免 UAC 弹窗直启系统代理；如需 TUN 请右键以管理员运行）" },
                { tag: "administrator", admin: true, icon: "verified", tone: Theme.green,
                  line: "管理员模式（完整支持系统代理 + TUN 虚拟网卡）" },
            ]
        }
        function test_privilege_row(data) {
            fake.isAdmin = data.admin
            const s = createTemporaryObject(screenComponent, top, { width: top.width, height: top.height })
            const row = child(s, "privilegeRow")
            compare(row.iconName, data.icon)
            compare(row.iconColor, data.tone)
            compare(row.lineColor, data.tone)
            compare(child(row, "line").text, data.line)
            compare(row.trailing, "")
        }

        // The start-up offer says "稍后再说", the check the user asked for "稍后".
        function test_update_dialog_dismiss_texts() {
            const startup = createTemporaryObject(startupUpdateComponent, top)
            startup.open()
            tryVerify(function() { return startup.opened })
            compare(child(startup.contentItem, "updateLater").text, "稍后再说")
            startup.close()
            const s = createTemporaryObject(screenComponent, top, { width: top.width, height: top.height })
            const manual = child(s, "manualUpdateDialog")
            manual.open()
            tryVerify(function() { return manual.opened })
            compare(child(manual.contentItem, "updateLater").text, "稍后")
            manual.close()
        }

        function test_console_line_names_the_web_domain() {
            const s = createTemporaryObject(screenComponent, top, { width: top.width, height: top.height })
            compare(child(child(s, "consoleRow"), "line").text, "console.example.test · 续费套餐、查看完整账单与多平台教程")
        }
    }
}
