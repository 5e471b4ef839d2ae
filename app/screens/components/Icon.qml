import QtQuick
import Velmora.App

// A line icon from Icons, rendered as SVG at the item's size. `filled` gives the selected
// variant (heavier stroke, tinted inside).
Item {
    id: icon
    property string name
    property color color: Theme.text
    property bool filled: false
    property real strokeWidth: filled ? 2.3 : 1.9
    implicitWidth: 20
    implicitHeight: 20

    Image {
        anchors.fill: parent
        fillMode: Image.PreserveAspectFit
        smooth: true
        asynchronous: false
        cache: true
        sourceSize: Qt.size(Math.ceil(icon.width * Screen.devicePixelRatio), Math.ceil(icon.height * Screen.devicePixelRatio))
        source: icon.name === "" || icon.width <= 0 ? ""
                : "image://velmora-icon/" + encodeURIComponent(Icons.path(icon.name))
                  + "?color=" + encodeURIComponent(icon.color.toString())
                  + "&stroke=" + icon.strokeWidth + "&filled=" + (icon.filled ? 1 : 0)
    }
}
