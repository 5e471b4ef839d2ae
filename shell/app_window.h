// The main window: hosts the UI bundle's scene as its only content, owns the tray icon and
// the shell's side of the window channel, and runs the close-to-tray and quit handshake.
#pragma once

#include <memory>

#include <QIcon>
#include <QQuickView>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include "shell/desktop_window_host.h"

namespace velmora::channel {
class MessagePasser;
}

namespace velmora::shell {

class Tray;

class AppWindow : public QQuickView, public DesktopWindowHost::Window {
  Q_OBJECT

 public:
  static constexpr int kQuitFallbackMs = 2500;
  static constexpr int kTrimDelayMs = 1000;
  static constexpr int kRetrimMs = 60000;
  // Hidden this long, the window lets its views go (a quick hide and show keeps them).
  static constexpr int kDormantAfterMs = 10000;

  struct Options {
    // Where the UI bundle's module directory lives; empty: "data" beside the executable.
    QString dataDir;
    // The scene to run; the default names the bundle's root item and nothing else.
    QUrl scene = QUrl(QStringLiteral("qrc:/velmora/shell/Host.qml"));
    // Command-line arguments after the program name, handed to the UI.
    QStringList arguments;
    QIcon icon;
    // Without a tray (tests of the window alone).
    bool withTray = true;
    // How long the window stays hidden before its views are destroyed.
    int dormantAfterMs = kDormantAfterMs;
  };

  explicit AppWindow(Options options);
  // The application and tray icon.
  static QIcon brandIcon();
  ~AppWindow() override;

  // Loads the scene and sets up channel and tray. False (with errorText()) when the scene
  // cannot be created.
  bool createScene();
  const QString& errorText() const { return error_; }

  // Makes the window visible once the scene has drawn its first frame.
  void showWhenRendered();
  bool firstFrameDone() const { return firstFrameDone_; }

  // The shell's quit request to the UI, with the fallback timer.
  void requestQuit();
  bool quitRequested() const { return quitRequested_; }
  // The session is ending: runs the quit handshake to its end (the UI disconnects, which
  // restores the system proxy, and shuts its daemon down) or to the fallback time, and
  // returns only then.
  void endSession();
  bool gone() const { return gone_; }

  Tray* tray() const { return tray_.get(); }
  DesktopWindowHost* channelHost() const { return host_.get(); }
  channel::MessagePasser* messages() const { return passer_.get(); }
  bool quitTimerActive() const { return quitTimer_.isActive(); }

  // DesktopWindowHost::Window
  void setMinimizeToTrayOnClose(bool enabled) override { minimizeToTrayOnClose_ = enabled; }
  bool minimizeToTrayOnClose() const override { return minimizeToTrayOnClose_; }
  void setTrayConnected(bool connected) override;
  void showWindow() override;
  void hideToTray() override;
  void showTrayMessage(const QString& text) override;
  void setDarkTheme(bool dark) override;
  void forceQuit() override;

 signals:
  void firstFrameShown();
  // The window is destroyed for good; the program ends.
  void finished();

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  void handleClose();
  void destroyForGood();
  // Hides the window and lets go of what only drawing needs.
  void hideAndRelease();
  // Hidden: the scene graph, its textures and glyph caches, decoded images and unused
  // compiled components are dropped, then the freed memory goes back to the system. The
  // items, and with them every section's state and scroll position, stay.
  void releaseWhileHidden();
  // Hidden for a while: the UI destroys its views (it keeps what the user would notice)
  // and the engine drops what only they used. The controller, its daemon and the tray stay.
  void becomeDormant();
  // Built again before the first frame after showing.
  void wake();
  bool dormant() const;

  Options options_;
  std::unique_ptr<channel::MessagePasser> passer_;
  std::unique_ptr<DesktopWindowHost> host_;
  std::unique_ptr<Tray> tray_;
  QTimer quitTimer_;
  QTimer trimTimer_;
  QTimer dormantTimer_;
  QString error_;
  bool minimizeToTrayOnClose_ = true;
  bool quitRequested_ = false;
  bool firstFrameDone_ = false;
  bool gone_ = false;
};

}  // namespace velmora::shell
