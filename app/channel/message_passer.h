// Delivers binary messages on named channels between the two sides of the process (the
// shell and the UI bundle). Delivery is always queued on the event loop, never re-entrant.
#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

namespace velmora::channel {

// Called once with the receiver's answer; an empty answer means nobody handled the message.
using BinaryReply = std::function<void(const QByteArray& reply)>;
using BinaryHandler = std::function<void(const QByteArray& message, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;
  // Sends to the other side's handler for `channel`. `reply` may be empty.
  virtual void send(const QString& channel, const QByteArray& message, BinaryReply reply) = 0;
  // Replaces (or, with an empty handler, removes) this side's handler for `channel`.
  virtual void setMessageHandler(const QString& channel, BinaryHandler handler) = 0;
};

// Two connected messengers: what one side sends, the other side's handler receives.
class MessagePasser : public QObject {
  Q_OBJECT

 public:
  explicit MessagePasser(QObject* parent = nullptr);
  ~MessagePasser() override;

  BinaryMessenger& shellSide();
  BinaryMessenger& uiSide();

 private:
  class Side;
  std::unique_ptr<Side> shell_;
  std::unique_ptr<Side> ui_;
};

}  // namespace velmora::channel
