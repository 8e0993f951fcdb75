// Unit1: TForm1, the program's one window. It collects the depth and the
// length, runs the analysis and the generation of the text model off the
// window's thread, shows their progress on the gauge and the generated text
// in the memo.
#pragma once

#include <QStringView>
#include <QTextOption>
#include <QWidget>

#include "model/generation.h"
#include "model/text_model.h"
#include "ui/background_action.h"
#include "ui/dialogs.h"
#include "ui/model_actions.h"

class QAction;
class QFileDialog;
class QPlainTextEdit;
class QPushButton;

namespace pastiche {

class TGauge;
class TInputGuard;
class TLabeledEdit;

// The memo breaks lines at word boundaries, and inside a word only where the
// word is wider than the memo. Qt lays such a word out in time that grows
// with the square of its length (a word of 256 KiB takes some 20 s), so a
// text with a run of more than LongWordLimit characters without white space
// is wrapped anywhere instead, which costs time in proportion to its length.
inline constexpr qsizetype LongWordLimit = 1024;
QTextOption::WrapMode MemoWrapMode(QStringView text);

// Qt lays out a whole paragraph again at every change to it, so that a
// key typed into a text of a few MiB in one paragraph took a second or two.
// A paragraph longer than LongParagraph characters is therefore shown as
// paragraphs of about ParagraphCut characters each, cut where a displayed
// line begins: the memo looks the same (each line breaks where it broke),
// and a key is laid out within its part. The cuts are line breaks of the
// memo's text (a copy from the memo holds them); the text saved with Save
// Text As is the text as drawn.
inline constexpr qsizetype LongParagraph = 65536;
inline constexpr qsizetype ParagraphCut = 4096;
// Shows text in memo: its wrap mode (MemoWrapMode), then the text, with
// long paragraphs cut as above.
void ShowInMemo(QPlainTextEdit& memo, const QString& text);

class TForm1 : public QWidget {
  Q_OBJECT

public:
  // The client area's size. The window is designed at an outer size of
  // 449 x 260 with a frame of 4 pixels on each side and a 26-pixel caption
  // bar; Qt sizes a window by its client area and leaves the frame to the
  // window manager, so the client area is what is fixed here (without a
  // frame, offscreen or under a bare X server, outer and client coincide).
  static constexpr int ClientWidth = 441;
  static constexpr int ClientHeight = 226;

  // Members of dialogs that are empty are filled with the real dialogs:
  // OpenDialog1 for the file name and message boxes over this window;
  // members of actions that are empty with the model's own.
  explicit TForm1(TDialogs dialogs = {}, TModelActions actions = {}, QWidget* parent = nullptr);
  // Waits for a running action, cancelled at its next progress report.
  ~TForm1() override;

  // An analysis or a generation runs: from the click that started it until
  // its result is shown (or its failure reported), then ActionFinished.
  // Meanwhile the window is painted and answers the window manager, but
  // drops the user's clicks and keys.
  bool ActionRunning() const { return Action.Running(); }

signals:
  void ActionFinished();

protected:
  // Closing the window during an action cancels it: it ends at its next
  // progress report, nothing is shown or written, and the window closes
  // then.
  void closeEvent(QCloseEvent* event) override;

private slots:
  void Button1Click();
  void Button2Click();

private:
  void FormCreate();
  // Runs job on the worker thread with the window's input held off and its
  // progress on the gauge; then, on the window's thread, succeeded when the
  // job returned, or the failure's message.
  // showFailure, where given, shows the failure in place of ShowError.
  void RunAction(TBackgroundAction::TJob job, std::function<void()> succeeded,
                 std::function<void(const QString&)> showFailure = {});
  void ShowText(const std::string& text);
  // Asks for a file and writes the last generated text's bytes to it, as
  // they were drawn (not as the memo shows or the user edited them).
  void SaveText();

  // The controls, named as the tests and the tab order know them; Qt's
  // parent-child ownership deletes them with the form.
  QPushButton* Button1;
  QFileDialog* OpenDialog1;
  TLabeledEdit* LabeledEdit1;
  TLabeledEdit* LabeledEdit2;
  QPushButton* Button2;
  QPlainTextEdit* Memo1;
  TGauge* Gauge1;

  TDialogs Dialogs;
  TModelActions Actions;
  TInputGuard* Guard;
  QAction* SaveTextAction;
  // The bytes of the last generated text.
  std::string Generated;
  bool CloseWhenDone = false;
  // The state of the text model, kept from one analysis to the next. Only
  // the running action touches it, on its thread.
  TTextModel Model;
  TRandom Random;
  // Declared after what its job uses, so that it is destroyed, and its
  // thread waited for, first.
  TBackgroundAction Action;
};

}  // namespace pastiche
