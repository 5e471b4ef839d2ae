// Drives the real shell as a user does: X input events (xdotool) into its window and its
// tray icon on a virtual display with a tray host. Where to click comes from the item map
// that test builds of the shell keep (objectName -> scene rectangle and text), so the
// screens' object names and the steps of each user action live here and nowhere else.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>

#include <QJsonObject>
#include <QProcess>
#include <QRectF>
#include <QString>
#include <QTemporaryDir>

namespace velmora::testing {

class Desktop {
 public:
  // What is missing for a desktop run (Xvfb, trayer, xdotool), empty when nothing is.
  static QString missingTools();

  ~Desktop();
  // A fresh display with a tray host on it. Empty on success, else why not.
  QString start();
  const QString& display() const { return display_; }

  // The shell to drive: its process and the item map file it keeps.
  void attach(qint64 shellPid, QString itemMapPath);

  // The item map as the shell last wrote it.
  QJsonObject items() const;
  std::optional<QRectF> item(const QString& name) const;
  QString text(const QString& name) const;
  bool windowShown() const;

  // Polls `done` until it holds or `ms` pass.
  static bool waitFor(const std::function<bool()>& done, int ms);

  bool click(const QString& name);
  bool typeInto(const QString& name, const QString& text);
  // Right-clicks the tray icon and picks an entry of its menu with the keyboard; returns
  // right after the key that chooses it.
  enum class TrayEntry { Toggle, Quit };
  bool trayChoose(TrayEntry entry);
  // What the window manager sends when the user clicks the title bar's close button.
  bool closeWindow();

  // User actions of the screens. Each says why when it cannot be done on these screens.
  QString signIn(const QString& email, const QString& password);
  QString connect();
  bool connected() const;  // as the connect button says
  QString pickNode(const QString& node);
  QString setMode(const QString& mode);  // "rule" or "global"

  QString lastError() const { return error_; }
  // When the last click was sent (QElapsedTimer's reference clock, ms): timings start from
  // the input itself, not from the end of the tool that delivered it.
  qint64 lastClickAt() const { return lastClickAt_; }

 private:
  bool xdotool(const QStringList& args, QString* out = nullptr);
  QString mainWindow();
  QString trayWindow();
  bool clickAt(const QString& window, QPointF at, int button = 1);
  // The first of `names` the screen shows, or empty.
  QString shown(std::initializer_list<const char*> names) const;
  // One wheel step over an item.
  bool scroll(const QString& name, bool down);

  QTemporaryDir dir_;
  QProcess xvfb_;
  QProcess trayer_;
  QString display_;
  qint64 shellPid_ = 0;
  QString itemMap_;
  QString error_;
  qint64 lastClickAt_ = 0;
};

}  // namespace velmora::testing
