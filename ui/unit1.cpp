#include "ui/unit1.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "model/analysis.h"
#include "model/int_conversion.h"
#include "model/model_file.h"
#include "ui/code_page.h"
#include "ui/gauge.h"
#include "ui/input_guard.h"
#include "ui/labeled_edit.h"

namespace pastiche {

QTextOption::WrapMode MemoWrapMode(QStringView text) {
  qsizetype run = 0;
  for (const QChar c : text) {
    run = c.isSpace() ? 0 : run + 1;
    if (run > LongWordLimit) return QTextOption::WrapAnywhere;
  }
  return QTextOption::WrapAtWordBoundaryOrAnywhere;
}

void ShowInMemo(QPlainTextEdit& memo, const QString& text) {
  // A change of wrap mode lays out the text in place again, so the old
  // text goes first: it may hold the long word the new mode is slow on.
  const QTextOption::WrapMode mode = MemoWrapMode(text);
  if (memo.wordWrapMode() != mode) {
    memo.clear();
    memo.setWordWrapMode(mode);
  }
  memo.setPlainText(text);
  // Where the displayed lines of each long paragraph begin, laid out once
  // as the memo lays it out.
  QTextDocument& document = *memo.document();
  std::vector<qsizetype> cuts;
  for (QTextBlock block = document.firstBlock(); block.isValid(); block = block.next()) {
    if (block.length() <= LongParagraph) continue;
    document.documentLayout()->blockBoundingRect(block);
    const QTextLayout* layout = block.layout();
    if (layout == nullptr) continue;
    qsizetype last = 0;
    for (int k = 1; k < layout->lineCount(); ++k) {
      const qsizetype start = layout->lineAt(k).textStart();
      if (start - last < ParagraphCut || block.length() - 1 - start < ParagraphCut / 2) continue;
      cuts.push_back(block.position() + start);
      last = start;
    }
  }
  if (cuts.empty()) return;
  QString cut;
  cut.reserve(text.size() + static_cast<qsizetype>(cuts.size()));
  qsizetype from = 0;
  for (const qsizetype at : cuts) {
    cut.append(QStringView(text).mid(from, at - from));
    cut.append(QLatin1Char('\n'));
    from = at;
  }
  cut.append(QStringView(text).mid(from));
  memo.setPlainText(cut);
}

namespace {

// Makes Enter and the keypad's Enter click the button that has the focus,
// as Space does, the way buttons answer on the platform the window was
// designed on (Qt's buttons outside a dialog take Space only).
class TEnterClicks : public QObject {
public:
  using QObject::QObject;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button == nullptr || !button->isEnabled()) return false;
    if (!key->isAutoRepeat()) button->click();
    return true;
  }
};

// The designed outer size: the client area with the frame and caption bar
// the design counts.
constexpr QSize DesignedOuterSize(449, 260);

// Where the window goes: at its designed place, moved up and left as far as
// it must to stay within the screen's available area (and at that area's
// top left corner where it is larger than the area).
QPoint PlaceWithin(QPoint designed, const QScreen* screen) {
  if (screen == nullptr) return designed;
  const QRect area = screen->availableGeometry();
  const int x = std::max(area.left(), std::min(designed.x(), area.right() + 1 - DesignedOuterSize.width()));
  const int y = std::max(area.top(), std::min(designed.y(), area.bottom() + 1 - DesignedOuterSize.height()));
  return {x, y};
}

// showError, with a message that quotes a box's text quoting the box's own
// text: the model is given the text converted to code page 1250, which
// turns a character that code page lacks into '?', and its message quotes
// the bytes it was given.
std::function<void(const QString&)> QuotingBox(std::function<void(const QString&)> showError, const std::string& bytes,
                                               const QString& box) {
  return [showError = std::move(showError), bytes, box](const QString& message) {
    const QString given = QLatin1Char('\'') + FromCp1250(bytes) + QLatin1Char('\'');
    if (FromCp1250(bytes) != box && message.startsWith(given)) {
      showError(QLatin1Char('\'') + box + QLatin1Char('\'') + message.mid(given.size()));
      return;
    }
    showError(message);
  };
}

}  // namespace

