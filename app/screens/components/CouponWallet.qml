import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The personal coupon wallet of the rewards section: each coupon copies its code.
Card {
    required property var rewards
    objectName: "couponCard"
    width: parent.width
    height: couponBody.implicitHeight + 36
    Column {
        id: couponBody
        x: 18
        y: 18
        width: parent.width - 36
        spacing: 12
        Item {
            width: parent.width
            height: Math.max(couponHeader.implicitHeight, couponGo.height)
            Row {
                id: couponHeader
                spacing: 10
                width: parent.width - couponGo.width - 8
                anchors.verticalCenter: parent.verticalCenter
                Icon { width: 22; height: 22; name: "ticket"; color: Theme.amber; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "couponTitle"
                    width: parent.width - 32
                    anchors.verticalCenter: parent.verticalCenter
                    text: Strings.couponsTitlePrefix + rewards.g.activeCoupons.length + Strings.couponsTitleSuffix
                    color: Theme.text
                    font.pixelSize: 16
                    font.bold: true
                    wrapMode: Text.Wrap
                }
            }
            TextButton {
                id: couponGo
                objectName: "couponGo"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: Strings.couponsGo
                onClicked: rewards.openStore()
            }
        }
        Text {
            objectName: "couponEmpty"
            visible: rewards.g.activeCoupons.length === 0
            width: parent.width
            text: Strings.couponsEmptyPrefix + rewards.g.shareCouponName + Strings.couponsEmptySuffix
            color: Theme.grey
            font.pixelSize: 13
            lineHeight: 1.2
            wrapMode: Text.Wrap
        }
        Repeater {
            model: rewards.g.activeCoupons
            delegate: AbstractButton {
                id: coupon
                required property var modelData
                required property int index
                objectName: "coupon" + index
                width: couponBody.width
                height: couponTexts.implicitHeight + 24
                hoverEnabled: true
                onClicked: rewards.copyCoupon(modelData.code)
                background: Rectangle {
                    radius: 13
                    color: coupon.hovered ? Theme.tint(Theme.orange, 0.08) : Theme.input
                    border.width: 1
                    border.color: Theme.tint(Theme.orange, coupon.hovered ? 0.45 : 0.18)
                }
                contentItem: Item {
                    Column {
                        id: couponTexts
                        x: 14
                        width: parent.width - 60
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 5
                        Row {
                            spacing: 8
                            Text {
                                text: coupon.modelData.name
                                color: Theme.text
                                font.pixelSize: 15
                                font.bold: true
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            Pill {
                                objectName: "couponBadge"
                                anchors.verticalCenter: parent.verticalCenter
                                text: rewards.couponBadge(coupon.modelData)
                                tone: "white"
                                fill: Theme.orange
                                fontSize: 11
                            }
                        }
                        Text {
                            width: parent.width
                            text: Strings.couponCodePrefix + coupon.modelData.code + " · "
                                  + (coupon.modelData.neverExpires ? Strings.couponNeverExpires : Strings.couponLimited)
                                  + Strings.couponAllPlans
                            color: Theme.grey
                            font.pixelSize: 13
                            wrapMode: Text.Wrap
                        }
                    }
                    Icon {
                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        width: 20
                        height: 20
                        name: "copy"
                        color: Theme.orange
                    }
                }
            }
        }
    }
}
