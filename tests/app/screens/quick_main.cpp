// Qt Quick tests of the frame and the sign-in screen over the built Velmora.App module.
// The sign-in tests use the real controller against the fake service and the daemon.
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QUrl>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <signal.h>
#include <sys/prctl.h>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQuickTest>

// What the screens handed to the platform: the clipboard's text and the addresses given to
// the browser, which the tests catch instead of starting one.
class Hooks : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList openedUrls MEMBER opened_ NOTIFY openedChanged)

 public:
  Q_INVOKABLE QString clipboardText() const { return QGuiApplication::clipboard()->text(); }

 public slots:
  void open(const QUrl& url) {
    opened_ << url.toString();
    emit openedChanged();
  }

 signals:
  void openedChanged();

 private:
  QStringList opened_;
};

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    qputenv("XDG_DATA_HOME", home_.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", home_.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_CACHE_HOME", home_.filePath(QStringLiteral("cache")).toUtf8());
#ifdef VELMORA_CORE_BIN
    qputenv("VELMORA_CORE_PATH", VELMORA_CORE_BIN);
#endif
    service_.setProgram(QStringLiteral(VELMORA_FAKE_SERVICE_BIN));
    // The service goes with the test even when the test dies.
    service_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    service_.start();
    if (service_.waitForStarted(5000) && service_.waitForReadyRead(10000)) {
      origin_ = QJsonDocument::fromJson(service_.readLine()).object().value(QStringLiteral("origin")).toString();
    }
    if (!origin_.isEmpty()) qputenv("VELMORA_SERVICE_ORIGIN", origin_.toUtf8());
  }

  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral(VELMORA_APP_DATA_DIR));
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &hooks_, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &hooks_, "open");
    engine->rootContext()->setContextProperty(QStringLiteral("hooks"), &hooks_);
    engine->rootContext()->setContextProperty(QStringLiteral("fakeOrigin"), origin_);
  }

  void cleanupTestCase() {
    service_.kill();
    service_.waitForFinished(3000);
  }

 private:
  QTemporaryDir home_;
  Hooks hooks_;
  QProcess service_;
  QString origin_;
};

QUICK_TEST_MAIN_WITH_SETUP(app_screens, Setup)
#include "quick_main.moc"
