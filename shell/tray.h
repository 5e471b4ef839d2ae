// The notification-area icon: tip and status line from the connected state, a menu built
// anew each time it opens, the one-time balloon, and coming back when the tray host does.
#pragma once

#include <memory>

#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace velmora::shell {

class TrayHostWatch;

class Tray : public QObject {
  Q_OBJECT

 public:
  // Menu entries as built; ids follow the window's command numbers.
  enum MenuId { StatusItem = 3001, ToggleItem = 3002, OpenItem = 3003, QuitItem = 3004 };
  struct Entry {
    int id = 0;  // 0 for a separator
    QString text;
    bool enabled = true;
  };

  explicit Tray(QIcon icon, QObject* parent = nullptr);
  ~Tray() override;

  // Shows the icon; `added()` tells whether the desktop took it.
  void add();
  void remove();
  bool added() const { return added_; }

  void setConnected(bool connected);
  // The menu in the UI's colours (as far as the platform draws what a style sheet says).
  void setDark(bool dark);
  bool dark() const { return dark_; }
  bool connected() const { return connected_; }
  QString tipText() const;
  QList<Entry> menuEntries() const;

  // The balloon shown the first time the window goes to the tray; false when it was shown
  // before in this run or there is no icon to show it from.
  bool showHintOnce();
  bool hintShown() const { return hintShown_; }
  // A balloon with the product's title; false when there is no icon to show it from.
  bool showMessage(const QString& text);
  const QString& lastMessage() const { return lastMessage_; }

  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_.get(); }

 signals:
  void toggleVpnChosen();
  void showWindowRequested();
  void quitChosen();
  // A balloon went up (for the record of tests and logs).
  void hintShownNow();

 private:
  void rebuildMenu();
  void onHostChanged();

  QIcon image_;
  QSystemTrayIcon* icon_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<TrayHostWatch> watch_;
  bool connected_ = false;
  bool dark_ = true;
  bool added_ = false;
  bool hintShown_ = false;
  QString lastMessage_;
};

}  // namespace velmora::shell
