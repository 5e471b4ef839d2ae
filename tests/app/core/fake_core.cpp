// A stand-in for velmora-core in tests of the UI's engine-driving paths: the same command
// line, ready banner and control API (token, methods, bodies, answers, error texts), with
// an engine that only pretends to run. Every request is appended to a journal file so a
// test can see what reached "the daemon".
//
// Environment: VELMORA_FAKE_CORE_JOURNAL (journal path), VELMORA_FAKE_CORE_ADMIN=1 (elevated),
// VELMORA_FAKE_CORE_DELAY_MS (time a delay test takes, default 300),
// VELMORA_FAKE_CORE_IGNORE_SHUTDOWN=1 (answer /shutdown but stay), VELMORA_FAKE_CORE_QUIRKS
// (comma list of answers with a member left out or an empty error body: start-no-port,
// delay-no-field, traffic-no-port, traffic-slow, mode-empty-error, tun-start-fails).
#include <csignal>
#include <cstdio>
#include <memory>

#include <QAbstractHttpServer>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <yaml-cpp/yaml.h>

#include <sys/types.h>
#include <unistd.h>

namespace {

using Responder = std::shared_ptr<QHttpServerResponder>;

// The compact form has no line breaks, which keeps one journal entry, or the ready banner, on one
// line.
QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

QString methodName(QHttpServerRequest::Method m) {
  switch (m) {
    case QHttpServerRequest::Method::Get: return QStringLiteral("GET");
    case QHttpServerRequest::Method::Post: return QStringLiteral("POST");
    case QHttpServerRequest::Method::Put: return QStringLiteral("PUT");
    case QHttpServerRequest::Method::Delete: return QStringLiteral("DELETE");
    case QHttpServerRequest::Method::Head: return QStringLiteral("HEAD");
    default: return QStringLiteral("OTHER");
  }
}

// HTTP header names ignore case. An absent header gives an empty value, which cannot equal the
// token.
QByteArray header(const QHttpServerRequest& req, const QByteArray& name) {
  for (const auto& [k, v] : req.headers()) {
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  }
  return {};
}

// Translates config spellings to the names the API reports, and returns unknown ones unchanged.
// proxies() recognizes groups by these translated names, so the two must agree.
QString adapterType(const std::string& configType) {
  static const QHash<QString, QString> kNames = {
      {"vless", "Vless"},       {"hysteria2", "Hysteria2"},      {"select", "Selector"}, {"url-test", "URLTest"},
      {"fallback", "Fallback"}, {"load-balance", "LoadBalance"}, {"direct", "Direct"},   {"reject", "Reject"},
  };
  return kNames.value(QString::fromStdString(configType), QString::fromStdString(configType));
}

// Receives each request in handleRequest(), logs it and answers from the fields below. Everything
// runs on the one event loop, so the fields need no locks. Slow answers are made with timers,
// which leaves the loop free to take further requests meanwhile.
class FakeCore : public QAbstractHttpServer {
 public:
  FakeCore() {
    // 24 random bytes give a token of 48 hex digits, new for each process, so a token from an
    // earlier daemon is refused.
    QByteArray raw(24, Qt::Uninitialized);
    for (char& c : raw) c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    token_ = QString::fromLatin1(raw.toHex());
    admin_ = qEnvironmentVariable("VELMORA_FAKE_CORE_ADMIN") == QLatin1String("1");
    // Tests whether the variable is set, so that an explicit 0 means no delay and does not fall
    // back to 300.
    delayMs_ = qEnvironmentVariableIsSet("VELMORA_FAKE_CORE_DELAY_MS")
                   ? qEnvironmentVariableIntValue("VELMORA_FAKE_CORE_DELAY_MS")
                   : 300;
    ignoreShutdown_ = qEnvironmentVariable("VELMORA_FAKE_CORE_IGNORE_SHUTDOWN") == QLatin1String("1");
    // Names are compared exactly, so the list may have no spaces around the commas. An unset
    // variable gives an empty list.
    quirks_ = qEnvironmentVariable("VELMORA_FAKE_CORE_QUIRKS").split(u',', Qt::SkipEmptyParts);
    const QString journal = qEnvironmentVariable("VELMORA_FAKE_CORE_JOURNAL");
    if (!journal.isEmpty()) {
      journal_.setFileName(journal);
      // Append keeps the entries of an earlier process, so a test can count launches across a
      // restart.
      journal_.open(QIODevice::Append | QIODevice::WriteOnly);
    }
  }

  const QString& token() const { return token_; }
  bool admin() const { return admin_; }

