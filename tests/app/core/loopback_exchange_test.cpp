// The loopback exchange the delay tests use: answers as a server may write them, and the
// ways one can fail.
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include "app/core/errors.h"
#include "app/core/http_exchange.h"
#include "test_support.h"

using namespace velmora::app;
using namespace velmora::app::test;
using namespace std::chrono_literals;

namespace {

// Answers each connection with `answer` (in two writes, split at `split`), then closes it
// unless `keepOpen`; records the request it read.
class Scripted {
 public:
  // The lambdas run long after the constructor has returned, so they copy the answer, split and
  // keepOpen. Listening without a port number lets the system choose a free one, which port()
  // reports.
  Scripted(QByteArray answer, qsizetype split, bool keepOpen) {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [=, this] {
      QTcpSocket* s = server_.nextPendingConnection();
      QObject::connect(s, &QTcpSocket::readyRead, s, [=, this] {
        request += s->readAll();
        if (!request.contains("\r\n\r\n") || answered_) return;
        // The request may arrive in several reads. Later ones still add to the recorded text, but
        // this flag keeps them from sending a second answer.
        answered_ = true;
        s->write(answer.left(split));
        // The pause makes the client see two separate reads. With the socket as context, the timer
        // is dropped if the socket is destroyed first.
        QTimer::singleShot(30, s, [=] {
          s->write(answer.mid(split));
          if (!keepOpen) s->disconnectFromHost();
        });
      });
    });
  }
  quint16 port() const { return server_.serverPort(); }
  QByteArray request;

 private:
  QTcpServer server_;
  bool answered_ = false;
};

}  // namespace

class LoopbackExchangeTest : public QObject {
  Q_OBJECT

 private slots:
  // An empty error means that status and body are compared. Otherwise error is a fragment expected
  // in the failure message, and the other two are ignored.
  void answers_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("split");
    QTest::addColumn<bool>("keepOpen");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    const QByteArray ok =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"delay\":123}";
    QTest::newRow("length, one write") << ok << int(ok.size()) << false << 200 << QByteArray("{\"delay\":123}") << "";
    // The status line takes 17 bytes, so a split at 20 falls three letters into the Content-Type
    // name.
    QTest::newRow("length, split in the head") << ok << 20 << false << 200 << QByteArray("{\"delay\":123}") << "";
    // The head is 71 bytes long, so a split at 70 parts the last CR from its LF. As the server
    // never closes, the client must finish by Content-Length alone.
    QTest::newRow("length, connection kept open") << ok << 70 << true << 200 << QByteArray("{\"delay\":123}") << "";
    QTest::newRow("no length: until closed") << QByteArray("HTTP/1.1 500 Oops\r\n\r\n{\"error\":\"x\"}") << 10 << false
                                             << 500 << QByteArray("{\"error\":\"x\"}") << "";
    // Fifty bytes are promised and two arrive before the close, which must be an error and not a
    // short body.
    QTest::newRow("body cut short") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{}") << 5 << false << 0
                                    << QByteArray() << "closed";
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << 4 << false << 0 << QByteArray()
                              << "malformed";
    QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n")
                             << 8 << false << 0 << QByteArray() << "encoding";
    // Nothing is sent and the connection stays open, so only the 800 ms limit of the exchange can
    // end it.
    QTest::newRow("silent server") << QByteArray() << 0 << true << 0 << QByteArray() << "timed out";
  }
  void answers() {
    QFETCH(QByteArray, answer);
    QFETCH(int, split);
    QFETCH(bool, keepOpen);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    Scripted server(answer, split, keepOpen);
    QString failure;
    HttpAnswer got;
    try {
      got = run(loopbackExchange(server.port(), "POST", "/proxies/delay", {"X-Velmora-Token: t0k"},
                                 "{\"proxyName\":\"a\"}", 800ms));
    } catch (const AppError& e) {
      failure = e.message();
    }
    if (error.isEmpty()) {
      QVERIFY2(failure.isEmpty(), qPrintable(failure));
      QCOMPARE(got.status, status);
      QCOMPARE(got.body, body);
      QVERIFY(server.request.startsWith("POST /proxies/delay HTTP/1.1\r\n"));
      QVERIFY(server.request.contains("\r\nX-Velmora-Token: t0k\r\n"));
      // The body {"proxyName":"a"} is 17 bytes long.
      QVERIFY(server.request.contains("\r\nContent-Length: 17\r\n"));
      QVERIFY(server.request.endsWith("\r\n\r\n{\"proxyName\":\"a\"}"));
    } else {
      // If the exchange wrongly succeeds, failure is still empty and contains no fragment, so the
      // row fails.
      QVERIFY2(failure.contains(error, Qt::CaseInsensitive), qPrintable(failure));
    }
  }

  void refused() {
    quint16 port = 0;
    {
      // The probe borrows a free port and releases it at the end of the block, so the connection
      // below finds no listener.
      QTcpServer probe;
      QVERIFY(probe.listen(QHostAddress::LocalHost));
      port = probe.serverPort();
    }
    QVERIFY_THROWS_EXCEPTION(PlatformError, run(loopbackExchange(port, "GET", "/health", {}, {}, 2s)));
  }
};

QTEST_GUILESS_MAIN(LoopbackExchangeTest)
#include "loopback_exchange_test.moc"
