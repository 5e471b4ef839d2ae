// A named method channel on a BinaryMessenger: calls with replies in both directions.
#pragma once

#include <functional>

#include <QString>
#include <QVariant>

#include "app/channel/message_passer.h"
#include "app/channel/method_codec.h"

namespace velmora::channel {

class MethodChannel {
 public:
  using ResultCallback = std::function<void(const MethodResult&)>;
  // The handler answers through `reply` exactly once, possibly later (after async work).
  using MethodHandler = std::function<void(const MethodCall& call, ResultCallback reply)>;

  MethodChannel(BinaryMessenger* messenger, QString name);

  const QString& name() const { return name_; }

  // Calls `method` on the other side. `onResult` (may be empty) gets the reply; a reply
  // that cannot be decoded is reported as an error result with code "decode".
  void invokeMethod(const QString& method, const QVariant& arguments = {}, ResultCallback onResult = {});

  // Installs (or removes, when empty) the handler for incoming calls. A message that is
  // not a method call is reported on standard error and answered as not implemented.
  void setMethodCallHandler(MethodHandler handler);

 private:
  BinaryMessenger* messenger_;
  QString name_;
};

}  // namespace velmora::channel
