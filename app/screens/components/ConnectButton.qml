import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Shapes
import Velmora.App

// The large circular connect control: a breathing glow, a gradient ring around a disc,
// and the state: spinner or icon, title, elapsed time or a hint.
AbstractButton {
    id: button
    required property var controller
    property int size: 178
    // 0..1, driven by the screen's pulse.
    property real pulse: 0
    // False while nobody can see it: the elapsed time then stops redrawing the window.
    property bool live: true
    readonly property bool connected: controller.status === Controller.Connected
    readonly property bool connecting: controller.status === Controller.Connecting
    readonly property string title: connecting ? Strings.connectConnecting
                                               : (connected ? Strings.connectConnected : Strings.connectIdle)
    readonly property bool freeTier: controller.subscription !== undefined && controller.subscription.isFreeTier
    readonly property string subtitle: connected ? Display.formatElapsed(live ? controller.connectedSeconds : 0)
                                                 : (freeTier ? Strings.connectFreeHint : Strings.connectHint)
    // The glow's reach beyond the disc, following the pulse.
    readonly property real spread: connected ? 0.35 * (14 * pulse + 12) : (connecting ? 0.35 * (10 * pulse + 16) : 0.35 * (4 * pulse + 4))
    readonly property color glowColor: connected ? Theme.tint(Theme.green, 0.36) : Theme.tint(Theme.orange, 0.28)
    width: size
    height: size
    hoverEnabled: true
    Accessible.name: title

    // The widest the glow gets (connected, at the top of the pulse).
    readonly property real maxSpread: 0.35 * 26
    background: Item {
        // The glow: a soft radial fade from the ring outwards (34 px of blur plus the
        // spread). Drawn once at its widest and scaled to the pulse, so a pulse step moves
        // a transform and never re-draws the gradient.
        Shape {
            id: glow
            objectName: "connectGlow"
            readonly property real reach: 34 + button.maxSpread
            x: -reach
            y: -reach
            width: button.size + 2 * reach
            height: width
            scale: (button.size / 2 + 34 + button.spread) / (width / 2)
            // Kept as a texture: a pulse step scales it and never paints the gradient again.
            layer.enabled: true
            layer.smooth: true
            ShapePath {
                strokeWidth: -1
                fillGradient: RadialGradient {
                    centerX: glow.width / 2
                    centerY: glow.height / 2
                    focalX: centerX
                    focalY: centerY
                    centerRadius: glow.width / 2
                    focalRadius: 0
                    GradientStop { position: 0; color: button.glowColor }
                    GradientStop { position: button.size / glow.width; color: button.glowColor }
                    GradientStop { position: (button.size / 2 + button.maxSpread) / (glow.width / 2); color: Theme.tint(button.glowColor, button.glowColor.a * 0.55) }
                    GradientStop { position: 1; color: Theme.tint(button.glowColor, 0) }
                }
                PathAngleArc {
                    centerX: glow.width / 2
                    centerY: glow.height / 2
                    radiusX: glow.width / 2
                    radiusY: glow.height / 2
                    startAngle: 0
                    sweepAngle: 360
                }
            }
        }
        Rectangle {
            id: ring
            objectName: "connectRing"
            anchors.fill: parent
            radius: width / 2
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: button.connected ? Theme.green : Theme.orange }
                GradientStop { position: 1; color: button.connected ? "#06B6D4" : Theme.amber }
            }
            scale: button.pressed ? 0.98 : 1
            Behavior on scale { NumberAnimation { duration: 90 } }
            Rectangle {
                objectName: "connectDisc"
                anchors.centerIn: parent
                width: parent.width - Math.round(button.size * 0.07)
                height: width
                radius: width / 2
                color: Theme.dark ? "#131A27" : "#FFFFFF"
            }
        }
    }

    contentItem: Item {
        Column {
            anchors.centerIn: parent
            spacing: button.size * 0.035
            Item {
                width: button.size * 0.26
                height: width
                anchors.horizontalCenter: parent.horizontalCenter
                Spinner {
                    objectName: "connectSpinner"
                    visible: button.connecting
                    anchors.centerIn: parent
                    width: parent.width * 0.72
                    height: width
                    lineWidth: 3
                }
                Icon {
                    objectName: "connectIcon"
                    visible: !button.connecting
                    anchors.fill: parent
                    name: button.connected ? "rocket" : "power"
                    color: button.connected ? Theme.green : Theme.orange
                    strokeWidth: 2
                }
            }
            Text {
                objectName: "connectTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                text: button.title
                color: button.connected ? Theme.green : Theme.text
                font.pixelSize: Math.round(button.size * 0.105)
                font.weight: Font.Black
            }
            Text {
                objectName: "connectSubtitle"
                anchors.horizontalCenter: parent.horizontalCenter
                width: button.size * 0.78
                horizontalAlignment: Text.AlignHCenter
                text: button.subtitle
                color: button.connected ? Theme.text : Theme.grey
                font.pixelSize: Math.round(button.size * (button.connected ? 0.082 : 0.064))
                font.family: button.connected ? "monospace" : ""
                font.weight: button.connected ? Font.DemiBold : Font.Normal
                wrapMode: Text.Wrap
            }
        }
    }
}
