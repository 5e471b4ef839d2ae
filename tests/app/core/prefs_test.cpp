// PrefsStore: one shared first load, atomic owner-only writes, damaged and odd contents.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/prefs_store.h"
#include "test_support.h"

using namespace velmora::app;
using namespace velmora::app::test;

// Each test gives a PrefsStore a path in its own temporary directory and checks both what the
// store reports and what then lies on disk. Operations are created first and then handed to run,
// which gives their result, or to failureOf, which gives the exception they end in. Values are
// read after a load has been run. The cases go from loads that overlap, through the contents and
// permissions written, to a cut-off file and a path that cannot be read at first.
class PrefsTest : public QObject {
  Q_OBJECT

 private slots:
  void concurrentFirstLoadsShareOne() {
    QTemporaryDir dir;
    const QString path = dir.filePath("prefs.json");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"vm_dark_mode":false,"vm_desktop_mixed_port":18000,"vm_proxy_mode":3})");
    f.close();
    PrefsStore store(path);
    QSignalSpy loads(&store, &PrefsStore::loadFinished);
    // Both operations exist before either is run to its end, so the second meets a load still
    // outstanding.
    auto a = store.load();
    auto b = store.load();
    run(std::move(a));
    run(std::move(b));
    QCOMPARE(loads.size(), 1);
    // A load after a finished one must still succeed, but without a second loadFinished.
    run(store.load());
    QCOMPARE(loads.size(), 1);
    QCOMPARE(store.getBool("vm_dark_mode"), std::optional<bool>(false));
    QCOMPARE(store.getInt("vm_desktop_mixed_port"), std::optional<qint64>(18000));
    QVERIFY(!store.getString("vm_proxy_mode"));  // a number where text belongs counts as absent
    QVERIFY(!store.getBool("vm_desktop_mixed_port"));
  }

  void writesAreWholeAndOwnerOnly() {
    QTemporaryDir dir;
    // Neither nested nor app exists yet, so the first write has to create them.
    const QString path = dir.filePath("nested/app/prefs.json");
    PrefsStore store(path);
    run(store.load());
    run(store.setString("vm_token", "Bearer secret"));
    run(store.setInt("vm_desktop_mixed_port", 20000));
    run(store.setBool("vm_dark_mode", false));
    run(store.remove("vm_dark_mode"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QJsonObject stored = QJsonDocument::fromJson(f.readAll()).object();
    // The whole object is compared, so the removed key must be gone, not left behind as null.
    QCOMPARE(stored, (QJsonObject{{"vm_token", "Bearer secret"}, {"vm_desktop_mixed_port", 20000}}));
    // Read and write for the owner are masked out; a group, other or execute bit that remains
    // fails the test.
    QCOMPARE(f.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner | QFile::WriteOwner),
             QFile::Permissions());
    QCOMPARE(
        QFile(QFileInfo(path).absolutePath()).permissions() & (QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup),
        QFile::Permissions());
    // A second store over the same file sees the same values.
    PrefsStore again(path);
    run(again.load());
    QCOMPARE(again.getString("vm_token"), std::optional<QString>(QStringLiteral("Bearer secret")));
    QVERIFY(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files).size() == 1);  // no temporary left behind
  }

  void damagedFileIsKeptAside() {
    QTemporaryDir dir;
    const QString path = dir.filePath("prefs.json");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("{\"vm_token\": \"abc\", cut off");
    f.close();
    PrefsStore store(path);
    run(store.load());
    // Damage does not fail the load: it ends normally, with the old values absent.
    QVERIFY(!store.contains("vm_token"));
    const QStringList aside = QDir(dir.path()).entryList({"prefs.json.damaged-*"}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QFile kept(dir.filePath(aside.first()));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("{\"vm_token\": \"abc\", cut off"));
    run(store.setBool("vm_dark_mode", true));
    QVERIFY(QFile::exists(path));
  }

  void unreadableFileFailsEveryWaiterAndRetries() {
    // A directory where the file belongs cannot be read, not even by root.
    QTemporaryDir dir;
    const QString path = dir.filePath("prefs.json");
    QVERIFY(QDir().mkpath(path));
    PrefsStore store(path);
    auto a = store.load();
    auto b = store.load();
    QVERIFY(failureOf(std::move(a)));
    QVERIFY(failureOf(std::move(b)));
    // While a directory sits at the path, a write fails just as the loads do.
    QVERIFY(failureOf(store.setBool("vm_dark_mode", false)));
    // With the directory gone nothing is at the path. The same store loads again, so the earlier
    // failure is not kept and a missing file is no error.
    QVERIFY(QDir(path).removeRecursively());
    run(store.load());
    QVERIFY(store.isLoaded());
  }
};

QTEST_GUILESS_MAIN(PrefsTest)
#include "prefs_test.moc"
