import QtQuick
import Velmora.App

// The small orange dot that says a check-in is waiting.
Rectangle {
    width: 8
    height: 8
    radius: 4
    color: Theme.orange
    border.width: 1.5
    border.color: Theme.card
}
