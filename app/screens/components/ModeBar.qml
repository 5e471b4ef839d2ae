import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// Routing mode: rule-based split or everything through the node.
Rectangle {
    id: bar
    required property var controller
    signal chosen(string mode)
    implicitHeight: 52
    radius: 16
    color: Theme.card
    border.width: 1
    border.color: Theme.border
    Row {
        anchors.fill: parent
        anchors.margins: 5
        Repeater {
            model: [
                { value: "rule", text: Strings.modeRule, icon: "route" },
                { value: "global", text: Strings.modeGlobal, icon: "globe" }
            ]
            delegate: AbstractButton {
                id: segment
                required property var modelData
                readonly property bool current: bar.controller.proxyMode === modelData.value
                objectName: "mode_" + modelData.value
                width: (bar.width - 10) / 2
                height: bar.height - 10
                hoverEnabled: true
                onClicked: bar.chosen(modelData.value)
                background: Item {
                    Rectangle {
                        anchors.fill: parent
                        radius: 12
                        visible: !segment.current && segment.hovered
                        color: Theme.input
                    }
                    Rectangle {
                        objectName: "modeFill"
                        anchors.fill: parent
                        radius: 12
                        visible: segment.current
                        gradient: Gradient {
                            orientation: Gradient.Horizontal
                            GradientStop { position: 0; color: Theme.orange }
                            GradientStop { position: 1; color: Theme.amber }
                        }
                    }
                }
                contentItem: Item {
                    Row {
                        anchors.centerIn: parent
                        spacing: 6
                        Icon {
                            name: segment.modelData.icon
                            color: segment.current ? "white" : Theme.grey
                            width: 16
                            height: 16
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            width: Math.min(implicitWidth, segment.width - 34)
                            text: segment.modelData.text
                            color: segment.current ? "white" : Theme.text
                            font.pixelSize: 13
                            font.bold: segment.current
                            elide: Text.ElideRight
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
            }
        }
    }
}
