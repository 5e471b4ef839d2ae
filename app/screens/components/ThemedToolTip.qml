import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The tooltip of both themes: a card-coloured bubble with a border, never the stock one.
ToolTip {
    id: tip
    delay: 400
    timeout: 6000
    padding: 8
    leftPadding: 10
    rightPadding: 10
    font.pixelSize: 12
    contentItem: Text {
        text: tip.text
        font: tip.font
        color: Theme.text
        wrapMode: Text.Wrap
    }
    background: Rectangle {
        radius: 8
        color: Theme.dark ? "#1A2334" : "#FFFFFF"
        border.width: 1
        border.color: Theme.border
    }
}
