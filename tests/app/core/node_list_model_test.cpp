// The node list model: a refresh with the same nodes (what a delay test brings back)
// changes rows in place, so views keep their delegates; another list resets.
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include "app/core/node_list_model.h"

using namespace velmora::app;

namespace {
QList<ProxyNode> nodes(int count, int delay = 0) {
  QList<ProxyNode> out;
  for (int i = 0; i < count; ++i)
    out.append({QStringLiteral("节点 %1").arg(i), QStringLiteral("vless"), {}, delay, false});
  return out;
}
}  // namespace

class NodeListModelTest : public QObject {
  Q_OBJECT

 private slots:
  void sameNodesUpdateInPlace() {
    NodeListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setNodes(nodes(1000));
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

    // A full test's results, row by row, then the refresh after it: never a reset.
    for (int i = 0; i < 1000; ++i) QVERIFY(model.setDelay(QStringLiteral("节点 %1").arg(i), 40 + i));
    QCOMPARE(changes.size(), 1000);
    QList<ProxyNode> refreshed = model.nodes();
    refreshed[7].delay = 999;
    refreshed[8].now = QStringLiteral("香港 01");
    changes.clear();
    model.setNodes(refreshed);
    QCOMPARE(resets.size(), 0);
    QCOMPARE(changes.size(), 2);
    QCOMPARE(model.data(model.index(7), NodeListModel::DelayRole).toInt(), 999);
    QCOMPARE(model.data(model.index(8), NodeListModel::NowRole).toString(), QStringLiteral("香港 01"));

    // Other names or another length: the list is replaced.
    model.setNodes(nodes(3));
    QCOMPARE(resets.size(), 1);
    QCOMPARE(model.count(), 3);
    QList<ProxyNode> renamed = nodes(3);
    renamed[1].name = QStringLiteral("日本 01");
    model.setNodes(renamed);
    QCOMPARE(resets.size(), 2);
    QCOMPARE(model.data(model.index(1), NodeListModel::NameRole).toString(), QStringLiteral("日本 01"));
  }
};

QTEST_GUILESS_MAIN(NodeListModelTest)
#include "node_list_model_test.moc"
