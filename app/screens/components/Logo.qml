import QtQuick

Image {
    property int size: 40
    width: size
    height: size
    source: "qrc:/Velmora/App/assets/logo.svg"
    sourceSize: Qt.size(size * 2, size * 2)
    smooth: true
    mipmap: true
}
