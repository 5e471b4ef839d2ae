// velmora-demo-service --state DIR [--port N] [--password TEXT] [--geodata DIR] [--nodes PROGRAM]
//                      [--local-only]
// Runs the demo of the service on 127.0.0.1 with its proxy nodes (started as a child that
// ends with this program) and prints one JSON line when ready:
//   {"origin","email","password","nodes":[names...],"nodeStats":"<file>"}
// The demo password comes from --password or VELMORA_DEMO_PASSWORD, else a fresh one is
// made. State (check-ins, tickets, registrations) lives in DIR. Ends on SIGTERM, SIGINT
// and SIGHUP, and when the process that started it ends. --local-only keeps the nodes'
// traffic on this machine (for tests).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTcpServer>

#include "tools/demo-service/demo_service.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// The handler writes to end 1 and the event loop watches end 0.
int signalPipe[2] = {-1, -1};

// A signal handler may call only a few functions, and write is one of them while Qt's are not. It
// just leaves a byte, and the quit happens later in the event loop.
void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// The alphabet leaves out i, l, o, 0 and 1, which are easily misread. The bound of 31 is its
// length and has to follow any change to it.
QString freshPassword() {
  static const char* letters = "abcdefghjkmnpqrstuvwxyz23456789";
  QString p = u"demo-"_s;
  for (int i = 0; i < 10; ++i) p += QChar::fromLatin1(letters[QRandomGenerator::system()->bounded(31)]);
  return p;
}

// Returns the exit status, so main can report and leave in one statement.
int fail(const QString& text) {
  std::fprintf(stderr, "velmora-demo-service: %s\n", qPrintable(text));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Asks the kernel for SIGTERM when the parent ends. It comes first to keep short the time in
  // which the parent could vanish unnoticed.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addOption({u"state"_s, u"directory for the demo's state (created when missing)"_s, u"dir"_s});
  parser.addOption({u"port"_s, u"port on 127.0.0.1 (0 picks a free one)"_s, u"port"_s, u"0"_s});
  parser.addOption({u"password"_s, u"the demo account's password"_s, u"text"_s});
  parser.addOption(
      {u"geodata"_s, u"directory of country.mmdb and asn.mmdb"_s, u"dir"_s, QStringLiteral(VELMORA_DEMO_GEODATA_DIR)});
  parser.addOption({u"local-only"_s, u"the nodes forward to this machine only"_s});
  parser.addOption({u"nodes"_s, u"the node servers' program"_s, u"program"_s, QStringLiteral(VELMORA_DEMO_NODES_BIN)});
  parser.process(app);

  const QString state = parser.value(u"state"_s);
  if (state.isEmpty()) return fail(u"--state DIR is required"_s);
  bool portOk = false;
  const uint port = parser.value(u"port"_s).toUInt(&portOk);
  // Checked before the later cast to 16 bits, where 70000 would silently become 4464.
  if (!portOk || port > 65535) return fail(u"--port needs a number from 0 to 65535"_s);
  if (!QDir().mkpath(state)) return fail(u"cannot create "_s + state);
  // Owner only, since the directory holds the account state.
  QFile::setPermissions(state, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QString password = parser.value(u"password"_s);
  if (password.isEmpty()) password = qEnvironmentVariable("VELMORA_DEMO_PASSWORD");
  // The password is never empty from here on, so load resets an existing demo account to it.
  // Without an option or variable, each start therefore changes the password.
  if (password.isEmpty()) password = freshPassword();

  // Both ends have to exist before the handlers are installed, because a signal may arrive right
  // after that.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return fail(u"socketpair failed"_s);
  QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&app] { app.quit(); });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Installed before the nodes start. A signal during start-up leaves its byte waiting, and the
  // event loop quits as soon as it runs.
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);

  // The nodes first: the subscription lists what they answered.
  QProcess nodes;
  // Only the error output is passed through; standard output is kept for the answer read below.
  nodes.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QStringList nodeArgs{u"--dir"_s, QDir(state).filePath(u"nodes"_s)};
  if (parser.isSet(u"local-only"_s)) nodeArgs << u"--local-only"_s;
  nodes.start(parser.value(u"nodes"_s), nodeArgs);
  if (!nodes.waitForStarted(5000))
    return fail(u"cannot start "_s + parser.value(u"nodes"_s) + u": "_s + nodes.errorString());
  QByteArray line;
  // Waits up to 300 rounds of 100 ms, about 30 seconds, and gathers partial output until a full
  // line is there. It stops early when the child ends.
  for (int i = 0; i < 300 && !line.contains('\n') && nodes.state() == QProcess::Running; ++i) {
    nodes.waitForReadyRead(100);
    line += nodes.readAllStandardOutput();
  }
  const QJsonObject answer = QJsonDocument::fromJson(line.left(line.indexOf('\n'))).object();
  QList<velmora::tools::DemoNode> list;
  QJsonArray names;
  for (const QJsonValue& v : answer.value(u"nodes"_s).toArray()) {
    const QJsonObject o = v.toObject();
    // The values follow the field order of DemoNode.
    list.append({o.value(u"name"_s).toString(), o.value(u"region"_s).toString(), o.value(u"kind"_s).toString(),
                 o.value(u"entry"_s).toString()});
    names.append(o.value(u"name"_s));
  }
  // An answer that is missing or cannot be parsed also ends up here, as an empty list.
  if (list.isEmpty()) {
    nodes.terminate();
    nodes.waitForFinished(3000);
    return fail(u"the node servers did not start"_s);
  }

  velmora::tools::DemoService service(state, parser.value(u"geodata"_s), list);
  // Loaded before the port opens, so no request can meet an empty account table.
  if (QString error = service.load(password); !error.isEmpty()) return fail(error);
  auto* tcp = new QTcpServer(&app);
  if (!tcp->listen(QHostAddress::LocalHost, static_cast<quint16>(port)))
    return fail(u"listen: "_s + tcp->errorString());
  service.bind(tcp);
  // Asks the socket for its port, because a requested port of 0 is replaced by a free one.
  // Requests are handled only once the event loop runs, so the origin is set in time.
  const QString origin = u"http://127.0.0.1:%1"_s.arg(tcp->serverPort());
  service.setOrigin(origin);

  const QJsonObject ready{{"origin", origin},
                          {"email", QString::fromLatin1(velmora::tools::DemoService::kDemoEmail)},
                          {"password", password},
                          {"nodes", names},
                          {"nodeStats", answer.value(u"stats"_s)}};
  std::printf("%s\n", QJsonDocument(ready).toJson(QJsonDocument::Compact).constData());
  // Output to a pipe is buffered, and a program waiting for this line would not see it without the
  // flush.
  std::fflush(stdout);
  QObject::connect(&nodes, &QProcess::finished, &app, [&app] {
    std::fprintf(stderr, "velmora-demo-service: the node servers ended\n");
    app.exit(1);
  });
  const int status = app.exec();
  // The nodes are now stopped on purpose, so the handler that reports their end must no longer
  // fire.
  nodes.disconnect();
  if (nodes.state() != QProcess::NotRunning) {
    nodes.terminate();
    // Gives the child 5 seconds to end by itself before it is killed.
    if (!nodes.waitForFinished(5000)) nodes.kill();
  }
  return status;
}
