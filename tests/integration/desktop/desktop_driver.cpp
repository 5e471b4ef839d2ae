/*
 * Runs a private X server and tray host, and acts on the attached shell through short-lived
 * xdotool processes at positions read from a JSON file. start() must come before anything that
 * uses the display, and attach() before any lookup or click. Lookups reread the file each time, so
 * a rectangle is only as fresh as the call that fetched it. The user actions chain these pieces:
 * find an item, click its centre and, where the effect can be seen in the map, wait for it. They
 * report failure as text, with an empty string for success, and pass on the low-level reason kept
 * in error_.
 */
#include "tests/integration/desktop/desktop_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace velmora::testing {

bool sendWindowClose(const char* display, unsigned long window);

namespace {

// Names of the screens' items; retarget here when the screens change.
constexpr auto kEmailField = "emailField";
constexpr auto kPasswordField = "passwordField";
constexpr auto kSubmitButton = "submitButton";
// signIn() takes the presence of this item in the map as the proof that signing in worked.
constexpr auto kSignedInFrame = "sideBar";
// The accelerate screen has a wide and a narrow layout; only the shown one is in the map.
constexpr const char* kConnectButtons[] = {"connectButtonWide", "connectButtonNarrow"};
constexpr auto kConnectedTitle = "connectTitle";
constexpr const char* kLineCards[] = {"lineCardWide", "lineCardNarrow"};  // open the picker
constexpr auto kPickerList = "pickerList";
constexpr auto kPickerRowPrefix = "pickerRow";  // + index; its text is the node's name
constexpr auto kModeButtonPrefix = "mode_";     // + "rule" / "global"
constexpr auto kModeFill = "modeFill";          // drawn only under the current mode

}  // namespace

// Searches the PATH. The names come back joined, such as "Xvfb, xdotool", ready to print as the
// reason for a skip.
QString Desktop::missingTools() {
  QStringList missing;
  for (const char* tool : {"Xvfb", "trayer", "xdotool"})
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) missing << QString::fromLatin1(tool);
  return missing.join(u", "_s);
}

// The tray host goes first because it is a client of the display. Each process gets three seconds
// to end by itself and one more after the kill, so teardown is bounded at about eight seconds.
Desktop::~Desktop() {
  for (QProcess* p : {&trayer_, &xvfb_}) {
    if (p->state() == QProcess::NotRunning) continue;
    p->terminate();
    if (!p->waitForFinished(3000)) {
      p->kill();
      p->waitForFinished(1000);
    }
  }
}

QString Desktop::start() {
  // Xvfb picks a free display itself and names it on a pipe: no collision with other runs.
  int fds[2];
  if (::pipe(fds) != 0) return u"pipe failed"_s;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const int writeEnd = fds[1];
  // This runs in the child between fork and exec. Xvfb must inherit the very descriptor whose
  // number it is given after -displayfd, so close-on-exec is cleared for the write end.
  xvfb_.setChildProcessModifier([writeEnd] { ::fcntl(writeEnd, F_SETFD, 0); });
  xvfb_.setProcessChannelMode(QProcess::MergedChannels);
  xvfb_.start(u"Xvfb"_s, {u"-displayfd"_s, QString::number(writeEnd), u"-screen"_s, u"0"_s, u"1280x800x24"_s,
                          u"-nolisten"_s, u"tcp"_s});
  ::close(writeEnd);
  QByteArray number;
  QElapsedTimer clock;
  clock.start();
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // A newline, ten seconds or the end of Xvfb stops the loop. The read end does not block, so an
  // empty pipe leads to the short wait, whose event processing also lets QProcess notice that Xvfb
  // has exited.
  while (!number.contains('\n') && clock.elapsed() < 10000 && xvfb_.state() != QProcess::NotRunning) {
    char buf[16];
    // The number may arrive in pieces, "1" and then "7\n" for instance, so the newline and not a
    // successful read marks it as complete.
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n > 0)
      number.append(buf, n);
    else
      QTest::qWait(20);
  }
  ::close(fds[0]);
  if (!number.contains('\n')) return u"Xvfb did not start: "_s + QString::fromLocal8Bit(xvfb_.readAll());
  // Trimming drops the newline, so "17\n" becomes ":17".
  display_ = u":"_s + QString::fromLatin1(number.trimmed());

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(u"DISPLAY"_s, display_);
  trayer_.setProcessEnvironment(env);
  trayer_.setProcessChannelMode(QProcess::MergedChannels);
  trayer_.start(u"trayer"_s, {u"--edge"_s, u"top"_s, u"--align"_s, u"right"_s, u"--widthtype"_s, u"request"_s,
                              u"--height"_s, u"24"_s, u"--SetDockType"_s, u"true"_s});
  if (!trayer_.waitForStarted(5000)) return u"trayer did not start"_s;
  // waitForStarted() only says that the process runs. The pause gives it time to set up the tray
  // before a client looks for one.
  QTest::qWait(300);
  return {};
}

