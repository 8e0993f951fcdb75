// One pass through the real dialogs of the window: Qt's file dialog and the
// message boxes, answered by polling for the active modal widget.

#include <deque>
#include <functional>

#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include "model/analysis.h"
#include "model/generation.h"
#include "model/model_file.h"
#include "test_main.h"
#include "ui/dialogs.h"
#include "ui/gauge.h"
#include "ui/unit1.h"

using namespace pastiche;

namespace {

// What one modal dialog showed.
struct TSeen {
  QString Kind;  // "file" or "box"
  QString Title;
  QString Text;
  int Icon = -1;
  int Width = 0;
  int MinimumWidth = 0;     // of a box: what its caption needs in a title bar
  bool Unanswered = false;  // no answer expected it, or the answer left it open
};

// Answers the modal dialogs that come up, in order, from a queue: polls for
// the active modal widget, records it and hands it to the next answer once
// it is the active window, as a user would meet it (typing into a dialog
// that is not yet active lets the file dialog overwrite the name box). An
// answered dialog is not answered again until it has closed (the window
// reuses its file dialog). A dialog that no answer expects, or that an
// answer left open, is recorded with Unanswered set and closed, so that a
// fault fails the test rather than leaving it waiting in a modal loop.
class TModalAnswerer {
public:
  using TAnswer = std::function<void(QWidget*)>;

  explicit TModalAnswerer(QList<TSeen>& seen) : Seen(seen) {
    QObject::connect(&Timer, &QTimer::timeout, [this] { Poll(); });
    Timer.start(10);
  }

  void Expect(TAnswer answer) { Answers.push_back(std::move(answer)); }
  bool Done() const { return Answers.empty(); }

private:
  // Polls (of 10 ms) to wait for a dialog to become the active window
  // before answering it all the same.
  static constexpr int ActivationPolls = 500;

  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == Last) return;
    if (QApplication::activeWindow() != modal && ++Waited < ActivationPolls) return;
    Waited = 0;
    Last = modal;
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      QObject::connect(
          dialog, &QDialog::finished, &Timer, [this] { Last = nullptr; }, Qt::SingleShotConnection);
    }
    TSeen item;
    item.Title = modal->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      item.Kind = QStringLiteral("box");
      item.Text = box->text();
      item.Icon = box->icon();
      item.Width = box->width();
      item.MinimumWidth = MessageBoxMinimumWidth(*box);
    } else if (qobject_cast<QFileDialog*>(modal)) {
      item.Kind = QStringLiteral("file");
    }
    Seen << item;
    if (!Answers.empty()) {
      TAnswer answer = std::move(Answers.front());
      Answers.pop_front();
      QPointer<QWidget> answered = modal;
      answer(modal);
      if (answered.isNull() || !answered->isVisible()) return;
    }
    Seen.back().Unanswered = true;
    qWarning("Closing a dialog left unanswered: %s %s", qPrintable(item.Kind), qPrintable(item.Text));
    modal->close();
  }

  QList<TSeen>& Seen;
  std::deque<TAnswer> Answers;
  QPointer<QWidget> Last;
  int Waited = 0;
  QTimer Timer;
};

void ChooseFile(QWidget* modal, const QString& name) {
  auto* dialog = qobject_cast<QFileDialog*>(modal);
  if (dialog == nullptr) {
    modal->close();
    return;
  }
  // Typed into the name box as a user would: selectFile() leaves the box
  // alone while it has the focus, and the dialog keeps the previous choice
  // selected unless the typing replaces it.
  auto* nameBox = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  QVERIFY(nameBox);
  nameBox->setFocus();
  nameBox->selectAll();
  QTest::keyClicks(nameBox, name);
  QCOMPARE(nameBox->text(), name);
  static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept is protected
}

void PressOk(QWidget* modal) {
  auto* box = qobject_cast<QMessageBox*>(modal);
  if (box == nullptr || box->button(QMessageBox::Ok) == nullptr) {
    modal->close();
    return;
  }
  box->button(QMessageBox::Ok)->click();
}

