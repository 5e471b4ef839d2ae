// A slow HTTP peer for the tests of pending work.
#pragma once

#include <chrono>

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace velmora::app::test {

// An HTTP/1.1 server on loopback that answers some paths at once and lets every other
// request wait `delay` before it gets an empty success.
class SlowServer : public QObject {
 public:
  explicit SlowServer(std::chrono::milliseconds delay) : delay_(delay) {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        s->setParent(this);
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { readFrom(s); });
      }
    });
  }

  QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
  void answerAtOnce(const QString& path, const QJsonObject& body) { quick_.insert(path, body); }
  // How many requests for `path` (any path when empty) are waiting for their answer.
  int waiting(const QString& path = {}) const {
    return path.isEmpty() ? static_cast<int>(waiting_.size()) : static_cast<int>(waiting_.count(path));
  }
  // Late answers written to a connection that was still open.
  int lateAnswers() const { return lateAnswers_; }

 private:
  void readFrom(QTcpSocket* s) {
    QByteArray& buffer = buffers_[s];
    buffer += s->readAll();
    for (;;) {
      const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
      if (headEnd < 0) return;
      const QByteArray head = buffer.left(headEnd);
      qsizetype length = 0;
      for (const QByteArray& line : head.split('\n')) {
        if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
      }
      if (buffer.size() < headEnd + 4 + length) return;
      buffer.remove(0, headEnd + 4 + length);
      const QList<QByteArray> requestLine = head.left(head.indexOf('\r')).split(' ');
      const QString path = QString::fromLatin1(requestLine.value(1).split('?').first());
      if (quick_.contains(path)) {
        respond(s, quick_.value(path));
      } else {
        waiting_.append(path);
        QTimer::singleShot(delay_, s, [this, s, path] {
          waiting_.removeOne(path);
          if (s->state() != QAbstractSocket::ConnectedState) return;
          respond(s, QJsonObject{{"data", QJsonObject{}}});
          ++lateAnswers_;
        });
      }
    }
  }

  static void respond(QTcpSocket* s, const QJsonObject& body) {
    const QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
    s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             QByteArray::number(bytes.size()) + "\r\n\r\n" + bytes);
  }

  std::chrono::milliseconds delay_;
  QTcpServer server_;
  QHash<QString, QJsonObject> quick_;
  QHash<QTcpSocket*, QByteArray> buffers_;
  QStringList waiting_;
  int lateAnswers_ = 0;
};

}  // namespace velmora::app::test
