import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The referral programme (or, for a partner, the agent's figures); leads to the rewards.
AbstractButton {
    id: banner
    required property var growth
    readonly property var partner: growth === undefined ? undefined : growth.partner
    readonly property bool isPartner: partner !== undefined && partner !== null
    readonly property string title: isPartner
        ? "专属渠道代理中心 · " + partner.commissionRate + "% 余额返佣"
        : "邀新享 " + (growth === undefined ? 10 : growth.cashbackMinPct) + "%–"
          + (growth === undefined ? 20 : growth.cashbackMaxPct) + "% 阶梯返佣 · 赠永不过期折扣卡"
    readonly property string line: isPartner
        ? "专属码 " + partner.inviteCode + " · 受邀首单自动立减 " + partner.discountPercent + "% · 点此查看数据"
        : "好友注册领 7 GB 体验你即得折扣卡 · 在期订阅首付再赠 +" + (growth === undefined ? 10 : growth.paidInviteBonusGb) + " GB"
    hoverEnabled: true
    implicitHeight: Math.max(70, texts.implicitHeight + 28)
    background: Card { border.color: banner.hovered ? Theme.tint(Theme.amber, 0.5) : Theme.border }
    contentItem: Item {
        Rectangle {
            id: badge
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            width: 36
            height: 36
            radius: 12
            color: Theme.tint(Theme.amber, 0.14)
            Icon { anchors.centerIn: parent; width: 20; height: 20; name: banner.isPartner ? "premium" : "trophy"; color: Theme.amber }
        }
        Column {
            id: texts
            anchors.left: badge.right
            anchors.leftMargin: 12
            anchors.right: arrow.left
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 3
            Text { objectName: "referralTitle"; width: parent.width; text: banner.title; color: Theme.text; font.pixelSize: 14; font.bold: true; wrapMode: Text.Wrap }
            Text { objectName: "referralLine"; width: parent.width; text: banner.line; color: Theme.grey; font.pixelSize: 12; wrapMode: Text.Wrap }
        }
        Icon { id: arrow; anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter; width: 18; height: 18; name: "chevron"; color: Theme.grey }
    }
}