// Types name into the dialog's name box as a user does, waits for the name
// completer's list to show it, and accepts the dialog as the user would
// with that list on screen: Return (which the list, holding the keyboard,
// receives) or a click on Open.
void ChooseFileFromCompleter(QWidget* modal, const QString& name, bool byReturn) {
  auto* dialog = qobject_cast<QFileDialog*>(modal);
  QVERIFY(dialog);
  auto* nameBox = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  QVERIFY(nameBox);
  nameBox->setFocus();
  nameBox->selectAll();
  QTest::keyClicks(nameBox, name);
  // Bounded: the completer lists the folder on a thread of its own.
  QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget() != nullptr, 20000);
  QWidget* popup = QApplication::activePopupWidget();
  if (byReturn) {
    QTest::keyClick(popup, Qt::Key_Return);
  } else {
    QPushButton* open = nullptr;
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
      if (button->text().remove('&') == QStringLiteral("Open")) open = button;
    }
    QVERIFY(open);
    open->click();
  }
}

// The window's controls by name, and a click that waits for the action it
// starts, if any.
struct TControls {
  explicit TControls(TForm1& form)
      : Form(form),
        Button1(form.findChild<QPushButton*>(QStringLiteral("Button1"))),
        Button2(form.findChild<QPushButton*>(QStringLiteral("Button2"))),
        Depth(form.findChild<QLineEdit*>(QStringLiteral("LabeledEdit1"))),
        Length(form.findChild<QLineEdit*>(QStringLiteral("LabeledEdit2"))),
        Memo(form.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"))),
        Gauge(form.findChild<TGauge*>(QStringLiteral("Gauge1"))) {}
  void Click(QPushButton* button) const {
    QTest::mouseClick(button, Qt::LeftButton);
    if (!Form.ActionRunning()) return;
    QSignalSpy finished(&Form, &TForm1::ActionFinished);
    QVERIFY(finished.wait(60000));
  }

  TForm1& Form;
  QPushButton* Button1;
  QPushButton* Button2;
  QLineEdit* Depth;
  QLineEdit* Length;
  QPlainTextEdit* Memo;
  TGauge* Gauge;
};

}  // namespace

class TRealDialogsTest : public QObject {
  Q_OBJECT

private slots:
  void analyzeCreateAndFail();
  void openASavedModel();
  void noPopupOutlivesTheFileDialog_data();
  void noPopupOutlivesTheFileDialog();
};