  // Writes one JSON line and flushes it, because the test reads the file from another process
  // while this one is still running. Without a journal path it does nothing.
  void record(const QJsonObject& entry) {
    if (!journal_.isOpen()) return;
    journal_.write(compact(entry) + '\n');
    journal_.flush();
  }

 protected:
  bool handleRequest(const QHttpServerRequest& req, QTcpSocket* socket) override {
    // A responder can be moved but not copied. The shared pointer lets a timer's lambda keep it
    // until a delayed answer is written.
    auto responder = std::make_shared<QHttpServerResponder>(makeResponder(req, socket));
    dispatch(req, responder);
    return true;
  }
  void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

 private:
  static void reply(const Responder& r, int status, const QJsonObject& body) {
    r->write(compact(body) + '\n', "application/json; charset=utf-8",
             static_cast<QHttpServerResponder::StatusCode>(status));
  }
  static void error(const Responder& r, int status, const QString& text) {
    reply(r, status, QJsonObject{{"ok", false}, {"error", text}});
  }

  // A stopped engine reports port 0 and its flags as false, whatever the last start left in the
  // fields. The system proxy flag is reported as it stands, and /stop clears it.
  QJsonObject status() const {
    return {{"running", running_},
            {"mixedPort", running_ ? mixedPort_ : 0},
            {"allowLan", running_ && allowLan_},
            {"tunEnabled", running_ && tun_},
            {"sysProxyEnabled", sysProxy_}};
  }

