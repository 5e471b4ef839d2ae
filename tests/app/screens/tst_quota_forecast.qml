import QtQuick
import QtTest
import Velmora.App

// The accelerate screen's quota card with and without the controller's usage forecast.
Item {
    id: top
    width: 1100
    height: 760

    FakeController { id: fake }
    Component {
        id: screenComponent
        AccelerateScreen { controller: fake }
    }

    TestCase {
        name: "QuotaForecast"
        when: windowShown

        function init() {
            fake.reset()
            fake.subscription = { isFreeTier: false, planLabel: "季付畅享版", remainingBytes: 5 * 1073741824,
                                  transferEnable: 10 * 1073741824, usedRatio: 0.5 }
        }
        function test_forecast_line_shows_only_with_a_forecast() {
            const screen = createTemporaryObject(screenComponent, top, { width: 1100, height: 760 })
            const card = findChild(screen, "quotaCard")
            verify(card)
            const line = findChild(card, "quotaForecast")
            verify(!line.visible)
            compare(card.implicitHeight, 84)
            fake.quotaForecast = "按近 7 日用量，约可再用 12 天"
            verify(line.visible)
            compare(line.text, "按近 7 日用量，约可再用 12 天")
            compare(card.implicitHeight, 106)
            // The bar stays above the line, inside the card.
            const bar = findChild(card, "quotaBar")
            verify(bar.y + bar.height <= line.y)
            verify(line.y + line.height <= card.height)
        }
    }
}
