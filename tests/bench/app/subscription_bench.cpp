// The offline node list of a large subscription: 1,000 proxies in a 2 MB document (goal:
// under 20 ms). The baseline is one plain pass over the same text (counting line feeds),
// measured in the same run, so the ratio says what the pattern scan costs on top of reading.
#include <benchmark/benchmark.h>

#include <QString>

#include "app/core/node_list_model.h"
#include "app/core/subscription.h"

namespace {

const QString& bigSubscription() {
  static const QString text = [] {
    QString y;
    y.reserve(2'200'000);
    y += QStringLiteral("mixed-port: 7890\nmode: rule\nproxies:\n");
    for (int i = 0; i < 1000; ++i) {
      if (i % 4 == 3) {
        y += QStringLiteral(
                 "  - name: \"日本 Hy2 %1\"\n    type: hysteria2\n    server: 198.51.100.%2\n    port: 8443\n"
                 "    password: 0f1e2d3c4b5a\n    sni: jp.example.net\n    up: 50 Mbps\n    down: 200 Mbps\n")
                 .arg(i)
                 .arg(i % 250);
      } else {
        y += QStringLiteral(
                 "  - {name: \"香港 %1\", type: vless, server: 203.0.113.%2, port: 443, uuid: 5a1c6a2e-3f0b-4d6a-"
                 "9b7e-2c8f4a9d1e01, network: tcp, tls: true, udp: true, flow: xtls-rprx-vision, servername: "
                 "www.example.com, client-fingerprint: chrome, reality-opts: {public-key: j0DFrbaPJWJK5bIU6nZ6bslNg"
                 "p09e14a0bpvPiE4KF8, short-id: 6ba85179e30d4fc2}}\n")
                 .arg(i)
                 .arg(i % 250);
      }
    }
    y += QStringLiteral("proxy-groups:\n  - name: \"🚀 节点选择\"\n    type: select\n    proxies: [");
    for (int i = 0; i < 1000; ++i) y += QStringLiteral("\"n%1\", ").arg(i);
    y += QStringLiteral("DIRECT]\nrules:\n");
    // Mostly ASCII rule lines fill the document up to about 2 MB of UTF-8.
    for (int i = 0; y.size() < 1'800'000; ++i) {
      y += QStringLiteral("  - DOMAIN-SUFFIX,site-%1.example.com,🚀 节点选择\n").arg(i);
    }
    return y;
  }();
  return text;
}

void BM_BaselineLineCount(benchmark::State& state) {
  const QString& y = bigSubscription();
  for (auto _ : state) {
    benchmark::DoNotOptimize(y.count(u'\n'));
  }
  state.counters["bytes_utf8"] = static_cast<double>(y.toUtf8().size());
}
BENCHMARK(BM_BaselineLineCount)->Unit(benchmark::kMillisecond);

void BM_ParseNodesFromYaml(benchmark::State& state) {
  const QString& y = bigSubscription();
  qsizetype nodes = 0;
  for (auto _ : state) {
    auto parsed = velmora::app::parseNodesFromYaml(y);
    nodes = parsed ? parsed->size() : 0;
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_ParseNodesFromYaml)->Unit(benchmark::kMillisecond);

// Parse plus handing the list to the model the node screen reads.
void BM_OfflineNodeList(benchmark::State& state) {
  const QString& y = bigSubscription();
  velmora::app::NodeListModel model;
  for (auto _ : state) {
    model.setNodes({});
    model.setNodes(*velmora::app::parseNodesFromYaml(y));
    benchmark::DoNotOptimize(model.rowCount());
  }
}
BENCHMARK(BM_OfflineNodeList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
