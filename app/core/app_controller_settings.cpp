// AppController: the proxy mode and the settings, check-in, invitations and the user's own sites.
#include <algorithm>
#include <utility>
#include <vector>

#include <QNetworkAccessManager>
#include <QUrl>

#include "app/core/app_controller.h"
#include "app/core/app_controller_tasks.h"
#include "app/core/errors.h"
#include "app/core/quick_sites.h"
#include "app/core/subscription.h"
#include "app/core/validation.h"

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;

namespace {

using detail::Failure;
using detail::failureOf;

const QString kTunNeedsAdminMessage = u"TUN 虚拟网卡模式需要管理员权限，请右键「以管理员身份运行」Velmora"_s;
const QString kCheckinBusyMessage = u"正在抽取随机流量，请稍候..."_s;

constexpr quint32 kSiteColours[] = {0xFFF97316u, 0xFF10B981u, 0xFF3B82F6u, 0xFF8B5CF6u, 0xFFEC4899u, 0xFF06B6D4u};

}  // namespace

QCoro::Task<void> AppController::setProxyMode(QString mode) {
  const Liveness::Token alive = life_.token();
  proxyMode_ = mode;
  co_await prefs_->setString(QString::fromLatin1(prefs::kProxyMode), mode);
  alive.check();
  if (status_ == Status::Connected) {
    co_await core_->setMode(mode);
    alive.check();
  }
  notify();
}

QCoro::Task<void> AppController::setSystemProxy(bool flag) {
  const Liveness::Token alive = life_.token();
  systemProxy_ = flag;
  co_await prefs_->setBool(QString::fromLatin1(prefs::kSysProxy), flag);
  alive.check();
  if (status_ == Status::Connected) {
    co_await core_->setSystemProxy(flag);
    alive.check();
  }
  notify();
}

QCoro::Task<void> AppController::restartConnection() {
  const Liveness::Token alive = life_.token();
  co_await disconnect();
  alive.check();
  co_await connect();
}

QCoro::Task<void> AppController::setTunMode(bool flag) {
  if (flag && !isAdmin_) throw ApiError(kTunNeedsAdminMessage, 0);
  const Liveness::Token alive = life_.token();
  const bool previous = tunMode_;
  tunMode_ = flag;
  co_await prefs_->setBool(QString::fromLatin1(prefs::kTunMode), flag);
  alive.check();
  notify();
  if (status_ != Status::Connected) co_return;
  const Failure restart = co_await failureOf(restartConnection());
  const std::exception_ptr error = restart.error;
  alive.check();
  if (!error) co_return;
  tunMode_ = previous;
  try {
    co_await prefs_->setBool(QString::fromLatin1(prefs::kTunMode), previous);
  } catch (...) {
  }
  alive.check();
  notify();
  std::rethrow_exception(error);
}

QCoro::Task<void> AppController::setAllowLan(bool flag) {
  const Liveness::Token alive = life_.token();
  allowLan_ = flag;
  co_await prefs_->setBool(QString::fromLatin1(prefs::kAllowLan), flag);
  alive.check();
  notify();
  if (status_ == Status::Connected) co_await restartConnection();
}

QCoro::Task<void> AppController::setMixedPort(int port) {
  if (port < kMinMixedPort || port > kMaxMixedPort) throw ApiError(mixedPortRangeMessage(), 0);
  const Liveness::Token alive = life_.token();
  mixedPort_ = port;
  co_await prefs_->setInt(QString::fromLatin1(prefs::kMixedPort), port);
  alive.check();
  notify();
  if (status_ == Status::Connected) co_await restartConnection();
}

QCoro::Task<void> AppController::setAutostart(bool flag) {
  const Liveness::Token alive = life_.token();
  const bool enabled = co_await core_->setAutostart(flag);
  alive.check();
  autostartEnabled_ = enabled;
  notify();
}

QCoro::Task<void> AppController::setCloseToTray(bool flag) {
  const Liveness::Token alive = life_.token();
  closeToTray_ = flag;
  co_await prefs_->setBool(QString::fromLatin1(prefs::kCloseToTray), flag);
  alive.check();
  channel_.setMinimizeToTrayOnClose(flag);
  notify();
}

QCoro::Task<void> AppController::setAutoConnectSite(bool flag) {
  const Liveness::Token alive = life_.token();
  autoConnectSite_ = flag;
  co_await prefs_->setBool(QString::fromLatin1(prefs::kAutoConnectSite), flag);
  alive.check();
  notify();
}

