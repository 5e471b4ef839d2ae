import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// Well-known foreign sites and the user's own, opened in the browser from one tap.
Column {
    id: wall
    required property var controller
    property bool wide: false
    // The screen opens the sites and shows the notices.
    signal openRequested(var site)
    signal removeConfirmed(var site)
    signal addRequested(string name, string url)
    readonly property int tileMaxWidth: wide ? 128 : 108
    readonly property int tileHeight: wide ? 102 : 96
    readonly property int gap: 10
    readonly property int columns: Math.max(1, Math.ceil((width + gap) / (tileMaxWidth + gap)))
    readonly property real tileWidth: Math.min(tileMaxWidth, (width - (columns - 1) * gap) / columns)
    spacing: 12

    function confirmRemoval(site) {
        confirm.site = site
        confirm.open()
    }
    function closeAddDialog() { addDialog.close() }

    Item {
        width: parent.width
        height: 32
        Icon { id: compass; name: "compass"; color: Theme.orange; width: 18; height: 18; anchors.verticalCenter: parent.verticalCenter }
        Text {
            id: heading
            anchors.left: compass.right
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: Strings.sitesTitle
            color: Theme.text
            font.pixelSize: 15
            font.bold: true
        }
        Pill {
            objectName: "sitesChip"
            anchors.left: heading.right
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, addButton.x - x - 8)
            tone: Theme.green
            fontSize: 11
            text: !wall.controller.autoConnectSite ? Strings.sitesDirect
                  : (wall.wide ? Strings.sitesAutoWide : Strings.sitesAutoNarrow)
        }
        TextButton {
            id: addButton
            objectName: "sitesAdd"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            iconName: "plus"
            text: Strings.sitesCustom
            onClicked: addDialog.open()
        }
    }

    Flow {
        id: grid
        objectName: "sitesGrid"
        width: parent.width
        spacing: wall.gap
        Repeater {
            model: wall.controller.quickSites
            delegate: SiteTile {
                required property var modelData
                required property int index
                objectName: "site_" + modelData.id
                site: modelData
                width: wall.tileWidth
                height: wall.tileHeight
                onClicked: wall.openRequested(modelData)
                onRemoveRequested: wall.confirmRemoval(modelData)
            }
        }
    }

    AppDialog {
        id: confirm
        objectName: "removeSiteDialog"
        property var site: null
        readonly property var keptProperties: ["site"]
        Text {
            objectName: "removeSiteText"
            width: parent.width
            text: confirm.site ? "删除「" + confirm.site.name + "」？" : ""
            color: Theme.text
            font.pixelSize: 15
            wrapMode: Text.Wrap
        }
        footer: [
            TextButton { objectName: "removeSiteCancel"; text: Strings.cancel; tone: Theme.grey; height: 40; onClicked: confirm.close() },
            OutlineButton {
                objectName: "removeSiteConfirm"
                text: Strings.remove
                tone: Theme.red
                filled: true
                onClicked: {
                    const site = confirm.site
                    confirm.close()
                    if (site) wall.removeConfirmed(site)
                }
            }
        ]
    }

    AppDialog {
        id: addDialog
        objectName: "addSiteDialog"
        title: Strings.addSiteTitle
        onAboutToShow: { nameField.text = ""; urlField.text = ""; nameField.forceActiveFocus() }
        InputField {
            id: nameField
            objectName: "addSiteName"
            width: parent.width
            iconName: "edit"
            placeholderText: Strings.addSiteNameHint
        }
        InputField {
            id: urlField
            objectName: "addSiteUrl"
            width: parent.width
            iconName: "globe"
            placeholderText: Strings.addSiteUrlHint
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
            onAccepted: saveButton.clicked()
        }
        footer: [
            TextButton { objectName: "addSiteCancel"; text: Strings.cancel; tone: Theme.grey; height: 40; onClicked: addDialog.close() },
            PrimaryButton {
                id: saveButton
                objectName: "addSiteSave"
                width: 120
                height: 40
                implicitHeight: 40
                text: Strings.addSiteSave
                onClicked: {
                    if (nameField.text.trim() === "" || urlField.text.trim() === "") return
                    wall.addRequested(nameField.text, urlField.text)
                }
            }
        ]
    }
}
