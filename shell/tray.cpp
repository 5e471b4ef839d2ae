/*
 * Drives the tray icon and its menu from two pieces of state. The connected flag decides the tip
 * and the menu texts, and the added flag decides whether balloons may be shown. Clicks and menu
 * choices leave as signals, so what they do is up to whoever connects to them. When the tray host
 * changes, the icon is hidden and added again.
 */
#include "shell/tray.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "shell/texts.h"
#include "shell/tray_host_watch.h"

namespace velmora::shell {

namespace {
constexpr int kBalloonMs = 5000;

QString menuStyle(bool dark) {
  // The window's card, border, text and accent colours of each theme.
  const char* card = dark ? "#131A27" : "#FFFFFF";
  const char* border = dark ? "#232F45" : "#E2E8F0";
  const char* text = dark ? "#F1F5F9" : "#0F172A";
  const char* grey = dark ? "#94A3B8" : "#64748B";
  // The numbers follow the argument order, not the order in the text: %1 card, %2 border, %3 text,
  // %4 grey.
  return QStringLiteral(
             "QMenu { background: %1; color: %3; border: 1px solid %2; border-radius: 10px; padding: 6px; }"
             "QMenu::item { padding: 7px 26px 7px 14px; border-radius: 6px; background: transparent; }"
             "QMenu::item:selected { background: rgba(249, 115, 22, 0.16); color: #F97316; }"
             "QMenu::item:disabled { color: %4; }"
             "QMenu::separator { height: 1px; background: %2; margin: 5px 8px; }")
      .arg(QLatin1String(card), QLatin1String(border), QLatin1String(text), QLatin1String(grey));
}
}  // namespace

Tray::Tray(QIcon icon, QObject* parent)
    : QObject(parent), image_(std::move(icon)), icon_(new QSystemTrayIcon(this)), menu_(std::make_unique<QMenu>()) {
  icon_->setIcon(image_);
  icon_->setToolTip(tipText());
  icon_->setContextMenu(menu_.get());
  menu_->setStyleSheet(menuStyle(dark_));
  rebuildMenu();
  // setConnected() does not touch the menu; rebuilding just before it opens is what brings its
  // texts up to date.
  connect(menu_.get(), &QMenu::aboutToShow, this, &Tray::rebuildMenu);
  connect(menu_.get(), &QMenu::triggered, this, [this](QAction* action) {
    switch (action->data().toInt()) {
      case ToggleItem: emit toggleVpnChosen(); break;
      case OpenItem: emit showWindowRequested(); break;
      case QuitItem: emit quitChosen(); break;
      default: break;
    }
  });
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit showWindowRequested();
  });
  watch_ = TrayHostWatch::create();
  // Queued, so the icon is re-added from the event loop and not from inside the watch's signal.
  connect(watch_.get(), &TrayHostWatch::hostChanged, this, &Tray::onHostChanged, Qt::QueuedConnection);
}

// Members are destroyed after this body and child objects later still, so without the explicit
// delete the menu would go first.
Tray::~Tray() {
  // The icon goes before the menu it refers to.
  delete icon_;
}

void Tray::add() {
  // The state may have changed while there was no host to show it.
  icon_->setToolTip(tipText());
  icon_->show();
  // isVisible() only reflects that show() was asked for, so the tray's presence is checked as
  // well.
  added_ = icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void Tray::remove() {
  icon_->hide();
  added_ = false;
}

// After remove() both flags are false and the icon stays away. An icon shown while no tray existed
// is visible but not added, and gets its chance here.
void Tray::onHostChanged() {
  // The old host took our icon with it; a new one needs it added again.
  if (!icon_->isVisible() && !added_) return;
  // show() does nothing on an icon that already counts as visible, so it is hidden first.
  icon_->hide();
  add();
}

void Tray::setDark(bool dark) {
  dark_ = dark;
  menu_->setStyleSheet(menuStyle(dark));
}

void Tray::setConnected(bool connected) {
  connected_ = connected;
  icon_->setToolTip(tipText());
}

QString Tray::tipText() const {
  return QString::fromUtf16(connected_ ? texts::kTipConnected : texts::kTipDisconnected);
}

QList<Tray::Entry> Tray::menuEntries() const {
  return {
      {StatusItem, tipText(), false},
      {0, {}, true},
      {ToggleItem, QString::fromUtf16(connected_ ? texts::kMenuDisconnect : texts::kMenuConnect), true},
      {OpenItem, QString::fromUtf16(texts::kMenuOpen), true},
      {0, {}, true},
      {QuitItem, QString::fromUtf16(texts::kMenuQuit), true},
  };
}

void Tray::rebuildMenu() {
  menu_->clear();
  for (const Entry& entry : menuEntries()) {
    if (entry.id == 0) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(entry.text);
    action->setData(entry.id);
    action->setEnabled(entry.enabled);
  }
}

bool Tray::showMessage(const QString& text) {
  if (!added_) return false;
  lastMessage_ = text;
  icon_->showMessage(QString::fromUtf16(texts::kBalloonTitle), text, QSystemTrayIcon::Warning, kBalloonMs);
  emit hintShownNow();
  return true;
}

bool Tray::showHintOnce() {
  if (!added_ || hintShown_) return false;
  // Set only once an icon is there, so a call without one does not use up the single hint.
  hintShown_ = true;
  icon_->showMessage(QString::fromUtf16(texts::kBalloonTitle), QString::fromUtf16(texts::kBalloonText),
                     QSystemTrayIcon::Information, kBalloonMs);
  emit hintShownNow();
  return true;
}

}  // namespace velmora::shell
