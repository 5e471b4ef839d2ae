// velmora-shell-screenshots OUTDIR: runs the real window with the real UI bundle against
// the fake service and the daemon, signs in, and saves the frame in both themes and both
// layouts (plus the sign-in screen) as PNG files. Run it under a display (Xvfb).
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QJSValue>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>

#include "shell/app_window.h"
#include "shell/shell_app.h"
#include "tests/shell/shell_test_support.h"

using namespace velmora::shell;
using namespace Qt::Literals::StringLiterals;

namespace {

bool save(AppWindow& window, const QString& dir, const QString& name) {
  QTest::qWait(600);  // let animations and image loads settle
  const QImage image = window.grabWindow();
  const QString path = QDir(dir).filePath(name + u".png"_s);
  const bool ok = !image.isNull() && image.save(path);
  std::printf("%s %s (%dx%d)\n", ok ? "saved" : "FAILED", qPrintable(path), image.width(), image.height());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  test::IsolatedHome home;
  QQuickStyle::setStyle(u"Basic"_s);
  QApplication app(argc, argv);
  test::FakeService service;
  chooseUiFont();
  if (argc < 2 || !service.ok()) {
    std::fprintf(stderr, "usage: velmora-shell-screenshots OUTDIR (the fake service must start)\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);

  AppWindow::Options options;
  options.dataDir = QStringLiteral(VELMORA_APP_DATA_DIR);
  options.withTray = false;
  options.icon = AppWindow::brandIcon();
  AppWindow window(options);
  if (!window.createScene()) {
    std::fprintf(stderr, "%s\n", qPrintable(window.errorText()));
    return 1;
  }
  // The narrow layout lies below the window's minimum width; lift it for the picture.
  window.setMinimumSize(QSize(320, 480));
  window.showWhenRendered();
  QObject* controller = window.rootObject()->property("controller").value<QObject*>();
  int failures = 0;
  if (!test::waitUntil([&] { return controller->property("initialized").toBool(); }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "controller did not initialise\n");
    return 1;
  }
  QTest::qWait(300);
  // Dismiss the start-up update offer if the fake service made one.
  if (auto* later = window.rootObject()->findChild<QQuickItem*>(u"updateLater"_s)) {
    QMetaObject::invokeMethod(later, "clicked");
  }
  for (QObject* popup : window.rootObject()->findChildren<QObject*>()) {
    if (popup->inherits("QQuickPopup")) QMetaObject::invokeMethod(popup, "close");
  }
  failures += !save(window, out, u"signin-dark"_s);

  QMetaObject::invokeMethod(controller, "login", Q_ARG(QString, u"demo@velmora.test"_s), Q_ARG(QString, u"demo-pass-123"_s));
  if (!test::waitUntil([&] { return controller->property("isLoggedIn").toBool(); }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  QTest::qWait(4500);  // the welcome notice fades after four seconds
  const auto toggleTheme = [&] {
    const bool before = controller->property("darkMode").toBool();
    QMetaObject::invokeMethod(controller, "toggleDarkMode");
    test::waitUntil([&] { return controller->property("darkMode").toBool() != before; });
  };
  window.resize(1100, 720);
  failures += !save(window, out, u"frame-wide-dark"_s);
  window.resize(700, 720);
  failures += !save(window, out, u"frame-narrow-dark"_s);
  toggleTheme();
  failures += !save(window, out, u"frame-narrow-light"_s);
  window.resize(1100, 720);
  failures += !save(window, out, u"frame-wide-light"_s);
  // Connected: the status card turns green and shows the port the daemon chose.
  toggleTheme();
  // The controller's status values: 0 disconnected, 2 connected.
  QMetaObject::invokeMethod(controller, "connect");
  if (test::waitUntil([&] { return controller->property("status").toInt() == 2; }, std::chrono::seconds(20))) {
    failures += !save(window, out, u"frame-wide-dark-connected"_s);
    QMetaObject::invokeMethod(controller, "disconnect");
    test::waitUntil([&] { return controller->property("status").toInt() == 0; });
  } else {
    // The connected look is covered by the frame's tests; a daemon that cannot start the
    // sample subscription here is reported, not counted.
    std::fprintf(stderr, "could not connect; no picture of the connected state\n");
  }
  toggleTheme();
  QMetaObject::invokeMethod(controller, "logout");
  test::waitUntil([&] { return !controller->property("isLoggedIn").toBool(); });
  failures += !save(window, out, u"signin-light"_s);
  toggleTheme();
  return failures == 0 ? 0 : 1;
}
