pragma Singleton
import QtQuick

// Both themes share orange as primary and green as secondary; only surfaces change.
QtObject {
    property bool dark: true

    readonly property color orange: "#F97316"
    readonly property color orangeLight: "#FB923C"
    readonly property color orangeDeep: "#EA580C"
    readonly property color green: "#10B981"
    readonly property color amber: "#F59E0B"
    readonly property color red: "#EF4444"
    readonly property color blue: "#3B82F6"
    readonly property color grey: dark ? "#94A3B8" : "#64748B"

    readonly property color page: dark ? "#0B0F17" : "#F6F7F9"
    readonly property color card: dark ? "#131A27" : "#FFFFFF"
    readonly property color border: dark ? "#232F45" : "#E2E8F0"
    readonly property color input: dark ? "#1A2334" : "#EEF1F5"
    readonly property color text: dark ? "#F1F5F9" : "#0F172A"
    readonly property color sideBar: dark ? "#0E131E" : "#FFFFFF"

    readonly property int cardRadius: 18
    readonly property int inputRadius: 13
    readonly property int inputPadding: 14

    function tint(c, alpha) { return Qt.rgba(c.r, c.g, c.b, alpha) }
}
