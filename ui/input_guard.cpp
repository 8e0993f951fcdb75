#include "ui/input_guard.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace pastiche {

TInputGuard::TInputGuard(QWidget* window) : QObject(window), Window(window) {}

TInputGuard::~TInputGuard() { Release(); }

void TInputGuard::Engage() {
  if (IsEngaged) return;
  IsEngaged = true;
  // On the application rather than on each widget: a filter there sees the
  // events of every widget of the window, those created later included.
  qApp->installEventFilter(this);
  QApplication::setOverrideCursor(Qt::BusyCursor);
}

void TInputGuard::Release() {
  if (!IsEngaged) return;
  IsEngaged = false;
  qApp->removeEventFilter(this);
  QApplication::restoreOverrideCursor();
}

namespace {

bool IsUserInput(const QEvent& event) {
  switch (event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::NativeGesture:
    case QEvent::Gesture:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool TInputGuard::eventFilter(QObject* receiver, QEvent* event) {
  if (!IsUserInput(*event) || Window.isNull()) return false;
  // The window system's events reach the window's QWindow first, which
  // passes them on to the widget (a press has given the widget the focus
  // before any filter of the widget's events sees it); events sent to a
  // widget directly arrive as the widget's.
  if (receiver->isWindowType()) return receiver == Window->windowHandle();
  return receiver->isWidgetType() && static_cast<QWidget*>(receiver)->window() == Window;
}

}  // namespace pastiche
