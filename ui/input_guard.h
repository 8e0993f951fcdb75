// TInputGuard: keeps a window from taking the user's input while an action
// of it runs, so that clicks and keys made meanwhile are dropped rather than
// acted on when it ends.
#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace pastiche {

// While engaged, every mouse, wheel, key, input-method, touch, tablet,
// drag-and-drop and context-menu event meant for the window or one of its
// widgets is discarded, and the busy cursor shows. The window keeps its
// look (nothing is disabled or greyed, the focus stays where it was) and
// keeps being painted; closing it from the window manager still arrives.
class TInputGuard : public QObject {
  Q_OBJECT

public:
  explicit TInputGuard(QWidget* window);
  ~TInputGuard() override;

  void Engage();
  void Release();
  bool Engaged() const { return IsEngaged; }

protected:
  bool eventFilter(QObject* receiver, QEvent* event) override;

private:
  QPointer<QWidget> Window;
  bool IsEngaged = false;
};

}  // namespace pastiche
