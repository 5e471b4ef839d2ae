import QtQuick
import QtQuick.Controls.Basic
import Velmora.App

// The one root the shell runs: creates the controller and shows the splash, the sign-in
// screen or the main frame as the controller's state says.
Item {
    id: root
    // The command-line arguments after the program name, as the shell received them.
    property var arguments: []
    readonly property string title: Strings.appTitle
    // The selected section survives a detour through the sign-in screen.
    property int tabIndex: 0
    readonly property alias controller: controller
    // Set by the shell while the window sits hidden in the tray: the views are destroyed,
    // and built again as the user left them when it is cleared. The controller stays.
    property bool dormant: false
    property var keptScene: null
    readonly property string view: !controller.initialized ? "splash" : (controller.isLoggedIn ? "frame" : "signIn")

    Controller { id: controller }

    Binding {
        target: Theme
        property: "dark"
        value: controller.darkMode
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }

    onDormantChanged: {
        if (dormant) {
            keptScene = SceneMemory.capture(home.item)
            home.active = false
        } else {
            home.active = true
            SceneMemory.restore(home.item, keptScene)
            keptScene = null
        }
    }

    Loader {
        id: home
        objectName: "home"
        anchors.fill: parent
        sourceComponent: root.view === "splash" ? splashView : (root.view === "frame" ? mainFrame : signInScreen)
    }

    Component {
        id: splashView
        SplashView {}
    }
    Component {
        id: mainFrame
        MainFrame {
            controller: root.controller
            tabIndex: root.tabIndex
            onTabSelected: (index) => root.tabIndex = index
        }
    }
    Component {
        id: signInScreen
        SignInScreen { controller: root.controller }
    }

    NoticeHost {
        id: notices
        objectName: "notices"
        anchors.fill: parent
        bottomMargin: root.view === "frame" && root.width < 780 ? 86 : 28
    }

    UpdateDialog {
        id: updateDialog
        onAccepted: controller.openUrl(url)
    }

    Connections {
        target: controller
        function onNotice(text, isError, durationMs) { notices.show(text, isError, durationMs) }
        function onInitFinished(ok) {
            if (!ok) return
            controller.startupUpdateOffer().owner(root).then(function(offer) {
                if (!offer) return
                updateDialog.version = offer.version
                updateDialog.notes = offer.notes
                updateDialog.url = offer.url
                // Shown once the next frame is on screen, so it opens over a settled view.
                Qt.callLater(updateDialog.open)
            })
        }
    }
}
