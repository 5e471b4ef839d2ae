// velmora-section-shots OUTDIR [--only NAME-PREFIX]
// Signs in to the fake service in the real window, walks the rewards and account sections
// through the service's scripted variants and every dialog, and saves each state in both
// themes and both layouts as PNG files (whole sections, not just what fits the window).
// Run it under a display (Xvfb with the xcb platform renders shadows and gradients).
// VELMORA_SHOTS_THROUGH_TRAY: each picture after the views were destroyed in the tray and
// built again, compared with the one before the hide.
#include <chrono>
#include <cstdio>
#include <functional>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJSEngine>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/prctl.h>

#include "shell/app_window.h"
#include "shell/shell_app.h"

using namespace velmora::shell;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Polls the condition about every 20 ms. QTest::qWait runs the event loop between checks, so
// window, network and process events keep arriving while this blocks. The condition is tested
// before the clock, so one that already holds returns true at once; false means the limit passed.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QTest::qWait(20);
  }
  return true;
}

// Drives the window and the fake service from C++. service() changes what the server answers,
// call() runs a controller operation, refresh() brings the new state into the interface,
// fitSection() sizes the window and save() takes the picture. The calls block while events keep
// running, so a scene reads as a plain sequence.
class Shots {
 public:
  Shots(AppWindow& window, QString outDir, QString origin, QString only)
      : window_(window), out_(std::move(outDir)), origin_(std::move(origin)), only_(std::move(only)) {
    // Both pointers are fetched once and used until the end, so createScene() must have succeeded
    // before a Shots is built.
    root_ = window_.rootObject();
    controller_ = root_->property("controller").value<QObject*>();
  }

  int failures() const { return failures_; }
  QObject* controller() const { return controller_; }

