import QtQuick
import QtQuick.Layouts
import Velmora.App

// The signed-in frame: side bar at 780 pixels or more, a bottom bar below that. The four
// sections live in one stack that both layouts share, so switching keeps their state.
Rectangle {
    id: frame
    required property var controller
    property int tabIndex: 0
    readonly property bool wide: width >= 780
    readonly property var icons: ["bolt", "globe", "gift", "person"]
    signal tabSelected(int index)
    color: Theme.page

    // The accelerate section's two ways into other sections.
    function openNodes() { tabSelected(1) }
    function openRewards() { tabSelected(2) }

    SideBar {
        id: sideBar
        objectName: "sideBar"
        visible: frame.wide
        controller: frame.controller
        currentIndex: frame.tabIndex
        width: 236
        height: frame.height
        onSelected: (index) => frame.tabSelected(index)
    }
    Rectangle {
        visible: frame.wide
        x: 236
        width: 1
        height: frame.height
        color: Theme.border
    }

    StackLayout {
        id: sections
        objectName: "sections"
        currentIndex: frame.tabIndex
        x: frame.wide ? 237 : 0
        width: frame.width - x
        height: frame.wide ? frame.height : frame.height - bottomBar.height
        AccelerateScreen {
            objectName: "section0"
            controller: frame.controller
            onOpenNodes: frame.openNodes()
            onOpenRewards: frame.openRewards()
        }
        NodesScreen {
            objectName: "section1"
            controller: frame.controller
        }
        SectionPlaceholder {
            objectName: "section2"
            title: Strings.sectionLong[2]
            iconName: frame.icons[2]
        }
        SectionPlaceholder {
            objectName: "section3"
            title: Strings.sectionLong[3]
            iconName: frame.icons[3]
        }
    }

    BottomBar {
        id: bottomBar
        objectName: "bottomBar"
        visible: !frame.wide
        controller: frame.controller
        currentIndex: frame.tabIndex
        width: frame.width
        y: frame.height - height
        onSelected: (index) => frame.tabSelected(index)
    }
}
