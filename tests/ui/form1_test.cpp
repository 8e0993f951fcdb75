// TForm1 driven through its real widgets: typing into the boxes, clicking
// the buttons, reading the memo and the gauge. The modal dialogs are
// answered through the window's dialog seam.

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

#include "model/analysis.h"
#include "model/generation.h"
#include "test_main.h"
#include "ui/gauge.h"
#include "ui/labeled_edit.h"
#include "ui/model_actions.h"
#include "ui/unit1.h"

using namespace pastiche;

Q_DECLARE_METATYPE(std::string)

namespace {

const QString LengthMessage = QStringLiteral("Length of text must be longer than a depth.");
const QString NoModelMessage =
    QStringLiteral("There is no text to imitate yet: analyze a file with at least as many tokens as the depth.");

// Six tokens ("one", " ", "two", " ", "three", " ") repeated: every context
// continues, and from a depth of 3 on each context has one continuation, so
// a text is a run of the repeated source.
const std::string Cycle = "one two three ";

// Single-byte separators, each a token of its own: texts drawn at depth 1
// (where any token may follow any) still count one token per byte.
const std::string Symbols = "+-*/=<>";

std::string Repeated(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

// The tokens of an ASCII text: runs of letters and digits, and every other
// character on its own.
QStringList Tokens(const QString& text) {
  QStringList tokens;
  QString word;
  for (const QChar c : text) {
    if (c.unicode() < 128 && c.isLetterOrNumber()) {
      word += c;
      continue;
    }
    if (!word.isEmpty()) tokens << word;
    word.clear();
    tokens << QString(c);
  }
  if (!word.isEmpty()) tokens << word;
  return tokens;
}

// Records what the window shows in its dialogs and answers the file
// chooser from a queue (nothing queued or nullopt: the user cancels).
struct TRecorder {
  std::deque<std::optional<QString>> FileAnswers;
  int FileQuestions = 0;
  QStringList Messages;
  QStringList Errors;

  TDialogs Dialogs() {
    TDialogs dialogs;
    dialogs.AskFileName = [this]() -> std::optional<QString> {
      ++FileQuestions;
      if (FileAnswers.empty()) return std::nullopt;
      const bool cancelled = !FileAnswers.front().has_value();
      const QString answer = FileAnswers.front().value_or(QString());
      FileAnswers.pop_front();
      if (cancelled) return std::nullopt;
      return answer;
    };
    dialogs.ShowMessage = [this](const QString& text) { Messages << text; };
    dialogs.ShowError = [this](const QString& text) { Errors << text; };
    return dialogs;
  }
};

// Records the value the gauge shows at each paint.
class TPaintLog : public QObject {
public:
  explicit TPaintLog(TGauge* gauge) : Gauge(gauge) { gauge->installEventFilter(this); }
  QList<int> Values;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == Gauge && event->type() == QEvent::Paint) Values << Gauge->value();
    return false;
  }

private:
  TGauge* Gauge;
};

// The model's own actions, of which one can be held at its first progress
// report until the test lets it go on, so that the test acts while it runs.
struct THeldActions {
  // Set by the test: the next action waits at its first report.
  std::atomic<bool> Hold{false};
  // Released when the held action has made its first report and waits.
  QSemaphore Waiting;
  // Released by the test to let it go on.
  QSemaphore GoOn;
  std::atomic<int> Started{0};
  std::atomic<int> Returned{0};
  // Reports of the held action: its first, and those made after it went on
  // (the one that throws when it is cancelled included).
  std::atomic<int> FirstReport{-1};
  std::atomic<int> ReportsAfterHold{0};
  // Called on the action's thread at each report of an analysis, with the
  // model as it stands then.
  std::function<void(const TTextModel& model, int percent)> Observe;

  ProgressSink Held(const ProgressSink& progress, const TTextModel* model = nullptr) {
    const bool hold = Hold.exchange(false);
    return [this, progress, hold, model, first = true](int percent) mutable {
      if (model && Observe) Observe(*model, percent);
      if (hold && !first) ++ReportsAfterHold;
      progress(percent);
      if (hold && first) {
        FirstReport = percent;
        Waiting.release();
        GoOn.acquire();
      }
      first = false;
    };
  }

  TModelActions Actions() {
    const TModelActions model = ModelActions();
    TModelActions actions;
    actions.Analyze = [this, model](TTextModel& m, const std::string& fileName, std::string_view depthText,
                                    const ProgressSink& progress) {
      ++Started;
      model.Analyze(m, fileName, depthText, Held(progress, &m));
      ++Returned;
    };
    actions.Generate = [this, model](const TFrozenModel& m, TRandom& random, int32_t length,
                                     const ProgressSink& progress) {
      ++Started;
      std::string text = model.Generate(m, random, length, Held(progress));
      ++Returned;
      return text;
    };
    return actions;
  }
};

// Counts the paints of a widget.
class TPaintCount : public QObject {
public:
  explicit TPaintCount(QWidget* widget) { widget->installEventFilter(this); }
  int Paints = 0;

protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++Paints;
    return false;
  }
};

}  // namespace

class TForm1Test : public QObject {
  Q_OBJECT

private slots:
  void init();
  void cleanup();

  void controls_data();
  void controls();
  void captions_data();
  void captions();
  void windowAndSettings();
  void tabOrder();
  void memoIsEditable();

  void cancellingChangesNothing();
  void missingFileKeepsPreviousModel();
  void lengthCheck_data();
  void lengthCheck();
  void depthBoxReadOnlyByAnalysis();
  void createBeforeAnalysisIsRefused();
  void badLengthChangesNothing_data();
  void badLengthChangesNothing();
  void badDepth_data();
  void badDepth();
  void memoDisplay_data();
  void memoDisplay();
  void memoShowsOnlyTheLastText();
  void textOverMemoCapacityIsRefused();
  void memoWrapMode_data();
  void memoWrapMode();
  void gaugeAfterGeneration_data();
  void gaugeAfterGeneration();
  void gaugePaintsEachNewValueAtOnce();
  void gaugeReachesHundredWhenTheModelIsReady_data();
  void gaugeReachesHundredWhenTheModelIsReady();
  void seedsItsGeneratorFromTheTimeOfDay();
  void refusedMemoryIsReportedAndTheWindowGoesOn_data();
  void refusedMemoryIsReportedAndTheWindowGoesOn();

  void inputDuringActionIsDropped_data();
  void inputDuringActionIsDropped();
  void closingDuringAction_data();
  void closingDuringAction();
  void inputWhileTheResultIsShownIsDropped();
  void enterClicksTheFocusedButton_data();
  void enterClicksTheFocusedButton();
  void keptWithinTheScreen();
  void savesTheTextAsItWasDrawn();
  void longParagraphsAreCutWhereLinesBegin_data();
  void longParagraphsAreCutWhereLinesBegin();

private:
  // The form with actions, and the recorder's dialogs but for those given.
  void MakeForm(TModelActions actions, TDialogs dialogs = {});
  void LetGo(THeldActions& held);
  QString Fixture(const std::string& bytes);
  void Type(QLineEdit* edit, const QString& text);
  void Click(QPushButton* button);
  void WaitForAction();
  void Analyze(const QString& fileName, const QString& depth);
  void Create(const QString& length);
  QString MemoText() const { return Memo1->toPlainText(); }

