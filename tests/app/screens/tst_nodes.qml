import QtQuick
import QtTest
import Velmora.App

// The nodes screen as a view of a controller whose fields the test sets.
Item {
    id: top
    width: 1100
    height: 760

    FakeController { id: fake }
    Binding { target: Theme; property: "dark"; value: fake.darkMode }

    Component {
        id: screenComponent
        NodesScreen { controller: fake }
    }

    TestCase {
        name: "NodesScreen"
        when: windowShown

        function init() { fake.reset() }
        function make(width) {
            const screen = createTemporaryObject(screenComponent, top, { width: width || 1000, height: 760 })
            verify(screen)
            return screen
        }
        function child(item, name) {
            const found = findChild(item, name)
            verify(found, "no item named " + name)
            return found
        }
        function card(screen, index) {
            const grid = child(screen, "nodeGrid")
            tryVerify(function() { return findChild(grid, "nodeCard" + index) !== null })
            return findChild(grid, "nodeCard" + index)
        }
        function lastNotice() { return fake.notices[fake.notices.length - 1] }
        function sample() {
            fake.addNode("♻️ 自动选择", "URLTest", "香港 01", 0, true)
            fake.addNode("香港 01", "hysteria2", "", 149)
            fake.addNode("日本 01", "vless", "", 150)
            fake.addNode("美国 01", "trojan", "", 320)
            fake.addNode("台湾 01", "vless", "", -1)
            fake.addNode("新加坡 01", "vless", "", 65535)
            fake.addNode("🛡️ 故障转移", "Fallback", "", 0, true)
        }

        function test_layout_follows_own_width_data() {
            return [{ tag: "759", width: 759, columns: 1, margin: 16 }, { tag: "760", width: 760, columns: 2, margin: 24 }]
        }
        function test_layout_follows_own_width(data) {
            sample()
            const screen = make(data.width)
            compare(screen.columns, data.columns)
            const grid = child(screen, "nodeGrid")
            compare(grid.cellWidth, (data.width - 2 * data.margin) / data.columns)
            compare(card(screen, 0).height, 82)
            compare(grid.cellHeight, 82 + (data.columns === 2 ? 12 : 10))
            if (data.columns === 2) compare(card(screen, 1).mapToItem(grid.contentItem, 0, 0).y, card(screen, 0).mapToItem(grid.contentItem, 0, 0).y)
        }

        function test_empty_and_disconnected() {
            const screen = make(1000)
            verify(child(screen, "nodesTakeover").visible)
            verify(child(screen, "disconnectedNote").visible)
            verify(child(screen, "emptyNodes").visible)
            mouseClick(child(screen, "pullNodesButton"))
            compare(fake.calls, ["syncSubscription"])
            fake.status = Controller.Connected
            verify(!child(screen, "disconnectedNote").visible)
        }

        function test_cards_data() {
            return [
                { tag: "group with a member", index: 0, chip: "智能组", line: "当前自动优选：香港 01", pill: "测速", color: "#94A3B8" },
                { tag: "hysteria2, 149", index: 1, chip: "HYSTERIA2", line: "Hysteria2 极速协议 · 4K/高速下载专线", pill: "149ms", color: "#10B981" },
                { tag: "vless, 150", index: 2, chip: "VLESS", line: "VLESS-Reality 稳定专线 · 全协议解锁", pill: "150ms", color: "#F59E0B" },
                { tag: "trojan, 320", index: 3, chip: "TROJAN", line: "VLESS-Reality 稳定专线 · 全协议解锁", pill: "320ms", color: "#EF4444" },
                { tag: "failed", index: 4, chip: "VLESS", line: "VLESS-Reality 稳定专线 · 全协议解锁", pill: "超时", color: "#EF4444" },
                { tag: "never measured", index: 5, chip: "VLESS", line: "VLESS-Reality 稳定专线 · 全协议解锁", pill: "测速", color: "#94A3B8" },
                { tag: "group without a member", index: 6, chip: "智能组", line: "自动选择延迟最低节点", pill: "测速", color: "#94A3B8" },
            ]
        }
        function test_cards(data) {
            sample()
            const screen = make(1000)
            const c = card(screen, data.index)
            compare(child(c, "nodeChip").text, data.chip)
            compare(child(c, "nodeLine").text, data.line)
            const pill = child(c, "delayText")
            compare(pill.text, data.pill)
            verify(Qt.colorEqual(pill.tone, data.color), pill.tone + " for " + data.tag)
        }

        function test_choose_and_test_a_node() {
            sample()
            fake.selectedNode = "日本 01"
            const screen = make(1000)
            verify(card(screen, 2).selected)
            verify(!card(screen, 1).selected)
            mouseClick(card(screen, 1))
            compare(fake.calls, ["selectNode:香港 01"])
            fake.last("selectNode").resolve()
            compare(lastNotice(), ["已选择节点：香港 01", false, 1000])

            // The pill tests only while connected; disconnected, a tap on it chooses the card.
            const pill = child(card(screen, 3), "delayPill")
            verify(!pill.enabled)
            fake.status = Controller.Connected
            verify(pill.enabled)
            mouseClick(pill)
            compare(fake.calls[fake.calls.length - 1], "testDelay:美国 01")
        }

        function test_title_bar_and_switches() {
            sample()
            const screen = make(1000)
            const testAll = child(screen, "testAllButton")
            verify(!testAll.enabled)
            fake.status = Controller.Connected
            verify(testAll.enabled)
            compare(testAll.text, "全部测速")
            fake.testingAll = true
            verify(!testAll.enabled)
            compare(testAll.text, "测速中")
            fake.testingAll = false

            mouseClick(child(screen, "syncButton"))
            compare(fake.calls, ["syncSubscription"])
            fake.last("syncSubscription").reject("暂未获取到订阅地址，请重新登录")
            compare(lastNotice(), ["暂未获取到订阅地址，请重新登录", true, 2000])
            mouseClick(child(screen, "syncButton"))
            fake.last("syncSubscription").resolve()
            compare(lastNotice(), ["已同步最新节点与绕过中国大陆规则", false, 2000])

            mouseClick(child(screen, "nodesLanSwitch"))
            compare(fake.calls[2], "setAllowLan:true")
            fake.last("setAllowLan").reject("Exception: start refused")
            compare(lastNotice(), ["Exception: start refused", true, 2000])
            compare(child(child(screen, "nodesTun"), "nodesTunSwitch").on, false)
        }

        function test_terminal_command() {
            const screen = make(1000)
            compare(child(screen, "commandAddress").text, "本地混合端口：127.0.0.1:17890")
            mouseClick(child(screen, "commandRow"))
            compare(fake.copied, ["set http_proxy=http://127.0.0.1:17890 && set https_proxy=http://127.0.0.1:17890"])
            compare(lastNotice(), ["已复制终端代理命令", false, 2000])
        }

        function test_large_list_makes_only_visible_cards() {
            for (let i = 0; i < 1000; ++i) fake.addNode("节点 " + i, "vless", "", 0)
            const screen = make(1000)
            const grid = child(screen, "nodeGrid")
            card(screen, 0)
            let made = 0
            const children = grid.contentItem.children
            for (let i = 0; i < children.length; ++i) if (findChild(children[i], "delayPill") !== null) ++made
            verify(made > 0 && made < 80, made + " cards exist for 1000 nodes")
            // A delay that arrives updates the card in place.
            const first = card(screen, 0)
            fake.nodes.setProperty(0, "delay", 88)
            compare(card(screen, 0), first)
            compare(child(first, "delayText").text, "88ms")
            grid.positionViewAtEnd()
            verify(card(screen, 999) !== null)
        }
    }
}
