import QtQuick
import QtTest
import Velmora.App

// Every icon of the set draws: its path data passes the renderer's filter and puts ink on
// the square, in the line style (mostly empty inside its bounds).
Item {
    id: top
    width: 200
    height: 200

    Component { id: iconComponent; Icon { width: 48; height: 48; color: "#F97316" } }

    TestCase {
        name: "Icons"
        when: windowShown

        function test_all_draw() {
            const wanted = ["rocket", "power", "chevron", "check", "copy", "speed", "route", "desktop", "terminal",
                            "sync", "server", "info", "sparkle", "trophy", "premium", "forward", "compass", "plus",
                            "close", "edit", "verified", "logOut", "bolt", "globe", "gift", "person", "shield",
                            "network", "ticket", "share", "chevronDown"]
            for (const name of wanted) verify(Icons.names.indexOf(name) >= 0, "missing icon " + name)
            for (const name of Icons.names) {
                const icon = createTemporaryObject(iconComponent, top, { name: name })
                verify(icon)
                waitForRendering(icon)
                const image = grabImage(icon)
                let ink = 0
                for (let y = 0; y < 48; y += 2) {
                    for (let x = 0; x < 48; x += 2) {
                        // Orange ink on the window's white.
                        const p = image.pixel(x, y)
                        if (p.r - p.b > 0.3) ++ink
                    }
                }
                // 576 samples: a stroked line icon covers some, never most.
                verify(ink > 15, name + " draws nothing (" + ink + ")")
                verify(ink < 400, name + " is a blot (" + ink + ")")
                icon.destroy()
            }
        }
    }
}
