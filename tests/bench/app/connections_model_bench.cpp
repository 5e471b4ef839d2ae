// The UI's share of a once-a-second poll of 10,000 connections: merging the snapshot into
// the list model (first fill, then a second in which every row moved bytes and a hundred
// connections came and went) and the sort by speed on top, next to parsing the same
// answer body, which the UI does for each poll anyway. Run by hand: app_connections_model_bench.
#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/core/connection_list_model.h"

namespace {

using velmora::app::ConnectionFilterModel;
using velmora::app::ConnectionListModel;

QJsonArray snapshot(int first, int count, int second) {
  QJsonArray rows;
  const QString start = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
  for (int i = first; i < first + count; ++i) {
    rows.append(QJsonObject{{"id", QStringLiteral("c3b1c8a2-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'))},
                            {"network", "tcp"},
                            {"type", "HTTPS"},
                            {"source", "127.0.0.1:50000"},
                            {"destination", "203.0.113.7:443"},
                            {"host", QStringLiteral("www.site%1.example").arg(i)},
                            {"port", 443},
                            {"process", "chrome.exe"},
                            {"processPath", ""},
                            {"rule", "DomainSuffix"},
                            {"rulePayload", "example"},
                            {"chain", QJsonArray{"🚀 节点选择", "香港 01"}},
                            {"upload", i * second},
                            {"download", i * 10 * second},
                            {"start", start}});
  }
  return rows;
}

void BM_ParseAnswer(benchmark::State& state) {
  const QByteArray body =
      QJsonDocument(QJsonObject{{"connections", snapshot(0, 10000, 1)}}).toJson(QJsonDocument::Compact);
  for (auto _ : state) benchmark::DoNotOptimize(QJsonDocument::fromJson(body));
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ParseAnswer)->Unit(benchmark::kMillisecond);

void BM_FirstFill(benchmark::State& state) {
  const QJsonArray rows = snapshot(0, 10000, 1);
  for (auto _ : state) {
    ConnectionListModel model;
    ConnectionFilterModel sorted(&model);
    model.merge(rows, 1'000'000);
    benchmark::DoNotOptimize(sorted.rowCount());
  }
}
BENCHMARK(BM_FirstFill)->Unit(benchmark::kMillisecond);

void BM_SteadySecond(benchmark::State& state) {
  const QJsonArray a = snapshot(0, 10000, 1);
  const QJsonArray b = snapshot(100, 10000, 2);
  ConnectionListModel model;
  ConnectionFilterModel sorted(&model);
  sorted.setSortKey(QStringLiteral("speed"));
  qint64 now = 1'000'000;
  model.merge(a, now);
  bool flip = false;
  for (auto _ : state) {
    now += 1000;
    model.merge(flip ? a : b, now);
    flip = !flip;
    benchmark::DoNotOptimize(sorted.rowCount());
  }
}
BENCHMARK(BM_SteadySecond)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
