import QtQuick

// A long scrolled list with text: what a hidden window must give back unchanged.
Rectangle {
    property var arguments: []
    color: "#0B0F17"
    ListView {
        objectName: "list"
        anchors.fill: parent
        model: 500
        delegate: Rectangle {
            width: ListView.view.width
            height: 48
            color: index % 2 ? "#131A27" : "#F97316"
            Text { anchors.centerIn: parent; text: "节点 " + index; color: "white" }
        }
    }
}
