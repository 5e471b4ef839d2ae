import QtQuick
import Velmora.App

// The card of both themes: rounded, a 1-pixel border, no shadow.
Rectangle {
    radius: Theme.cardRadius
    color: Theme.card
    border.width: 1
    border.color: Theme.border
}
