// pastiche: the window program. Learns the token statistics of a text file
// and writes new text that imitates it.

#include <QApplication>
#include <QMessageBox>

#include "ui/code_page.h"
#include "ui/unit1.h"

int main(int argc, char** argv) {
  // Qt's own dialogs behave alike on every desktop and can be driven in tests.
  QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
  QApplication app(argc, argv);
  // The program's title, the caption of its message boxes. Set as the
  // application's name, not its display name, which Qt would append to the
  // window's own caption "Form1".
  QApplication::setApplicationName(QStringLiteral("Pastiche"));
  if (!pastiche::Cp1250Available()) {
    QMessageBox::critical(nullptr, QApplication::applicationDisplayName(),
                          QStringLiteral("This Qt build cannot decode code page 1250 (windows-1250), "
                                         "in which Pastiche shows its texts. Install a Qt built "
                                         "with ICU, such as Debian's qt6-base."));
    return 1;
  }
  pastiche::TForm1 Form1;
  Form1.show();
  return app.exec();
}
