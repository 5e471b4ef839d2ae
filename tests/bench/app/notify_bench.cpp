// AppController notifications per second while connected: the traffic feed and the ticker
// may each cause one per second, so a steady connection should show about two. Runs the
// fake service and the fake daemon; run by hand: app_notify_bench [seconds, 1..60].
#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "app/core/app_controller.h"
#include "tests/app/core/test_support.h"

using namespace velmora::app;
using namespace velmora::app::test;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int seconds = argc > 1 ? std::clamp(QString::fromLocal8Bit(argv[1]).toInt(), 1, 60) : 5;
  QTemporaryDir dir;
  qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
  qputenv("VELMORA_CORE_PATH", VELMORA_FAKE_CORE_BIN);
  qputenv("VELMORA_FAKE_CORE_DELAY_MS", "20");
  FakeServiceProcess service;
  if (!service.ok()) {
    std::fprintf(stderr, "fake service did not start\n");
    return 1;
  }
  AppController::Options options;
  options.prefsPath = dir.filePath("prefs.json");
  options.serviceOrigin = service.origin();
  AppController controller(options);
  try {
    run(controller.init());
    run(controller.login(QStringLiteral("demo@velmora.test"), QStringLiteral("demo-pass-123")));
    run(controller.connect());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not connect: %s\n", e.what());
    return 1;
  }
  waitUntil([&] { return !controller.testingAll(); });
  QTest::qWait(1100);  // let the start-up bursts (delay results) pass

  int notifications = 0;
  QObject::connect(&controller, &AppController::changed, [&] { ++notifications; });
  QElapsedTimer t;
  t.start();
  QTest::qWait(seconds * 1000);
  const double perSecond = notifications * 1000.0 / static_cast<double>(t.elapsed());
  std::printf("connected for %d s: %d notifications, %.2f per second (traffic feed + ticker, at most 1 each: 2.00)\n",
              seconds, notifications, perSecond);
  run(controller.quit());
  return 0;
}
