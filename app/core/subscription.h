// The account's subscription document: download, and the provisional node list read from it
// while the engine is not running.
#pragma once

#include <optional>

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/core/core_types.h"

class QNetworkAccessManager;

namespace velmora::app {

// Name of the automatic entry that heads every offline list.
QString autoSelectName();

// Downloads the subscription text as received. Throws ApiError for a status other than 200
// or a blank body, PlatformError for network failures and the 20 s limit.
QCoro::Task<QString> fetchSubscription(QNetworkAccessManager* manager, QString url);

// The node names of the proxies listed before the proxy groups, behind the automatic entry.
// nullopt when the text names no usable proxy (the caller keeps its list).
std::optional<QList<ProxyNode>> parseNodesFromYaml(const QString& yaml);

}  // namespace velmora::app
