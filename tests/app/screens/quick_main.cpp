// Qt Quick tests of the frame and the sign-in screen over the built Velmora.App module.
// The sign-in tests use the real controller against the fake service and the daemon.
#include <QDir>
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
    engine->rootContext()->setContextProperty(QStringLiteral("fakeOrigin"), origin_);
  }

  void cleanupTestCase() {
    service_.kill();
    service_.waitForFinished(3000);
  }

 private:
  QTemporaryDir home_;
  QProcess service_;
  QString origin_;
};

QUICK_TEST_MAIN_WITH_SETUP(app_screens, Setup)
#include "quick_main.moc"
