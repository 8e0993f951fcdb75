#include "ui/gauge.h"

#include <algorithm>

#include <QPainter>

namespace pastiche {

TGauge::TGauge(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  setOrientation(Qt::Horizontal);
  setTextVisible(true);
  setFormat(QStringLiteral("%p%"));
  setFocusPolicy(Qt::NoFocus);
}

void TGauge::SetProgress(int percent) {
  const int held = std::clamp(percent, 0, 100);
  if (held == value()) return;
  // QProgressBar::setValue may already paint synchronously; repaint only
  // when it did not, so that each new value is painted once.
  const uint64_t paintsBefore = Paints;
  setValue(held);
  if (Paints == paintsBefore) repaint();
}

void TGauge::paintEvent(QPaintEvent*) {
  ++Paints;
  QPainter painter(this);
  // The border is what of a black fill the white inside leaves, so that at
  // any scale the bar, which begins where the inside does, meets the border
  // with no seam (a pen's line, rounded apart from the fills, left a white
  // hairline at 1.5 and 2 times).
  const QRect frame = rect();
  const QRect inside = frame.adjusted(1, 1, -1, -1);
  painter.fillRect(frame, Qt::black);
  painter.fillRect(inside, Qt::white);

  const int span = maximum() - minimum();
  const int filledWidth = span > 0 ? inside.width() * (value() - minimum()) / span : 0;
  const QRect filled(inside.left(), inside.top(), filledWidth, inside.height());
  painter.fillRect(filled, Qt::black);

  const QString label = text();
  painter.setClipRect(inside);
  painter.setClipRegion(QRegion(inside).subtracted(filled));
  painter.setPen(Qt::black);
  painter.drawText(inside, Qt::AlignCenter, label);
  painter.setClipRect(filled);
  painter.setPen(Qt::white);
  painter.drawText(inside, Qt::AlignCenter, label);
}

}  // namespace pastiche
