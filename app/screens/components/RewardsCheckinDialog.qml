import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// What a check-in from the rewards section brought: the draw, the streak bonus, and one
// button to take it.
AppDialog {
    id: dialog
    // The check-in result: luckLabel, totalGb, baseGb, streakBonusGb, streakDays.
    property var result: null
    // Kept while the window's views are rebuilt after a stay in the tray.
    readonly property var keptProperties: ["result"]
    readonly property real bonus: result ? result.streakBonusGb : 0
    width: Math.min(380, (parent ? parent.width : 380) - 32)

    Text {
        objectName: "checkinResultTitle"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: "🎉 " + (dialog.result ? dialog.result.luckLabel : "") + "！"
        color: Theme.text
        font.pixelSize: 19
        font.bold: true
    }
    Text {
        objectName: "checkinResultGain"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: "+" + (dialog.result ? Number(dialog.result.totalGb).toFixed(2) : "0.00") + " GB"
        color: Theme.orange
        font.pixelSize: 38
        font.weight: Font.Black
    }
    Text {
        objectName: "checkinResultLine"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: Theme.grey
        font.pixelSize: 14
        lineHeight: 1.2
        text: !dialog.result ? ""
              : dialog.bonus < 1
                ? Strings.checkinResultStreakPrefix + dialog.result.streakDays + Strings.checkinResultStreakSuffix
                : Strings.checkinResultDraw(Number(dialog.result.baseGb).toFixed(2), dialog.result.streakDays, dialog.bonus)
    }
    Item { width: 1; height: 2 }
    PrimaryButton {
        objectName: "checkinCollect"
        width: parent.width
        implicitHeight: 44
        text: Strings.checkinCollect
        onClicked: dialog.close()
    }
}
