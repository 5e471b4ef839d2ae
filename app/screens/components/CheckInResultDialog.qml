import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// What today's check-in brought.
AppDialog {
    id: dialog
    property var result: null
    // Kept while the window's views are rebuilt after a stay in the tray.
    readonly property var keptProperties: ["result"]
    signal openRewards()
    width: Math.min(380, (parent ? parent.width : 380) - 48)

    Row {
        spacing: 8
        Icon { name: "sparkle"; color: Theme.amber; width: 22; height: 22; anchors.verticalCenter: parent.verticalCenter }
        Text {
            objectName: "checkInResultTitle"
            text: dialog.result ? "🎉 " + dialog.result.luckLabel + "！" : ""
            color: Theme.text
            font.pixelSize: 18
            font.bold: true
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    Text {
        objectName: "checkInResultAmount"
        anchors.horizontalCenter: parent.horizontalCenter
        text: dialog.result ? "+" + dialog.result.totalGb.toFixed(2) + " GB" : ""
        color: Theme.orange
        font.pixelSize: 34
        font.weight: Font.Black
    }
    Text {
        objectName: "checkInResultLine"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: Theme.grey
        font.pixelSize: 13
        lineHeight: 1.25
        text: !dialog.result ? ""
              : (dialog.result.streakBonusGb < 1
                 ? "已连续签到 " + dialog.result.streakDays + " 天，订阅加赠流量已实时同步至全节点！"
                 : "随机抽中 " + dialog.result.baseGb.toFixed(2) + " GB + 连签 " + dialog.result.streakDays
                   + " 天暴击 +" + dialog.result.streakBonusGb + " GB！")
    }
    footer: [
        TextButton {
            objectName: "checkInToRewards"
            text: Strings.checkInSeeRewards
            tone: Theme.grey
            height: 40
            onClicked: { dialog.close(); dialog.openRewards() }
        },
        PrimaryButton {
            objectName: "checkInGreat"
            width: 110
            height: 40
            implicitHeight: 40
            text: Strings.checkInGreat
            onClicked: dialog.close()
        }
    ]
}