void TRealDialogsTest::analyzeCreateAndFail() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString fileName = dir.filePath(QStringLiteral("sample.txt"));
  {
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("the cat sat on the mat and the dog sat on the log ");
  }

  TForm1 form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  const TControls controls(form);
  auto* const button1 = controls.Button1;
  auto* const button2 = controls.Button2;
  auto* const depth = controls.Depth;
  auto* const length = controls.Length;
  auto* const memo = controls.Memo;
  auto* const gauge = controls.Gauge;
  QList<TSeen> seen;
  TModalAnswerer answerer(seen);
  const auto click = [&controls](QPushButton* button) { controls.Click(button); };

  // Cancelled: no analysis, no box.
  QTest::keyClicks(depth, QStringLiteral("2"));
  answerer.Expect([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
  click(button1);
  QCOMPARE(seen.size(), 1);
  QCOMPARE(seen[0].Kind, QStringLiteral("file"));
  QCOMPARE(gauge->value(), 0);

  // A file chosen in the dialog is analysed.
  answerer.Expect([&](QWidget* modal) { ChooseFile(modal, fileName); });
  click(button1);
  QCOMPARE(seen.size(), 2);
  QCOMPARE(seen[1].Kind, QStringLiteral("file"));
  QCOMPARE(gauge->value(), 100);

  // A typed name that does not exist reaches the analysis.
  answerer.Expect([&](QWidget* modal) { ChooseFile(modal, dir.filePath(QStringLiteral("missing.txt"))); });
  answerer.Expect(PressOk);
  click(button1);
  QCOMPARE(seen.size(), 4);
  QCOMPARE(seen[2].Kind, QStringLiteral("file"));
  QCOMPARE(seen[3].Kind, QStringLiteral("box"));
  QCOMPARE(seen[3].Icon, int(QMessageBox::Critical));
  QCOMPARE(seen[3].Title, QStringLiteral("Pastiche"));
  QCOMPARE(seen[3].Text, QStringLiteral("File not found."));

  // The plain message: no icon, the program's title.
  QTest::keyClicks(length, QStringLiteral("1"));
  answerer.Expect(PressOk);
  click(button2);
  QCOMPARE(seen.size(), 5);
  QCOMPARE(seen[4].Kind, QStringLiteral("box"));
  QCOMPARE(seen[4].Icon, int(QMessageBox::NoIcon));
  QCOMPARE(seen[4].Title, QStringLiteral("Pastiche"));
  QCOMPARE(seen[4].Text, QStringLiteral("Length of text must be longer than a depth."));
  QCOMPARE(memo->toPlainText(), QStringLiteral("Memo1"));

  // The depth-2 model of the chosen file survived the missing one.
  QTest::keyClicks(length, QStringLiteral("0"));
  click(button2);
  QCOMPARE(seen.size(), 5);
  QVERIFY(memo->toPlainText() != QStringLiteral("Memo1"));

  // An error box for a bad length; the window goes on.
  length->clear();
  QTest::keyClicks(length, QStringLiteral("ten"));
  answerer.Expect(PressOk);
  click(button2);
  QCOMPARE(seen.size(), 6);
  QCOMPARE(seen[5].Icon, int(QMessageBox::Critical));
  QCOMPARE(seen[5].Title, QStringLiteral("Pastiche"));
  QCOMPARE(seen[5].Text, QStringLiteral("'ten' is not a valid integer value."));
  QVERIFY(answerer.Done());
  for (const TSeen& item : seen) QVERIFY2(!item.Unanswered, qPrintable(item.Kind + ' ' + item.Text));
  // Every box, the one of the shortest message included, is wide enough
  // for a title bar to show its caption whole.
  for (const TSeen& item : seen) {
    if (item.Kind == QStringLiteral("box"))
      QVERIFY2(item.Width >= item.MinimumWidth,
               qPrintable(QStringLiteral("%1: %2 < %3").arg(item.Text).arg(item.Width).arg(item.MinimumWidth)));
  }
  QVERIFY(form.isVisible());
  QVERIFY(QApplication::activeModalWidget() == nullptr);
}

void TRealDialogsTest::openASavedModel() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString textName = dir.filePath(QStringLiteral("sample.txt"));
  {
    QFile file(textName);
    QVERIFY(file.open(QIODevice::WriteOnly));
    for (int i = 0; i < 50; ++i) file.write(i % 3 ? "the cat sat on the mat. " : "a dog ran to the log! ");
  }
  const std::string text = QFile::encodeName(textName).toStdString();
  TTextModel analysed;
  AnalyzeFile(analysed, text, "3", nullptr);
  const QString modelName = dir.filePath(QStringLiteral("sample.model"));
  SaveModel(analysed.Frozen(), QFile::encodeName(modelName).toStdString());
  const QString damagedName = dir.filePath(QStringLiteral("damaged.model"));
  {
    QFile model(modelName), damaged(damagedName);
    QVERIFY(model.open(QIODevice::ReadOnly) && damaged.open(QIODevice::WriteOnly));
    damaged.write(model.read(2000));
  }

  // The window draws with a seed of the time of day: one of those from
  // before it was made to after.
  const uint64_t before = TimeOfDaySeed();
  TForm1 form;
  const uint64_t after = TimeOfDaySeed();
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  const TControls controls(form);
  auto* const button1 = controls.Button1;
  auto* const button2 = controls.Button2;
  auto* const depth = controls.Depth;
  auto* const length = controls.Length;
  auto* const memo = controls.Memo;
  auto* const gauge = controls.Gauge;
  QList<TSeen> seen;
  TModalAnswerer answerer(seen);
  const auto click = [&controls](QPushButton* button) { controls.Click(button); };

  // The saved model opens whatever the Depth box holds, and the box then
  // shows its depth.
  QTest::keyClicks(depth, QStringLiteral("7"));
  answerer.Expect([&](QWidget* modal) { ChooseFile(modal, modelName); });
  click(button1);
  QCOMPARE(seen.size(), 1);
  QCOMPARE(gauge->value(), 100);
  QCOMPARE(depth->text(), QStringLiteral("3"));
  QTest::keyClicks(length, QStringLiteral("60"));
  click(button2);
  QCOMPARE(seen.size(), 1);
  bool found = false;
  for (uint64_t seed = before; seed <= after && !found; ++seed) {
    TRandom random(seed);
    found = memo->toPlainText() == QString::fromLatin1(GenerateText(analysed.Frozen(), random, 60, nullptr));
  }
  QVERIFY2(found, qPrintable(memo->toPlainText()));

  // A damaged model is refused in words, and the model before it is gone,
  // as after a failed analysis.
  answerer.Expect([&](QWidget* modal) { ChooseFile(modal, damagedName); });
  answerer.Expect(PressOk);
  click(button1);
  QCOMPARE(seen.size(), 3);
  QCOMPARE(seen[2].Icon, int(QMessageBox::Critical));
  QCOMPARE(seen[2].Text, QStringLiteral("The saved model is damaged (the token ends lie outside the file)"));
  answerer.Expect(PressOk);
  click(button2);
  QCOMPARE(seen.size(), 4);
  QCOMPARE(seen[3].Text, QString::fromLatin1(*CheckLength(TFrozenModel(), 60)));
  QVERIFY(answerer.Done());
  for (const TSeen& item : seen) QVERIFY2(!item.Unanswered, qPrintable(item.Kind + ' ' + item.Text));
}

