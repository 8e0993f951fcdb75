#include "ui/labeled_edit.h"

#include <QLabel>

namespace pastiche {

TLabeledEdit::TLabeledEdit(const QString& caption, QSize labelSize, QWidget* parent)
    : QLineEdit(parent), Label(new QLabel(caption, parent)) {
  Label->resize(labelSize);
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

void TLabeledEdit::PlaceLabel() {
  Label->move(x(), y() - LabelSpacing - Label->height());
}

}  // namespace pastiche
