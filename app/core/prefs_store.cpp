/*
 * Keeps settings as a JSON object in memory in front of a file, and converts quick sites to and
 * from JSON text. load() fills values_ from the file; a setter loads first if needed, changes
 * values_ and then has persist() write the whole object. The getters read values_ alone, so before
 * a load they find nothing. The flags loaded_ and loading_, with loadError_, let callers that
 * overlap share one read and its outcome.
 */
#include "app/core/prefs_store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "app/core/errors.h"
#include "app/core/json_read.h"
#include "app/core/signal_race.h"

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;

namespace {

// The file holds the sign-in token, so it and its directory are for the owner only.
constexpr QFile::Permissions kFilePermissions = QFile::ReadOwner | QFile::WriteOwner;
// On Unix-like systems the execute bit of a directory is what lets its owner reach the files
// inside.
constexpr QFile::Permissions kDirPermissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

}  // namespace

QString encodeQuickSites(const QList<QuickSite>& sites) {
  QJsonArray array;
  for (const QuickSite& s : sites) {
    // A missing package is written as null, so the member is present either way. The colour is
    // widened to 64 bits to stay positive: 0xfff97316 is stored as 4294538006.
    array.append(QJsonObject{
        {"id"_L1, s.id},
        {"name"_L1, s.name},
        {"shortLabel"_L1, s.shortLabel},
        {"url"_L1, s.url},
        {"androidPackage"_L1, s.androidPackage ? QJsonValue(*s.androidPackage) : QJsonValue(QJsonValue::Null)},
        {"colorValue"_L1, static_cast<qint64>(s.colorValue)},
        {"category"_L1, s.category},
        {"isCustom"_L1, s.isCustom},
    });
  }
  return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QList<QuickSite> decodeQuickSites(const QString& text) {
  if (text.isEmpty()) return {};
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isArray()) return {};
  QList<QuickSite> out;
  for (const QJsonValue& v : doc.array()) {
    // One element that is not an object discards the whole list, including entries already
    // decoded; a member missing from an object just takes its default.
    if (!v.isObject()) return {};
    const QJsonObject o = v.toObject();
    QuickSite s;
    s.id = json::text(o, "id"_L1);
    s.name = json::text(o, "name"_L1);
    s.shortLabel = json::text(o, "shortLabel"_L1, u"WEB"_s);
    s.url = json::text(o, "url"_L1);
    // Absent and null both leave the package unset, which matches what encodeQuickSites writes for
    // it.
    const QJsonValue pkg = o.value("androidPackage"_L1);
    if (!pkg.isNull() && !pkg.isUndefined()) s.androidPackage = json::text(pkg);
    // The fallback is the default colour of QuickSite. The cast keeps the low 32 bits of a larger
    // number.
    s.colorValue = static_cast<quint32>(json::integer(o, "colorValue"_L1).value_or(0xfff97316LL));
    s.category = json::text(o, "category"_L1, u"自定义"_s);
    s.isCustom = json::flag(o, "isCustom"_L1);
    out.append(std::move(s));
  }
  return out;
}

PrefsStore::PrefsStore(QString filePath, QObject* parent)
    : QObject(parent), path_(filePath.isEmpty() ? defaultFilePath() : std::move(filePath)) {}

// Ended before the base destructor emits destroyed, the signal a waiter in load() also listens to,
// so the waiter finds its token ended when it resumes.
PrefsStore::~PrefsStore() { life_.end(); }

QString PrefsStore::defaultFilePath() {
  return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(u"prefs.json"_s);
}

// A call finds the store loaded, being loaded by another call, or idle. There is no suspension
// between the test of loading_ and setting it, so two callers on the same event loop cannot both
// start a read.
QCoro::Task<void> PrefsStore::load() {
  if (loaded_) co_return;
  const Liveness::Token alive = life_.token();
  if (loading_) {
    // The store's end also ends the wait: the load will not finish then.
    SignalRace race(std::chrono::milliseconds(-1));
    race.on(this, &PrefsStore::loadFinished).on(this, &QObject::destroyed);
    co_await race;
    alive.check();
    // The signal carries no result, so a waiter learns the outcome from loaded_ and loadError_.
    if (!loaded_) std::rethrow_exception(loadError_);
    co_return;
  }
  loading_ = true;
  loadError_ = nullptr;
  // Let every caller of this turn of the event loop join the same load.
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  alive.check();
  try {
    readFile();
    loaded_ = true;
  } catch (...) {
    // Held rather than thrown at once: loading_ must be cleared and the waiters woken first, or
    // they would wait for good.
    loadError_ = std::current_exception();
  }
  // Cleared before the signal, so that a waiter which calls load() again after a failure starts a
  // new read instead of waiting for one that has ended.
  loading_ = false;
  // Waiters resume inside the emission and may go on to anything; the outcome is taken first.
  const std::exception_ptr outcome = loaded_ ? nullptr : loadError_;
  emit loadFinished();
  if (outcome) std::rethrow_exception(outcome);
}

