// The QML face of the controller destroyed while one of its operations waits: the start-up
// update check fetches the release file on a manager of its own, so its answer still comes
// after the root screen (and with it the controller and the AppController) has gone.
#include <QTest>

#include "app/screens/controller.h"
#include "tests/app/core/slow_server.h"

using namespace velmora;
using velmora::app::test::SlowServer;
using namespace std::chrono_literals;

class ScreensControllerTest : public QObject {
  Q_OBJECT

 private slots:
  void destroyedWhileUpdateCheckWaits() {
    SlowServer server(300ms);
    qputenv("VELMORA_SERVICE_ORIGIN", server.origin().toUtf8());
    auto* controller = new screens::Controller;
    controller->setProperty("autoInit", false);
    controller->componentComplete();
    controller->startupUpdateOffer();
    QVERIFY(QTest::qWaitFor([&] { return server.waiting("/downloads/windows/latest.json") == 1; }, 10000));
    delete controller;
    // The answer reaches the check, which then must not look at the controller.
    QVERIFY(QTest::qWaitFor([&] { return server.lateAnswers() == 1; }, 10000));
    QTest::qWait(100);
  }
};

QTEST_GUILESS_MAIN(ScreensControllerTest)
#include "controller_test.moc"
