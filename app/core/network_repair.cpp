#include "app/core/network_repair.h"

#include <QJsonObject>

#include "app/core/core_client.h"
#include "app/core/errors.h"
#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/sysproxy_backup.h"

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;
namespace sys = velmora::core::sys;

namespace {

const QString kRestored = u"已恢复您原来的系统代理设置，网络已恢复正常"_s;
const QString kTurnedOff = u"系统代理指向的本地端口已失效，已关闭系统代理"_s;
const QString kNothing = u"系统代理设置正常，无需修复"_s;
const QString kLeftAlone = u"系统代理正由运行中的加速核心使用，未作改动"_s;
const QString kDamaged = u"（备份记录已损坏，未使用）"_s;
const QString kFailed = u"修复网络失败：%1"_s;
const QString kDaemonLost = u"加速核心意外退出，已断开连接。"_s;
const QString kReconnect = u"可重新开启加速。"_s;

QString noticeFor(std::string_view action, bool damaged) {
  QString text = kNothing;
  if (action == sys::repairActionName(sys::RepairAction::Restored)) text = kRestored;
  if (action == sys::repairActionName(sys::RepairAction::TurnedOff)) text = kTurnedOff;
  if (action == sys::repairActionName(sys::RepairAction::LeftAlone)) text = kLeftAlone;
  return damaged ? text + kDamaged : text;
}

}  // namespace

NetworkRepair::NetworkRepair(CoreClient& core, QObject* parent) : QObject(parent), core_(core) {
  // Before anything else of this run, also when it was started at log-on: a crash of the
  // last session must not leave the browser pointing at a dead port.
  bool failed = false;
  const QString notice = repairHere(&failed);
  if (failed || notice != kNothing) lastAutomatic_ = notice;
  connect(&core_.launcher(), &CoreLauncher::daemonExited, this, &NetworkRepair::onDaemonExited);
}

NetworkRepair::~NetworkRepair() { life_.end(); }

QString NetworkRepair::repairHere(bool* failed) {
  *failed = false;
  auto registry = sys::currentUserRegistry();
  auto report = sys::repairSystemProxy(*registry, sys::loopbackListenerPresent);
  if (!report) {
    *failed = true;
    const QString why = QString::fromStdString(report.error().message());
    qWarning("system proxy repair failed: %s", qPrintable(why));
    return kFailed.arg(why);
  }
  if (report->action != sys::RepairAction::Nothing) {
    qInfo("system proxy repair: %s (found ProxyEnable=%lld ProxyServer=%s, wrote %s)",
          sys::repairActionName(report->action).data(), static_cast<long long>(report->foundEnable),
          report->foundServer.c_str(), report->wrote.c_str());
  }
  return noticeFor(sys::repairActionName(report->action), report->damage.has_value());
}

void NetworkRepair::onDaemonExited() {
  // The daemon's engine, and with it the port the settings may point at, is gone now. A
  // daemon asked to end has restored the settings itself unless a write failed; either way
  // only a crash is news to the user.
  bool failed = false;
  const QString notice = repairHere(&failed);
  lastAutomatic_ = notice;
  if (core_.launcher().exitExpected()) return;
  QString text = kDaemonLost;
  if (failed || notice != kNothing) text += notice + u"。"_s;
  text += kReconnect;
  emit daemonLost(text);
}

QCoro::Task<QString> NetworkRepair::repair() {
  const auto alive = life_.token();
  if (core_.launcher().hasLiveDaemon()) {
    QJsonObject answer;
    bool unreachable = false;
    try {
      answer = co_await core_.request(u"POST"_s, u"/sysproxy/repair"_s);
    } catch (const CoreError& e) {
      // The daemon's own answer already names the failure ("恢复系统代理失败: ...").
      alive.check();
      throw AppError(e.message());
    } catch (const AppError&) {
      unreachable = true;  // gone in the meantime: its leftovers are repaired here
    }
    alive.check();
    if (!unreachable) {
      co_return noticeFor(answer.value(u"action"_s).toString().toStdString(),
                          answer.value(u"damagedBackup"_s).toBool());
    }
  }
  bool failed = false;
  const QString notice = repairHere(&failed);
  if (failed) throw AppError(notice);
  co_return notice;
}

}  // namespace velmora::app
