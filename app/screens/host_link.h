// What the shell and the UI bundle agree on besides the root item's name: the messenger of
// the window channel travels as a property of the QML engine.
#pragma once

#include <QQmlEngine>
#include <QVariant>

#include "app/channel/message_passer.h"

namespace velmora::screens {

inline constexpr char kMessengerProperty[] = "velmoraDesktopMessenger";
// A boolean of the root item: true while the window is hidden and its views may go.
inline constexpr char kDormantProperty[] = "dormant";

inline void attachMessenger(QQmlEngine* engine, channel::BinaryMessenger* messenger) {
  engine->setProperty(kMessengerProperty, QVariant::fromValue(static_cast<void*>(messenger)));
}

// Null when the engine was not set up by the shell (tests, previews).
inline channel::BinaryMessenger* attachedMessenger(const QQmlEngine* engine) {
  if (!engine) return nullptr;
  const QVariant v = engine->property(kMessengerProperty);
  if (v.typeId() != QMetaType::VoidStar) return nullptr;
  return static_cast<channel::BinaryMessenger*>(v.value<void*>());
}

}  // namespace velmora::screens