  QTemporaryDir Dir;
  int FixtureCount = 0;
  TRecorder* Recorder = nullptr;
  TForm1* Form = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  TLabeledEdit* LabeledEdit1 = nullptr;
  TLabeledEdit* LabeledEdit2 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  TGauge* Gauge1 = nullptr;
};

QString TForm1Test::Fixture(const std::string& bytes) {
  const QString name = Dir.filePath(QStringLiteral("fixture%1.txt").arg(++FixtureCount));
  QFile file(name);
  if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(name));
  file.write(bytes.data(), static_cast<qint64>(bytes.size()));
  return name;
}

void TForm1Test::Type(QLineEdit* edit, const QString& text) {
  edit->clear();
  // keyClicks takes Latin-1 only; other characters go as key events with
  // their text, as an input method delivers them.
  for (const QChar c : text) {
    if (c.unicode() < 128) QTest::keyClick(edit, c.toLatin1());
    else QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
  QCOMPARE(edit->text(), text);
}

// Clicks as a user does, and waits for the action it starts, if any.
void TForm1Test::Click(QPushButton* button) {
  QTest::mouseClick(button, Qt::LeftButton);
  WaitForAction();
}

void TForm1Test::WaitForAction() {
  if (!Form->ActionRunning()) return;
  QSignalSpy finished(Form, &TForm1::ActionFinished);
  // A long bound: the end of the action is what is waited for.
  QVERIFY(finished.wait(60000));
  QVERIFY(!Form->ActionRunning());
}

void TForm1Test::Analyze(const QString& fileName, const QString& depth) {
  Type(LabeledEdit1, depth);
  Recorder->FileAnswers.push_back(fileName);
  Click(Button1);
}

void TForm1Test::Create(const QString& length) {
  Type(LabeledEdit2, length);
  Click(Button2);
}

void TForm1Test::init() {
  QVERIFY(Dir.isValid());
  Recorder = new TRecorder;
  MakeForm({});
}

// Where a test fails while an action is held, lets the action go on and
// ends the form, whose thread uses held, before held goes.
void TForm1Test::LetGo(THeldActions& held) {
  held.GoOn.release(1000);
  delete Form;
  Form = nullptr;
}

void TForm1Test::MakeForm(TModelActions actions, TDialogs dialogs) {
  delete Form;
  TDialogs recorded = Recorder->Dialogs();
  if (!dialogs.AskFileName) dialogs.AskFileName = recorded.AskFileName;
  if (!dialogs.ShowMessage) dialogs.ShowMessage = recorded.ShowMessage;
  if (!dialogs.ShowError) dialogs.ShowError = recorded.ShowError;
  Form = new TForm1(std::move(dialogs), std::move(actions));
  Form->show();
  QVERIFY(QTest::qWaitForWindowExposed(Form));
  Button1 = Form->findChild<QPushButton*>(QStringLiteral("Button1"));
  Button2 = Form->findChild<QPushButton*>(QStringLiteral("Button2"));
  LabeledEdit1 = Form->findChild<TLabeledEdit*>(QStringLiteral("LabeledEdit1"));
  LabeledEdit2 = Form->findChild<TLabeledEdit*>(QStringLiteral("LabeledEdit2"));
  Memo1 = Form->findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
  Gauge1 = Form->findChild<TGauge*>(QStringLiteral("Gauge1"));
  QVERIFY(Button1 && Button2 && LabeledEdit1 && LabeledEdit2 && Memo1 && Gauge1);
}

void TForm1Test::cleanup() {
  delete Form;
  Form = nullptr;
  delete Recorder;
  Recorder = nullptr;
}

void TForm1Test::controls_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QRect>("geometry");
  QTest::newRow("Gauge1") << "Gauge1" << QRect(24, 192, 393, 25);
  QTest::newRow("Button1") << "Button1" << QRect(24, 64, 75, 25);
  QTest::newRow("LabeledEdit1") << "LabeledEdit1" << QRect(24, 32, 121, 21);
  QTest::newRow("LabeledEdit2") << "LabeledEdit2" << QRect(24, 120, 121, 21);
  QTest::newRow("Button2") << "Button2" << QRect(24, 152, 75, 25);
  QTest::newRow("Memo1") << "Memo1" << QRect(168, 16, 249, 161);
}

void TForm1Test::controls() {
  QFETCH(QString, name);
  QFETCH(QRect, geometry);
  auto* control = Form->findChild<QWidget*>(name);
  QVERIFY(control);
  QCOMPARE(control->parentWidget(), Form);
  QCOMPARE(control->geometry(), geometry);
  QVERIFY(control->isVisible());
}

void TForm1Test::captions_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("caption");
  QTest::addColumn<QRect>("labelGeometry");
  QTest::newRow("Button1") << "Button1"
                           << "Analyze" << QRect();
  QTest::newRow("Button2") << "Button2"
                           << "Create" << QRect();
  // The label 3 pixels above the box: top = 32 - 3 - 13 and 120 - 3 - 13.
  QTest::newRow("LabeledEdit1") << "LabeledEdit1"
                                << "Depth" << QRect(24, 16, 29, 13);
  QTest::newRow("LabeledEdit2") << "LabeledEdit2"
                                << "Length" << QRect(24, 104, 33, 13);
}

void TForm1Test::captions() {
  QFETCH(QString, name);
  QFETCH(QString, caption);
  QFETCH(QRect, labelGeometry);
  if (auto* button = Form->findChild<QPushButton*>(name)) {
    QCOMPARE(button->text(), caption);
    return;
  }
  auto* edit = Form->findChild<TLabeledEdit*>(name);
  QVERIFY(edit);
  QCOMPARE(edit->text(), QString());
  QLabel* label = edit->EditLabel();
  QCOMPARE(label->text(), caption);
  QCOMPARE(label->parentWidget(), Form);
  QCOMPARE(label->pos(), labelGeometry.topLeft());
  QCOMPARE(label->height(), labelGeometry.height());
  // The designed width, or wider where this machine's font needs it.
  const int textWidth = label->fontMetrics().horizontalAdvance(caption);
  QCOMPARE(label->width(), std::max(labelGeometry.width(), textWidth + 1));
  QVERIFY(label->isVisible());
  // The label follows its box.
  const QRect placed = label->geometry();
  edit->move(edit->x() + 10, edit->y() + 20);
  QCOMPARE(label->geometry(), placed.translated(10, 20));
  edit->hide();
  QVERIFY(!label->isVisible());
}