  // The order of the checks decides which error a bad request gets: unknown path 404, wrong token
  // 401, wrong method 405, bad JSON 400. The request is recorded before them, so refused ones also
  // appear in the journal.
  void dispatch(const QHttpServerRequest& req, const Responder& r) {
    const QString path = req.url().path();
    const QString method = methodName(req.method());
    const bool authed = header(req, "X-Velmora-Token") == token_.toUtf8();
    QJsonParseError perr{};
    const QJsonDocument bodyDoc = QJsonDocument::fromJson(req.body(), &perr);
    // Notes whether the token matched, not the token itself. An empty body is logged as null, and
    // JSON that is not an object as {}.
    record({{"method", method},
            {"path", path},
            {"auth", authed},
            {"body", req.body().isEmpty() ? QJsonValue() : QJsonValue(bodyDoc.object())}});

    // Answered before the token check and for any method, so a client can ask for the state
    // without a token.
    if (path == "/health") {
      QJsonObject o = status();
      o.insert("ok", true);
      o.insert("version", "2.0.1");
      o.insert("platform", "windows");
      o.insert("arch", "amd64");
      o.insert("pid", static_cast<qint64>(::getpid()));
      o.insert("isAdmin", admin_);
      o.insert("autostartEnabled", autostart_);
      return reply(r, 200, o);
    }
    static const QStringList kRoutes = {"/start",    "/stop",           "/wake",          "/mode",
                                        "/proxies",  "/proxies/select", "/proxies/delay", "/traffic",
                                        "/sysproxy", "/autostart",      "/prefs",         "/shutdown"};
    if (!kRoutes.contains(path)) {
      r->write("404 page not found\n", "text/plain; charset=utf-8", QHttpServerResponder::StatusCode::NotFound);
      return;
    }
    if (!authed) return error(r, 401, "unauthorized");
    static const QStringList kPostOnly = {"/start",          "/stop",          "/wake",     "/mode",
                                          "/proxies/select", "/proxies/delay", "/sysproxy", "/autostart"};
    // The routes not in this list take other methods too; /prefs does its own check further down.
    if (kPostOnly.contains(path) && method != "POST") return error(r, 405, "method not allowed");
    // An empty body is allowed and reads as an empty object, so /stop and /wake can be called
    // without one.
    if (kPostOnly.contains(path) && !req.body().isEmpty() && perr.error != QJsonParseError::NoError) {
      return error(r, 400, "invalid json: " + perr.errorString());
    }
    const QJsonObject body = bodyDoc.object();

    if (path == "/start") return start(r, body);
    // Clears two flags and leaves the group, the members and the selection, so /proxies still
    // lists them after a stop.
    if (path == "/stop") {
      running_ = false;
      sysProxy_ = false;
      return reply(r, 200, {{"ok", true}});
    }
    if (path == "/wake") return reply(r, 200, {{"ok", true}, {"running", running_}});
    if (path == "/mode") {
      // Comes before the running check, so this answer is given whatever state the engine is in.
      if (quirks_.contains("mode-empty-error")) {
        r->write(QByteArray(), "application/json", QHttpServerResponder::StatusCode::InternalServerError);
        return;
      }
      if (!running_) return error(r, 400, "core is not running");
      // Spaces and case are ignored, so " Global " is taken as "global". The error message quotes
      // the text as it was sent.
      const QString m = body.value("mode").toString().trimmed().toLower();
      if (m != "rule" && m != "global" && m != "direct")
        return error(r, 400, "unknown mode: " + body.value("mode").toString());
      mode_ = m;
      return reply(r, 200, {{"ok", true}, {"mode", mode_}});
    }
    if (path == "/proxies") return proxies(r);
    if (path == "/proxies/select") {
      if (!running_) return error(r, 400, "core is not running");
      const QString name = body.value("proxyName").toString();
      if (primary_.isEmpty()) return error(r, 400, "no selector group found");
      if (!members_.contains(name)) return error(r, 400, "proxy not exist");
      selected_ = name;
      return reply(r, 200, {{"ok", true}});
    }
    if (path == "/proxies/delay") return delay(r, body.value("proxyName").toString());
    if (path == "/traffic") {
      QJsonObject o = status();
      // The totals count requests, not time: three calls after a start give 3000 up and 15000
      // down. When stopped the call adds 0 and the totals stay.
      const qint64 up = running_ ? 1000 : 0;
      const qint64 down = running_ ? 5000 : 0;
      upTotal_ += up;
      downTotal_ += down;
      o.insert("up", up);
      o.insert("down", down);
      o.insert("upTotal", upTotal_);
      o.insert("downTotal", downTotal_);
      o.insert("conns", running_ ? 2 : 0);
      if (quirks_.contains("traffic-no-port")) o.remove("mixedPort");
      if (quirks_.contains("traffic-slow")) {
        // Counted before it is logged, so the entry includes itself. An entry above 1 shows that a
        // client asked again before its previous request was answered.
        ++trafficInflight_;
        record({{"event", "traffic"}, {"inflight", trafficInflight_}});
        // The pointer becomes null when the socket is destroyed, so no answer is written for a
        // client that has left. The count goes down either way.
        QPointer<QTcpSocket> socket(r->socket());
        QTimer::singleShot(2500, this, [this, r, o, socket] {
          --trafficInflight_;
          if (socket) reply(r, 200, o);
        });
        return;
      }
      return reply(r, 200, o);
    }
    if (path == "/sysproxy") {
      // Turning the proxy on needs a running engine; turning it off works at any time.
      if (body.value("enable").toBool()) {
        if (!running_) return error(r, 400, "核心未启动，无法启用系统代理");
        sysProxy_ = true;
      } else {
        sysProxy_ = false;
      }
      return reply(r, 200, {{"ok", true}, {"sysProxyEnabled", sysProxy_}});
    }
    if (path == "/autostart") {
      autostart_ = body.value("enable").toBool();
      return reply(r, 200, {{"ok", true}, {"autostartEnabled", autostart_}});
    }
    if (path == "/prefs") {
      if (method == "GET") {
        // Returns the bytes exactly as they were posted, or {} before the first post. They are
        // held in memory and end with the process.
        r->write(prefs_.isEmpty() ? QByteArray("{}") : prefs_, "application/json; charset=utf-8",
                 QHttpServerResponder::StatusCode::Ok);
        return;
      }
      if (method != "POST") return error(r, 405, "method not allowed");
      if (perr.error != QJsonParseError::NoError || !bodyDoc.isObject()) return error(r, 400, "invalid json");
      prefs_ = req.body();
      return reply(r, 200, {{"ok", true}});
    }
    if (path == "/shutdown") {
      reply(r, 200, {{"ok", true}});
      // The exit waits 80 ms so that the event loop can send the answer first.
      if (!ignoreShutdown_) QTimer::singleShot(80, qApp, [] { QCoreApplication::exit(0); });
      return;
    }
  }