QCoro::Task<void> AppController::toggleDarkMode() {
  const Liveness::Token alive = life_.token();
  darkMode_ = !darkMode_;
  channel_.syncTheme(darkMode_);
  co_await prefs_->setBool(QString::fromLatin1(prefs::kDarkMode), darkMode_);
  alive.check();
  notify();
}

QCoro::Task<CheckinResult> AppController::checkIn() {
  if (checkingIn_) throw ApiError(kCheckinBusyMessage, 0);
  const Liveness::Token alive = life_.token();
  checkingIn_ = true;
  notify();
  std::exception_ptr error;
  CheckinResult result;
  try {
    result = co_await service_->checkin();
    alive.check();
    co_await refreshAccount(true);
  } catch (...) {
    error = std::current_exception();
  }
  alive.check();
  checkingIn_ = false;
  notify();
  if (error) std::rethrow_exception(error);
  co_return result;
}

QCoro::Task<QString> AppController::resolveInviteCode() {
  // Returned as copies: the task's promise moves from any non-const lvalue it is given.
  if (growth_ && growth_->partner && !growth_->partner->inviteCode.isEmpty())
    co_return QString(growth_->partner->inviteCode);
  if (inviteCodeCache_) co_return QString(*inviteCodeCache_);
  const Liveness::Token alive = life_.token();
  const QString code = co_await service_->inviteCode();
  alive.check();
  if (!(growth_ && growth_->partner)) inviteCodeCache_ = code;
  co_return code;
}

QCoro::Task<QString> AppController::inviteLink() {
  const Liveness::Token alive = life_.token();
  const QString code = co_await resolveInviteCode();
  alive.check();
  // The same characters stay unescaped as in a URI component.
  co_return origin_ + u"/?code="_s + QString::fromLatin1(QUrl::toPercentEncoding(code, "!*'()"));
}

QCoro::Task<QString> AppController::inviteShareText() {
  const Liveness::Token alive = life_.token();
  const QString code = co_await resolveInviteCode();
  alive.check();
  const QString link = origin_ + u"/?code="_s + QString::fromLatin1(QUrl::toPercentEncoding(code, "!*'()"));
  QString text =
      u"⚡ 推荐超稳高速加速服务「Velmora V2」：VLESS-Reality + Hysteria2 双协议！\n🎁 用我的专属链接注册，可 0 元免费领 7 GB / 72h「Quillo」体验（含受邀加赠 +2 GB）\n"_s;
  if (growth_ && growth_->partner && growth_->partner->discountPercent >= 1) {
    text += u"🎟️ 填写专属码 "_s + code + u"，首单选购正式套餐自动立减 "_s +
            QString::number(growth_->partner->discountPercent) + u"%！\n"_s;
  } else {
    text += u"🎟️ 注册即赠 9 折「LUMO邀请函」，正式套餐月付低至 ¥10，另有季付/半年付/不限时按量！\n"_s;
  }
  text += u"🤖 港 / 日 / 台 / 美多地区独立节点 + AI 纯净分流 · 纯内存零日志守护隐私\n👉 专属直达链接："_s + link;
  co_return text;
}

QCoro::Task<void> AppController::storeCustomSites() {
  co_await prefs_->setString(QString::fromLatin1(prefs::kCustomSites), encodeQuickSites(customSites_));
}

QCoro::Task<void> AppController::addCustomSite(QString name, QString url) {
  QString address = url.trimmed();
  if (!address.startsWith("http://"_L1) && !address.startsWith("https://"_L1)) address = u"https://"_s + address;
  const QString trimmedName = name.trimmed();
  QuickSite site;
  // Two sites added within one millisecond would share an id, and removing one would
  // remove both; the id moves on until it is free.
  qint64 stamp = QDateTime::currentMSecsSinceEpoch();
  auto taken = [this](const QString& id) {
    return std::any_of(customSites_.cbegin(), customSites_.cend(), [&](const QuickSite& s) { return s.id == id; });
  };
  while (taken(u"custom_%1"_s.arg(stamp))) ++stamp;
  site.id = u"custom_%1"_s.arg(stamp);
  site.name = trimmedName;
  site.shortLabel = trimmedName.left(2).toUpper();
  site.url = address;
  site.androidPackage.reset();
  site.colorValue = kSiteColours[customSites_.size() % 6];
  site.category = u"自定义"_s;
  site.isCustom = true;
  const Liveness::Token alive = life_.token();
  customSites_.append(site);
  co_await storeCustomSites();
  alive.check();
  notify();
}

QCoro::Task<void> AppController::removeCustomSite(QString id) {
  const Liveness::Token alive = life_.token();
  customSites_.removeIf([&](const QuickSite& s) { return s.id == id; });
  co_await storeCustomSites();
  alive.check();
  notify();
}

}  // namespace velmora::app
