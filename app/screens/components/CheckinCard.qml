import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The daily check-in of the rewards section: streak, week calendar and the action, or
// the members-only hint.
Rectangle {
    required property var rewards
    objectName: "checkinCard"
    width: parent.width
    height: checkinBody.implicitHeight + 36
    radius: Theme.cardRadius
    color: Theme.dark ? Qt.tint(Theme.card, Theme.tint(Theme.orange, 0.07)) : Qt.tint(Theme.card, Theme.tint(Theme.orange, 0.05))
    border.width: 1
    border.color: Theme.tint(Theme.orange, 0.30)
    Column {
        id: checkinBody
        x: 18
        y: 18
        width: parent.width - 36
        spacing: 14
        Item {
            width: parent.width
            height: Math.max(checkinHeader.implicitHeight, streakPill.height)
            Row {
                id: checkinHeader
                spacing: 10
                width: parent.width - streakPill.width - 8
                anchors.verticalCenter: parent.verticalCenter
                Icon { width: 22; height: 22; name: "gift"; color: Theme.orange; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    width: parent.width - 32
                    anchors.verticalCenter: parent.verticalCenter
                    text: Strings.checkinTitle
                    color: Theme.text
                    font.pixelSize: 16
                    font.bold: true
                    wrapMode: Text.Wrap
                }
            }
            Pill {
                id: streakPill
                objectName: "streakPill"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                tone: Theme.green
                text: rewards.g.canCheckin ? Strings.streakPillPrefix + rewards.g.streakDays + Strings.daysSuffix
                                          : Strings.checkinMembersOnly
            }
        }
        Text {
            objectName: "checkinProgress"
            visible: rewards.g.canCheckin
            width: parent.width
            text: rewards.g.canCheckin ? rewards.progressLine() : ""
            color: Theme.text
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        Row {
            objectName: "weekCalendar"
            visible: rewards.g.canCheckin && rewards.g.weekCalendar.length > 0
            width: parent.width
            spacing: 8
            Repeater {
                model: rewards.g.canCheckin ? rewards.g.weekCalendar : []
                delegate: Rectangle {
                    id: day
                    required property var modelData
                    required property int index
                    readonly property bool isToday: modelData.label === Strings.today
                    readonly property int count: rewards.g.weekCalendar.length
                    objectName: "day" + index
                    width: (checkinBody.width - 8 * (count - 1)) / count
                    height: 58
                    radius: 12
                    color: modelData.checked ? Theme.tint(Theme.green, 0.14) : Theme.input
                    border.width: modelData.checked || isToday ? 1.2 : 0
                    border.color: modelData.checked ? Theme.tint(Theme.green, 0.7) : Theme.orange
                    Column {
                        anchors.centerIn: parent
                        spacing: 5
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: day.modelData.label
                            color: day.isToday ? Theme.orange : Theme.grey
                            font.pixelSize: 12
                            font.bold: day.isToday
                        }
                        Text {
                            objectName: "dayValue"
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: day.modelData.checked ? "+" + Number(day.modelData.totalGb).toFixed(1) + "G"
                                  : (day.isToday ? Strings.pending : "—")
                            color: day.modelData.checked ? Theme.green : (day.isToday ? Theme.orange : Theme.grey)
                            font.pixelSize: day.width < 60 ? 11 : 13
                            font.weight: Font.DemiBold
                        }
                    }
                }
            }
        }
        // Checked in today: a quiet record of what it brought.
        Rectangle {
            objectName: "checkinDone"
            visible: rewards.g.canCheckin && rewards.g.checkedInToday
            width: parent.width
            height: visible ? 46 : 0
            radius: Theme.inputRadius
            color: "transparent"
            border.width: 1
            border.color: Theme.tint(Theme.green, 0.45)
            Row {
                anchors.centerIn: parent
                spacing: 8
                Icon { width: 18; height: 18; name: "check"; color: Theme.green; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "checkinDoneText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: Strings.checkinDonePrefix + Number(rewards.g.todayGb).toFixed(2) + " GB（" + rewards.g.todayLuckLabel + "）"
                    color: Theme.green
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                }
            }
        }
        PrimaryButton {
            objectName: "checkinButton"
            visible: rewards.g.canCheckin && !rewards.g.checkedInToday
            width: parent.width
            implicitHeight: 46
            enabled: !rewards.controller.checkingIn
            text: rewards.controller.checkingIn ? Strings.checkinBusy : Strings.checkinButton
            onClicked: rewards.checkIn()
        }
        Text {
            objectName: "checkinHint"
            visible: !rewards.g.canCheckin
            width: parent.width
            text: rewards.notice && rewards.notice.checkinHint !== "" ? rewards.notice.checkinHint : Strings.checkinClosedHint
            color: Theme.grey
            font.pixelSize: 13
            lineHeight: 1.2
            wrapMode: Text.Wrap
        }
        OutlineButton {
            filled: true
            objectName: "checkinStore"
            visible: !rewards.g.canCheckin
            text: Strings.checkinStore
            onClicked: rewards.openStore()
        }
    }
}
