#include "ui/dialogs.h"

#include <exception>

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QStringList>

#include "model/errors.h"
#include "ui/code_page.h"

namespace pastiche {

namespace {

void ShowBox(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
  QMessageBox box(icon, QApplication::applicationDisplayName(), text, QMessageBox::Ok, parent);
  // Qt sizes a box to its text, and to its caption with 50 pixels to spare;
  // a window manager's title bar also holds an icon and three buttons, and
  // cut the caption of a short message ("File not found.") to "Pas...he".
  // The box's grid takes a row as wide as MessageBoxMinimumWidth asks.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    grid->addItem(new QSpacerItem(MessageBoxMinimumWidth(box), 0, QSizePolicy::Fixed, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  box.exec();
}

}  // namespace

int MessageBoxMinimumWidth(const QWidget& box) {
  QFont title = box.font();
  title.setBold(true);
  const QFontMetrics metrics(title);
  return metrics.horizontalAdvance(box.windowTitle()) + TitleBarReserve * metrics.height();
}

void ConfigureOpenDialog(QFileDialog& dialog) {
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // AnyFile rather than ExistingFile: the typed name is accepted as it
  // stands and a missing file is reported by the analysis ("File not found").
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setSizeGripEnabled(true);
  // The name box's completer lists the files that match what is typed, in
  // a popup: a window of its own, which the dialog does not close with
  // itself. Accepted while the list shows (Return, which the list receives
  // as it holds the keyboard, or a click on Open), Qt's dialog leaves it on
  // screen, and it takes the next click (seen with Qt 6.4.2, under a bare
  // X server and under a window manager alike). We found no report of it
  // against Qt; the nearest is a QCompleter popup left open after Return in
  // bitcoin/bitcoin#14450. So every completer's popup is hidden when the
  // dialog closes.
  QObject::connect(&dialog, &QDialog::finished, &dialog, [&dialog] {
    for (QCompleter* completer : dialog.findChildren<QCompleter*>()) {
      if (completer->popup()->isVisible()) completer->popup()->hide();
    }
  });
}

std::optional<QString> RunOpenDialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return files.front();
}

std::optional<QString> AskSaveFileName(QWidget* parent) {
  const QString name =
      QFileDialog::getSaveFileName(parent, QString(), QString(), QString(), nullptr, QFileDialog::DontUseNativeDialog);
  if (name.isEmpty()) return std::nullopt;
  return name;
}

void ShowPlainMessage(QWidget* parent, const QString& text) { ShowBox(parent, QMessageBox::NoIcon, text); }

void ShowErrorMessage(QWidget* parent, const QString& text) { ShowBox(parent, QMessageBox::Critical, text); }

void ReportExceptions(const std::function<void(const QString&)>& showError, const std::function<void()>& action) {
  // Shown once the action has unwound, outside the catch block. Without the
  // code page (which main refuses to start without) the message is shown
  // as Latin-1 rather than lost.
  std::optional<QString> failure;
  try {
    action();
  } catch (const std::exception& error) {
    const std::string message = AsDisplayed(FailureMessage(error));
    try {
      failure = FromCp1250(message);
    } catch (const std::exception&) {
      failure = QString::fromLatin1(message);
    }
  }
  if (failure) showError(*failure);
}

}  // namespace pastiche
