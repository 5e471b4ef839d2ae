import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The referral programme of the rewards section, or a partner's own programme, with the
// share and link copies and the tier table.
Card {
    required property var rewards
    objectName: "referralCard"
    width: parent.width
    height: referralBody.implicitHeight + 36
    Column {
        id: referralBody
        x: 18
        y: 18
        width: parent.width - 36
        spacing: 14
        Row {
            spacing: 10
            width: parent.width
            Icon {
                width: 22
                height: 22
                name: rewards.partner ? "premium" : "trophy"
                color: Theme.amber
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "referralTitle"
                width: parent.width - 32
                anchors.verticalCenter: parent.verticalCenter
                text: rewards.partner ? Strings.partnerTitle(rewards.partner.commissionRate)
                                     : Strings.referralTitle(rewards.g.cashbackMinPct, rewards.g.cashbackMaxPct)
                color: Theme.text
                font.pixelSize: 16
                font.bold: true
                wrapMode: Text.Wrap
            }
        }
        Text {
            objectName: "referralText"
            width: parent.width
            text: rewards.partner
                  ? Strings.partnerText(rewards.partner.inviteCode, rewards.partner.discountPercent, rewards.partner.commissionRate)
                  : Strings.referralText(rewards.g.shareCouponName, rewards.g.cashbackMinPct, rewards.g.cashbackMaxPct,
                                         rewards.g.paidInviteBonusGb)
            color: Theme.grey
            font.pixelSize: 13
            lineHeight: 1.25
            wrapMode: Text.Wrap
        }
        Row {
            id: figures
            width: parent.width
            spacing: 10
            readonly property var items: rewards.partner
                ? [{ label: Strings.referredLabel, value: rewards.partner.referredUsers + Strings.peopleSuffix, tone: Theme.text },
                   { label: Strings.paidOrdersLabel, value: rewards.partner.paidOrders + Strings.ordersSuffix, tone: Theme.text },
                   { label: Strings.commissionLabel, value: Display.formatYuan(rewards.partner.totalCommissionCents), tone: Theme.green }]
                : [{ label: Strings.invitedLabel, value: rewards.g.invitedRegisterCount + Strings.peopleSuffix, tone: Theme.text },
                   { label: Strings.cashbackLabel, value: Display.formatYuan(rewards.g.totalBalanceCents), tone: Theme.green },
                   { label: Strings.referralTrafficLabel, value: Number(rewards.g.referralTrafficGb).toFixed(0) + " GB", tone: Theme.orange }]
            Repeater {
                model: figures.items
                delegate: Rectangle {
                    required property var modelData
                    required property int index
                    objectName: "figure" + index
                    width: (figures.width - 20) / 3
                    height: 68
                    radius: 13
                    color: Theme.input
                    Column {
                        anchors.centerIn: parent
                        spacing: 6
                        Text {
                            objectName: "figureValue"
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: modelData.value
                            color: modelData.tone
                            font.pixelSize: 18
                            font.weight: Font.Black
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: modelData.label
                            color: Theme.grey
                            font.pixelSize: 12
                        }
                    }
                }
            }
        }
        Row {
            spacing: 10
            OutlineButton {
                filled: true
                objectName: "shareButton"
                iconName: "share"
                text: rewards.partner ? Strings.partnerShareText : Strings.shareText
                onClicked: rewards.copyShareText()
            }
            OutlineButton {
                objectName: "linkButton"
                iconName: "copy"
                text: Strings.copyLink
                onClicked: rewards.copyInviteLink()
            }
        }
        Text {
            objectName: "tiersHeading"
            visible: !rewards.partner && rewards.g.tiers.length > 0
            width: parent.width
            topPadding: 4
            text: Strings.tiersHeading + (rewards.notice ? rewards.notice.tierSuffix : "")
            color: Theme.text
            font.pixelSize: 14
            font.bold: true
            wrapMode: Text.Wrap
        }
        Rectangle {
            objectName: "tierTable"
            visible: !rewards.partner && rewards.g.tiers.length > 0
            width: parent.width
            height: visible ? tierRows.implicitHeight : 0
            radius: 13
            color: "transparent"
            border.width: 1
            border.color: Theme.border
            Column {
                id: tierRows
                width: parent.width
                Repeater {
                    model: rewards.partner ? [] : rewards.g.tiers
                    delegate: Item {
                        id: tier
                        required property var modelData
                        required property int index
                        objectName: "tier" + index
                        width: tierRows.width
                        height: 58
                        Rectangle {
                            visible: tier.index > 0
                            x: 14
                            width: parent.width - 28
                            height: 1
                            color: Theme.border
                        }
                        Column {
                            x: 16
                            width: parent.width - 130
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 3
                            Text { text: tier.modelData.plan; color: Theme.text; font.pixelSize: 14; font.weight: Font.DemiBold; elide: Text.ElideRight; width: parent.width }
                            Text { text: tier.modelData.spec; color: Theme.grey; font.pixelSize: 12; elide: Text.ElideRight; width: parent.width }
                        }
                        Column {
                            anchors.right: parent.right
                            anchors.rightMargin: 16
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 3
                            Text {
                                anchors.right: parent.right
                                text: Strings.tierCashbackPrefix + tier.modelData.cashback
                                color: Theme.green
                                font.pixelSize: 15
                                font.bold: true
                            }
                            Text { anchors.right: parent.right; text: Strings.tierCashbackUnder; color: Theme.grey; font.pixelSize: 11 }
                        }
                    }
                }
            }
        }
    }
}
