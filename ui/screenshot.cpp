// pastiche-screenshot: shows the window, analyses FILE at DEPTH through the
// "Analyze" button, creates a text of LENGTH tokens through "Create" and
// saves the window's image to OUT (PNG).
//
//   pastiche-screenshot FILE DEPTH LENGTH OUT

#include <cstdio>

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include "ui/unit1.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: pastiche-screenshot FILE DEPTH LENGTH OUT\n");
    return 2;
  }
  QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pastiche"));
  const QString fileName = QString::fromLocal8Bit(argv[1]);

  bool failed = false;
  pastiche::TDialogs dialogs;
  dialogs.AskFileName = [&] { return std::optional<QString>(fileName); };
  dialogs.ShowMessage = dialogs.ShowError = [&](const QString& text) {
    std::fprintf(stderr, "pastiche-screenshot: %s\n", qPrintable(text));
    failed = true;
  };
  pastiche::TForm1 form(dialogs);
  form.show();
  QApplication::processEvents();
  // The actions run off the window's thread; each is waited for.
  const auto waitForAction = [&form] {
    if (!form.ActionRunning()) return;
    QEventLoop loop;
    QObject::connect(&form, &pastiche::TForm1::ActionFinished, &loop, &QEventLoop::quit);
    loop.exec();
  };

  form.findChild<QLineEdit*>(QStringLiteral("LabeledEdit1"))->setText(QString::fromLocal8Bit(argv[2]));
  form.findChild<QPushButton*>(QStringLiteral("Button1"))->click();
  waitForAction();
  form.findChild<QLineEdit*>(QStringLiteral("LabeledEdit2"))->setText(QString::fromLocal8Bit(argv[3]));
  form.findChild<QPushButton*>(QStringLiteral("Button2"))->click();
  waitForAction();
  if (failed) return 1;
  QApplication::processEvents();

  if (!form.grab().save(QString::fromLocal8Bit(argv[4]), "PNG")) {
    std::fprintf(stderr, "pastiche-screenshot: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
