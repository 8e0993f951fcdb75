// The modal dialogs of the window, behind std::function so that tests can
// answer them; the program uses the real ones from this file.
#pragma once

#include <functional>
#include <optional>

#include <QString>

class QFileDialog;
class QWidget;

namespace pastiche {

struct TDialogs {
  // Asks for the file to analyse: its full name, or nothing when the user
  // cancels.
  std::function<std::optional<QString>()> AskFileName;
  // Asks for the file to save the generated text in: its full name, or
  // nothing when the user cancels.
  std::function<std::optional<QString>()> AskSaveFileName;
  // Shows the program's own message in a plain box with an OK button.
  std::function<void(const QString& text)> ShowMessage;
  // Shows a failure; text is already as displayed (see ReportExceptions).
  std::function<void(const QString& text)> ShowError;
};

// Gives the open dialog the settings of the window's file chooser: Qt's own
// dialog (the same on every desktop), no filter, no initial folder and no
// title of its own, resizable, and a name that does not exist may be typed,
// so that the analysis is the one to report it.
void ConfigureOpenDialog(QFileDialog& dialog);

// Shows dialog modally; the chosen file's full name, or nothing on cancel.
std::optional<QString> RunOpenDialog(QFileDialog& dialog);

// Asks, with Qt's own save dialog over parent, for the file to save a text
// in (an existing one is confirmed before it is replaced); the chosen full
// name, or nothing on cancel.
std::optional<QString> AskSaveFileName(QWidget* parent);

// The least width of a message box: its caption in a bold face, as title
// bars show it, and TitleBarReserve times the face's height for the rest of
// a title bar (a window manager's icon and buttons, and their margins).
inline constexpr int TitleBarReserve = 8;
int MessageBoxMinimumWidth(const QWidget& box);

// A message box over parent with the program's title (the application's
// display name) as caption and an OK button: without an icon for the plain
// message, with the critical icon for an error; at least
// MessageBoxMinimumWidth wide.
void ShowPlainMessage(QWidget* parent, const QString& text);
void ShowErrorMessage(QWidget* parent, const QString& text);

// Runs action and shows whatever std::exception leaves it through showError,
// so that no exception reaches Qt's event loop and the window goes on. The
// message (bytes of code page 1250; FailureMessage's, so a refused
// allocation is "Out of memory") is shown with a full stop added when its
// last character comes after '.' in code order, as AsDisplayed gives it.
void ReportExceptions(const std::function<void(const QString&)>& showError, const std::function<void()>& action);

}  // namespace pastiche