TForm1::TForm1(TDialogs dialogs, TModelActions actions, QWidget* parent)
    : QWidget(parent), Dialogs(std::move(dialogs)), Actions(std::move(actions)) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Form1"));
  // Designed in an 8-point sans serif (11 pixels at 96 dpi); where that
  // face is missing the nearest sans serif stands in.
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
  font.setPixelSize(11);
  setFont(font);
  // Outer position as designed, within the screen; Qt places a window's
  // frame at move()'s point.
  move(PlaceWithin(QPoint(192, 107), screen()));
  resize(ClientWidth, ClientHeight);

  // Created in this order, which is also the order they stack in.
  Gauge1 = new TGauge(this);
  Gauge1->setObjectName(QStringLiteral("Gauge1"));
  Gauge1->setGeometry(24, 192, 393, 25);

  Button1 = new QPushButton(QStringLiteral("Analyze"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(24, 64, 75, 25);

  LabeledEdit1 = new TLabeledEdit(QStringLiteral("Depth"), QSize(29, 13), this);
  LabeledEdit1->setObjectName(QStringLiteral("LabeledEdit1"));
  LabeledEdit1->setGeometry(24, 32, 121, 21);

  LabeledEdit2 = new TLabeledEdit(QStringLiteral("Length"), QSize(33, 13), this);
  LabeledEdit2->setObjectName(QStringLiteral("LabeledEdit2"));
  LabeledEdit2->setGeometry(24, 120, 121, 21);

  Button2 = new QPushButton(QStringLiteral("Create"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button2->setGeometry(24, 152, 75, 25);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setGeometry(168, 16, 249, 161);
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Memo1->setWordWrapMode(MemoWrapMode(u"Memo1"));
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab leaves the memo for the next control instead of typing a tab.
  Memo1->setTabChangesFocus(true);
  Memo1->setPlainText(QStringLiteral("Memo1"));

  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  ConfigureOpenDialog(*OpenDialog1);

  setTabOrder(Button1, LabeledEdit1);
  setTabOrder(LabeledEdit1, LabeledEdit2);
  setTabOrder(LabeledEdit2, Button2);
  setTabOrder(Button2, Memo1);

  auto* enterClicks = new TEnterClicks(this);
  Button1->installEventFilter(enterClicks);
  Button2->installEventFilter(enterClicks);

  // The generated text, saved as it was drawn: from the memo's menu, or
  // Ctrl+S anywhere in the window. Nothing to save until a text is made.
  SaveTextAction = new QAction(QStringLiteral("Save Text As\u2026"), this);
  SaveTextAction->setObjectName(QStringLiteral("SaveTextAction"));
  SaveTextAction->setShortcut(QKeySequence::Save);
  SaveTextAction->setShortcutContext(Qt::WindowShortcut);
  SaveTextAction->setEnabled(false);
  addAction(SaveTextAction);
  connect(SaveTextAction, &QAction::triggered, this, &TForm1::SaveText);
  Memo1->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(Memo1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    std::unique_ptr<QMenu> menu(Memo1->createStandardContextMenu(at));
    menu->addSeparator();
    menu->addAction(SaveTextAction);
    menu->exec(Memo1->mapToGlobal(at));
  });

  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  // Each new percentage is painted as it arrives from the action's thread.
  connect(&Action, &TBackgroundAction::Progress, Gauge1, &TGauge::SetProgress);
  Guard = new TInputGuard(this);

  if (!Dialogs.AskFileName) Dialogs.AskFileName = [this] { return RunOpenDialog(*OpenDialog1); };
  if (!Dialogs.AskSaveFileName) Dialogs.AskSaveFileName = [this] { return AskSaveFileName(this); };
  if (!Dialogs.ShowMessage) Dialogs.ShowMessage = [this](const QString& text) { ShowPlainMessage(this, text); };
  if (!Dialogs.ShowError) Dialogs.ShowError = [this](const QString& text) { ShowErrorMessage(this, text); };
  const TModelActions model = ModelActions();
  if (!Actions.Analyze) Actions.Analyze = model.Analyze;
  if (!Actions.Generate) Actions.Generate = model.Generate;
  if (!Actions.Load) Actions.Load = model.Load;

  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() { Random.Seed(TimeOfDaySeed()); }

void TForm1::closeEvent(QCloseEvent* event) {
  if (!Action.Running()) {
    QWidget::closeEvent(event);
    return;
  }
  // Closed when the action has ended, at its next progress report; until
  // then the window stays as it is (hidden, it would not end the program
  // when it closes).
  CloseWhenDone = true;
  Action.Cancel();
  event->ignore();
}

void TForm1::RunAction(TBackgroundAction::TJob job, std::function<void()> succeeded,
                       std::function<void(const QString&)> showFailure) {
  Guard->Engage();
  if (!showFailure) showFailure = Dialogs.ShowError;
  Action.Start(std::move(job), [this, succeeded = std::move(succeeded),
                                showFailure = std::move(showFailure)](std::exception_ptr failure) {
    if (CloseWhenDone) {
      Guard->Release();
      close();
      emit ActionFinished();
      return;
    }
    const auto showError = [this, &showFailure](const QString& text) {
      Guard->Release();
      showFailure(text);
    };
    ReportExceptions(showError, [&] {
      if (failure) std::rethrow_exception(failure);
      succeeded();
      // Showing a long text takes the window's thread for a while (a second
      // or two for a few MiB in one paragraph); what the user clicked or
      // typed meanwhile waits in the queue, and is dropped here.
      QApplication::processEvents();
    });
    Guard->Release();
    emit ActionFinished();
  });
}

void TForm1::Button1Click() {
  if (Action.Running()) return;
  ReportExceptions(Dialogs.ShowError, [this] {
    const std::optional<QString> fileName = Dialogs.AskFileName();
    if (!fileName) return;
    const QByteArray localName = QFile::encodeName(*fileName);
    std::string name(localName.constData(), static_cast<size_t>(localName.size()));
    // A saved model is opened in place of a text: it knows its depth, which
    // the Depth box then shows.
    if (LooksLikeSavedModel(name)) {
      RunAction([this, name = std::move(name)](const ProgressSink& progress) { Actions.Load(Model, name, progress); },
                [this] { LabeledEdit1->setText(QString::number(Model.Depth())); });
      return;
    }
    const QString depthBox = LabeledEdit1->text();
    std::string depthText = ToCp1250(depthBox);
    auto showFailure = QuotingBox(Dialogs.ShowError, depthText, depthBox);
    RunAction([this, name = std::move(name), depthText = std::move(depthText)](
                  const ProgressSink& progress) { Actions.Analyze(Model, name, depthText, progress); },
              [] {}, std::move(showFailure));
  });
}

void TForm1::Button2Click() {
  if (Action.Running()) return;
  const QString lengthBox = LabeledEdit2->text();
  const std::string lengthText = ToCp1250(lengthBox);
  ReportExceptions(QuotingBox(Dialogs.ShowError, lengthText, lengthBox), [this, &lengthText] {
    const int32_t length = StrToInt(lengthText);
    // The refusal without a usable model comes from the same check as the
    // one for a length below the analysed depth, and is shown the same way.
    if (const std::optional<std::string> refusal = CheckLength(Model.Frozen(), length)) {
      Dialogs.ShowMessage(FromCp1250(*refusal));
      return;
    }
    auto text = std::make_shared<std::string>();
    RunAction([this, length, text](
                  const ProgressSink& progress) { *text = Actions.Generate(Model.Frozen(), Random, length, progress); },
              [this, text] {
                ShowText(*text);
                Generated = std::move(*text);
                SaveTextAction->setEnabled(true);
              });
  });
}

void TForm1::ShowText(const std::string& text) { ShowInMemo(*Memo1, MemoText(text, Model.Frozen().Encoding())); }

void TForm1::SaveText() {
  if (Action.Running() || !SaveTextAction->isEnabled()) return;
  ReportExceptions(Dialogs.ShowError, [this] {
    const std::optional<QString> fileName = Dialogs.AskSaveFileName();
    if (!fileName) return;
    // Written beside the file and put in its place once whole: a failure
    // leaves any file of that name as it was.
    QSaveFile file(*fileName);
    const auto size = static_cast<qint64>(Generated.size());
    if (!file.open(QIODevice::WriteOnly) || file.write(Generated.data(), size) != size || !file.commit()) {
      const QString reason = file.errorString();
      file.cancelWriting();
      Dialogs.ShowError(QStringLiteral("The text could not be saved: %1.").arg(reason));
    }
  });
}

}  // namespace pastiche
