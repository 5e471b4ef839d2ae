import QtQuick
import QtQuick.Shapes
import Velmora.App

// A line icon from Icons, scaled to the item's size. `filled` gives the selected variant.
Item {
    id: icon
    property string name
    property color color: Theme.text
    property bool filled: false
    property real strokeWidth: filled ? 2.3 : 1.9
    implicitWidth: 20
    implicitHeight: 20
    // Multisampled at the icon's own size, so large icons stay crisp.
    layer.enabled: true
    layer.samples: 4
    layer.smooth: true

    Shape {
        width: 24
        height: 24
        scale: Math.min(icon.width, icon.height) / 24
        transformOrigin: Item.TopLeft
        x: (icon.width - Math.min(icon.width, icon.height)) / 2
        y: (icon.height - Math.min(icon.width, icon.height)) / 2
        ShapePath {
            strokeColor: icon.color
            strokeWidth: icon.strokeWidth
            fillColor: icon.filled ? Theme.tint(icon.color, 0.28) : "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: Icons.path(icon.name) }
        }
    }
}