void TForm1Test::windowAndSettings() {
  QCOMPARE(Form->windowTitle(), QStringLiteral("Form1"));
  QCOMPARE(Form->pos(), QPoint(192, 107));
  QCOMPARE(Form->size(), QSize(441, 226));
  // An 8-point face at 96 dpi, for the window and every control in it.
  QCOMPARE(Form->font().pixelSize(), 11);
  QCOMPARE(Button1->font().pixelSize(), 11);
  QCOMPARE(Memo1->font().pixelSize(), 11);
  QCOMPARE(MemoText(), QStringLiteral("Memo1"));
  QVERIFY(!Memo1->isReadOnly());
  QCOMPARE(Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  QCOMPARE(Memo1->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
  QCOMPARE(Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  QCOMPARE(Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  QCOMPARE(Gauge1->minimum(), 0);
  QCOMPARE(Gauge1->maximum(), 100);
  QCOMPARE(Gauge1->value(), 0);
  QCOMPARE(Gauge1->orientation(), Qt::Horizontal);
  QVERIFY(Gauge1->isTextVisible());
  QCOMPARE(Gauge1->text(), QStringLiteral("0%"));
  QCOMPARE(Gauge1->focusPolicy(), Qt::NoFocus);
  auto* dialog = Form->findChild<QFileDialog*>(QStringLiteral("OpenDialog1"));
  QVERIFY(dialog);
  QVERIFY(!dialog->isVisible());
  QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
  QCOMPARE(dialog->fileMode(), QFileDialog::AnyFile);
  QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptOpen);
  QVERIFY(dialog->nameFilters().size() <= 1);
  QVERIFY(dialog->isSizeGripEnabled());
}

void TForm1Test::tabOrder() {
  QApplication::setActiveWindow(Form);
  QVERIFY(QTest::qWaitForWindowActive(Form));
  Button1->setFocus();
  QCOMPARE(QApplication::focusWidget(), Button1);
  const QList<QWidget*> order = {LabeledEdit1, LabeledEdit2, Button2, Memo1, Button1};
  for (QWidget* next : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), next);
  }
  // Tab in the memo moved on above instead of typing a tab.
  QCOMPARE(MemoText(), QStringLiteral("Memo1"));
}

void TForm1Test::memoIsEditable() {
  Memo1->moveCursor(QTextCursor::End);
  QTest::keyClicks(Memo1, QStringLiteral(" typed"));
  QTest::keyClick(Memo1, Qt::Key_Return);
  QTest::keyClicks(Memo1, QStringLiteral("line"));
  QCOMPARE(MemoText(), QStringLiteral("Memo1 typed\nline"));
}

void TForm1Test::cancellingChangesNothing() {
  // Before any analysis: nothing appears and Create still has no model.
  Type(LabeledEdit1, QStringLiteral("2"));
  Click(Button1);
  QCOMPARE(Recorder->FileQuestions, 1);
  QCOMPARE(Gauge1->value(), 0);
  Create(QStringLiteral("5"));
  QCOMPARE(Recorder->Messages, QStringList{NoModelMessage});

  // After an analysis and a generation that left the gauge at 75.
  Analyze(Fixture(Repeated(Symbols, 5)), QStringLiteral("1"));
  Create(QStringLiteral("4"));
  QCOMPARE(Gauge1->value(), 75);
  const QString memo = MemoText();
  Type(LabeledEdit1, QStringLiteral("3"));
  Click(Button1);
  QCOMPARE(Recorder->FileQuestions, 3);
  QCOMPARE(Gauge1->value(), 75);
  QCOMPARE(MemoText(), memo);
  QVERIFY(Recorder->Errors.isEmpty());
  // The depth-1 model is still there: a length of 2 is fine.
  Create(QStringLiteral("2"));
  QCOMPARE(Recorder->Messages, QStringList{NoModelMessage});
  QCOMPARE(MemoText().size(), 2);
}

void TForm1Test::missingFileKeepsPreviousModel() {
  const std::string source = Repeated(Cycle, 5);
  Analyze(Fixture(source), QStringLiteral("3"));
  QCOMPARE(Gauge1->value(), 100);
  Create(QStringLiteral("5"));
  QCOMPARE(Gauge1->value(), 80);

  Analyze(Dir.filePath(QStringLiteral("no such file.txt")), QStringLiteral("1"));
  QCOMPARE(Recorder->Errors, QStringList{QStringLiteral("File not found.")});
  QCOMPARE(Gauge1->value(), 80);

  // Still the depth-3 model.
  Create(QStringLiteral("2"));
  QCOMPARE(Recorder->Messages, QStringList{LengthMessage});
  Create(QStringLiteral("3"));
  QCOMPARE(Tokens(MemoText()).size(), 3);
  QVERIFY(QString::fromStdString(source).contains(MemoText()));
  QCOMPARE(Recorder->Errors.size(), 1);
}

void TForm1Test::lengthCheck_data() {
  QTest::addColumn<QString>("depth");
  QTest::addColumn<QString>("length");
  QTest::addColumn<bool>("refused");
  QTest::newRow("depth 3, length 2") << "3"
                                     << "2" << true;
  QTest::newRow("depth 3, length 3") << "3"
                                     << "3" << false;
  QTest::newRow("depth 3, length 4") << "3"
                                     << "4" << false;
  QTest::newRow("depth 3, length 0") << "3"
                                     << "0" << true;
  QTest::newRow("depth 3, length -3") << "3"
                                      << "-3" << true;
  QTest::newRow("depth 1, length 1") << "1"
                                     << "1" << false;
  QTest::newRow("depth 5, length 4") << "5"
                                     << "4" << true;
  QTest::newRow("depth 5, length 5") << "5"
                                     << "5" << false;
  QTest::newRow("depth 4, length $1E") << "4"
                                       << "$1E" << false;
  QTest::newRow("depth 4, length 40 with blanks") << " 4"
                                                  << "  40" << false;
}

void TForm1Test::lengthCheck() {
  QFETCH(QString, depth);
  QFETCH(QString, length);
  QFETCH(bool, refused);
  const std::string source = Repeated(Cycle, 10);
  Analyze(Fixture(source), depth);
  QCOMPARE(Gauge1->value(), 100);
  Create(length);
  QVERIFY(Recorder->Errors.isEmpty());
  if (refused) {
    QCOMPARE(Recorder->Messages, QStringList{LengthMessage});
    QCOMPARE(MemoText(), QStringLiteral("Memo1"));
    QCOMPARE(Gauge1->value(), 100);
    return;
  }
  QVERIFY(Recorder->Messages.isEmpty());
  const QString text = MemoText();
  QCOMPARE(Tokens(text).size(), length.trimmed().startsWith('$') ? 30 : length.trimmed().toInt());
  const QStringList vocabulary = {"one", "two", "three", " "};
  for (const QString& token : Tokens(text)) QVERIFY2(vocabulary.contains(token), qPrintable(token));
  if (depth.trimmed().toInt() >= 3) QVERIFY(QString::fromStdString(source).contains(text));
}

void TForm1Test::depthBoxReadOnlyByAnalysis() {
  const QString file = Fixture(Repeated(Symbols, 5));
  Analyze(file, QStringLiteral("3"));
  Type(LabeledEdit1, QStringLiteral("1"));
  Create(QStringLiteral("2"));
  QCOMPARE(Recorder->Messages, QStringList{LengthMessage});
  QCOMPARE(MemoText(), QStringLiteral("Memo1"));
  // A bad text in the box does not matter either until the next analysis.
  Type(LabeledEdit1, QStringLiteral("x"));
  Create(QStringLiteral("3"));
  QCOMPARE(MemoText().size(), 3);
  QVERIFY(Recorder->Errors.isEmpty());

  Analyze(file, QStringLiteral("1"));
  Create(QStringLiteral("2"));
  QCOMPARE(MemoText().size(), 2);
  QCOMPARE(Recorder->Messages.size(), 1);
  QVERIFY(Recorder->Errors.isEmpty());
}

void TForm1Test::createBeforeAnalysisIsRefused() {
  Create(QStringLiteral("5"));
  QCOMPARE(Recorder->Messages, QStringList{NoModelMessage});
  QVERIFY(Recorder->Errors.isEmpty());
  QCOMPARE(MemoText(), QStringLiteral("Memo1"));
  QCOMPARE(Gauge1->value(), 0);
  // The length is converted first.
  Create(QStringLiteral("five"));
  QCOMPARE(Recorder->Errors, QStringList{QStringLiteral("'five' is not a valid integer value.")});
  QCOMPARE(Recorder->Messages.size(), 1);
}

void TForm1Test::badLengthChangesNothing_data() {
  QTest::addColumn<QString>("length");
  QTest::addColumn<QString>("error");
  QTest::newRow("letter") << "x"
                          << "'x' is not a valid integer value.";
  QTest::newRow("polish letter") << QStringLiteral(u"5ż") << QStringLiteral(u"'5ż' is not a valid integer value.");
  // Characters that code page 1250 lacks are quoted as typed.
  QTest::newRow("japanese") << QStringLiteral(u"日本") << QStringLiteral(u"'日本' is not a valid integer value.");
  QTest::newRow("digit and ideograph") << QStringLiteral(u"7日")
                                       << QStringLiteral(u"'7日' is not a valid integer value.");
}

void TForm1Test::badLengthChangesNothing() {
  QFETCH(QString, length);
  QFETCH(QString, error);
  Analyze(Fixture(Repeated(Cycle, 5)), QStringLiteral("1"));
  Create(QStringLiteral("4"));
  const QString memo = MemoText();
  QCOMPARE(Gauge1->value(), 75);
  Create(length);
  QCOMPARE(Recorder->Errors, QStringList{error});
  QVERIFY(Recorder->Messages.isEmpty());
  QCOMPARE(MemoText(), memo);
  QCOMPARE(Gauge1->value(), 75);
}

void TForm1Test::badDepth_data() {
  QTest::addColumn<QString>("depth");
  QTest::addColumn<QString>("error");
  QTest::newRow("letters") << "abc"
                           << "'abc' is not a valid integer value.";
  QTest::newRow("japanese") << QStringLiteral(u"日本") << QStringLiteral(u"'日本' is not a valid integer value.");
  QTest::newRow("zero") << "0"
                        << "Depth must be from 1 to 100.";
  QTest::newRow("101") << "101"
                       << "Depth must be from 1 to 100.";
}

void TForm1Test::badDepth() {
  QFETCH(QString, depth);
  QFETCH(QString, error);
  const QString file = Fixture(Repeated(Cycle, 5));
  Analyze(file, QStringLiteral("2"));
  QCOMPARE(Gauge1->value(), 100);
  Analyze(file, depth);
  QCOMPARE(Recorder->Errors, QStringList{error});
  // A depth that is not one fails before the analysis's first report: the
  // gauge shows what it showed.
  QCOMPARE(Gauge1->value(), 100);
  // The failed analysis dropped the previous model; the window goes on.
  Create(QStringLiteral("5"));
  QCOMPARE(Recorder->Messages, QStringList{NoModelMessage});
  Analyze(file, QStringLiteral("2"));
  Create(QStringLiteral("5"));
  QCOMPARE(Tokens(MemoText()).size(), 5);
  QCOMPARE(Recorder->Errors.size(), 1);
}

void TForm1Test::memoDisplay_data() {
  // A file of exactly `depth` tokens is the model's only window, so a text
  // of that length is the file itself.
  QTest::addColumn<std::string>("file");
  QTest::addColumn<int>("depth");
  QTest::addColumn<QString>("memo");
  QTest::newRow("CR LF") << std::string("a\r\nb") << 4 << QStringLiteral("a\nb");
  QTest::newRow("lone CR") << std::string("a\rb") << 3 << QStringLiteral("a\nb");
  QTest::newRow("lone LF") << std::string("a\nb") << 3 << QStringLiteral("a\nb");
  QTest::newRow("all three and LF CR") << std::string("1\r\n2\r3\n4\n\r5") << 11 << QStringLiteral("1\n2\n3\n4\n\n5");
  QTest::newRow("byte 0 does not end the text")
      << std::string("ab\0cd", 5) << 3 << QString(QStringLiteral("ab") + QChar(0) + QStringLiteral("cd"));
  QTest::newRow("polish") << std::string("Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9") << 3 << QStringLiteral(u"Zażółć gęślą");
  // A UTF-8 file is shown as UTF-8, whatever its script.
  QTest::newRow("polish UTF-8") << std::string("Zażółć gęślą") << 3 << QStringLiteral(u"Zażółć gęślą");
  QTest::newRow("UTF-8 lines") << std::string("żółw\r\nłąka\rЖ") << 6 << QStringLiteral(u"żółw\nłąka\nЖ");
  QTest::newRow("UTF-8 kana, an emoji") << std::string("テスト😀") << 4 << QStringLiteral(u"テスト😀");
  QString undefined;
  for (char16_t code : {u'\x81', u'\x83', u'\x88', u'\x90', u'\x98'}) undefined += QChar(code);
  QTest::newRow("undefined bytes") << std::string("\x81\x83\x88\x90\x98") << 5 << undefined;
}

void TForm1Test::memoDisplay() {
  QFETCH(std::string, file);
  QFETCH(int, depth);
  QFETCH(QString, memo);
  Analyze(Fixture(file), QString::number(depth));
  Create(QString::number(depth));
  QVERIFY(Recorder->Errors.isEmpty());
  QVERIFY(Recorder->Messages.isEmpty());
  QCOMPARE(MemoText(), memo);
  QCOMPARE(Memo1->blockCount(), memo.count('\n') + 1);
}

void TForm1Test::memoShowsOnlyTheLastText() {
  Analyze(Fixture(Repeated(Symbols, 10)), QStringLiteral("1"));
  Create(QStringLiteral("60"));
  const QString first = MemoText();
  QCOMPARE(first.size(), 60);
  Create(QStringLiteral("60"));
  const QString second = MemoText();
  QCOMPARE(second.size(), 60);
  // Independent draws of 60 tokens from seven choices: equal texts would
  // mean the generator was restarted.
  QVERIFY(first != second);
}

void TForm1Test::textOverMemoCapacityIsRefused() {
  // Words of 1 MiB separated by spaces: at depth 2 a text alternates word
  // and space, so 20 tokens would need 10 MiB.
  const std::string word(size_t{1} << 20, 'w');
  Analyze(Fixture(word + " " + word + " " + word), QStringLiteral("2"));
  Create(QStringLiteral("20"));
  QCOMPARE(Recorder->Errors, QStringList{QStringLiteral("Text exceeds memo capacity.")});
  QCOMPARE(MemoText(), QStringLiteral("Memo1"));
  // The model stays usable; the memo wraps the 1 MiB word anywhere.
  // (shown in parts cut where its lines begin, longParagraphsAreCut...).
  Create(QStringLiteral("2"));
  QCOMPARE(Recorder->Errors.size(), 1);
  QString shown = MemoText();
  QVERIFY(Memo1->blockCount() > 1);
  shown.remove(QLatin1Char('\n'));
  QCOMPARE(Tokens(shown).size(), 2);
  QCOMPARE(Memo1->wordWrapMode(), QTextOption::WrapAnywhere);
  // A text of short words brings the usual wrapping back.
  Analyze(Fixture(Repeated(Cycle, 5)), QStringLiteral("3"));
  Create(QStringLiteral("5"));
  QCOMPARE(Tokens(MemoText()).size(), 5);
  QCOMPARE(Memo1->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
}

void TForm1Test::memoWrapMode_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QTextOption::WrapMode>("mode");
  const auto words = QTextOption::WrapAtWordBoundaryOrAnywhere;
  const QString limit(LongWordLimit, QChar('w'));
  QTest::newRow("prose") << "one two three" << words;
  QTest::newRow("empty") << QString() << words;
  QTest::newRow("word at the limit") << QString("a " + limit + " b") << words;
  QTest::newRow("limit between breaks") << QString(limit + "\n" + limit + "\t" + limit) << words;
  QTest::newRow("word past the limit") << QString("a " + limit + "w b") << QTextOption::WrapAnywhere;
  QTest::newRow("long run at the end") << QString("a\n" + limit + "!") << QTextOption::WrapAnywhere;
}

void TForm1Test::memoWrapMode() {
  QFETCH(QString, text);
  QFETCH(QTextOption::WrapMode, mode);
  QCOMPARE(MemoWrapMode(text), mode);
}

void TForm1Test::gaugeAfterGeneration_data() {
  // Generation reports after each token past the first `depth`, the share
  // of the length that stands before it; a text of `depth` tokens reports
  // nothing, so the gauge keeps the analysis' 100.
  QTest::addColumn<QString>("depth");
  QTest::addColumn<QString>("length");
  QTest::addColumn<int>("gauge");
  QTest::newRow("1 of 4") << "1"
                          << "4" << 75;
  QTest::newRow("2 of 3") << "2"
                          << "3" << 67;
  QTest::newRow("3 of 8") << "3"
                          << "8" << 88;
  QTest::newRow("3 of 3") << "3"
                          << "3" << 100;
  QTest::newRow("1 of 1000") << "1"
                             << "1000" << 100;
}

void TForm1Test::gaugeAfterGeneration() {
  QFETCH(QString, depth);
  QFETCH(QString, length);
  QFETCH(int, gauge);
  Analyze(Fixture(Repeated(Symbols, 5)), depth);
  QCOMPARE(Gauge1->value(), 100);
  QCOMPARE(Gauge1->text(), QStringLiteral("100%"));
  Create(length);
  QCOMPARE(MemoText().size(), length.toInt());
  QCOMPARE(Gauge1->value(), gauge);
  QCOMPARE(Gauge1->text(), QStringLiteral("%1%").arg(gauge));
}

void TForm1Test::gaugePaintsEachNewValueAtOnce() {
  QApplication::processEvents();
  TPaintLog log(Gauge1);
  // 1000 bytes report a growing percentage many times over.
  Analyze(Fixture(Repeated("abcd ", 200)), QStringLiteral("1"));
  // Painted during the analysis, once per new value, in order.
  QVERIFY2(log.Values.size() > 10, qPrintable(QString::number(log.Values.size())));
  QCOMPARE(log.Values.back(), 100);
  for (qsizetype i = 1; i < log.Values.size(); ++i) QVERIFY(log.Values[i - 1] < log.Values[i]);

  // 5000 tokens report 4999 times, with about 100 distinct values; the
  // gauge starts from the analysis' 100 and comes down to 0 first.
  log.Values.clear();
  Create(QStringLiteral("5000"));
  QVERIFY2(log.Values.size() > 10, qPrintable(QString::number(log.Values.size())));
  QVERIFY2(log.Values.size() <= 101, qPrintable(QString::number(log.Values.size())));
  QCOMPARE(log.Values.front(), 0);
  for (qsizetype i = 1; i < log.Values.size(); ++i) QVERIFY(log.Values[i - 1] < log.Values[i]);
  QCOMPARE(log.Values.back(), 100);
}

void TForm1Test::gaugeReachesHundredWhenTheModelIsReady_data() {
  // Depths in each layout: counted level by level (3), with levels keyed by
  // Ids and derived at the end (5), and sorted into edges (20).
  QTest::addColumn<QString>("depth");
  QTest::newRow("depth 3") << "3";
  QTest::newRow("depth 5") << "5";
  QTest::newRow("depth 20") << "20";
}

void TForm1Test::gaugeReachesHundredWhenTheModelIsReady() {
  QFETCH(QString, depth);
  THeldActions actions;
  MakeForm(actions.Actions());
  // Each report, with whether the model could be generated from then: its
  // root list laid out, the last thing the freeze does. Written on the
  // action's thread, read once the action has ended.
  QList<QPair<int, bool>> reports;
  actions.Observe = [&reports](const TTextModel& model, int percent) {
    reports << qMakePair(percent, model.Model() != nullptr && model.Frozen().List(RootList).Head != Nil);
  };
  TPaintLog log(Gauge1);
  // Enough tokens for the reading to report many times.
  Analyze(Fixture(Repeated("one two three four five six seven eight nine ten ", 400)), depth);
  QVERIFY(Recorder->Errors.isEmpty());
  QVERIFY(reports.size() > 10);
  QCOMPARE(reports.front().first, 0);
  for (qsizetype i = 1; i < reports.size(); ++i) QVERIFY(reports[i - 1].first <= reports[i].first);
  // 100 is the last report, made once, when the model is ready; every
  // report before it came while the model was still being built.
  QCOMPARE(reports.back().first, 100);
  QVERIFY2(reports.back().second, "100 was reported before the model was ready");
  for (qsizetype i = 0; i + 1 < reports.size(); ++i) {
    QVERIFY(reports[i].first < 100);
    QVERIFY(!reports[i].second);
  }
  QCOMPARE(log.Values.back(), 100);
  QCOMPARE(log.Values.count(100), 1);
  QCOMPARE(Gauge1->value(), 100);
}

void TForm1Test::inputDuringActionIsDropped_data() {
  // Each row holds an action at its first report, gives one input to the
  // window meanwhile, and lets the action end: the window must end up as
  // if the input had never been given. Input comes as the window system
  // delivers it, through the window (a key to the widget with the focus),
  // or sent to the widget directly.
  QTest::addColumn<bool>("generation");
  QTest::addColumn<QString>("target");
  QTest::addColumn<QString>("key");  // empty: a click; "Tab": the Tab key
  QTest::addColumn<bool>("direct");
  QTest::newRow("analysis, click on Analyze") << false << "Button1"
                                              << "" << false;
  QTest::newRow("analysis, click on Create") << false << "Button2"
                                             << "" << false;
  QTest::newRow("analysis, click in Depth") << false << "LabeledEdit1"
                                            << "" << false;
  QTest::newRow("analysis, key in Depth") << false << "LabeledEdit1"
                                          << "9" << false;
  QTest::newRow("analysis, key in Length") << false << "LabeledEdit2"
                                           << "9" << false;
  QTest::newRow("analysis, key in the memo") << false << "Memo1"
                                             << "x" << false;
  QTest::newRow("analysis, Tab") << false << "LabeledEdit1"
                                 << "Tab" << false;
  QTest::newRow("analysis, click on Analyze, direct") << false << "Button1"
                                                      << "" << true;
  QTest::newRow("analysis, key in Depth, direct") << false << "LabeledEdit1"
                                                  << "9" << true;
  QTest::newRow("generation, click on Create") << true << "Button2"
                                               << "" << false;
  QTest::newRow("generation, click on Analyze") << true << "Button1"
                                                << "" << false;
  QTest::newRow("generation, key in Length") << true << "LabeledEdit2"
                                             << "9" << false;
  QTest::newRow("generation, key in Depth") << true << "LabeledEdit1"
                                            << "9" << false;
  QTest::newRow("generation, click on Create, direct") << true << "Button2"
                                                       << "" << true;
}

void TForm1Test::inputDuringActionIsDropped() {
  QFETCH(bool, generation);
  QFETCH(QString, target);
  QFETCH(QString, key);
  QFETCH(bool, direct);
  THeldActions held;
  const auto letGo = qScopeGuard([&] { LetGo(held); });
  MakeForm(held.Actions());
  QApplication::setActiveWindow(Form);
  QVERIFY(QTest::qWaitForWindowActive(Form));
  const QString file = Fixture(Repeated(Symbols, 10));
  Type(LabeledEdit2, QStringLiteral("50"));
  if (generation) Analyze(file, QStringLiteral("1"));
  Type(LabeledEdit1, QStringLiteral("1"));
  const int startedBefore = held.Started;

  held.Hold = true;
  if (generation) {
    QTest::mouseClick(Button2, Qt::LeftButton);
  } else {
    Recorder->FileAnswers.push_back(file);
    QTest::mouseClick(Button1, Qt::LeftButton);
  }
  QVERIFY(Form->ActionRunning());
  held.Waiting.acquire();
  const int questions = Recorder->FileQuestions;
  // A second analysis would find a file to analyse.
  Recorder->FileAnswers.push_back(file);

  // The window's thread goes on meanwhile: the first report reaches the
  // gauge, and the memo is painted when asked.
  TPaintCount memoPaints(Memo1->viewport());
  Memo1->viewport()->update();
  QCoreApplication::processEvents();
  QCOMPARE(Gauge1->value(), int(held.FirstReport));
  QVERIFY(memoPaints.Paints > 0);
  QVERIFY(QGuiApplication::overrideCursor() != nullptr);
  QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);

  auto* widget = Form->findChild<QWidget*>(target);
  QVERIFY(widget);
  if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) widget = memo->viewport();
  if (!key.isEmpty()) widget->setFocus();  // a program may still move the focus
  QWidget* const focus = QApplication::focusWidget();
  if (key.isEmpty()) {
    if (direct) QTest::mouseClick(widget, Qt::LeftButton);
    else QTest::mouseClick(Form->windowHandle(), Qt::LeftButton, {}, widget->mapTo(Form, widget->rect().center()));
  } else if (key == "Tab") {
    QTest::keyClick(Form->windowHandle(), Qt::Key_Tab);
  } else {
    if (direct) QTest::keyClicks(widget, key);
    else QTest::keyClick(Form->windowHandle(), key.at(0).toLatin1());
  }
  QCoreApplication::processEvents();
  QVERIFY(Form->ActionRunning());

  held.GoOn.release();
  WaitForAction();
  QCOMPARE(held.Started, startedBefore + 1);
  QCOMPARE(held.Returned, held.Started);
  QCOMPARE(Recorder->FileQuestions, questions);
  QVERIFY(Recorder->Messages.isEmpty());
  QVERIFY(Recorder->Errors.isEmpty());
  QCOMPARE(LabeledEdit1->text(), QStringLiteral("1"));
  QCOMPARE(LabeledEdit2->text(), QStringLiteral("50"));
  QCOMPARE(QApplication::focusWidget(), focus);
  // A text of 50 tokens reports 49 / 50 last.
  if (generation) QCOMPARE(MemoText().size(), 50);
  else QCOMPARE(MemoText(), QStringLiteral("Memo1"));
  QCOMPARE(Gauge1->value(), generation ? 98 : 100);
  QCOMPARE(QGuiApplication::overrideCursor(), nullptr);

  // Once the action has ended, the window takes input again, through the
  // window as well.
  LabeledEdit1->setFocus();
  QTest::keyClick(Form->windowHandle(), '2');
  QCOMPARE(LabeledEdit1->text(), QStringLiteral("12"));
  QTest::mouseClick(Form->windowHandle(), Qt::LeftButton, {}, Button2->geometry().center());
  WaitForAction();
  QCOMPARE(held.Started, startedBefore + 2);
}

