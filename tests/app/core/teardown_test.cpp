// App core objects destroyed while their work is still pending: a request held by a slow
// local server, a daemon that has not printed its banner yet, a store still loading. The
// pending operation must end at once with an error and never touch the destroyed object
// (run under AddressSanitizer to see the difference).
#include <csignal>
#include <functional>
#include <memory>

#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "app/channel/message_passer.h"
#include "app/channel/method_channel.h"
#include "app/core/app_controller.h"
#include "app/core/core_launcher.h"
#include "app/core/prefs_store.h"
#include "slow_server.h"
#include "test_support.h"

using namespace velmora::app;
using namespace velmora::app::test;
using namespace std::chrono_literals;

namespace {

// Where a task has got to; shared with the coroutine that watches it, which may outlive
// the test's scope when the task never ends.
struct Progress {
  bool done = false;
  std::exception_ptr error;
};

template <class T>
QCoro::Task<void> watch(QCoro::Task<T> task, std::shared_ptr<Progress> progress) {
  try {
    co_await std::move(task);
  } catch (...) {
    progress->error = std::current_exception();
  }
  progress->done = true;
}

template <class T>
std::shared_ptr<Progress> watched(QCoro::Task<T> task) {
  auto progress = std::make_shared<Progress>();
  (void)watch(std::move(task), progress);
  return progress;
}

// Long enough for every case to destroy its controller while the answer is still due.
constexpr auto kServerDelay = 10s;
// A pending operation must end when its object goes; the launcher's own banner limit
// (12 s) is included so that a wait that only ends by its timer is seen too.
constexpr auto kEndLimit = 14s;

const QString kApi = QStringLiteral("/api/v1");

struct Rig {
  QTemporaryDir dir;
  SlowServer server{kServerDelay};
  velmora::channel::MessagePasser passer;
  velmora::channel::MethodChannel shell{&passer.shellSide(), QStringLiteral("xyz.velmora.app/desktop_window")};
  std::unique_ptr<AppController> controller;

  Rig() {
    qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
    qputenv("VELMORA_CORE_PATH", VELMORA_FAKE_CORE_BIN);
    qputenv("VELMORA_FAKE_CORE_JOURNAL", journal().toUtf8());
    shell.setMethodCallHandler(
        [](const velmora::channel::MethodCall&, auto reply) { reply(velmora::channel::MethodResult::success()); });
    AppController::Options options;
    options.prefsPath = dir.filePath("prefs.json");
    options.messenger = &passer.uiSide();
    options.serviceOrigin = server.origin();
    controller = std::make_unique<AppController>(options);
  }
  AppController& c() { return *controller; }
  QString journal() const { return dir.filePath("journal.jsonl"); }

  // The shell's quit request; ends when the shell has its answer.
  QCoro::Task<void> trayQuit() {
    auto answered = std::make_shared<bool>(false);
    shell.invokeMethod(QStringLiteral("onRequestQuit"), QVariant(),
                       [answered](const velmora::channel::MethodResult&) { *answered = true; });
    while (!*answered) co_await QCoro::sleepFor(10ms);
  }