// Only stores the two values. The map file need not exist yet, since items() treats a file it
// cannot open as an empty map.
void Desktop::attach(qint64 shellPid, QString itemMapPath) {
  shellPid_ = shellPid;
  itemMap_ = std::move(itemMapPath);
}

// Blocks for up to ten seconds. On failure error_ holds the command with its error output, and
// `out` is left untouched.
bool Desktop::xdotool(const QStringList& args, QString* out) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(u"DISPLAY"_s, display_);
  p.setProcessEnvironment(env);
  p.start(u"xdotool"_s, args);
  if (!p.waitForFinished(10000) || p.exitCode() != 0) {
    error_ = u"xdotool "_s + args.join(u' ') + u": "_s + QString::fromLocal8Bit(p.readAllStandardError());
    return false;
  }
  if (out) *out = QString::fromLocal8Bit(p.readAllStandardOutput());
  return true;
}

// A missing file and text that does not parse both give an empty object, so a poll sees "not there
// yet" and simply tries again.
QJsonObject Desktop::items() const {
  QFile file(itemMap_);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

// An absent item gives no value rather than an empty rectangle, which lets callers use the result
// as the test for being shown.
std::optional<QRectF> Desktop::item(const QString& name) const {
  const QJsonObject o = items().value(u"items"_s).toObject().value(name).toObject();
  if (o.isEmpty()) return std::nullopt;
  return QRectF(o.value(u"x"_s).toDouble(), o.value(u"y"_s).toDouble(), o.value(u"w"_s).toDouble(),
                o.value(u"h"_s).toDouble());
}

// Empty both for an absent item and for one without text; use item() to tell them apart.
QString Desktop::text(const QString& name) const {
  return items().value(u"items"_s).toObject().value(name).toObject().value(u"text"_s).toString();
}

bool Desktop::windowShown() const { return items().value(u"visible"_s).toBool(); }

// The condition is tested before the clock, so it runs at least once and can succeed even with
// `ms` at 0. The limit is checked only between calls, so a slow `done` can overrun it.
bool Desktop::waitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    QTest::qWait(50);
  }
  return true;
}

// The shell's windows: the main window is the large one, the tray icon the small one.
QString Desktop::mainWindow() {
  QString list;
  if (!xdotool({u"search"_s, u"--pid"_s, QString::number(shellPid_)}, &list)) return {};
  // The largest area wins: 1000x700 gives 700000 against 484 for a 22x22 icon. Starting from 0
  // means a window without a readable size is never chosen.
  QString best;
  qint64 bestArea = 0;
  for (const QString& w : list.split(u'\n', Qt::SkipEmptyParts)) {
    QString geometry;
    // A window can vanish between the search and this query, so a failure here skips that window
    // instead of ending the search.
    if (!xdotool({u"getwindowgeometry"_s, u"--shell"_s, w}, &geometry)) continue;
    qint64 width = 0, height = 0;
    for (const QString& line : geometry.split(u'\n')) {
      if (line.startsWith(u"WIDTH="_s)) width = line.mid(6).toLongLong();
      if (line.startsWith(u"HEIGHT="_s)) height = line.mid(7).toLongLong();
    }
    if (width * height > bestArea) {
      bestArea = width * height;
      best = w;
    }
  }
  return best;
}

