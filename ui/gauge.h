// TGauge: the window's progress gauge, a horizontal bar from 0 to 100 with
// the percentage printed on it.
#pragma once

#include <cstdint>

#include <QProgressBar>

namespace pastiche {

// A QProgressBar drawn as a plain gauge: a single black border, a black bar
// on white, and the percentage centred, white where the bar lies under it
// and black elsewhere so that it stays legible at every value.
class TGauge : public QProgressBar {
  Q_OBJECT

public:
  explicit TGauge(QWidget* parent = nullptr);

  // Shows percent, held within 0 to 100, and repaints at once, so that
  // every value reported is painted, in order, even when the reports come
  // faster than the window would otherwise paint. A report of the value
  // already shown does nothing, since generation reports after every token.
  void SetProgress(int percent);

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  uint64_t Paints = 0;
};

}  // namespace pastiche