// A missing or blank file gives empty settings, an unreadable one throws, and a damaged one is
// moved aside. The throwing paths leave values_ as it was.
void PrefsStore::readFile() {
  QFile file(path_);
  if (!file.exists()) {
    values_ = {};
    return;
  }
  if (!file.open(QIODevice::ReadOnly)) {
    throw PlatformError(u"cannot read preferences %1: %2"_s.arg(path_, file.errorString()));
  }
  const QByteArray bytes = file.readAll();
  // Closed before the rename further down, which Windows refuses while the file is held open here.
  file.close();
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
  // Tested before the parse error, because blank input is a parse error too and would be moved
  // aside as damaged. persist() can leave such a file if it stops between creating it and the
  // first commit.
  if (bytes.trimmed().isEmpty()) {
    values_ = {};
    return;
  }
  if (err.error != QJsonParseError::NoError || !doc.isObject()) {
    // Keep the damaged file for inspection rather than overwriting it with the next change.
    const QString aside = path_ + u".damaged-"_s + QString::number(QDateTime::currentMSecsSinceEpoch());
    // If the move fails the load fails too, so no setter gets as far as writing over the damaged
    // file.
    if (!QFile::rename(path_, aside)) {
      throw PlatformError(u"preferences %1 are damaged and cannot be moved aside"_s.arg(path_));
    }
    qWarning("preferences file was not a JSON object; kept it as %s and started empty", qPrintable(aside));
    values_ = {};
    return;
  }
  values_ = doc.object();
}

// A stored false comes back as an optional holding false, distinct from the nullopt of a missing
// key.
std::optional<bool> PrefsStore::getBool(const QString& key) const {
  const QJsonValue v = values_.value(key);
  if (!v.isBool()) return std::nullopt;
  return v.toBool();
}

std::optional<QString> PrefsStore::getString(const QString& key) const {
  const QJsonValue v = values_.value(key);
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

std::optional<qint64> PrefsStore::getInt(const QString& key) const { return json::integer(values_.value(key)); }

// The key is taken by value because the coroutine may suspend in load(), and a reference could
// outlive the caller's string.
QCoro::Task<void> PrefsStore::setBool(QString key, bool value) {
  const Liveness::Token alive = life_.token();
  // Loading comes first because it replaces values_: a value inserted earlier would be lost, and a
  // write before it would drop the keys already on disk.
  if (!loaded_) {
    co_await load();
    alive.check();
  }
  // Memory changes before the file does, so after a failed write the getters return the new value
  // while the caller gets the exception.
  values_.insert(key, value);
  co_await persist();
}

QCoro::Task<void> PrefsStore::setString(QString key, QString value) {
  const Liveness::Token alive = life_.token();
  if (!loaded_) {
    co_await load();
    alive.check();
  }
  values_.insert(key, value);
  co_await persist();
}

QCoro::Task<void> PrefsStore::setInt(QString key, qint64 value) {
  const Liveness::Token alive = life_.token();
  if (!loaded_) {
    co_await load();
    alive.check();
  }
  values_.insert(key, value);
  co_await persist();
}

// Follows the order of the setters, and writes the file even when the key was not there.
QCoro::Task<void> PrefsStore::remove(QString key) {
  const Liveness::Token alive = life_.token();
  if (!loaded_) {
    co_await load();
    alive.check();
  }
  values_.remove(key);
  co_await persist();
}

// Runs without suspending, so changes made one after another reach the disk in that order, each
// write holding the complete object.
QCoro::Task<void> PrefsStore::persist() {
  const QFileInfo info(path_);
  QDir dir = info.absoluteDir();
  if (!dir.exists()) {
    if (!dir.mkpath(u"."_s)) throw PlatformError(u"cannot create %1"_s.arg(dir.absolutePath()));
    // Applied just to a directory made here; one that already exists keeps its permissions.
    QFile::setPermissions(dir.absolutePath(), kDirPermissions);
  }
  // The atomic writer keeps the permissions of an existing file, so the first write
  // creates the file owner-only before anything is put in it.
  if (!info.exists()) {
    QFile seed(path_);
    // NewOnly makes the open fail if the file has appeared since the check. The empty file is
    // closed at the end of this block, before the atomic writer replaces it.
    if (!seed.open(QIODevice::WriteOnly | QIODevice::NewOnly, kFilePermissions)) {
      throw PlatformError(u"cannot create %1: %2"_s.arg(path_, seed.errorString()));
    }
  }
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) {
    throw PlatformError(u"cannot write %1: %2"_s.arg(path_, file.errorString()));
  }
  // The result of the write is not tested here because QSaveFile remembers a write error and makes
  // commit() return false. The previous file then stays in place.
  file.write(QJsonDocument(values_).toJson(QJsonDocument::Indented));
  if (!file.commit()) throw PlatformError(u"cannot write %1: %2"_s.arg(path_, file.errorString()));
  // Narrows a file that already existed with wider permissions, which the atomic writer would have
  // carried over.
  QFile::setPermissions(path_, kFilePermissions);
  // Makes this function a coroutine, so that the exceptions above travel in the task to the
  // awaiting setter.
  co_return;
}

}  // namespace velmora::app
