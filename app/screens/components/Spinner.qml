import QtQuick
import QtQuick.Shapes
import Velmora.App

// A small circular progress arc.
Item {
    id: spinner
    property color color: Theme.orange
    property real lineWidth: 2.5
    implicitWidth: 24
    implicitHeight: 24
    Shape {
        anchors.fill: parent
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            strokeColor: spinner.color
            strokeWidth: spinner.lineWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: spinner.width / 2
                centerY: spinner.height / 2
                radiusX: spinner.width / 2 - spinner.lineWidth
                radiusY: spinner.height / 2 - spinner.lineWidth
                startAngle: 0
                sweepAngle: 270
            }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: spinner.visible
        }
    }
}
