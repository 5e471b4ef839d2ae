import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The live connections and the routing test, opened from the nodes section. The list is a
// view over a model merged by connection id each second, so only the visible rows exist
// and nothing is rebuilt while the figures move.
Rectangle {
    id: page
    objectName: "connectionsPageItem"
    required property var controller
    readonly property var feed: controller.connections
    readonly property bool wide: width >= 760
    readonly property int margin: wide ? 24 : 16
    readonly property real contentWidth: Math.min(1020, width - 2 * margin)
    readonly property real contentX: (width - contentWidth) / 2
    property var explanation: null
    // Kept while the window's views are rebuilt after a stay in the tray.
    readonly property var keptProperties: ["explanation"]
    property bool explaining: false
    // The routing test's fields by name, as typed.
    property var fields: ({ explainHost: "", explainPort: "", explainProcess: "" })
    signal closed()

    color: Theme.page
    Component.onCompleted: {
        // A page opens with an empty filter field, so the shared list shows everything.
        feed.model.filterText = ""
        feed.active = true
    }
    Component.onDestruction: feed.active = false

    function notify(text, isError) { controller.showNotice(text, isError, 2000) }

    // The explanation in words: which line matched, where it sends the connection and
    // which node carries it now.
    function describe(e) {
        if (!e) return ""
        const node = e.node || e.target
        const carried = node === "DIRECT" ? Strings.explainDirect
                      : node === "REJECT" || node === "REJECT-DROP" ? Strings.explainRejected
                      : Strings.explainCarriedBy + "「" + node + "」"
        if (e.mode === "global") return Strings.explainGlobal + carried
        if (e.mode === "direct") return Strings.explainDirectMode
        if (!e.matched) return Strings.explainNoRule + carried
        const where = e.rule.subRules ? Strings.explainSubRules + " " + e.rule.subRules + " " : ""
        let text = Strings.explainMatchedPrefix + where + "第 " + (e.rule.index + 1) + " 条规则「" + e.rule.text + "」"
        if (e.target !== node) text += "，" + Strings.explainTargetPrefix + "「" + e.target + "」"
        return text + "，" + carried
    }
    function runExplain() {
        const host = fields.explainHost.trim()
        if (host === "") { notify(Strings.explainNeedsHost, true); return }
        const port = fields.explainPort.trim() === "" ? 443 : parseInt(fields.explainPort, 10)
        if (!(port >= 1 && port <= 65535)) { notify(Strings.explainBadPort, true); return }
        explaining = true
        controller.explainRule(host, port, fields.explainProcess).owner(page).then(function(value) {
            page.explaining = false
            page.explanation = value
            // The answer sits in the header: bring it into view.
            list.pinnedTop = true
            list.positionViewAtBeginning()
        }, function(error) {
            page.explaining = false
            page.explanation = null
            page.notify(error, true)
        })
    }
    function closeOne(id) {
        controller.closeConnection(id).owner(page).then(null, function(error) { page.notify(error, true) })
    }
    function closeAll() {
        controller.closeAllConnections().owner(page).then(function() {
            page.notify(Strings.closedAllConnections, false)
        }, function(error) { page.notify(error, true) })
    }

    // Title bar.
    Item {
        id: titleBar
        x: page.contentX
        width: page.contentWidth
        height: 64
        IconButton {
            id: back
            objectName: "connectionsBack"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            iconName: "chevron"
            rotation: 180
            tip: Strings.backToNodes
            onClicked: page.closed()
        }
        Text {
            anchors.left: back.right
            anchors.leftMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            text: Strings.connectionsTitle
            color: Theme.text
            font.pixelSize: page.wide ? 22 : 19
            font.weight: Font.Black
        }
        Text {
            objectName: "connectionTotals"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: "↑ " + Display.formatBytes(page.feed.uploadTotal) + "   ↓ " + Display.formatBytes(page.feed.downloadTotal)
            color: Theme.grey
            font.pixelSize: 13
        }
    }

    ListView {
        id: list
        objectName: "connectionList"
        anchors.top: titleBar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        clip: true
        bottomMargin: 24
        spacing: 8
        model: page.feed.model
        // A view scrolled to its top stays there when the header changes height (a new
        // window width wraps the fields, an answer adds lines); the view's own rule keeps
        // the first row in place and would push the header up instead.
        property bool pinnedTop: true
        onMovementEnded: pinnedTop = atYBeginning
        // The routing test and the list's tools scroll away with the rows.
        header: Column {
            width: list.width
            spacing: 14
            bottomPadding: 10
            onHeightChanged: if (list.pinnedTop) Qt.callLater(list.positionViewAtBeginning)
            // The routing test.
            Card {
                id: explainCard
                objectName: "explainCard"
                x: page.contentX
                width: page.contentWidth
                height: explainColumn.implicitHeight + 32
                Column {
                    id: explainColumn
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 10
                    Row {
                        spacing: 8
                        Icon { name: "route"; width: 18; height: 18; color: Theme.orange; anchors.verticalCenter: parent.verticalCenter }
                        Text { text: Strings.explainTitle; color: Theme.text; font.pixelSize: 15; font.bold: true; anchors.verticalCenter: parent.verticalCenter }
                    }
                    Flow {
                        width: parent.width
                        spacing: 8
                        readonly property real fieldsWidth: page.wide ? width - 8 * 3 - testButton.width : width
                        InputField {
                            id: hostField
                            objectName: "explainHost"
                            width: page.wide ? parent.fieldsWidth * 0.55 : parent.width
                            iconName: "globe"
                            placeholderText: Strings.explainHostHint
                            onAccepted: page.runExplain()
                            onTextChanged: page.fields[objectName] = text
                        }
                        InputField {
                            id: portField
                            objectName: "explainPort"
                            width: page.wide ? parent.fieldsWidth * 0.17 : (parent.width - 8) * 0.35
                            iconName: "network"
                            placeholderText: "443"
                            validator: IntValidator { bottom: 1; top: 65535 }
                            onAccepted: page.runExplain()
                            onTextChanged: page.fields[objectName] = text
                        }
                        InputField {
                            id: processField
                            objectName: "explainProcess"
                            width: page.wide ? parent.fieldsWidth * 0.28 : (parent.width - 8) * 0.65
                            iconName: "desktop"
                            placeholderText: Strings.explainProcessHint
                            onAccepted: page.runExplain()
                            onTextChanged: page.fields[objectName] = text
                        }
                        PrimaryButton {
                            id: testButton
                            objectName: "explainButton"
                            width: page.wide ? 96 : parent.width
                            height: 50
                            text: Strings.explainRun
                            busy: page.explaining
                            enabled: !page.explaining
                            onClicked: page.runExplain()
                        }
                    }
                    Text {
                        objectName: "explainResult"
                        visible: page.explanation !== null
                        width: parent.width
                        text: page.describe(page.explanation)
                        color: Theme.text
                        font.pixelSize: 13
                        lineHeight: 1.25
                        wrapMode: Text.Wrap
                    }
                    Text {
                        objectName: "explainChain"
                        visible: page.explanation !== null && page.explanation.chain.length > 1
                        width: parent.width
                        text: page.explanation ? Strings.explainChainPrefix + page.explanation.chain.join(" → ") : ""
                        color: Theme.grey
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                    }
                }
            }

            // Filter, sort and close-all.
            Item {
                id: toolbar
                x: page.contentX
                width: page.contentWidth
                height: page.wide ? 50 : 96
                InputField {
                    id: filterField
                    objectName: "connectionFilter"
                    width: page.wide ? parent.width * 0.42 : parent.width
                    iconName: "compass"
                    placeholderText: Strings.connectionFilterHint
                    onTextChanged: page.feed.model.filterText = text
                }
                Row {
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: page.wide ? 9 : 0
                    spacing: 4
                    Text {
                        objectName: "connectionCount"
                        text: page.feed.model.count + " " + Strings.connectionCountSuffix
                        color: Theme.grey
                        font.pixelSize: 13
                        anchors.verticalCenter: parent.verticalCenter
                        rightPadding: 6
                    }
                    TextButton {
                        objectName: "sortBySpeed"
                        text: Strings.sortBySpeed
                        iconName: "speed"
                        tone: page.feed.model.sortKey === "speed" ? Theme.orange : Theme.grey
                        onClicked: page.feed.model.sortKey = "speed"
                    }
                    TextButton {
                        objectName: "sortByStart"
                        text: Strings.sortByStart
                        iconName: "sync"
                        tone: page.feed.model.sortKey === "start" ? Theme.orange : Theme.grey
                        onClicked: page.feed.model.sortKey = "start"
                    }
                    TextButton {
                        objectName: "closeAllConnections"
                        text: Strings.closeAllConnections
                        iconName: "close"
                        tone: Theme.red
                        enabled: page.feed.rows.count > 0
                        onClicked: page.closeAll()
                    }
                }
            }
        }
        reuseItems: true
        cacheBuffer: 240
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ThemedScrollBar { parent: list; anchors.right: parent.right; anchors.top: parent.top; anchors.bottom: parent.bottom }

        delegate: Rectangle {
            id: row
            x: page.contentX
            required property int index
            required property string connectionId
            required property string host
            required property int port
            required property string network
            required property string process
            required property string rule
            required property string rulePayload
            required property var chain
            required property double upSpeed
            required property double downSpeed
            required property double upload
            required property double download
            objectName: "connectionRow" + index
            width: page.contentWidth
            height: 62
            radius: 14
            color: Theme.card
            border.width: 1
            border.color: Theme.border

            Column {
                anchors.left: parent.left
                anchors.leftMargin: 14
                anchors.right: figures.left
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Text {
                    width: parent.width
                    text: row.host + ":" + row.port
                    color: Theme.text
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    elide: Text.ElideMiddle
                }
                Text {
                    objectName: "connectionRoute"
                    width: parent.width
                    text: (row.process !== "" ? row.process + " · " : "") + row.network.toUpperCase() + " · "
                          + (row.rule !== "" ? row.rule + (row.rulePayload !== "" ? "(" + row.rulePayload + ")" : "") : Strings.noRuleMatched)
                          + " → " + row.chain.join(" → ")
                    color: Theme.grey
                    font.pixelSize: 12
                    elide: Text.ElideRight
                }
            }
            Column {
                id: figures
                anchors.right: closeButton.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                width: page.wide ? 150 : 96
                spacing: 4
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignRight
                    text: "↓ " + Display.formatSpeed(row.downSpeed) + (page.wide ? "  ↑ " + Display.formatSpeed(row.upSpeed) : "")
                    color: row.downSpeed > 0 ? Theme.green : Theme.grey
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignRight
                    text: Display.formatBytes(row.download + row.upload)
                    color: Theme.grey
                    font.pixelSize: 12
                }
            }
            IconButton {
                id: closeButton
                objectName: "closeConnection"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                iconName: "close"
                tone: Theme.red
                tip: Strings.closeConnection
                onClicked: page.closeOne(row.connectionId)
            }
        }

    }

    Text {
        objectName: "noConnections"
        visible: list.count === 0
        anchors.horizontalCenter: list.horizontalCenter
        anchors.top: list.top
        anchors.topMargin: 40
        text: page.feed.rows.count === 0 ? Strings.noConnections : Strings.noConnectionMatches
        color: Theme.grey
        font.pixelSize: 14
    }
}