  // Checks and parses into local variables before it touches the fields, so a refused start or a
  // broken config leaves a running engine as it was.
  void start(const Responder& r, const QJsonObject& body) {
    // Checked before the quirk below, so tun-start-fails shows its error just when the process
    // also counts as elevated.
    if (body.value("enableTun").toBool() && !admin_) {
      return error(
          r, 403,
          QStringLiteral("TUN 虚拟网卡模式需要管理员权限，请右键「以管理员身份运行」Velmora或改用系统代理模式"));
    }
    if (body.value("enableTun").toBool() && quirks_.contains("tun-start-fails")) {
      return error(r, 500, QStringLiteral("start tun: device busy"));
    }
    const QString yaml = body.value("configYaml").toString();
    std::vector<QString> members;
    QHash<QString, QString> types;
    QString primary;
    try {
      const YAML::Node doc = YAML::Load(yaml.toStdString());
      // Empty text loads as a null node and not as a mapping, so it is refused here as well.
      if (!doc.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "config is not a mapping");
      // An entry without a name or type makes as() throw, and the whole start then fails with the
      // parse error below.
      for (const auto& p : doc["proxies"])
        types.insert(QString::fromStdString(p["name"].as<std::string>()), adapterType(p["type"].as<std::string>()));
      QHash<QString, std::vector<QString>> selectGroups;
      for (const auto& g : doc["proxy-groups"]) {
        const QString name = QString::fromStdString(g["name"].as<std::string>());
        types.insert(name, adapterType(g["type"].as<std::string>()));
        // Other group types are noted in types but cannot become the primary group, because a node
        // can be picked by hand only in a select group.
        if (g["type"].as<std::string>() != "select") continue;
        std::vector<QString> list;
        for (const auto& m : g["proxies"]) list.push_back(QString::fromStdString(m.as<std::string>()));
        selectGroups.insert(name, list);
      }
      // Listed by preference: a config that has both "节点选择" and "Proxy" gets "节点选择".
      for (const QString& known : {QStringLiteral("🚀 节点选择"), QStringLiteral("节点选择"), QStringLiteral("Proxy"),
                                   QStringLiteral("PROXY"), QStringLiteral("🚀 手动切换")}) {
        if (selectGroups.contains(known)) {
          primary = known;
          break;
        }
      }
      if (primary.isEmpty() && !selectGroups.isEmpty()) {
        // The order of keys in a QHash is not fixed, so they are sorted to make the same config
        // give the same group each time.
        QStringList names = selectGroups.keys();
        names.sort();
        primary = names.first();
      }
      if (!primary.isEmpty()) members = selectGroups.value(primary);
    } catch (const std::exception& e) {
      return error(r, 500, QStringLiteral("parse config: %1").arg(QString::fromUtf8(e.what())));
    }
    primary_ = primary;
    members_.clear();
    for (const QString& m : members) {
      // The built-in targets are not nodes. They are removed before the index is used, so they do
      // not shift the figures in delay().
      if (m != "DIRECT" && m != "REJECT" && m != "PASS") members_.append(m);
    }
    types_ = types;
    const QString wanted = body.value("selectedNode").toString();
    // A wanted node that the group does not have is replaced by the first member without an error.
    // With no members the selection is empty.
    selected_ = members_.contains(wanted) ? wanted : (members_.isEmpty() ? QString() : members_.first());
    mode_ = body.value("mode").toString().isEmpty() ? QStringLiteral("rule") : body.value("mode").toString();
    const int port = body.value("mixedPort").toInt();
    // An absent or zero port gives 7890, which differs from the controller's default of 17890, so
    // a forgotten port shows up in a test.
    mixedPort_ = port > 0 ? port : 7890;
    allowLan_ = body.value("allowLan").toBool();
    tun_ = body.value("enableTun").toBool();
    const QJsonValue sys = body.value("enableSystemProxy");
    // The system proxy is on unless the request says false: a member left out or set to null
    // counts as true.
    sysProxy_ = sys.isNull() || sys.isUndefined() || sys.toBool();
    running_ = true;
    // The totals belong to one connection, so a restart counts from zero again.
    upTotal_ = 0;
    downTotal_ = 0;
    QJsonObject answer{{"ok", true},         {"mixedPort", mixedPort_},      {"allowLan", allowLan_},
                       {"tunEnabled", tun_}, {"sysProxyEnabled", sysProxy_}, {"mode", mode_}};
    if (quirks_.contains("start-no-port")) answer.remove("mixedPort");
    reply(r, 200, answer);
  }

  // Lists the members in config order, the same order that delay() counts by. It also answers
  // while stopped, with the data of the last start.
  void proxies(const Responder& r) {
    QJsonArray nodes;
    for (const QString& m : members_) {
      // A member that the config names in a group but does not define is reported as "Unknown".
      const QString type = types_.value(m, "Unknown");
      const bool group = type == "Selector" || type == "URLTest" || type == "Fallback" || type == "LoadBalance";
      nodes.append(QJsonObject{{"name", m},
                               {"type", type},
                               {"now", group ? QStringLiteral("香港 01") : QString()},
                               {"delay", delays_.value(m, 65535)},
                               {"isGroup", group}});
    }
    // For a URLTest group the node in use differs from the selected entry, so the client has to
    // read the two values separately.
    const QString selectedNow = types_.value(selected_) == "URLTest" ? QStringLiteral("香港 01") : selected_;
    const QJsonObject o{{"primaryGroup", primary_},
                        {"selected", selected_},
                        {"selectedNow", selectedNow},
                        {"mode", mode_},
                        {"nodes", nodes}};
    r->write(compact(o), "application/json; charset=utf-8", QHttpServerResponder::StatusCode::Ok);
  }

