import QtQuick
import QtTest
import Velmora.App

// The connections page over the real feed model, filled with fake snapshots: merged by
// id without a reset, sorted, filtered, closed, explained in words, and light with
// 10,000 rows.
Item {
    id: top
    width: 1100
    height: 760

    FakeController { id: fake }

    Component {
        id: pageComponent
        ConnectionsPage { controller: fake }
    }
    Component {
        id: nodesComponent
        NodesScreen { controller: fake }
    }

    TestCase {
        name: "ConnectionsPage"
        when: windowShown

        property int resets: 0
        property int inserts: 0
        property int removes: 0

        function init() {
            fake.reset()
            fake.connections.applySnapshot({ connections: [] })
            fake.connections.model.sortKey = "start"
            resets = 0; inserts = 0; removes = 0
        }
        function connection(i, up, down, startMs, extra) {
            const c = {
                id: "id-" + i, network: "tcp", type: "HTTPS", source: "127.0.0.1:" + (40000 + i % 20000),
                destination: "", host: "site" + i + ".example", port: 443, process: i % 3 === 0 ? "chrome.exe" : "",
                processPath: "", rule: "DomainSuffix", rulePayload: "example", chain: ["🚀 节点选择", "香港 01"],
                upload: up, download: down, start: new Date(startMs).toISOString()
            }
            for (const k in extra || {}) c[k] = extra[k]
            return c
        }
        function snapshot(list) { fake.connections.applySnapshot({ connections: list, uploadTotal: 10, downloadTotal: 20 }) }
        function make(width) {
            const page = createTemporaryObject(pageComponent, top, { width: width || 1000, height: 760 })
            verify(page)
            return page
        }
        function child(item, name) {
            const found = findChild(item, name)
            verify(found, "no item named " + name)
            return found
        }
        function rowTexts(list) {
            list.forceLayout()
            const out = []
            for (let i = 0; i < list.count; ++i) {
                const item = list.itemAtIndex(i)
                if (item) out.push(item.host)
            }
            return out
        }

        SignalSpy { id: resetSpy; target: fake.connections.model; signalName: "modelReset" }
        SignalSpy { id: layoutSpy; target: fake.connections.rows; signalName: "modelReset" }

        function test_opened_from_the_nodes_title_bar_and_polls_only_while_open() {
            const nodes = createTemporaryObject(nodesComponent, top, { width: 1000, height: 760 })
            const loader = child(nodes, "connectionsPage")
            verify(!loader.active)
            verify(!fake.connections.active)
            mouseClick(child(nodes, "connectionsButton"))
            verify(loader.active)
            tryVerify(function() { return fake.connections.active })
            mouseClick(child(loader.item, "connectionsBack"))
            verify(!loader.active)
            verify(!fake.connections.active)
        }

        function test_merges_by_id_without_a_reset() {
            const page = make()
            const list = child(page, "connectionList")
            resetSpy.clear(); layoutSpy.clear()
            const t0 = Date.now() - 10000
            snapshot([connection(1, 0, 0, t0), connection(2, 0, 0, t0 + 1000)])
            compare(list.count, 2)
            // The newest first; bytes move, one closes, one opens.
            compare(rowTexts(list), ["site2.example", "site1.example"])
            snapshot([connection(2, 100, 5000, t0 + 1000), connection(3, 0, 0, t0 + 2000)])
            compare(list.count, 2)
            compare(rowTexts(list), ["site3.example", "site2.example"])
            compare(resetSpy.count, 0)
            compare(layoutSpy.count, 0)
            compare(child(page, "connectionCount").text, "2 条连接")
            verify(child(page, "connectionTotals").text.indexOf("↓ 20.00 B") >= 0, child(page, "connectionTotals").text)
        }

        function test_sort_by_speed_and_filter() {
            const page = make()
            const list = child(page, "connectionList")
            const t0 = Date.now() - 10000
            snapshot([connection(1, 0, 0, t0), connection(2, 0, 0, t0 + 1), connection(3, 0, 0, t0 + 2)])
            wait(20)
            snapshot([connection(1, 0, 900000, t0), connection(2, 0, 10, t0 + 1), connection(3, 0, 5000, t0 + 2)])
            mouseClick(child(page, "sortBySpeed"))
            compare(fake.connections.model.sortKey, "speed")
            compare(rowTexts(list), ["site1.example", "site3.example", "site2.example"])
            mouseClick(child(page, "sortByStart"))
            compare(rowTexts(list), ["site3.example", "site2.example", "site1.example"])
            // The filter looks at host, process, rule and chain.
            const filter = child(page, "connectionFilter")
            filter.text = "CHROME"
            compare(rowTexts(list), ["site3.example"])
            filter.text = "香港"
            compare(list.count, 3)
            filter.text = "nothing-like-it"
            compare(list.count, 0)
            tryVerify(function() { return child(page, "noConnections").visible })
            compare(child(page, "noConnections").text, "没有符合筛选条件的连接")
            filter.text = ""
            compare(list.count, 3)
        }

        function test_close_one_and_all() {
            const page = make()
            snapshot([connection(7, 0, 0, Date.now())])
            const list = child(page, "connectionList")
            tryVerify(function() { return list.itemAtIndex(0) !== null })
            mouseClick(findChild(list.itemAtIndex(0), "closeConnection"))
            compare(fake.calls[fake.calls.length - 1], "closeConnection:id-7")
            mouseClick(child(page, "closeAllConnections"))
            compare(fake.calls[fake.calls.length - 1], "closeAllConnections")
            fake.last("closeAllConnections").resolve(undefined)
            compare(fake.notices[fake.notices.length - 1][0], "已关闭全部连接")
        }

        function test_explanations_in_words_data() {
            return [
                { tag: "rule to a group", answer: { mode: "rule", matched: true, rule: { index: 1, text: "DOMAIN-SUFFIX,video.example,媒体", subRules: "" }, target: "媒体", chain: ["媒体", "自动", "日本 01"], node: "日本 01" },
                  words: "命中第 2 条规则「DOMAIN-SUFFIX,video.example,媒体」，交给「媒体」，当前由节点「日本 01」", chain: "线路：媒体 → 自动 → 日本 01" },
                { tag: "direct", answer: { mode: "rule", matched: true, rule: { index: 0, text: "DOMAIN,a.example,DIRECT", subRules: "" }, target: "DIRECT", chain: ["DIRECT"], node: "DIRECT" },
                  words: "命中第 1 条规则「DOMAIN,a.example,DIRECT」，直接连接，不经过代理", chain: "" },
                { tag: "nothing matched", answer: { mode: "rule", matched: false, rule: null, target: "DIRECT", chain: ["DIRECT"], node: "DIRECT" },
                  words: "没有规则命中，直接连接，不经过代理", chain: "" },
                { tag: "global", answer: { mode: "global", matched: false, rule: null, target: "GLOBAL", chain: ["GLOBAL", "香港 01"], node: "香港 01" },
                  words: "全局模式：所有连接都走代理，当前由节点「香港 01」", chain: "线路：GLOBAL → 香港 01" },
            ]
        }
        function test_explanations_in_words(data) {
            const page = make()
            const host = child(page, "explainHost")
            host.text = "www.video.example"
            child(page, "explainProcess").text = "chrome.exe"
            mouseClick(child(page, "explainButton"))
            compare(fake.calls[fake.calls.length - 1], "explainRule:www.video.example|443|chrome.exe")
            fake.last("explainRule").resolve(data.answer)
            compare(child(page, "explainResult").text, data.words)
            const chain = child(page, "explainChain")
            compare(chain.visible, data.chain !== "")
            if (data.chain !== "") compare(chain.text, data.chain)
        }

        function test_explain_refuses_bad_input_before_asking() {
            const page = make()
            mouseClick(child(page, "explainButton"))
            compare(fake.notices[fake.notices.length - 1][0], "请输入要测试的域名或 IP")
            child(page, "explainHost").text = "a.example"
            child(page, "explainPort").text = "0"
            mouseClick(child(page, "explainButton"))
            compare(fake.notices[fake.notices.length - 1][0], "端口需在 1-65535 之间")
            compare(fake.calls.length, 0)
            // A failure from the daemon reaches the user as it is.
            child(page, "explainPort").text = ""
            mouseClick(child(page, "explainButton"))
            fake.last("explainRule").reject("core is not running")
            compare(fake.notices[fake.notices.length - 1][0], "core is not running")
            verify(!child(page, "explainResult").visible)
        }

        function test_ten_thousand_rows_stay_virtual() {
            const page = make()
            const list = child(page, "connectionList")
            const t0 = Date.now() - 100000
            const rows = []
            for (let i = 0; i < 10000; ++i) rows.push(connection(i, i, i * 10, t0 + i))
            snapshot(rows)
            compare(list.count, 10000)
            // A second's poll: every row moves bytes, a hundred close, a hundred open.
            const next = []
            for (let i = 100; i < 10100; ++i) next.push(i < 10000 ? connection(i, i * 2, i * 20, t0 + i) : connection(i, 0, 0, t0 + i))
            resetSpy.clear()
            snapshot(next)
            compare(list.count, 10000)
            compare(resetSpy.count, 0)
            mouseClick(child(page, "sortBySpeed"))
            list.forceLayout()
            compare(list.itemAtIndex(0).host, "site9999.example")
            // Only about a screenful of delegates exists, however long the list.
            let made = 0
            for (let i = 0; i < list.count; ++i) if (list.itemAtIndex(i)) ++made
            verify(made > 0 && made < 40, "delegates made: " + made)
            list.positionViewAtEnd()
            tryVerify(function() { return list.itemAtIndex(9999) !== null })
        }
    }
}
