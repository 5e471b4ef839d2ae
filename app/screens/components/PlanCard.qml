import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// One paid plan of the rewards section: name, chips, the first price and its term.
AbstractButton {
    id: plan
    required property var rewards
    // The plan record: name, transferEnable and its prices.
    property var info
    readonly property var price: rewards.planPrice(info)
    height: planTexts.implicitHeight + 32
    hoverEnabled: true
    onClicked: rewards.openStore()
    background: Rectangle {
        radius: Theme.cardRadius
        color: Theme.card
        border.width: 1
        border.color: plan.hovered ? Theme.tint(Theme.orange, 0.6) : Theme.border
    }
    contentItem: Item {
        Column {
            id: planTexts
            x: 18
            width: parent.width - 36 - priceColumn.width - 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Flow {
                width: parent.width
                spacing: 8
                Text {
                    objectName: "planName"
                    text: plan.info.name
                    color: Theme.text
                    font.pixelSize: 16
                    font.bold: true
                }
                Pill {
                    objectName: "planChip"
                    tone: rewards.onlyOnetime(plan.info) ? Theme.blue : Theme.orange
                    text: (rewards.onlyOnetime(plan.info) ? Strings.planOnetimeChip : Strings.planMonthlyChip)
                          + plan.info.transferEnable + "G"
                }
                Pill {
                    objectName: "halfYearChip"
                    visible: rewards.present(plan.info.halfYearPrice)
                    tone: Theme.green
                    text: visible ? Strings.planHalfYearChip + Display.formatYuan(plan.info.halfYearPrice) : ""
                }
            }
            Text {
                width: parent.width
                text: Strings.planLine
                color: Theme.grey
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }
        Column {
            id: priceColumn
            anchors.right: parent.right
            anchors.rightMargin: 18
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                objectName: "planPrice"
                anchors.right: parent.right
                text: Display.formatYuan(plan.price.cents)
                color: Theme.orange
                font.pixelSize: 21
                font.weight: Font.Black
            }
            Text {
                objectName: "planTerm"
                anchors.right: parent.right
                text: "/ " + plan.price.term
                color: Theme.grey
                font.pixelSize: 12
            }
        }
    }
}