  // Answers after delayMs_ with a figure worked out from the position: index 0 gives 40, index 2
  // gives 60. A name that is not a member gives -1.
  void delay(const Responder& r, const QString& name) {
    ++inflight_;
    // Logged at the beginning with this request included, so the highest value in the journal is
    // the peak of requests open together.
    record({{"event", "delay"}, {"name", name}, {"inflight", inflight_}});
    QPointer<QTcpSocket> socket(r->socket());
    QTimer::singleShot(delayMs_, this, [this, r, name, socket] {
      --inflight_;
      if (!socket) return;  // the client gave up; its socket is gone
      int d = -1;
      const qsizetype idx = members_.indexOf(name);
      if (idx >= 0) d = 40 + 10 * static_cast<int>(idx);
      // Stored for names the config knows, so a later /proxies shows the figure. This happens even
      // when the quirk below leaves it out of the answer.
      if (types_.contains(name) || idx >= 0) delays_.insert(name, d);
      if (quirks_.contains("delay-no-field")) return reply(r, 200, {{"ok", true}});
      reply(r, 200, {{"ok", true}, {"delay", d}});
    });
  }

  QString token_;
  QStringList quirks_;
  bool admin_ = false;
  int delayMs_ = 300;
  bool ignoreShutdown_ = false;
  QFile journal_;
  bool running_ = false;
  QString mode_ = "rule";
  int mixedPort_ = 0;
  bool allowLan_ = false;
  bool tun_ = false;
  bool sysProxy_ = false;
  bool autostart_ = false;
  QString primary_;
  QStringList members_;
  QHash<QString, QString> types_;
  QString selected_;
  // Kept across starts, so a node with the same name still shows its earlier figure after a
  // restart.
  QHash<QString, int> delays_;
  qint64 upTotal_ = 0;
  qint64 downTotal_ = 0;
  int inflight_ = 0;
  int trafficInflight_ = 0;
  QByteArray prefs_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  qint64 parentPid = 0;
  // The bound i + 1 leaves room for the value, so the option as the last argument is ignored. Text
  // that is not a number gives 0, which turns the parent watch off.
  for (qsizetype i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--parent-pid") parentPid = args[i + 1].toLongLong();
  }

  FakeCore core;
  // Recorded before listening, so the launch is in the journal even if no port can be opened.
  core.record(
      {{"event", "launch"}, {"args", QJsonArray::fromStringList(args)}, {"pid", static_cast<qint64>(::getpid())}});
  auto* tcp = new QTcpServer(&app);
  // Port 0 lets the system choose a free one, so several daemons can run side by side. The banner
  // tells the client which port it was.
  if (!tcp->listen(QHostAddress::LocalHost, 0)) {
    std::fprintf(stderr, "velmora-core listen failed: %s\n", qPrintable(tcp->errorString()));
    return 1;
  }
  // The server is attached before the banner is printed, because a client may send its first
  // request as soon as it has read the port.
  core.bind(tcp);

  // Like the real daemon: gone with the UI that started it.
  if (parentPid > 0) {
    auto* watch = new QTimer(&app);
    QObject::connect(watch, &QTimer::timeout, &app, [parentPid] {
      // Signal 0 just tests whether the parent's pid exists. At one check each 300 ms the process
      // ends shortly after the UI, even when the UI crashed and sent no /shutdown.
      if (::kill(static_cast<pid_t>(parentPid), 0) != 0) QCoreApplication::exit(0);
    });
    watch->start(300);
  }

  // A log line ahead of the banner makes the client search its input for the banner and not rely
  // on the first line.
  std::printf("time=2026-01-01T00:00:00.000000000Z level=info msg=\"engine log before the banner\"\n");
  const QJsonObject banner{{"ready", true},
                           {"port", tcp->serverPort()},
                           {"token", core.token()},
                           {"pid", static_cast<qint64>(::getpid())},
                           {"platform", "windows"},
                           {"arch", "amd64"},
                           {"version", "2.0.1"},
                           {"isAdmin", core.admin()},
                           {"autostartEnabled", false}};
  std::printf("%s\n", compact(banner).constData());
  // Output to a pipe is buffered in blocks, so without the flush the banner would stay here while
  // the client waits for it.
  std::fflush(stdout);
  return app.exec();
}
