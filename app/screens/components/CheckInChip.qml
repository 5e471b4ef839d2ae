import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The header pill: today's check-in, or the way to the rewards section.
AbstractButton {
    id: chip
    required property var controller
    readonly property var growth: controller.growth
    readonly property bool offersCheckin: growth !== undefined && growth.canCheckin
    readonly property bool done: offersCheckin && growth.checkedInToday
    readonly property bool outlined: done && !controller.checkingIn
    readonly property string label: {
        if (offersCheckin) {
            if (controller.checkingIn) return Strings.checkingIn
            if (done) return Strings.checkedInPrefix + growth.todayGb.toFixed(1) + "G"
            return Strings.checkInAction
        }
        if (growth !== undefined && growth.trial && growth.trial.canClaim)
            return Strings.trialPrefix + growth.trial.eligibleGb + Strings.trialSuffix
        const coupons = growth === undefined ? 0 : growth.activeCouponCount
        return coupons === 0 ? Strings.rewardsWallet : Strings.couponCountPrefix + coupons + ")"
    }
    readonly property string iconName: {
        if (offersCheckin) return done ? "check" : "gift"
        if (growth !== undefined && growth.trial && growth.trial.canClaim) return "gift"
        return "ticket"
    }
    // What a tap does: "checkIn" or "rewards".
    readonly property string tapAction: offersCheckin && !done ? "checkIn" : "rewards"
    hoverEnabled: true
    implicitHeight: 32
    implicitWidth: row.implicitWidth + 24
    background: Item {
        opacity: chip.pressed ? 0.85 : 1
        Rectangle {
            anchors.fill: parent
            visible: chip.outlined
            radius: height / 2
            color: Theme.tint(Theme.green, 0.10)
            border.width: 1
            border.color: Theme.green
        }
        Rectangle {
            anchors.fill: parent
            visible: !chip.outlined
            radius: height / 2
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Theme.orange }
                GradientStop { position: 1; color: Theme.amber }
            }
        }
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 5
            Icon {
                name: chip.iconName
                color: chip.outlined ? Theme.green : "white"
                width: 15
                height: 15
                strokeWidth: 2.1
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "checkInText"
                text: chip.label
                color: chip.outlined ? Theme.green : "white"
                font.pixelSize: 13
                font.bold: true
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
