import QtQuick

// A scene that never answers the shell: nothing listens on the window channel.
Rectangle {
    property var arguments: []
    color: "#0B0F17"
}
