/*
 * Turns method calls into bytes for a BinaryMessenger and bytes back into calls and results. An
 * outgoing call is encoded, sent under the channel's name, and its reply decoded for the callback;
 * an incoming message is decoded, passed to the installed handler, and the handler's result
 * encoded as the reply. The messenger may be null, and then nothing is sent or installed.
 */
#include "app/channel/method_channel.h"

#include <cstdio>

namespace velmora::channel {

MethodChannel::MethodChannel(BinaryMessenger* messenger, QString name)
    : messenger_(messenger), name_(std::move(name)) {}

void MethodChannel::invokeMethod(const QString& method, const QVariant& arguments, ResultCallback onResult) {
  auto encoded = encodeMethodCall(MethodCall{method, arguments});
  if (!encoded) {
    // Reported before invokeMethod returns, unlike a result that arrives through the messenger.
    if (onResult) onResult(MethodResult::error(QStringLiteral("encode"), QStringLiteral("unsupported argument type")));
    return;
  }
  if (!messenger_) {
    if (onResult) onResult(MethodResult::notImplemented());
    return;
  }
  BinaryReply reply;
  if (onResult) {
    reply = [onResult = std::move(onResult)](const QByteArray& bytes) {
      auto result = decodeResult(bytes);
      onResult(result ? *result : MethodResult::error(QStringLiteral("decode"), QStringLiteral("malformed reply")));
    };
  }
  messenger_->send(name_, *encoded, std::move(reply));
}

void MethodChannel::setMethodCallHandler(MethodHandler handler) {
  if (!messenger_) return;
  if (!handler) {
    messenger_->setMessageHandler(name_, {});
    return;
  }
  // Copied into the lambda, which therefore holds no reference to this MethodChannel and may
  // outlive it.
  const QString name = name_;
  messenger_->setMessageHandler(
      name_, [handler = std::move(handler), name](const QByteArray& message, BinaryReply reply) {
        auto call = decodeMethodCall(message);
        if (!call) {
          const QByteArray text =
              QStringLiteral("Unable to construct method call from message on channel %1\n").arg(name).toUtf8();
          std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
          std::fflush(stderr);
          reply(QByteArray());
          return;
        }
        handler(*call, [reply](const MethodResult& result) { reply(encodeResult(result)); });
      });
}

}  // namespace velmora::channel
