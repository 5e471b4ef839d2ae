import QtQuick
import QtQuick.Window

Image {
    property int size: 40
    width: size
    height: size
    source: "qrc:/Velmora/App/assets/logo.svg"
    // Drawn at the size it is shown, in device pixels.
    sourceSize: Qt.size(Math.ceil(size * Screen.devicePixelRatio), Math.ceil(size * Screen.devicePixelRatio))
    smooth: true
}