void TForm1Test::closingDuringAction_data() {
  QTest::addColumn<bool>("generation");
  QTest::newRow("analysis") << false;
  QTest::newRow("generation") << true;
}

void TForm1Test::closingDuringAction() {
  QFETCH(bool, generation);
  THeldActions held;
  const auto letGo = qScopeGuard([&] { LetGo(held); });
  MakeForm(held.Actions());
  const QString file = Fixture(Repeated(Symbols, 10));
  if (generation) Analyze(file, QStringLiteral("1"));
  const int gauge = Gauge1->value();

  held.Hold = true;
  if (generation) {
    Type(LabeledEdit2, QStringLiteral("50"));
    QTest::mouseClick(Button2, Qt::LeftButton);
  } else {
    Type(LabeledEdit1, QStringLiteral("1"));
    Recorder->FileAnswers.push_back(file);
    QTest::mouseClick(Button1, Qt::LeftButton);
  }
  held.Waiting.acquire();
  // Not closed while the action runs.
  QVERIFY(!Form->close());
  QVERIFY(Form->isVisible());
  QVERIFY(Form->ActionRunning());

  held.GoOn.release();
  WaitForAction();
  // The action ended at the report after the close, which threw; nothing
  // was shown or written, and the window closed.
  QCOMPARE(held.ReportsAfterHold, 1);
  QCOMPARE(held.Returned, held.Started - 1);
  QVERIFY(Recorder->Messages.isEmpty());
  QVERIFY(Recorder->Errors.isEmpty());
  QCOMPARE(MemoText(), QStringLiteral("Memo1"));
  QCOMPARE(Gauge1->value(), generation ? int(held.FirstReport) : gauge);
  QVERIFY(!Form->isVisible());
}

