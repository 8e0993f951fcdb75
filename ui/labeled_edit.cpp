#include "ui/labeled_edit.h"

#include <algorithm>

#include <QEvent>
#include <QLabel>

namespace pastiche {

TLabeledEdit::TLabeledEdit(const QString& caption, QSize labelSize, QWidget* parent)
    : QLineEdit(parent), Label(new QLabel(caption, parent)), LabelSize(labelSize) {
  Label->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  Label->setBuddy(this);
  PlaceLabel();
}

void TLabeledEdit::moveEvent(QMoveEvent* event) {
  QLineEdit::moveEvent(event);
  PlaceLabel();
}

void TLabeledEdit::showEvent(QShowEvent* event) {
  QLineEdit::showEvent(event);
  Label->show();
}

void TLabeledEdit::hideEvent(QHideEvent* event) {
  QLineEdit::hideEvent(event);
  Label->hide();
}

void TLabeledEdit::changeEvent(QEvent* event) {
  QLineEdit::changeEvent(event);
  if (event->type() == QEvent::FontChange) PlaceLabel();
}

void TLabeledEdit::PlaceLabel() {
  const int textWidth = Label->fontMetrics().horizontalAdvance(Label->text());
  const int width = std::max(LabelSize.width(), textWidth + 1);
  Label->setGeometry(x(), y() - LabelSpacing - LabelSize.height(), width, LabelSize.height());
}

}  // namespace pastiche