  // Steers the fake service.
  void service(const QString& path, const QJsonObject& body) {
    QNetworkRequest req(QUrl(origin_ + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = net_.post(req, QJsonDocument(body).toJson());
    // A local loop blocks until the reply is finished, so the service has answered before the next
    // step runs. A failed request is printed but not added to failures_.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    if (reply->error() != QNetworkReply::NoError)
      std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(reply->errorString()));
    reply->deleteLater();
  }

  // Runs a controller operation to its end.
  void call(const QString& op, const QVariantList& args = {}) {
    QJSEngine* engine = window_.engine();
    // The handlers of the JavaScript promise and the C++ wait share this object: a handler sets
    // done, and the poll below reads it.
    QJSValue box = engine->newObject();
    box.setProperty(u"done"_s, false);
    // apply() spreads the argument list, so login with two values becomes c.login(a, b). The
    // rejection handler sets done as well, which lets a failed operation end the wait with a
    // warning instead of using up the 30 s.
    const QJSValue run = engine->evaluate(
        u"(function(c, op, args, box) { c[op].apply(c, args).then("
        u"function() { box.done = true }, "
        u"function(error) { console.warn(op + ' failed: ' + error); box.done = true }) })"_s);
    const QJSValue result = run.call({engine->toScriptValue(controller_), op, engine->toScriptValue(args), box});
    // Catches an exception thrown before there is a promise to wait for, such as an operation name
    // the controller lacks.
    if (result.isError()) {
      std::fprintf(stderr, "%s: %s\n", qPrintable(op), qPrintable(result.toString()));
      return;
    }
    if (!waitUntil([&] { return box.property(u"done"_s).toBool(); }, 30s))
      std::fprintf(stderr, "%s did not finish\n", qPrintable(op));
  }

  void signIn() {
    call(u"login"_s, {u"demo@velmora.test"_s, u"demo-pass-123"_s});
    waitUntil([&] { return controller_->property("isLoggedIn").toBool(); });
  }
  void signOut() { call(u"logout"_s); }
  void setDark(bool dark) {
    // The controller is asked to toggle, not to set, so the present value is compared first;
    // calling this twice with the same argument changes nothing.
    if (controller_->property("darkMode").toBool() != dark) call(u"toggleDarkMode"_s);
  }
  void variants(const QStringList& names) {
    service(u"/__fake/state"_s, {{"variants", QJsonArray::fromStringList(names)}});
  }
  void refresh() { call(u"refreshAccount"_s); }
  void tab(int index) { root_->setProperty("tabIndex", index); }

  QQuickItem* item(const QString& name) const { return root_->findChild<QQuickItem*>(name); }
  QObject* object(const QString& name) const { return root_->findChild<QObject*>(name); }

  // The window tall enough for the whole scrolled list of a section.
  void fitSection(const QString& scroller, int width) {
    // Width comes first because it can change how the content wraps and thus its height. The known
    // height of 720 serves as the base for measuring what surrounds the list.
    window_.resize(width, 720);
    QTest::qWait(200);
    QQuickItem* list = item(scroller);
    if (!list) return;
    const int extra = 720 - int(list->height());
    // The window needs the content height plus whatever lies outside the list. With a list 600
    // high in the 720 window, extra is 120, so content of 1500 gives 1620, or 1628 in the narrow
    // layout.
    const int tall = int(list->property("contentHeight").toReal()) + extra + (width < 780 ? 8 : 0);
    window_.resize(width, std::max(720, tall));
    list->setProperty("contentY", 0);
  }

  // With VELMORA_SHOTS_THROUGH_TRAY each picture is taken after a stay in the tray that
  // destroyed the views and built them again, and compared with the one before the hide.
  bool throughTray = false;

  void save(const QString& name) {
    // Skipping affects the picture alone; the callers still run the steps around it, so later
    // scenes start from the same state. With "--only account", account-default-dark-wide is saved
    // and the rewards pictures are not.
    if (!only_.isEmpty() && !name.startsWith(only_)) return;
    QTest::qWait(700);  // animations, image loads, notices
    QImage before;
    if (throughTray) {
      before = window_.grabWindow();
      window_.hideToTray();
      // The views must be gone before the window is shown again, or the comparison would prove
      // nothing about rebuilding them. Running out of time counts as a failure, yet the picture is
      // still taken.
      if (!waitUntil([&] { return root_->property("dormant").toBool(); }, 5s)) ++failures_;
      window_.showWindow();
      QTest::qWait(700);
    }
    const QImage image = window_.grabWindow();
    if (throughTray) {
      // Beyond a few levels of a running animation's shading, nothing may differ.
      int differing = before.size() == image.size() ? 0 : -1;
      // A differing of -1 marks images of unequal size. The loop is then skipped, because the same
      // coordinates could lie outside the other image.
      for (int y = 0; differing >= 0 && y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          const QRgb p = before.pixel(x, y), q = image.pixel(x, y);
          // The joined condition adds 0 or 1, so a pixel counts once however many of its channels
          // are off. A channel difference of 15 passes and 16 counts.
          differing += std::abs(qRed(p) - qRed(q)) > 15 || std::abs(qGreen(p) - qGreen(q)) > 15 ||
                       std::abs(qBlue(p) - qBlue(q)) > 15;
        }
      }
      std::printf("%s after the tray: %d pixels differ\n", qPrintable(name), differing);
      // Up to a thousandth of the pixels may differ: for an 1100x720 image that is 792, so 793
      // fails. The earlier picture is then kept beside the later one for comparing by eye.
      if (differing < 0 || differing > image.width() * image.height() / 1000) {
        ++failures_;
        before.save(QDir(out_).filePath(name + u"-before-tray.png"_s));
      }
    }
    const QString path = QDir(out_).filePath(name + u".png"_s);
    const bool ok = !image.isNull() && image.save(path);
    std::printf("%s %s (%dx%d)\n", ok ? "saved" : "FAILED", qPrintable(path), image.width(), image.height());
    failures_ += ok ? 0 : 1;
  }

  void closePopups() {
    // Popups are matched by class name, since QQuickPopup is a private Qt class with no public
    // header. The wait afterwards leaves time for closing transitions, so they do not show in the
    // next picture.
    for (QObject* o : root_->findChildren<QObject*>()) {
      if (o->inherits("QQuickPopup") && o->property("opened").toBool()) QMetaObject::invokeMethod(o, "close");
    }
    QTest::qWait(250);
  }

 private:
  AppWindow& window_;
  QString out_;
  QString origin_;
  QString only_;
  QObject* root_ = nullptr;
  QObject* controller_ = nullptr;
  QNetworkAccessManager net_;
  int failures_ = 0;
};

// One picture to take. The name becomes the start of the file name; the rewards loop uses
// variants, and the account loop posts state when it is not empty.
struct Scene {
  QString name;
  QStringList variants;
  QJsonObject state;
};

}  // namespace