void TForm1Test::inputWhileTheResultIsShownIsDropped() {
  // Input that the window system queues while the window's thread puts the
  // text in the memo (a key in Depth, a click on Analyze) waits behind the
  // showing and is dropped with the input made during the work.
  QApplication::setActiveWindow(Form);
  QVERIFY(QTest::qWaitForWindowActive(Form));
  Analyze(Fixture(Repeated(Symbols, 10)), QStringLiteral("1"));
  Type(LabeledEdit1, QStringLiteral("1"));
  const int questions = Recorder->FileQuestions;
  bool posted = false;
  const QPoint center = Button1->rect().center();
  connect(Memo1, &QPlainTextEdit::textChanged, Form, [&] {
    if (posted || Memo1->toPlainText().isEmpty()) return;
    posted = true;
    QCoreApplication::postEvent(LabeledEdit1, new QKeyEvent(QEvent::KeyPress, Qt::Key_9, Qt::NoModifier, "9"));
    QCoreApplication::postEvent(LabeledEdit1, new QKeyEvent(QEvent::KeyRelease, Qt::Key_9, Qt::NoModifier, "9"));
    const QPointF at(center), global(Button1->mapToGlobal(center));
    QCoreApplication::postEvent(
        Button1, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(
        Button1, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
  });
  Create(QStringLiteral("50"));
  QVERIFY(posted);
  QCoreApplication::processEvents();
  QVERIFY(!Form->ActionRunning());
  QCOMPARE(LabeledEdit1->text(), QStringLiteral("1"));
  QCOMPARE(Recorder->FileQuestions, questions);
  QVERIFY(Recorder->Errors.isEmpty());
  QCOMPARE(MemoText().size(), 50);
}

void TForm1Test::enterClicksTheFocusedButton_data() {
  QTest::addColumn<QString>("button");
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("modifiers");
  QTest::newRow("Enter on Analyze") << "Button1" << int(Qt::Key_Return) << int(Qt::NoModifier);
  QTest::newRow("keypad Enter on Analyze") << "Button1" << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
  QTest::newRow("Space on Analyze") << "Button1" << int(Qt::Key_Space) << int(Qt::NoModifier);
  QTest::newRow("Enter on Create") << "Button2" << int(Qt::Key_Return) << int(Qt::NoModifier);
  QTest::newRow("keypad Enter on Create") << "Button2" << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
}

void TForm1Test::enterClicksTheFocusedButton() {
  // A key on the focused button, through the window as the window system
  // delivers it, clicks it once: Analyze asks for a file, Create writes a
  // text.
  QFETCH(QString, button);
  QFETCH(int, key);
  QFETCH(int, modifiers);
  QApplication::setActiveWindow(Form);
  QVERIFY(QTest::qWaitForWindowActive(Form));
  Analyze(Fixture(Repeated(Symbols, 10)), QStringLiteral("1"));
  Type(LabeledEdit2, QStringLiteral("7"));
  const int questions = Recorder->FileQuestions;
  const QString memo = MemoText();
  auto* target = Form->findChild<QPushButton*>(button);
  target->setFocus();
  QTest::keyClick(Form->windowHandle(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
  WaitForAction();
  if (target == Button1) {
    QCOMPARE(Recorder->FileQuestions, questions + 1);
  } else {
    QCOMPARE(MemoText().size(), 7);
    QVERIFY(MemoText() != memo);
  }
  QVERIFY(Recorder->Errors.isEmpty());
}

void TForm1Test::keptWithinTheScreen() {
  // At its designed place where that fits the screen's available area
  // (with the designed frame of 449 x 260); otherwise moved up and left
  // into it, as far as the area allows.
  const QRect area = Form->screen()->availableGeometry();
  const QRect designed(QPoint(192, 107), QSize(449, 260));
  const QRect outer(Form->pos(), designed.size());
  if (area.contains(designed)) {
    QCOMPARE(Form->pos(), designed.topLeft());
    return;
  }
  QVERIFY(outer.left() >= area.left() && outer.top() >= area.top());
  QVERIFY(outer.right() <= area.right() || outer.left() == area.left());
  QVERIFY(outer.bottom() <= area.bottom() || outer.top() == area.top());
  QVERIFY(outer.left() <= designed.left() && outer.top() <= designed.top());
}

void TForm1Test::savesTheTextAsItWasDrawn() {
  // The text's bytes as drawn (code page 1250 with CR LF), not the memo's
  // decoded lines, and not what the user typed into the memo since; a file
  // of that name is replaced whole.
  std::string drawn;
  TModelActions actions = ModelActions();
  actions.Generate = [&drawn, generate = actions.Generate](const TFrozenModel& model, TRandom& random, int32_t length,
                                                           const ProgressSink& progress) {
    drawn = generate(model, random, length, progress);
    return drawn;
  };
  int asked = 0;
  const QString target = Dir.filePath(QStringLiteral("saved.txt"));
  std::optional<QString> answer = target;
  TDialogs dialogs = Recorder->Dialogs();
  dialogs.AskSaveFileName = [&]() -> std::optional<QString> {
    ++asked;
    return answer;
  };
  MakeForm(std::move(actions), std::move(dialogs));
  {
    QFile old(target);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("an older file, longer than the text will be, which it replaces whole");
  }
  auto* save = Form->findChild<QAction*>(QStringLiteral("SaveTextAction"));
  QVERIFY(save);
  QCOMPARE(save->text(), QStringLiteral(u"Save Text As\u2026"));
  QCOMPARE(save->shortcut(), QKeySequence(QKeySequence::Save));
  // Nothing to save before a text is made.
  QVERIFY(!save->isEnabled());
  Analyze(Fixture("za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9\r\nja\x9F\xF1. "), QStringLiteral("1"));
  Create(QStringLiteral("40"));
  QVERIFY(save->isEnabled());
  QVERIFY(drawn.find('\r') != std::string::npos || drawn.find('\xB9') != std::string::npos);
  QTest::keyClicks(Memo1, QStringLiteral("typed"));
  QApplication::setActiveWindow(Form);
  QVERIFY(QTest::qWaitForWindowActive(Form));
  QTest::keySequence(Form->windowHandle(), QKeySequence::Save);
  QCOMPARE(asked, 1);
  QVERIFY(Recorder->Errors.isEmpty());
  const auto savedBytes = [&] {
    QFile saved(target);
    return saved.open(QIODevice::ReadOnly) ? saved.readAll() : QByteArray("<unreadable>");
  };
  const QByteArray expected(drawn.data(), static_cast<qsizetype>(drawn.size()));
  QCOMPARE(savedBytes(), expected);
  // A file that cannot be written is reported, and the one there stays.
  answer = Dir.filePath(QStringLiteral("no/such/folder/saved.txt"));
  save->trigger();
  QCOMPARE(asked, 2);
  QCOMPARE(Recorder->Errors.size(), 1);
  QVERIFY2(Recorder->Errors.front().startsWith(QStringLiteral("The text could not be saved: ")),
           qPrintable(Recorder->Errors.front()));
  QCOMPARE(savedBytes(), expected);
  // Cancelled: nothing happens.
  answer = std::nullopt;
  save->trigger();
  QCOMPARE(asked, 3);
  QCOMPARE(Recorder->Errors.size(), 1);
  // The memo's own menu holds it.
  bool listed = false;
  QTimer::singleShot(0, [&] {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      listed = menu->actions().contains(save);
      menu->close();
    }
  });
  emit Memo1->customContextMenuRequested(QPoint(5, 5));
  QVERIFY(listed);
}

void TForm1Test::longParagraphsAreCutWhereLinesBegin_data() {
  // Texts of one paragraph of well over LongParagraph characters: words
  // (wrapped at word boundaries) and one long run of separators (wrapped
  // anywhere).
  QTest::addColumn<std::string>("file");
  QTest::addColumn<QString>("depth");
  QTest::addColumn<QString>("length");
  QTest::newRow("words") << Repeated(Cycle, 5) << "3"
                         << "100000";
  QTest::newRow("one long run") << Repeated(Symbols, 5) << "1"
                                << "150000";
}

void TForm1Test::longParagraphsAreCutWhereLinesBegin() {
  // The memo shows the long paragraph in parts of a few thousand
  // characters, each beginning where a displayed line begins: line for
  // line, it shows what one paragraph of the text shows.
  QFETCH(std::string, file);
  QFETCH(QString, depth);
  QFETCH(QString, length);
  Analyze(Fixture(file), depth);
  Create(length);
  QVERIFY(Recorder->Errors.isEmpty());
  const QString shown = MemoText();
  QString whole = shown;
  whole.remove(QLatin1Char('\n'));
  QCOMPARE(whole.size(), shown.size() - (Memo1->blockCount() - 1));
  QVERIFY2(whole.size() > 2 * LongParagraph, qPrintable(QString::number(whole.size())));
  QVERIFY2(Memo1->blockCount() > whole.size() / ParagraphCut / 2, qPrintable(QString::number(Memo1->blockCount())));
  qsizetype longestPart = 0;
  for (QTextBlock block = Memo1->document()->firstBlock(); block.isValid(); block = block.next())
    longestPart = std::max<qsizetype>(longestPart, block.length() - 1);
  QVERIFY2(longestPart < 2 * ParagraphCut, qPrintable(QString::number(longestPart)));
  const auto linesOf = [](QPlainTextEdit& edit) {
    QStringList lines;
    QTextDocument& document = *edit.document();
    for (QTextBlock block = document.firstBlock(); block.isValid(); block = block.next()) {
      document.documentLayout()->blockBoundingRect(block);
      const QTextLayout* layout = block.layout();
      for (int k = 0; k < layout->lineCount(); ++k)
        lines << block.text().mid(layout->lineAt(k).textStart(), layout->lineAt(k).textLength());
    }
    return lines;
  };
  // The same text as one paragraph, in a memo like it.
  QPlainTextEdit reference(Form);
  reference.setFont(Memo1->font());
  reference.setGeometry(Memo1->geometry());
  reference.setLineWrapMode(Memo1->lineWrapMode());
  reference.setWordWrapMode(Memo1->wordWrapMode());
  reference.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  reference.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  reference.show();
  reference.setPlainText(whole);
  QCOMPARE(reference.blockCount(), 1);
  QCOMPARE(linesOf(*Memo1), linesOf(reference));
}

void TForm1Test::seedsItsGeneratorFromTheTimeOfDay() {
  // The window seeds its generator once, as it is made, with the time of
  // day in milliseconds: its first text is the one a seed of that span of
  // milliseconds draws (and not that of a fixed seed such as 0).
  const uint64_t before = TimeOfDaySeed();
  MakeForm({});
  const uint64_t after = TimeOfDaySeed();
  if (after < before) QSKIP("the day turned while the window was made");
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += 'w' + std::to_string(i * 7 % 13) + ' ';
  const QString file = Fixture(bytes);
  Analyze(file, QStringLiteral("1"));
  Create(QStringLiteral("40"));
  TTextModel model;
  AnalyzeFile(model, QFile::encodeName(file).toStdString(), "1", nullptr);
  const auto textOf = [&](uint64_t seed) {
    TRandom random(seed);
    return QString::fromLatin1(GenerateText(model.Frozen(), random, 40, nullptr));
  };
  bool found = false;
  for (uint64_t seed = before; seed <= after && !found; ++seed) found = MemoText() == textOf(seed);
  QVERIFY2(found, qPrintable(QStringLiteral("no seed from %1 to %2 draws %3").arg(before).arg(after).arg(MemoText())));
  if (before > 0) QVERIFY(MemoText() != textOf(0));
}

void TForm1Test::refusedMemoryIsReportedAndTheWindowGoesOn_data() {
  QTest::addColumn<bool>("generation");
  QTest::newRow("analysis") << false;
  QTest::newRow("generation") << true;
}

void TForm1Test::refusedMemoryIsReportedAndTheWindowGoesOn() {
  // The system refuses an allocation of the first action of its kind: the
  // window shows "Out of memory." and goes on as before.
  QFETCH(bool, generation);
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  TModelActions actions = ModelActions();
  if (generation) {
    actions.Generate = [refuse, generate = actions.Generate](const TFrozenModel& model, TRandom& random, int32_t length,
                                                             const ProgressSink& progress) {
      if (refuse->exchange(false)) throw std::bad_alloc();
      return generate(model, random, length, progress);
    };
  } else {
    actions.Analyze = [refuse, analyze = actions.Analyze](TTextModel& model, const std::string& fileName,
                                                          std::string_view depthText, const ProgressSink& progress) {
      if (refuse->exchange(false)) throw std::bad_alloc();
      analyze(model, fileName, depthText, progress);
    };
  }
  MakeForm(std::move(actions));
  const QString file = Fixture(Repeated(Cycle, 5));
  Analyze(file, QStringLiteral("3"));
  if (!generation) {
    QCOMPARE(Recorder->Errors, QStringList{QStringLiteral("Out of memory.")});
    Analyze(file, QStringLiteral("3"));
  }
  Create(QStringLiteral("6"));
  if (generation) {
    QCOMPARE(Recorder->Errors, QStringList{QStringLiteral("Out of memory.")});
    QCOMPARE(MemoText(), QStringLiteral("Memo1"));
    Create(QStringLiteral("6"));
  }
  QCOMPARE(Recorder->Errors.size(), 1);
  QCOMPARE(Tokens(MemoText()).size(), 6);
  QCOMPARE(Gauge1->value(), 83);  // 5 of 6
}

PASTICHE_QTEST_MAIN(TForm1Test)
#include "form1_test.moc"
