#include "shell/shell_app.h"

#include <cstdio>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QQuickStyle>
#include <QQuickWindow>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include "shell/app_window.h"
#include "shell/item_map.h"
#include "shell/single_instance.h"
#include "shell/termination.h"
#include "shell/texts.h"
#include "velmora/settings.h"

namespace velmora::shell {

using namespace Qt::Literals::StringLiterals;

namespace {

// A windowed program has no console; under a debugger one is made so output is visible.
void attachConsoleForDebugging() {
#ifdef _WIN32
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent() && AllocConsole()) {
    FILE* stream = nullptr;
    if (freopen_s(&stream, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
    if (freopen_s(&stream, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
  }
#endif
}

}  // namespace

void prepareGraphics() {
  const QByteArray backend =
      qgetenv("QT_QUICK_BACKEND").isEmpty() ? qgetenv("QMLSCENE_DEVICE") : qgetenv("QT_QUICK_BACKEND");
  if (backend == "software" && !qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) {
    qputenv("QT_XCB_GL_INTEGRATION", "none");
  }
}

void chooseUiFont() {
#ifdef _WIN32
  const QStringList preferred{u"Microsoft YaHei UI"_s, u"Microsoft YaHei"_s};
#else
  const QStringList preferred{u"Noto Sans CJK SC"_s, u"Noto Sans SC"_s};
#endif
  const QStringList families = QFontDatabase::families();
  for (const QString& family : preferred) {
    if (families.contains(family)) {
      QFont font(family);
      font.setHintingPreference(QFont::PreferNoHinting);
      QGuiApplication::setFont(font);
      return;
    }
  }
}

int runShell(int argc, char** argv) {
  // The lock comes first: a second copy must not build anything else.
  const QString title = QString::fromUtf16(texts::kWindowTitle);
  QApplication::setApplicationName(u"Velmora"_s);
  QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  QQuickStyle::setStyle(u"Basic"_s);

  SingleInstance instance(SingleInstance::defaultKey());
  if (instance.claim() == SingleInstance::Role::Second) {
    // No window system connection for a copy that only passes the word on.
    QCoreApplication messenger(argc, argv);
    if (!instance.raiseFirst(title)) {
      std::fprintf(stderr, "Velmora: another copy is running but did not answer\n");
    }
    return 0;
  }

  attachConsoleForDebugging();
  prepareGraphics();
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  instance.listen();

  chooseUiFont();
  AppWindow::Options options;
  // Qt hands over the arguments decoded from the system's wide command line; the UI gets
  // them as text and sees UTF-8 wherever it turns them into bytes.
  options.arguments = app.arguments().mid(1);
  options.icon = AppWindow::brandIcon();
  QApplication::setWindowIcon(options.icon);

  int status = 0;
  {
    AppWindow window(options);
    QObject::connect(&instance, &SingleInstance::raiseRequested, &window, &AppWindow::showWindow);
    QObject::connect(
        &window, &AppWindow::finished, &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    // The first request runs the handshake (the UI stops the daemon, which restores the
    // system proxy); a second one does not wait for it.
    watchTerminationRequests(&window, [&window] {
      if (window.quitRequested()) {
        window.forceQuit();
      } else {
        window.requestQuit();
      }
    });
    if (!window.createScene()) {
      std::fprintf(stderr, "Velmora: cannot create the window's scene:\n%s\n", qPrintable(window.errorText()));
      return 1;
    }
    if (qEnvironmentVariableIsSet("VELMORA_REPORT_FIRST_FRAME")) {
      // For the start-up benchmark: one line the moment the window becomes visible.
      QObject::connect(&window, &AppWindow::firstFrameShown, [] {
        std::fputs("first-frame\n", stdout);
        std::fflush(stdout);
      });
    }
    if constexpr (velmora::settings::kAllowTestOverrides) {
      if (const QString map = qEnvironmentVariable("VELMORA_ITEM_MAP"); !map.isEmpty()) keepItemMap(&window, map);
    }
    window.showWhenRendered();
    status = app.exec();
  }
  return status;
}

}  // namespace velmora::shell
