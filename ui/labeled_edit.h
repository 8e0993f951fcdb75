// TLabeledEdit: a one-line edit box with a caption 3 pixels above it.
#pragma once

#include <QLineEdit>

class QLabel;

namespace pastiche {

// The box itself is the widget, so that its geometry, focus and tab order
// are those of the box; the caption is a QLabel owned by the same parent and
// kept 3 pixels above the box's top, left-aligned with it, as the box moves,
// shows and hides. The parent is fixed at construction.
//
// The caption keeps its designed size unless the font at hand sets its text
// wider; then it widens to fit, as an auto-sized label would, rather than
// clip the caption (the design's 8-point face is rarely installed here).
class TLabeledEdit : public QLineEdit {
  Q_OBJECT

public:
  // labelSize is the caption's designed size.
  TLabeledEdit(const QString& caption, QSize labelSize, QWidget* parent);

  QLabel* EditLabel() const { return Label; }

  static constexpr int LabelSpacing = 3;

protected:
  void moveEvent(QMoveEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void PlaceLabel();

  QLabel* Label;
  QSize LabelSize;
};

}  // namespace pastiche
