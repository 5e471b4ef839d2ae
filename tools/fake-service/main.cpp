// velmora-fake-service [--port N] [--subscription FILE] [--variant NAME]... [--list-variants]
// Serves the fake service on 127.0.0.1 and prints one JSON line with its origin.
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include "tools/fake-service/fake_service.h"

// Exits with 2 for unusable arguments or an unreadable file and with 1 if the port cannot be
// opened.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addOption({"port", "port on 127.0.0.1 (0 picks a free one)", "port", "0"});
  parser.addOption({"subscription", "subscription YAML to serve instead of the built-in sample", "file"});
  parser.addOption({"variant", "a scripted account variant (repeatable; --list-variants shows them)", "name"});
  parser.addOption({"list-variants", "print the scripted variants and exit"});
  parser.process(app);
  if (parser.isSet("list-variants")) {
    const QJsonObject all = velmora::tools::FakeService::describeVariants();
    // QJsonObject keeps its keys sorted, so the list is alphabetical, not in table order.
    for (auto it = all.begin(); it != all.end(); ++it) {
      std::printf("%-20s %s\n", qPrintable(it.key()), qPrintable(it.value().toObject().value("what").toString()));
    }
    return 0;
  }

  QString yamlPath = parser.value("subscription");
  // The built-in sample is a Qt resource, so it needs no file on disk.
  if (yamlPath.isEmpty()) yamlPath = QStringLiteral(":/fake-service/subscription.yaml");
  QFile yaml(yamlPath);
  if (!yaml.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "velmora-fake-service: cannot read %s: %s\n", qPrintable(yamlPath),
                 qPrintable(yaml.errorString()));
    return 2;
  }
  bool portOk = false;
  const uint port = parser.value("port").toUInt(&portOk);
  // Checked before the cast to 16 bits, where 65536 would turn into 0 and pick a free port.
  if (!portOk || port > 65535) {
    std::fprintf(stderr, "velmora-fake-service: --port needs a number from 0 to 65535\n");
    return 2;
  }

  velmora::tools::FakeService service(QString::fromUtf8(yaml.readAll()));
  auto* tcp = new QTcpServer(&app);
  if (!tcp->listen(QHostAddress::LocalHost, static_cast<quint16>(port))) {
    std::fprintf(stderr, "velmora-fake-service: listen failed: %s\n", qPrintable(tcp->errorString()));
    return 1;
  }
  service.bind(tcp);
  // The port is read back from the socket because with --port 0 it is known only after listen.
  const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(tcp->serverPort());
  service.setOrigin(origin);
  // Builds the installer address again, now with the origin. It has to run before setVariants,
  // since it clears the variants.
  service.reset();
  QString variantError;
  if (!service.setVariants(parser.values("variant"), &variantError)) {
    std::fprintf(stderr, "velmora-fake-service: %s\n", qPrintable(variantError));
    return 2;
  }
  const QJsonObject line{{"listening", true}, {"port", tcp->serverPort()}, {"origin", origin}};
  std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
  // Output to a pipe is buffered and exec does not return while serving, so without the flush a
  // parent process could wait for this line for ever.
  std::fflush(stdout);
  return app.exec();
}
