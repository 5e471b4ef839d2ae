/*
 * Downloads the subscription text and scrapes a provisional node list from it with a regular
 * expression, not a YAML parser. The list starts with the automatic entry, then takes unique names
 * in document order until the proxy groups begin. Names that look like group titles are dropped,
 * and the protocol label is inferred from the entry's text.
 */
#include "app/core/subscription.h"

#include <chrono>

#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include "app/core/errors.h"
#include "app/core/http_exchange.h"

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

QString autoSelectName() { return u"♻️ 自动选择"_s; }

QCoro::Task<QString> fetchSubscription(QNetworkAccessManager* manager, QString url) {
  QNetworkRequest req{QUrl(url)};
  req.setRawHeader("User-Agent", "Velmora-Windows/2.0 nimbra/1.19");
  req.setRawHeader("Accept", "*/*");
  const QByteArray verb("GET");
  const ExchangeLimits limits = ExchangeLimits::total(20s);
  const HttpAnswer answer = co_await exchange(manager, req, verb, std::nullopt, limits);
  // Subscriptions are UTF-8 unless the server says nothing at all, which means the same.
  const QString text = QString::fromUtf8(answer.body);
  // A blank body fails even with status 200, so a caller that gets text back knows it is not
  // empty.
  if (answer.status == 200 && !text.trimmed().isEmpty()) co_return text;
  throw ApiError(u"拉取订阅配置失败 (HTTP %1)"_s.arg(answer.status), 0);
}

namespace {

// Matches by substring, so a skipped word anywhere in a name drops the node. The last rule keeps
// numbered nodes: "节点-01" contains "-0" and stays, "节点A" goes.
bool isFilteredName(const QString& name) {
  static const QStringList kSkipped = {
      u"节点选择"_s, u"自动选择"_s, u"故障转移"_s, u"漏网之鱼"_s, u"国外"_s, u"国内"_s,
      u"广告"_s,     u"Steam"_s,    u"苹果"_s,     u"微软"_s,     u"谷歌"_s, u"电报"_s,
      u"油管"_s,     u"奈飞"_s,     u"哔哩"_s,     u"动画"_s,     u"全球"_s,
  };
  for (const QString& word : kSkipped) {
    if (name.contains(word)) return true;
  }
  return name.contains(u"节点"_s) && !name.contains(u"-0"_s);
}

}  // namespace

std::optional<QList<ProxyNode>> parseNodesFromYaml(const QString& yaml) {
  // The captured name ends at a comma, quote, brace or line break: `- {name: "JP 01", type:
  // vless}` yields JP 01.
  static const QRegularExpression kEntry(uR"(-\s*\{?\s*name:\s*['"]?([^,'"\n}]+)['"]?)"_s);

  QList<ProxyNode> nodes;
  nodes.append(ProxyNode{autoSelectName(), u"URLTest"_s, QString(), 0, true});
  QSet<QString> seen;
  const qsizetype groupsAt = yaml.indexOf(u"proxy-groups:"_s);

  for (auto it = kEntry.globalMatch(yaml); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    const QString name = m.capturedView(1).trimmed().toString();
    if (name.isEmpty()) continue;
    if (seen.contains(name) || isFilteredName(name)) continue;
    const qsizetype start = m.capturedStart(0);
    // Groups list their members in the same "- name:" form, so reading stops at the first accepted
    // entry past them. Without a groups section groupsAt is -1 and the whole text is read.
    if (groupsAt > 0 && groupsAt < start) break;
    seen.insert(name);

    const qsizetype lineEnd = yaml.indexOf(u'\n', start);
    const QString line = lineEnd < 0 ? QString() : yaml.sliced(start, lineEnd - start).toLower();
    const bool hy2 = line.contains(u"hysteria2"_s) || name.contains(u"Hy2"_s);
    nodes.append(ProxyNode{name, hy2 ? u"Hysteria2"_s : u"VLESS"_s, QString(), 0, false});
  }

  // The automatic entry is always present, so a size of 1 means no node was found.
  if (nodes.size() < 2) return std::nullopt;
  return nodes;
}

}  // namespace velmora::app