void TRealDialogsTest::noPopupOutlivesTheFileDialog_data() {
  QTest::addColumn<bool>("byReturn");
  QTest::newRow("Return") << true;
  QTest::newRow("Open") << false;
}

void TRealDialogsTest::noPopupOutlivesTheFileDialog() {
  QFETCH(bool, byReturn);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString fileName = dir.filePath(QStringLiteral("sample.txt"));
  {
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("the cat sat on the mat ");
  }
  TForm1 form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QTest::keyClicks(form.findChild<QLineEdit*>(QStringLiteral("LabeledEdit1")), QStringLiteral("2"));
  QList<TSeen> seen;
  TModalAnswerer answerer(seen);
  answerer.Expect([&](QWidget* modal) { ChooseFileFromCompleter(modal, fileName, byReturn); });
  QTest::mouseClick(form.findChild<QPushButton*>(QStringLiteral("Button1")), Qt::LeftButton);
  if (form.ActionRunning()) {
    QSignalSpy finished(&form, &TForm1::ActionFinished);
    QVERIFY(finished.wait(60000));
  }
  QCOMPARE(seen.size(), 1);
  QVERIFY(!seen[0].Unanswered);
  QCOMPARE(form.findChild<TGauge*>(QStringLiteral("Gauge1"))->value(), 100);
  // The analysis has run and the events are handled: the window is the
  // only one on screen.
  QCoreApplication::processEvents();
  QCOMPARE(QApplication::activePopupWidget(), nullptr);
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window != &form) QVERIFY2(!window->isVisible(), qPrintable(window->metaObject()->className()));
  }
}

PASTICHE_QTEST_MAIN(TRealDialogsTest)
#include "real_dialogs_test.moc"