QString Desktop::trayWindow() {
  QString list;
  if (!xdotool({u"search"_s, u"--pid"_s, QString::number(shellPid_)}, &list)) return {};
  for (const QString& w : list.split(u'\n', Qt::SkipEmptyParts)) {
    QString geometry;
    if (!xdotool({u"getwindowgeometry"_s, u"--shell"_s, w}, &geometry)) continue;
    // The newline belongs to the pattern: without it a width of 220 would match too.
    if (geometry.contains(u"WIDTH=22\n"_s) && geometry.contains(u"HEIGHT=22\n"_s)) return w;
  }
  error_ = u"no tray icon window of the shell"_s;
  return {};
}

bool Desktop::clickAt(const QString& window, QPointF at, int button) {
  QElapsedTimer now;
  now.start();
  // Taken before xdotool is launched, so its start-up time counts towards anything measured from
  // the click.
  lastClickAt_ = now.msecsSinceReference();
  return xdotool({u"mousemove"_s, u"--window"_s, window, QString::number(qRound(at.x())),
                  QString::number(qRound(at.y())), u"click"_s, QString::number(button)});
}

// The item's scene coordinates are used as window coordinates unchanged, which needs the scene to
// start at the window's top left corner and to be drawn at scale 1.
bool Desktop::click(const QString& name) {
  const auto rect = item(name);
  if (!rect) {
    error_ = u"no visible item "_s + name;
    return false;
  }
  const QString window = mainWindow();
  return !window.isEmpty() && clickAt(window, rect->center());
}

// Replaces what the field holds. The keys are sent without naming a window, so they reach whatever
// has the focus; the click and the pause after it are what put the focus in the field.
bool Desktop::typeInto(const QString& name, const QString& text) {
  if (!click(name)) return false;
  QTest::qWait(150);
  return xdotool({u"key"_s, u"ctrl+a"_s, u"BackSpace"_s}) && xdotool({u"type"_s, u"--delay"_s, u"15"_s, text});
}

bool Desktop::trayChoose(TrayEntry entry) {
  const QString tray = trayWindow();
  // The icon is 22x22, so (11, 11) is its centre; button 3 is the right one.
  if (tray.isEmpty() || !clickAt(tray, {11, 11}, 3)) return false;
  QTest::qWait(500);  // the menu opens and takes the keyboard
  // The menu: status line (disabled), connect/disconnect, open window, quit.
  const QStringList keys =
      entry == TrayEntry::Toggle ? QStringList{u"Down"_s, u"Return"_s} : QStringList{u"Up"_s, u"Return"_s};
  // One Down passes the disabled status line and lands on connect/disconnect; one Up wraps round
  // to quit at the bottom. An entry added at either end changes what these keys choose.
  for (const QString& k : keys) {
    // The pause comes before each key but the first, so nothing delays the return after the last.
    // The test compares key names, so a sequence that repeated its first key would get no pause
    // before the repeat.
    if (k != keys.first()) QTest::qWait(120);
    if (!xdotool({u"key"_s, k})) return false;
  }
  return true;
}

bool Desktop::closeWindow() {
  const QString window = mainWindow();
  if (window.isEmpty()) return false;
  // xdotool prints window ids in decimal, which is the base toULong() assumes.
  if (sendWindowClose(display_.toLatin1().constData(), window.toULong())) return true;
  error_ = u"cannot send the close request to the window"_s;
  return false;
}

QString Desktop::signIn(const QString& email, const QString& password) {
  if (!waitFor([this] { return item(QString::fromLatin1(kEmailField)).has_value(); }, 20000))
    return u"the sign-in screen did not show"_s;
  // The chain stops at the first step that fails, so the later steps cannot overwrite its reason.
  if (!typeInto(QString::fromLatin1(kEmailField), email) || !typeInto(QString::fromLatin1(kPasswordField), password) ||
      !click(QString::fromLatin1(kSubmitButton)))
    return error_;
  if (!waitFor([this] { return item(QString::fromLatin1(kSignedInFrame)).has_value(); }, 20000))
    return u"the main frame did not show after signing in"_s;
  return {};
}

