/*
 * Polls the daemon's connection list once a second while active and merges each answer into the
 * row model. Timer ticks and outside calls to refresh both end in poll, which allows one request
 * at a time and hands the answer to applySnapshot. Totals and the error text are announced only
 * when they change.
 */
#include "app/screens/connections_feed.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include "app/core/core_client.h"
#include "app/core/errors.h"

namespace velmora::screens {

using namespace Qt::Literals::StringLiterals;

ConnectionsFeed::ConnectionsFeed(QObject* parent) : QObject(parent) {
  timer_.setInterval(1000);
  timer_.setTimerType(Qt::CoarseTimer);
  connect(&timer_, &QTimer::timeout, this, &ConnectionsFeed::refresh);
}

void ConnectionsFeed::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  if (active_) {
    // The timer first fires after a full interval, so this poll fills the list at once.
    refresh();
    timer_.start();
  } else {
    // A request already sent is not cancelled; its answer is still merged.
    timer_.stop();
  }
  emit activeChanged();
}

void ConnectionsFeed::applySnapshot(const QVariantMap& snapshot) {
  applySnapshot(QJsonObject::fromVariantMap(snapshot), QDateTime::currentMSecsSinceEpoch());
}

void ConnectionsFeed::applySnapshot(const QJsonObject& snapshot, qint64 nowMs) {
  rows_.merge(snapshot.value(u"connections"_s).toArray(), nowMs);
  // A missing key reads as 0.
  const double up = snapshot.value(u"uploadTotal"_s).toDouble();
  const double down = snapshot.value(u"downloadTotal"_s).toDouble();
  if (up != uploadTotal_ || down != downloadTotal_) {
    uploadTotal_ = up;
    downloadTotal_ = down;
    emit totalsChanged();
  }
}

void ConnectionsFeed::refresh() { (void)poll(); }

QCoro::Task<void> ConnectionsFeed::poll() {
  // One poll at a time: a slow answer skips ticks rather than piling requests up.
  if (polling_ || !core_) co_return;
  QPointer<ConnectionsFeed> self(this);
  QPointer<app::CoreClient> core = core_;
  // Returning here leaves totals and error as they were, and polling_ is not yet set.
  if (!core->running()) {
    // No engine, no connections; and a poll must never start a daemon of its own.
    rows_.merge({}, QDateTime::currentMSecsSinceEpoch());
    co_return;
  }
  // Cleared on success and on failure alike; a path that skipped it would stop all later polls.
  polling_ = true;
  try {
    const QJsonObject answer = co_await core->request(u"GET"_s, u"/connections"_s, true, std::chrono::seconds(3));
    if (!self) co_return;
    applySnapshot(answer, QDateTime::currentMSecsSinceEpoch());
    setError({});
  } catch (...) {
    if (!self) co_return;
    setError(app::errorText(std::current_exception()));
  }
  polling_ = false;
}

void ConnectionsFeed::setError(const QString& text) {
  if (text == error_) return;
  error_ = text;
  emit errorChanged();
}

}  // namespace velmora::screens
