// The module's plugin: the generated type registrations plus the icon renderer.
#include <QQmlEngine>
#include <QQmlEngineExtensionPlugin>

#include "app/screens/icon_provider.h"

extern void qml_register_types_Velmora_App();

namespace velmora::screens {

class AppPlugin : public QQmlEngineExtensionPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QQmlEngineExtensionInterface_iid)

 public:
  explicit AppPlugin(QObject* parent = nullptr) : QQmlEngineExtensionPlugin(parent) {
    // Keeps the registrations from being dropped by the linker.
    volatile auto registration = &qml_register_types_Velmora_App;
    Q_UNUSED(registration);
  }

  void initializeEngine(QQmlEngine* engine, const char*) override {
    if (!engine->imageProvider(QString::fromLatin1(kIconProviderId))) {
      engine->addImageProvider(QString::fromLatin1(kIconProviderId), new IconProvider);
    }
  }
};

}  // namespace velmora::screens

#include "plugin.moc"
