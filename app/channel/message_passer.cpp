/*
 * Joins two messengers inside one QObject: a message sent on one side is posted to the owner's
 * event loop and then given to whatever handler the peer has for that channel when the call runs.
 * The answer makes the same trip in the other direction, so a round trip takes two queued calls.
 * The sides share the owner as context object, and each looks up handlers in its own table.
 */
#include "app/channel/message_passer.h"

#include <QMetaObject>

namespace velmora::channel {

class MessagePasser::Side : public BinaryMessenger {
 public:
  explicit Side(MessagePasser* owner) : owner_(owner) {}

  void connectTo(Side* peer) { peer_ = peer; }

  void send(const QString& channel, const QByteArray& message, BinaryReply reply) override {
    QPointer<MessagePasser> guard(owner_);
    Side* peer = peer_;
    Side* self = this;
    QMetaObject::invokeMethod(
        owner_,
        [guard, peer, self, channel, message, reply = std::move(reply)]() mutable {
          if (!guard) return;
          peer->deliver(channel, message, self, std::move(reply));
        },
        Qt::QueuedConnection);
  }

  void setMessageHandler(const QString& channel, BinaryHandler handler) override {
    if (handler) {
      handlers_[channel] = std::move(handler);
    } else {
      handlers_.remove(channel);
    }
  }

 private:
  void deliver(const QString& channel, const QByteArray& message, Side* sender, BinaryReply reply) {
    auto it = handlers_.find(channel);
    if (it == handlers_.end()) {
      // An unhandled channel still gets its empty answer, so the caller is not left waiting.
      if (reply) sender->answer(std::move(reply), QByteArray());
      return;
    }
    // A handler answers at most once, and the answer travels back queued like a message.
    auto once = std::make_shared<bool>(false);
    // Copied out of the table, so a handler that replaces or removes itself while running does not
    // destroy the function being executed.
    BinaryHandler handler = it.value();
    handler(message, [sender, reply = std::move(reply), once](const QByteArray& answer) mutable {
      // The flag is shared because std::function copies its callable, and a copy must see that
      // another one has answered.
      if (*once) return;
      *once = true;
      if (reply) sender->answer(std::move(reply), answer);
    });
  }

  void answer(BinaryReply reply, const QByteArray& bytes) {
    QPointer<MessagePasser> guard(owner_);
    QMetaObject::invokeMethod(
        owner_,
        [guard, reply = std::move(reply), bytes]() {
          if (guard) reply(bytes);
        },
        Qt::QueuedConnection);
  }

  MessagePasser* owner_;
  Side* peer_ = nullptr;
  QHash<QString, BinaryHandler> handlers_;
};

MessagePasser::MessagePasser(QObject* parent)
    : QObject(parent), shell_(std::make_unique<Side>(this)), ui_(std::make_unique<Side>(this)) {
  shell_->connectTo(ui_.get());
  ui_->connectTo(shell_.get());
}

MessagePasser::~MessagePasser() = default;

BinaryMessenger& MessagePasser::shellSide() { return *shell_; }
BinaryMessenger& MessagePasser::uiSide() { return *ui_; }

}  // namespace velmora::channel
