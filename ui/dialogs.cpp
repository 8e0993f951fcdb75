#include "ui/dialogs.h"

#include <exception>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

#include "model/errors.h"
#include "ui/code_page.h"

namespace pastiche {

namespace {

void ShowBox(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
  QMessageBox box(icon, QApplication::applicationDisplayName(), text, QMessageBox::Ok, parent);
  box.exec();
}

}  // namespace

void ConfigureOpenDialog(QFileDialog& dialog) {
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // AnyFile rather than ExistingFile: the typed name is accepted as it
  // stands and a missing file is reported by the analysis ("File not found").
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setSizeGripEnabled(true);
}

std::optional<QString> RunOpenDialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return files.front();
}

void ShowPlainMessage(QWidget* parent, const QString& text) {
  ShowBox(parent, QMessageBox::NoIcon, text);
}

void ShowErrorMessage(QWidget* parent, const QString& text) {
  ShowBox(parent, QMessageBox::Critical, text);
}

void ReportExceptions(const std::function<void(const QString&)>& showError,
                      const std::function<void()>& action) {
  // Shown once the action has unwound, outside the catch block. Without the
  // code page (which main refuses to start without) the message is shown
  // as Latin-1 rather than lost.
  std::optional<QString> failure;
  try {
    action();
  } catch (const std::exception& error) {
    try {
      failure = FromCp1250(AsDisplayed(error.what()));
    } catch (const std::exception&) {
      failure = QString::fromLatin1(AsDisplayed(error.what()));
    }
  }
  if (failure) showError(*failure);
}

}  // namespace pastiche
