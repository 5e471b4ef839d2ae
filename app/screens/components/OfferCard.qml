import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// A tinted offer of the rewards section: an icon, a bold title over a line, and one
// filled button at the right (below the texts when `compact`).
Rectangle {
    id: card
    // Names the parts for tests: name + "Card", "Title", "Button".
    property string name
    property bool compact: false
    property string iconName
    property color iconColor: tone
    property color tone: Theme.orange
    property color toneEnd: tone
    property real strength: 0.12
    property string title
    property string text
    property string buttonText
    signal clicked()
    objectName: name + "Card"
    width: parent ? parent.width : implicitWidth
    height: visible ? body.height + 36 : 0
    radius: Theme.cardRadius
    border.width: 1
    border.color: Theme.tint(tone, 0.35)
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: Theme.tint(card.tone, card.strength) }
        GradientStop { position: 1; color: Theme.tint(card.toneEnd, card.toneEnd === card.tone ? card.strength : card.strength / 2) }
    }
    Item {
        id: body
        x: 18
        y: 18
        width: parent.width - 36
        height: card.compact ? texts.height + 12 + button.height : Math.max(texts.height, button.height)
        Icon {
            width: 26
            height: 26
            name: card.iconName
            color: card.iconColor
        }
        Column {
            id: texts
            x: 40
            width: parent.width - 40 - (card.compact ? 0 : button.width + 16)
            spacing: 5
            Text {
                objectName: card.name + "Title"
                width: parent.width
                text: card.title
                color: Theme.text
                font.pixelSize: 16
                font.bold: true
                wrapMode: Text.Wrap
            }
            Text {
                width: parent.width
                visible: text !== ""
                text: card.text
                color: Theme.grey
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }
        OutlineButton {
            id: button
            objectName: card.name + "Button"
            filled: true
            tone: card.tone
            x: card.compact ? 40 : parent.width - width
            y: card.compact ? texts.height + 12 : (parent.height - height) / 2
            text: card.buttonText
            onClicked: card.clicked()
        }
    }
}