QString Desktop::shown(std::initializer_list<const char*> names) const {
  for (const char* name : names)
    if (item(QString::fromLatin1(name))) return QString::fromLatin1(name);
  return {};
}

bool Desktop::scroll(const QString& name, bool down) {
  const auto rect = item(name);
  const QString window = mainWindow();
  if (!rect || window.isEmpty()) return false;
  // X reports the wheel as buttons: 4 is up and 5 is down. Going through clickAt(), a wheel step
  // also moves the time of the last click.
  return clickAt(window, rect->center(), down ? 5 : 4);
}

// Success means only that the click was delivered. Whether the connection came up is for the
// caller to poll with connected().
QString Desktop::connect() {
  const QString button = shown({kConnectButtons[0], kConnectButtons[1]});
  if (button.isEmpty()) return u"the accelerate screen shows no connect button"_s;
  return click(button) ? QString() : error_;
}

// An exact match with the title's Chinese text, so it depends on the shell's language and wording.
bool Desktop::connected() const { return text(QString::fromLatin1(kConnectedTitle)) == u"加速保护中"_s; }

QString Desktop::pickNode(const QString& node) {
  const QString card = shown({kLineCards[0], kLineCards[1]});
  if (card.isEmpty()) return u"the accelerate screen shows no line card"_s;
  if (!click(card)) return error_;
  const QString list = QString::fromLatin1(kPickerList);
  if (!waitFor([&] { return item(list).has_value(); }, 5000)) return u"the node picker did not open"_s;
  // The row of `node`, scrolled into the list's view; the list keeps rows out of view too.
  const auto row = [&]() -> QString {
    // One snapshot serves the whole search, and the node's name must match exactly.
    const QJsonObject all = items().value(u"items"_s).toObject();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (it.key().startsWith(QString::fromLatin1(kPickerRowPrefix)) && it.value().toObject().value(u"text"_s) == node)
        return it.key();
    return {};
  };
  // The whole row must lie inside the list. One cut off at an edge counts as out of view, as its
  // centre might not be clickable.
  const auto inView = [&](const QString& name) {
    const auto r = item(name);
    const auto l = item(list);
    return r && l && l->contains(*r);
  };
  QString name;
  bool down = true;
  // Forty wheel steps bound the search, so a name that is not in the list ends in an error instead
  // of a hang.
  for (int step = 0; step < 40; ++step) {
    if (name = row(); !name.isEmpty() && inView(name)) break;
    // Down while the row is not known or below the view, up once it is above it.
    if (!name.isEmpty()) down = item(name)->top() > item(list)->top();
    if (!scroll(list, down)) return error_;
    QTest::qWait(120);
  }
  // The loop may also end by running out of steps, after a last scroll that nothing has checked,
  // so the view is tested again.
  if (name.isEmpty() || !inView(name)) return u"the picker lists no "_s + node;
  if (!click(name)) return error_;
  // The screen closes the picker once the daemon took the choice.
  if (!waitFor([&] { return !item(list).has_value(); }, 10000))
    return u"the picker stayed open after choosing "_s + node;
  return {};
}

QString Desktop::setMode(const QString& mode) {
  const QString button = QString::fromLatin1(kModeButtonPrefix) + mode;
  if (!item(button)) return u"the accelerate screen shows no mode bar"_s;
  if (!click(button)) return error_;
  // The click alone proves nothing; the fill has to arrive under the button. Its centre is
  // compared, so a fill slightly larger than the segment still counts: for a segment from 100 to
  // 180, a fill from 98 to 182 has its centre at 140.
  const bool current = waitFor(
      [&] {
        const auto fill = item(QString::fromLatin1(kModeFill));
        const auto segment = item(button);
        return fill && segment && segment->contains(fill->center());
      },
      10000);
  return current ? QString() : u"the mode bar did not switch to "_s + mode;
}

}  // namespace velmora::testing
