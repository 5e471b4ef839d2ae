// The icon renderer: draws the path in the asked colour and size, and refuses anything in
// the request that is not path data or a colour.
#include <QGuiApplication>
#include <QTest>

#include "app/screens/icon_provider.h"

using velmora::screens::IconProvider;
using namespace Qt::Literals::StringLiterals;

namespace {

// Counts each pixel with alpha above 0, so a faint, half-transparent one counts too and a result
// of 0 means a wholly blank image.
int opaquePixels(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) n += qAlpha(image.pixel(x, y)) > 0;
  }
  return n;
}

// Percent-encoded because the id carries the path before the '?' and the query after it.
const QString kSquare = QString::fromLatin1(QUrl::toPercentEncoding(u"M4 4 H20 V20 H4 Z"_s));

}  // namespace

class IconProviderTest : public QObject {
  Q_OBJECT

 private slots:
  void drawsInColourAndSize() {
    IconProvider provider;
    QSize size;
    const QImage image = provider.requestImage(kSquare + u"?color=%23ef4444&stroke=2&filled=1"_s, &size, QSize(48, 48));
    QCOMPARE(size, QSize(48, 48));
    QCOMPARE(image.size(), QSize(48, 48));
    QVERIFY(opaquePixels(image) > 100);
    // At 48 pixels the path is drawn at twice its units: the left side at x=4 lands on pixel 8,
    // and the stroke of 2 covers about 6 to 10.
    const QColor edge = image.pixelColor(8, 24);  // on the left stroke
    QCOMPARE(edge.red(), 0xEF);
    QVERIFY(qAbs(edge.green() - 0x44) <= 2);
    const QColor inside = image.pixelColor(24, 24);  // the tinted fill
    QVERIFY(inside.alpha() > 40 && inside.alpha() < 110);
  }

  void colourAlphaIsKept() {
    IconProvider provider;
    QSize size;
    // %2380ef4444 decodes to #80ef4444, which Qt reads as alpha first: 0x80 is 128, inside the
    // range checked below.
    const QImage image = provider.requestImage(kSquare + u"?color=%2380ef4444&stroke=2"_s, &size, QSize(48, 48));
    const QColor edge = image.pixelColor(8, 24);
    QVERIFY2(edge.alpha() > 100 && edge.alpha() < 160, qPrintable(QString::number(edge.alpha())));
    QCOMPARE(image.pixelColor(24, 24).alpha(), 0);  // not filled
  }

  void refusesWhatIsNotAnIcon_data() {
    // Each row spoils one part of the request and keeps the other valid, so a refusal can be
    // traced to that part.
    QTest::addColumn<QString>("id");
    QTest::newRow("markup in the path") << QString::fromLatin1(
                                               QUrl::toPercentEncoding(u"M4 4 H20\"/><image href=\"x"_s)) +
                                               u"?color=%23ffffff"_s;
    QTest::newRow("no colour") << kSquare;
    QTest::newRow("not a colour") << kSquare + u"?color=url(x)"_s;
    QTest::newRow("empty path") << u"?color=%23ffffff"_s;
    QTest::newRow("huge path") << QString(5000, u'1') + u"?color=%23ffffff"_s;
  }
  void refusesWhatIsNotAnIcon() {
    QFETCH(QString, id);
    IconProvider provider;
    QSize size;
    const QImage image = provider.requestImage(id, &size, QSize(24, 24));
    // A refusal still yields an image of the requested size, only fully transparent.
    QCOMPARE(image.size(), QSize(24, 24));
    QCOMPARE(opaquePixels(image), 0);
  }

  void sizeIsBounded() {
    IconProvider provider;
    QSize size;
    QCOMPARE(provider.requestImage(kSquare + u"?color=%23ffffff"_s, &size, QSize(100000, 100000)).size(),
             QSize(512, 512));
    // A default QSize is invalid (-1 by -1), which stands for no requested size and gives 24 by
    // 24.
    QCOMPARE(provider.requestImage(kSquare + u"?color=%23ffffff"_s, &size, QSize()).size(), QSize(24, 24));
  }
};

QTEST_MAIN(IconProviderTest)
#include "icon_provider_test.moc"
