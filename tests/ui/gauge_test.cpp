// TGauge by its pixels: the border, the bar's width at each value, and
// the percentage over both.

#include <algorithm>
#include <iterator>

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
    for (const int value : {0, 1, 33, 50, 67, 99, 100}) QTest::addRow("%d wide, %d%%", width, value) << width << value;
  }
}

void TGaugeTest::barIsItsShareOfTheInnerWidth() {
  // A black border of one pixel; inside it the bar is black from the left
  // for exactly inner width * value / 100 pixels (rounded down), white
  // after, on the rows above and below the percentage. At a scale factor
  // (the test runs at 1, 1.5 and 2) each device pixel wholly inside one of
  // those parts has its colour; the border and the bar are both black, so
  // nothing white may show between them (a pixel that straddles the bar's
  // end or the border's edge against white may be either).
  QFETCH(int, width);
  QFETCH(int, value);
  constexpr int Height = 25;
  TGauge gauge;
  gauge.resize(width, Height);
  gauge.SetProgress(value);
  const QPixmap pixmap = gauge.grab();
  const QImage image = pixmap.toImage();
  const double scale = pixmap.devicePixelRatio();
  QCOMPARE(image.width(), qRound(width * scale));
  const int inner = width - 2;
  const int bar = inner * value / 100;
  // Black or white at a logical point; only the rows clear of the text.
  const auto black = [&](double x, double y) {
    if (x < 1 || y < 1 || x >= width - 1 || y >= Height - 1) return true;
    return x < 1 + bar;
  };
  constexpr double Inside = 1e-6;
  for (int y = 0; y < image.height(); ++y) {
    const double top = y / scale + Inside, bottom = (y + 1) / scale - Inside;
    if (bottom > 4 && top < Height - 4) continue;
    for (int x = 0; x < image.width(); ++x) {
      const double left = x / scale + Inside, right = (x + 1) / scale - Inside;
      const bool corners[] = {black(left, top), black(right, top), black(left, bottom), black(right, bottom)};
      if (std::count(std::begin(corners), std::end(corners), corners[0]) != 4) continue;
      const QColor expected = corners[0] ? QColor(Qt::black) : QColor(Qt::white);
      if (QColor(image.pixel(x, y)) != expected)
        QFAIL(qPrintable(QStringLiteral("device pixel %1, %2 at scale %3 of a bar of %4 is not %5")
                             .arg(x)
                             .arg(y)
                             .arg(scale)
                             .arg(bar)
                             .arg(expected.name())));
    }
  }
}

PASTICHE_QTEST_MAIN(TGaugeTest)
#include "gauge_test.moc"
