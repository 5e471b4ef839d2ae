// The UI's persistent settings: one JSON object file per user, loaded once, rewritten
// atomically after every change.
#pragma once

#include <exception>
#include <optional>

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/core/liveness.h"

namespace velmora::app {

namespace prefs {
inline constexpr auto kDarkMode = "vm_dark_mode";
inline constexpr auto kAutoConnectSite = "vm_auto_connect_site";
inline constexpr auto kBypassDomestic = "vm_bypass_domestic";
inline constexpr auto kProxyMode = "vm_proxy_mode";
inline constexpr auto kSelectedNode = "vm_selected_node";
inline constexpr auto kCachedYaml = "vm_cached_yaml";
inline constexpr auto kSysProxy = "vm_desktop_sys_proxy";
inline constexpr auto kTunMode = "vm_desktop_tun_mode";
inline constexpr auto kAllowLan = "vm_desktop_allow_lan";
inline constexpr auto kMixedPort = "vm_desktop_mixed_port";
inline constexpr auto kCloseToTray = "vm_desktop_close_to_tray";
inline constexpr auto kCustomSites = "vm_custom_sites";
inline constexpr auto kToken = "vm_token";
}  // namespace prefs

struct QuickSite {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id)
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(QString shortLabel MEMBER shortLabel)
  Q_PROPERTY(QString url MEMBER url)
  Q_PROPERTY(QString category MEMBER category)
  Q_PROPERTY(bool isCustom MEMBER isCustom)
  Q_PROPERTY(quint32 colorValue MEMBER colorValue)
  // The tile colour as "#AARRGGBB", the form a QML colour takes.
  Q_PROPERTY(QString color READ colorText)

 public:
  QString colorText() const { return QStringLiteral("#%1").arg(colorValue, 8, 16, QLatin1Char('0')); }

  QString id;
  QString name;
  QString shortLabel = QStringLiteral("WEB");
  QString url;
  std::optional<QString> androidPackage;
  quint32 colorValue = 0xfff97316u;
  QString category = QStringLiteral("自定义");
  bool isCustom = false;
  bool operator==(const QuickSite&) const = default;
};

// The stored form of the custom sites: a JSON array of eight-member objects.
QString encodeQuickSites(const QList<QuickSite>& sites);
// Tolerant: anything but an array of objects gives an empty list.
QList<QuickSite> decodeQuickSites(const QString& text);

class PrefsStore : public QObject {
  Q_OBJECT

 public:
  // `filePath` empty means the per-user default: "prefs.json" in the application data
  // directory.
  explicit PrefsStore(QString filePath = {}, QObject* parent = nullptr);
  ~PrefsStore() override;

  static QString defaultFilePath();
  const QString& filePath() const { return path_; }

  // Loads the file the first time; concurrent first calls share one load, a failed load
  // is reported to each waiter and retried by the next call.
  QCoro::Task<void> load();
  bool isLoaded() const { return loaded_; }

  // Values of another type than asked for count as absent.
  std::optional<bool> getBool(const QString& key) const;
  std::optional<QString> getString(const QString& key) const;
  std::optional<qint64> getInt(const QString& key) const;
  bool contains(const QString& key) const { return values_.contains(key); }

  // Update the loaded copy at once, then write the file. Throw PlatformError when the
  // store is not loaded or the write fails.
  QCoro::Task<void> setBool(QString key, bool value);
  QCoro::Task<void> setString(QString key, QString value);
  QCoro::Task<void> setInt(QString key, qint64 value);
  QCoro::Task<void> remove(QString key);

 signals:
  void loadFinished();

 private:
  void readFile();
  QCoro::Task<void> persist();

  Liveness life_{QStringLiteral("the preferences store")};
  QString path_;
  QJsonObject values_;
  bool loaded_ = false;
  bool loading_ = false;
  std::exception_ptr loadError_;
};

}  // namespace velmora::app
