import QtQuick
import Velmora.App

// A stand-in for the controller whose fields a test sets and whose operations it answers:
// each operation records its call and returns a pending outcome the test settles.
QtObject {
    id: fake
    property int status: Controller.Disconnected
    property bool darkMode: true
    property string selectedNode: ""
    property string selectedNow: ""
    property var selectedDelay: undefined
    property real downSpeed: 0
    property real upSpeed: 0
    property real downTotal: 0
    property real upTotal: 0
    property int connectedSeconds: 0
    property bool tunMode: false
    property bool systemProxy: true
    property bool allowLan: false
    property bool isAdmin: false
    property int effectiveMixedPort: 17890
    readonly property string localProxyAddress: "127.0.0.1:" + effectiveMixedPort
    readonly property string terminalProxyCommand: "set http_proxy=http://" + localProxyAddress + " && set https_proxy=http://" + localProxyAddress
    property bool checkinBadge: false
    property bool testingAll: false
    property bool checkingIn: false
    property var subscription: undefined
    property string quotaForecast: ""
    property var growth: undefined
    property string proxyMode: "rule"
    property bool autoConnectSite: true
    property var quickSites: []
    property var customSites: []
    readonly property string webStoreUrl: "https://store.example.test"
    property ListModel nodes: ListModel {}
    property var calls: []
    property var pendings: []
    property var copied: []
    property var opened: []
    property bool openWorks: true

    function reset() {
        status = Controller.Disconnected; selectedNode = ""; selectedNow = ""; selectedDelay = undefined
        downSpeed = 0; upSpeed = 0; downTotal = 0; upTotal = 0; connectedSeconds = 0
        tunMode = false; systemProxy = true; allowLan = false; isAdmin = false; effectiveMixedPort = 17890
        testingAll = false; checkingIn = false; subscription = undefined; quotaForecast = ""; growth = undefined
        proxyMode = "rule"; autoConnectSite = true; quickSites = []; customSites = []
        nodes.clear(); calls = []; pendings = []; copied = []; opened = []; openWorks = true
    }
    function addNode(name, type, now, delay, isGroup) {
        nodes.append({ name: name, type: type, now: now || "", delay: delay || 0, isGroup: !!isGroup })
    }

    property Component pendingComponent: Component {
        QtObject {
            property string op
            property var onOk: null
            property var onFail: null
            property bool settled: false
            function owner(item) { return this }
            function then(ok, fail) { onOk = ok; onFail = fail; return this }
            function resolve(value) { settled = true; if (onOk) onOk(value) }
            function reject(error) { settled = true; if (onFail) onFail(error) }
        }
    }
    function record(op, args) {
        calls.push(op + (args === undefined ? "" : ":" + args))
        const p = pendingComponent.createObject(fake, { op: op })
        pendings.push(p)
        return p
    }
    function last(op) {
        for (let i = pendings.length - 1; i >= 0; --i) if (pendings[i].op === op) return pendings[i]
        return null
    }

    // The real feed, filled by the test instead of a daemon.
    property ConnectionsFeed connections: ConnectionsFeed {}
    function closeConnection(id) { return record("closeConnection", id) }
    function closeAllConnections() { return record("closeAllConnections") }
    function explainRule(host, port, process) { return record("explainRule", host + "|" + port + "|" + process) }
    function toggleConnection() { return record("toggleConnection") }
    function connect() { return record("connect") }
    function disconnect() { return record("disconnect") }
    function refreshAccount(silent) { return record("refreshAccount") }
    function selectNode(name) { return record("selectNode", name) }
    function setProxyMode(mode) { return record("setProxyMode", mode) }
    function setSystemProxy(v) { return record("setSystemProxy", v) }
    function setTunMode(v) { return record("setTunMode", v) }
    function setAllowLan(v) { return record("setAllowLan", v) }
    function testAllDelays() { return record("testAllDelays") }
    function testDelay(name) { return record("testDelay", name) }
    function syncSubscription() { return record("syncSubscription") }
    function checkIn() { return record("checkIn") }
    function addCustomSite(name, url) { return record("addCustomSite", name + "|" + url) }
    function removeCustomSite(id) { return record("removeCustomSite", id) }
    function toggleDarkMode() { calls.push("toggleDarkMode"); darkMode = !darkMode }
    function showNotice(text, isError, ms) { notices.push([text, isError, ms]) }
    property var notices: []
    function copyText(text) { copied.push(text); return true }
    function openUrl(url) { opened.push(url); return openWorks }
    function quickSiteAddress(url) { return url.replace("https://m.youtube.com", "https://www.youtube.com") }
}
