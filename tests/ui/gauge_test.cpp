// TGauge by its pixels: the border, the bar's width at each value, and
// the percentage over both.

#include <QImage>
#include <QPixmap>

#include "test_main.h"
#include "ui/gauge.h"

using namespace pastiche;

class TGaugeTest : public QObject {
  Q_OBJECT

private slots:
  void barIsItsShareOfTheInnerWidth_data();
  void barIsItsShareOfTheInnerWidth();
};

void TGaugeTest::barIsItsShareOfTheInnerWidth_data() {
  QTest::addColumn<int>("width");
  QTest::addColumn<int>("value");
  for (const int width : {393, 100, 57}) {
    for (const int value : {0, 1, 33, 50, 67, 99, 100})
      QTest::addRow("%d wide, %d%%", width, value) << width << value;
  }
}

void TGaugeTest::barIsItsShareOfTheInnerWidth() {
  // A black border of one pixel; inside it the bar is black from the left
  // for exactly inner width * value / 100 pixels (rounded down), white
  // after, on every row above and below the percentage.
  QFETCH(int, width);
  QFETCH(int, value);
  TGauge gauge;
  gauge.resize(width, 25);
  gauge.SetProgress(value);
  const QImage image = gauge.grab().toImage();
  QCOMPARE(image.size(), QSize(width, 25));
  const int inner = width - 2;
  const int bar = inner * value / 100;
  for (const int y : {0, 24})
    for (int x = 0; x < width; ++x) QCOMPARE(QColor(image.pixel(x, y)), QColor(Qt::black));
  for (const int y : {1, 2, 3, 21, 22, 23}) {
    QCOMPARE(QColor(image.pixel(0, y)), QColor(Qt::black));
    QCOMPARE(QColor(image.pixel(width - 1, y)), QColor(Qt::black));
    for (int x = 1; x <= inner; ++x) {
      const QColor expected = x - 1 < bar ? QColor(Qt::black) : QColor(Qt::white);
      if (QColor(image.pixel(x, y)) != expected)
        QFAIL(qPrintable(QStringLiteral("pixel %1, %2 of a bar of %3").arg(x).arg(y).arg(bar)));
    }
  }
}

PASTICHE_QTEST_MAIN(TGaugeTest)
#include "gauge_test.moc"
