import QtQuick
import QtTest
import Velmora.App

// The frame as a pure view of a controller whose fields the test sets.
Item {
    id: top
    width: 1100
    height: 720

    QtObject {
        id: fake
        property int status: Controller.Disconnected
        property bool darkMode: true
        property string selectedNode: ""
        property string selectedNow: ""
        property real downSpeed: 0
        property real upSpeed: 0
        property bool tunMode: false
        property bool systemProxy: true
        property int effectiveMixedPort: 17890
        property bool checkinBadge: false
        property var calls: []
        function toggleDarkMode() {
            calls.push("toggleDarkMode")
            darkMode = !darkMode
        }
        function showNotice(text, isError, ms) {}
    }
    Binding { target: Theme; property: "dark"; value: fake.darkMode }

    Component {
        id: frameComponent
        MainFrame {
            controller: fake
            onTabSelected: (index) => tabIndex = index
        }
    }

    TestCase {
        name: "MainFrame"
        when: windowShown

        function init() {
            fake.status = Controller.Disconnected
            fake.darkMode = true
            fake.selectedNode = ""
            fake.selectedNow = ""
            fake.downSpeed = 0
            fake.upSpeed = 0
            fake.tunMode = false
            fake.systemProxy = true
            fake.effectiveMixedPort = 17890
            fake.checkinBadge = false
            fake.calls = []
        }

        function statusValue(name) {
            return { disconnected: Controller.Disconnected, connecting: Controller.Connecting,
                     connected: Controller.Connected, disconnecting: Controller.Disconnecting }[name]
        }
        function makeFrame(width) {
            const frame = createTemporaryObject(frameComponent, top, { width: width, height: 720 })
            verify(frame)
            return frame
        }
        function child(item, name) {
            const found = findChild(item, name)
            verify(found, "no item named " + name)
            return found
        }

        function test_layout_switch_keeps_section() {
            const frame = makeFrame(779)
            verify(child(frame, "bottomBar").visible)
            verify(!child(frame, "sideBar").visible)
            const shortLabels = ["加速", "节点", "福利", "我的"]
            for (let i = 0; i < 4; ++i) compare(child(frame, "navBottomLabel" + i).text, shortLabels[i])

            mouseClick(child(frame, "navBottom1"))
            compare(frame.tabIndex, 1)
            const stack = child(frame, "sections")
            compare(stack.currentIndex, 1)
            const section = child(frame, "section1")
            verify(section.visible)

            frame.width = 780
            verify(child(frame, "sideBar").visible)
            verify(!child(frame, "bottomBar").visible)
            const longLabels = ["一键加速", "高速节点", "福利卡包", "个人中心"]
            for (let j = 0; j < 4; ++j) compare(child(frame, "navSideLabel" + j).text, longLabels[j])
            compare(stack.currentIndex, 1)
            verify(child(frame, "section1") === section, "the section was rebuilt")
            verify(section.visible)
            compare(child(frame, "navSideLabel1").font.bold, true)
            compare(child(frame, "navSideLabel1").color, Theme.orange)
            compare(stack.x, 237)

            mouseClick(child(frame, "navSide3"))
            frame.width = 700
            compare(stack.currentIndex, 3)
            compare(child(frame, "navBottomLabel3").color, Theme.orange)
            compare(stack.x, 0)
        }

        function test_accelerate_callbacks_select_sections() {
            const frame = makeFrame(1100)
            frame.openRewards()
            compare(child(frame, "sections").currentIndex, 2)
            frame.openNodes()
            compare(child(frame, "sections").currentIndex, 1)
        }

        function test_badge_data() {
            return [
                { tag: "offered, other section", badge: true, tab: 0, side: true, bottom: true },
                { tag: "offered, rewards selected", badge: true, tab: 2, side: true, bottom: false },
                { tag: "done or not offered", badge: false, tab: 0, side: false, bottom: false },
                { tag: "not offered, rewards selected", badge: false, tab: 2, side: false, bottom: false },
            ]
        }
        function test_badge(data) {
            fake.checkinBadge = data.badge
            const wide = makeFrame(1000)
            wide.tabIndex = data.tab
            compare(child(wide, "badgeSide").visible, data.side)
            const narrow = makeFrame(600)
            narrow.tabIndex = data.tab
            compare(child(narrow, "badgeBottom").visible, data.bottom)
            // Checking in clears it at once.
            fake.checkinBadge = false
            verify(!child(wide, "badgeSide").visible)
            verify(!child(narrow, "badgeBottom").visible)
        }

        function test_status_card_data() {
            return [
                { tag: "connected, system proxy", status: "connected", tun: false, proxy: true, now: "香港 01", node: "日本 02",
                  text: "加速保护中", dot: Theme.green, line: "香港 01", mode: "系统代理 · 17890", chip: Theme.green },
                { tag: "connecting, TUN", status: "connecting", tun: true, proxy: true, now: "", node: "日本 02",
                  text: "正在连接...", dot: Theme.orange, line: "日本 02", mode: "TUN · 17890", chip: Theme.blue },
                { tag: "disconnected, local only", status: "disconnected", tun: false, proxy: false, now: "", node: "",
                  text: "暂未开启加速", dot: Theme.grey, line: "自动选择最快节点", mode: "仅本地 · 17890", chip: Theme.blue },
                { tag: "disconnecting", status: "disconnecting", tun: false, proxy: true, now: "", node: "",
                  text: "暂未开启加速", dot: Theme.grey, line: "自动选择最快节点", mode: "系统代理 · 17890", chip: Theme.blue },
            ]
        }
        function test_status_card(data) {
            fake.status = statusValue(data.status)
            fake.tunMode = data.tun
            fake.systemProxy = data.proxy
            fake.selectedNow = data.now
            fake.selectedNode = data.node
            const frame = makeFrame(1100)
            const card = child(frame, "statusCard")
            compare(child(card, "statusText").text, data.text)
            compare(child(card, "statusDot").color, data.dot)
            compare(child(card, "nodeLine").text, data.line)
            compare(child(card, "modeText").text, data.mode)
            compare(child(card, "modeChip").tone, data.chip)
            compare(card.border.color, data.status === "connected" ? Theme.tint(Theme.green, 0.45) : Theme.border)
        }

        function test_status_card_follows_port_and_speeds() {
            const frame = makeFrame(1100)
            const card = child(frame, "statusCard")
            fake.downSpeed = 2048
            fake.upSpeed = 0
            fake.effectiveMixedPort = 7891
            compare(child(card, "downSpeed").text, "2.00 KB/s")
            compare(child(card, "upSpeed").text, "0 B/s")
            compare(child(card, "modeText").text, "系统代理 · 7891")
        }

        function test_theme_toggle() {
            const frame = makeFrame(1100)
            const button = child(frame, "themeButton")
            compare(frame.color, "#0b0f17")
            compare(button.tip, "切换浅色主题")
            mouseClick(button)
            compare(fake.calls, ["toggleDarkMode"])
            verify(!Theme.dark)
            compare(frame.color, "#f6f7f9")
            compare(button.tip, "切换暗夜主题")
            mouseClick(button)
            verify(Theme.dark)
            compare(frame.color, "#0b0f17")
        }
    }
}
