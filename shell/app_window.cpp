#include "shell/app_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QPixmapCache>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QSGRendererInterface>

#include "app/channel/message_passer.h"
#include "app/screens/host_link.h"
#include "shell/termination.h"
#include "shell/texts.h"
#include "shell/title_bar.h"
#include "shell/tray.h"
#include "shell/working_set.h"

// The resources live in a static library; nothing else would pull them in. (The macro
// must be used outside any namespace.)
static void initShellResources() { Q_INIT_RESOURCE(shell); }

namespace velmora::shell {

using namespace Qt::Literals::StringLiterals;

namespace {
// Device-independent pixels; Qt scales them for the monitor (150 % gives 1650 x 1080).
constexpr QRect kInitialGeometry(80, 60, 1100, 720);
constexpr QSize kMinimumSize(820, 580);
}  // namespace

AppWindow::AppWindow(Options options)
    : options_(std::move(options)), passer_(std::make_unique<channel::MessagePasser>()) {
  setTitle(QString::fromUtf16(texts::kWindowTitle));
  if (!options_.icon.isNull()) setIcon(options_.icon);
  setColor(QColor(0x0B, 0x0F, 0x17));
  setResizeMode(QQuickView::SizeRootObjectToView);
  setMinimumSize(kMinimumSize);
  setGeometry(kInitialGeometry);
  quitTimer_.setSingleShot(true);
  quitTimer_.setTimerType(Qt::PreciseTimer);
  quitTimer_.setInterval(kQuitFallbackMs);
  connect(&quitTimer_, &QTimer::timeout, this, [this] {
    quitRequested_ = true;
    destroyForGood();
  });
  // A window that sits hidden in the tray for hours keeps no scene graph or graphics
  // context; showing it again rebuilds them from the items, well within a frame budget.
  setPersistentSceneGraph(false);
  setPersistentGraphics(false);
  // The render loop frees the scene graph after the hide, on its own thread; the trim
  // comes once that is done, and again now and then, for what the UI's background work
  // (traffic, node updates) freed in the meantime.
  trimTimer_.setSingleShot(true);
  connect(&trimTimer_, &QTimer::timeout, this, [this] {
    if (isVisible() || gone_) return;
    trimWorkingSet();
    trimTimer_.start(kRetrimMs);
  });
  dormantTimer_.setSingleShot(true);
  dormantTimer_.setInterval(options_.dormantAfterMs);
  connect(&dormantTimer_, &QTimer::timeout, this, &AppWindow::becomeDormant);
}

QIcon AppWindow::brandIcon() {
  // The path below resolves only once the resources are registered, so this call must come first.
  initShellResources();
  return QIcon(u":/velmora/shell/velmora.svg"_s);
}

AppWindow::~AppWindow() {
  quitTimer_.stop();
  if (tray_) tray_->remove();
  // The scene (and the UI's controller in it) goes before the channel it talks through.
  setSource(QUrl());
  engine()->clearComponentCache();
  // host_ talks through passer_, so it goes while passer_ still exists. The tray outlives it for a
  // moment, which is why the toggle handler tests host_.
  host_.reset();
}

bool AppWindow::createScene() {
  const QString dataDir =
      options_.dataDir.isEmpty() ? QDir(QCoreApplication::applicationDirPath()).filePath(u"data"_s) : options_.dataDir;
  engine()->addImportPath(dataDir);
  // Import path, messenger and host must all be ready before setSource(), because the scene may
  // load modules and call the shell while it is being built.
  screens::attachMessenger(engine(), &passer_->uiSide());

  host_ = std::make_unique<DesktopWindowHost>(&passer_->shellSide(), this);
  if (options_.withTray) {
    tray_ = std::make_unique<Tray>(options_.icon.isNull() ? icon() : options_.icon);
    connect(tray_.get(), &Tray::showWindowRequested, this, &AppWindow::showWindow);
    connect(tray_.get(), &Tray::toggleVpnChosen, this, [this] {
      if (host_) host_->sendTrayToggleVpn();
    });
    connect(tray_.get(), &Tray::quitChosen, this, &AppWindow::requestQuit);
  }

  // Initial properties reach only a root item created afterwards, so they are set ahead of
  // setSource().
  setInitialProperties({{u"arguments"_s, options_.arguments}});
  setSource(options_.scene);
  // The status is read straight after setSource(): a qrc or local scene has loaded by then, while
  // a network URL would still be loading and count as a failure.
  if (status() != QQuickView::Ready || !rootObject()) {
    QStringList lines;
    for (const QQmlError& e : errors()) lines << e.toString();
    error_ = lines.isEmpty() ? u"the scene has no root item"_s : lines.join(u'\n');
    return false;
  }
  // Added last, so a failed scene leaves no icon in the tray.
  if (tray_) tray_->add();
  return true;
}

void AppWindow::showWhenRendered() {
  // A native window cannot render unseen, so it is mapped fully transparent and made
  // opaque by the first finished frame: the user never sees an empty frame.
  setOpacity(0.0);
  // frameSwapped comes with each frame and possibly from the render thread; the queued connection
  // moves the work to the window's thread and the flag lets only the first frame act.
  connect(
      this, &QQuickWindow::frameSwapped, this,
      [this] {
        if (firstFrameDone_) return;
        firstFrameDone_ = true;
        setOpacity(1.0);
        emit firstFrameShown();
      },
      Qt::QueuedConnection);
  show();
  applyTitleBarTheme(this);
}

void AppWindow::setTrayConnected(bool connected) {
  if (tray_) tray_->setConnected(connected);
}

void AppWindow::showWindow() {
  if (gone_) return;
  trimTimer_.stop();
  wake();
  if (!isVisible()) show();
  if (windowStates() & Qt::WindowMinimized) showNormal();
  raise();
  requestActivate();
}

void AppWindow::hideToTray() {
  if (!gone_) hideAndRelease();
}

void AppWindow::hideAndRelease() {
  hide();
  releaseWhileHidden();
}

void AppWindow::releaseWhileHidden() {
  if (isVisible() || gone_) return;
  releaseResources();
  QPixmapCache::clear();
  engine()->trimComponentCache();
  engine()->collectGarbage();
  trimTimer_.start(kTrimDelayMs);
  dormantTimer_.start();
}

bool AppWindow::dormant() const { return rootObject() && rootObject()->property(screens::kDormantProperty).toBool(); }

void AppWindow::becomeDormant() {
  QQuickItem* root = rootObject();
  if (isVisible() || gone_ || !root || dormant()) return;
  // A scene without the property keeps its items.
  if (root->metaObject()->indexOfProperty(screens::kDormantProperty) < 0) return;
  root->setProperty(screens::kDormantProperty, true);
  // The views go by deferred deletion; the engine can drop their components and the
  // script objects that held them only once they are gone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  engine()->collectGarbage();
  engine()->trimComponentCache();
  // The software renderer keeps its nodes (and the pixmaps of rounded rectangles) while
  // hidden and deletes those of destroyed items only when it next synchronises: one frame
  // drawn off screen lets them go now.
  if (rendererInterface()->graphicsApi() == QSGRendererInterface::Software) (void)grabWindow();
  // Also drops the decoded images nothing shows any more.
  releaseResources();
  QPixmapCache::clear();
  trimTimer_.start(kTrimDelayMs);
}

void AppWindow::wake() {
  dormantTimer_.stop();
  if (dormant()) rootObject()->setProperty(screens::kDormantProperty, false);
}

void AppWindow::showEvent(QShowEvent* event) {
  // However the window comes back (the tray, a second start, the system), the views are
  // there before it draws.
  wake();
  QQuickView::showEvent(event);
}

void AppWindow::setDarkTheme(bool dark) {
  if (tray_) tray_->setDark(dark);
}

void AppWindow::showTrayMessage(const QString& text) {
  // An open window shows the same failure as a notice of its own.
  if (isVisible() && windowState() != Qt::WindowMinimized) return;
  if (tray_) tray_->showMessage(text);
}

void AppWindow::requestQuit() {
  if (quitRequested_) return;
  quitRequested_ = true;
  // With a live host the UI is asked to shut down first. The timer already runs when the request
  // leaves, so destroyForGood() can stop it whenever the answer comes.
  if (host_ && !gone_) {
    quitTimer_.start();
    host_->sendRequestQuit();
    return;
  }
  forceQuit();
}

void AppWindow::forceQuit() {
  quitRequested_ = true;
  destroyForGood();
}

void AppWindow::destroyForGood() {
  quitTimer_.stop();
  trimTimer_.stop();
  dormantTimer_.stop();
  if (gone_) return;
  gone_ = true;
  if (tray_) tray_->remove();
  hide();
  destroy();
  emit finished();
}

void AppWindow::handleClose() {
  if (quitRequested_) {
    destroyForGood();
  } else if (minimizeToTrayOnClose_) {
    hideAndRelease();
    if (tray_) tray_->showHintOnce();
  } else {
    requestQuit();
  }
}

bool AppWindow::event(QEvent* event) {
  if (event->type() == QEvent::Close) {
    // Ignored yet reported as handled: the base class never sees the close, so handleClose() alone
    // decides what happens to the window.
    event->ignore();
    handleClose();
    return true;
  }
  return QQuickView::event(event);
}

void AppWindow::endSession() {
  if (gone_) return;
  QEventLoop loop;
  connect(this, &AppWindow::finished, &loop, &QEventLoop::quit);
  // The quit timer ends the handshake; this only bounds the wait should it not.
  QTimer::singleShot(kQuitFallbackMs + 500, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  requestQuit();
  if (!gone_) loop.exec();
  forceQuit();
}

bool AppWindow::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
  if (isThemeChangeMessage(message)) applyTitleBarTheme(this);
  // The system ends the process soon after this message is answered, so the handshake
  // runs inside it.
  if (isSessionEndMessage(eventType, message)) endSession();
  return QQuickView::nativeEvent(eventType, message, result);
}

}  // namespace velmora::shell