int main(int argc, char** argv) {
  // Data, config and cache go to a temporary directory that is removed at exit. The variables are
  // set before the application object and the child process exist, so both see them from the
  // start.
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
  qputenv("VELMORA_CORE_PATH", VELMORA_CORE_BIN);
  QQuickStyle::setStyle(u"Basic"_s);
  QApplication app(argc, argv);
  chooseUiFont();
  const QStringList args = app.arguments();
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: velmora-section-shots OUTDIR [--only NAME-PREFIX]\n");
    return 2;
  }
  const QString& out = args[1];
  // A trailing --only without a value leaves the filter empty, which saves every picture.
  const qsizetype onlyAt = args.indexOf(u"--only"_s);
  const QString only = onlyAt > 0 && onlyAt + 1 < args.size() ? args[onlyAt + 1] : QString();
  QDir().mkpath(out);

  QProcess fake;
  fake.setProgram(QStringLiteral(VELMORA_FAKE_SERVICE_BIN));
  // Runs in the child before the service program starts: the kernel kills the service if this
  // process dies, so a crash here leaves no stray server behind.
  fake.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  fake.start();
  if (!fake.waitForStarted(5000) || !waitUntil([&] { return fake.canReadLine(); }, 10s)) {
    std::fprintf(stderr, "the fake service did not start\n");
    return 1;
  }
  // The service announces itself with one JSON line on standard output, whose origin field is the
  // base address for later requests. The environment variable is set before the window is created.
  const QString origin = QJsonDocument::fromJson(fake.readLine()).object().value("origin").toString();
  qputenv("VELMORA_SERVICE_ORIGIN", origin.toUtf8());
  {
    // No start-up update offer over the pictures; the manual check gets its release later.
    QNetworkAccessManager net;
    QNetworkRequest req(QUrl(origin + u"/__fake/state"_s));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = net.post(req, R"({"release":null})");
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    reply->deleteLater();
  }

  AppWindow::Options options;
  options.dataDir = QStringLiteral(VELMORA_SHELL_DATA_DIR);
  options.withTray = false;
  options.icon = AppWindow::brandIcon();
  // The window goes dormant 100 ms after hiding, well inside the 5 s that save() waits for it.
  if (qEnvironmentVariableIsSet("VELMORA_SHOTS_THROUGH_TRAY")) options.dormantAfterMs = 100;
  AppWindow window(options);
  if (!window.createScene()) {
    std::fprintf(stderr, "%s\n", qPrintable(window.errorText()));
    return 1;
  }
  window.setMinimumSize(QSize(320, 480));
  window.resize(1100, 720);
  window.showWhenRendered();
  Shots shots(window, out, origin, only);
  if (qEnvironmentVariableIsSet("VELMORA_SHOTS_THROUGH_TRAY")) {
    shots.throughTray = true;
  }
  if (!waitUntil([&] { return shots.controller()->property("initialized").toBool(); }, 30s)) {
    std::fprintf(stderr, "the controller did not initialise\n");
    return 1;
  }
  shots.closePopups();  // the start-up update offer
  shots.signIn();
  QTest::qWait(4300);  // the welcome notice

  // One day ago in seconds, so the subscription in the expired scene has already ended.
  const qint64 past = QDateTime::currentSecsSinceEpoch() - 86400;
  const QList<Scene> rewards = {
      {u"rewards-default"_s, {}, {}},
      {u"rewards-notice-trial-coupons-halfyear"_s,
       {u"legacy-notice"_s, u"trial"_s, u"coupons-some"_s, u"plans-half-year"_s},
       {}},
      {u"rewards-partner-checked-in-no-coupons"_s, {u"partner"_s, u"checkin-done"_s, u"coupons-none"_s}, {}},
      {u"rewards-closed-notice-no-halfyear"_s, {u"checkin-closed"_s, u"legacy-notice"_s, u"plans-no-half-year"_s}, {}},
  };
  const QList<Scene> account = {
      {u"account-default"_s, {}, {}},
      {u"account-expired"_s, {}, {{"subscription", QJsonObject{{"expired_at", past}}}}},
  };
  const struct Layout {
    const char* name;
    int width;
  } layouts[] = {{"wide", 1100}, {"narrow", 700}};

  // Two themes times two layouts give four passes of up to 13 pictures each, with names such as
  // rewards-default-dark-wide.png.
  for (const bool dark : {true, false}) {
    shots.setDark(dark);
    const QString theme = dark ? u"dark"_s : u"light"_s;
    for (const Layout& layout : layouts) {
      const QString suffix = u"-"_s + theme + u"-"_s + QLatin1StringView(layout.name);
      shots.tab(2);
      for (const Scene& scene : rewards) {
        // Each scene starts from a reset service and a new sign-in, so the variants of one do not
        // leak into the next. They are set after signing in, hence the refresh before the picture.
        shots.service(u"/__fake/reset"_s, {});
        shots.signIn();
        shots.variants(scene.variants);
        shots.refresh();
        shots.fitSection(u"rewardsScroller"_s, layout.width);
        shots.save(scene.name + suffix);
      }
      // A growth record the service never sent: signed in anew so none is kept.
      shots.signOut();
      shots.service(u"/__fake/reset"_s, {});
      // Here the variant is set before signing in, unlike in the loop above, so the new session's
      // first load already lacks the record.
      shots.variants({u"no-growth"_s});
      shots.signIn();
      shots.tab(2);
      shots.fitSection(u"rewardsScroller"_s, layout.width);
      shots.save(u"rewards-no-growth"_s + suffix);

      // The check-in and its result dialog, in the window's own size.
      shots.service(u"/__fake/reset"_s, {});
      shots.signIn();
      shots.refresh();
      // fitSection() may have made the window far taller than 720, which would place the dialog in
      // the middle of a long page.
      window.resize(layout.width, 720);
      if (QQuickItem* button = shots.item(u"checkinButton"_s)) {
        // Emits the signal directly, so no pointer position is needed and the button need not be
        // scrolled into view.
        QMetaObject::invokeMethod(button, "clicked");
        waitUntil([&] { return shots.object(u"checkinResultDialog"_s)->property("opened").toBool(); });
        shots.save(u"rewards-checkin-result"_s + suffix);
        shots.closePopups();
      }

      shots.tab(3);
      for (const Scene& scene : account) {
        shots.service(u"/__fake/reset"_s, {});
        shots.signIn();
        if (!scene.state.isEmpty()) shots.service(u"/__fake/state"_s, scene.state);
        shots.refresh();
        shots.fitSection(u"accountScroller"_s, layout.width);
        shots.save(scene.name + suffix);
      }
      // Neither user data nor a subscription came back.
      shots.signOut();
      shots.service(u"/__fake/reset"_s, {});
      shots.signIn();
      // The faults are set between two sign-ins: the session that is photographed starts with both
      // requests failing, after the earlier one has been signed out.
      shots.service(u"/__fake/faults"_s,
                    {{"faults", QJsonArray{QJsonObject{{"path", "/api/v1/user/info"}, {"status", 500}},
                                           QJsonObject{{"path", "/api/v1/user/getSubscribe"}, {"status", 500}}}}});
      shots.signOut();
      shots.signIn();
      shots.tab(3);
      shots.fitSection(u"accountScroller"_s, layout.width);
      shots.save(u"account-no-data"_s + suffix);
      // Lifts the faults and reloads, so the dialogs below open over an account page with data
      // again.
      shots.service(u"/__fake/faults"_s, {{"faults", QJsonArray{}}});
      shots.refresh();

      window.resize(layout.width, 720);
      for (const auto& [dialog, name] : {std::pair{u"portDialog"_s, u"account-port-dialog"_s},
                                         std::pair{u"ticketDialog"_s, u"account-ticket-dialog"_s}}) {
        QMetaObject::invokeMethod(shots.object(dialog), "open");
        shots.save(name + suffix);
        shots.closePopups();
      }
      // The manual update check: a newer release, then none.
      shots.service(
          u"/__fake/state"_s,
          {{"release", QJsonObject{{"version", "2.1.0"}, {"notes", u"新增节点测速并发、修复托盘状态偶发不同步"_s}}}});
      QMetaObject::invokeMethod(shots.item(u"updateRow"_s), "clicked");
      waitUntil([&] { return shots.object(u"manualUpdateDialog"_s)->property("opened").toBool(); });
      shots.save(u"account-update-dialog"_s + suffix);
      shots.closePopups();
      // With the release set to null, the same click leads to the notice instead of the dialog, so
      // there is no opened property to wait for and a fixed delay is used.
      shots.service(u"/__fake/state"_s, {{"release", QJsonValue::Null}});
      QMetaObject::invokeMethod(shots.item(u"updateRow"_s), "clicked");
      QTest::qWait(600);
      shots.save(u"account-up-to-date-notice"_s + suffix);
      // Lets the notice disappear before the next pass begins.
      QTest::qWait(4000);
    }
  }
  std::printf("%d failure(s)\n", shots.failures());
  // The service runs until it is stopped; waiting for its end keeps QProcess from being destroyed
  // while the child is still running.
  fake.kill();
  fake.waitForFinished(3000);
  // Exit status 0 means no counted failure, 1 a failed picture or a failed start, and 2 wrong
  // usage.
  return shots.failures() == 0 ? 0 : 1;
}