  // A signed-in account whose subscription lives on the slow server.
  void account() {
    c().service().setToken(QStringLiteral("token-1"));
    server.answerAtOnce(kApi + "/user/info", {{"data", QJsonObject{{"email", "a@velmora.test"}}}});
    const QJsonObject subscription{{"subscribe_url", server.origin() + "/sub"}, {"transfer_enable", 1000}};
    server.answerAtOnce(kApi + "/user/getSubscribe", {{"data", subscription}});
    server.answerAtOnce(kApi + "/user/growth/status", {{"data", QJsonObject{}}});
    server.answerAtOnce(kApi + "/user/plan/fetch", {{"data", QJsonArray{}}});
  }
  // The start-up with the daemon and the guest configuration answered.
  void started() {
    server.answerAtOnce(kApi + "/guest/comm/config", {{"data", QJsonObject{}}});
    run(c().init());
  }
  QString script(const QByteArray& body) {
    const QString path = dir.filePath("core.sh");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/sh\n" + body);
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }
};

template <class T>
QCoro::Task<void> discard(QCoro::Task<T> task) {
  co_await std::move(task);
}

struct Case {
  const char* name;
  // Sets the rig up and starts the operation that is to be left pending.
  std::function<QCoro::Task<void>(Rig&)> start;
  // Holds once the operation has got to the point where it waits.
  std::function<bool(Rig&)> pending;
  // Whether the operation reports a failure; some never fail.
  bool fails = true;
};

const QList<Case>& cases() {
  static const QList<Case> table = {
      {"account refresh, four requests waiting",
       [](Rig& r) {
         r.c().service().setToken(QStringLiteral("token-1"));
         return r.c().refreshAccount(false);
       },
       [](Rig& r) { return r.server.waiting() == 4; }},
      {"check-in waiting",
       [](Rig& r) {
         r.c().service().setToken(QStringLiteral("token-1"));
         return discard(r.c().checkIn());
       },
       [](Rig& r) { return r.server.waiting(kApi + "/user/growth/checkin") == 1; }},
      {"connect, account refresh waiting",
       [](Rig& r) {
         r.c().service().setToken(QStringLiteral("token-1"));
         return discard(r.c().connect());
       },
       [](Rig& r) { return r.server.waiting() == 4; }},
      {"connect, subscription download waiting",
       [](Rig& r) {
         r.account();
         run(r.c().refreshAccount(true));  // also leaves its background download waiting
         return discard(r.c().connect());
       },
       [](Rig& r) { return r.server.waiting("/sub") == 2; }},
      {"start-up, guest configuration waiting", [](Rig& r) { return r.c().init(); },
       [](Rig& r) { return r.server.waiting(kApi + "/guest/comm/config") == 1; }},
      {"start-up, preferences still loading", [](Rig& r) { return r.c().init(); }, [](Rig&) { return true; }},
      {"start-up, daemon yet to print its banner",
       [](Rig& r) {
         qputenv("VELMORA_CORE_PATH", r.script("exec sleep 30\n").toUtf8());
         return r.c().init();
       },
       [](Rig& r) {
         const QProcess* p = r.c().core().launcher().findChild<QProcess*>();
         return p && p->state() == QProcess::Running;
       }},
      {"tray quit, daemon slow to end",
       [](Rig& r) {
         qputenv("VELMORA_FAKE_CORE_IGNORE_SHUTDOWN", "1");  // /shutdown is answered, the process stays
         r.started();
         return r.trayQuit();
       },
       [](Rig& r) { return journalPath(r.journal(), "/shutdown").size() == 1; }, false},
  };
  return table;
}

}  // namespace

class TeardownTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() { qunsetenv("VELMORA_FAKE_CORE_IGNORE_SHUTDOWN"); }

  void controllerDestroyedWhilePending_data() {
    QTest::addColumn<int>("row");
    for (int i = 0; i < cases().size(); ++i) QTest::newRow(cases()[i].name) << i;
  }

  void controllerDestroyedWhilePending() {
    QFETCH(int, row);
    const Case& testCase = cases()[row];
    Rig rig;
    const auto progress = watched(testCase.start(rig));
    QVERIFY2(waitUntil([&] { return testCase.pending(rig); }, 10s), "the operation did not get to its wait");
    QVERIFY(!progress->done);

    const QPointer<QObject> gone(rig.controller.get());
    rig.controller.reset();
    QVERIFY(!gone);
    QVERIFY2(waitUntil([&] { return progress->done; }, kEndLimit), "the pending operation never ended");
    if (testCase.fails) {
      QVERIFY2(progress->error, "an operation cut short must not report success");
    } else {
      QVERIFY2(!progress->error, qPrintable(messageOf(progress->error)));
    }
  }

  // The daemon launcher on its own: the start attempt ends with its launcher, the
  // process with it, and a second caller that joined the attempt is released as well.
  void launcherDestroyedBeforeBanner() {
    QTemporaryDir dir;
    const QString path = dir.filePath("core.sh");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\nexec sleep 30\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("VELMORA_CORE_PATH", path.toUtf8());
    qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());

    auto* launcher = new CoreLauncher;
    const auto first = watched(launcher->ensureStarted());
    const auto second = watched(launcher->ensureStarted());
    QVERIFY(waitUntil([&] {
      const QProcess* p = launcher->findChild<QProcess*>();
      return p && p->state() == QProcess::Running;
    }));
    const qint64 pid = launcher->findChild<QProcess*>()->processId();
    delete launcher;
    QVERIFY(waitUntil([&] { return first->done && second->done; }, kEndLimit));
    QVERIFY(first->error);
    QVERIFY(second->error);
    QVERIFY(::kill(static_cast<pid_t>(pid), 0) != 0);
  }

  // The store on its own: a load in progress and a caller waiting to share it.
  void prefsStoreDestroyedWhileLoading() {
    QTemporaryDir dir;
    auto* store = new PrefsStore(dir.filePath("prefs.json"));
    const auto first = watched(store->load());
    const auto second = watched(store->load());
    delete store;
    QVERIFY(waitUntil([&] { return first->done && second->done; }, 2s));
    QVERIFY(first->error);
    QVERIFY(second->error);
  }
};

QTEST_GUILESS_MAIN(TeardownTest)
#include "teardown_test.moc"
