// pastiche-memo-timing: how long the window's memo takes to take and show a
// generated text of a few sizes, to choose the memo's capacity. Analyses
// FILE at DEPTH, joins generated texts up to each size in MiB (default 1, 4
// and 16) and times, in the window's Memo1: the decoding for the memo, the
// setPlainText, the first paint, Ctrl+End with its paint, and one typed key
// with its paint; then, with the largest text, ten keys and the window's
// close. With --one-line, line breaks in the texts become spaces:
// the memo then wraps one paragraph. With --one-word every byte becomes
// 'w': one word the memo must break anywhere, its slowest case.
//
//   pastiche-memo-timing [--one-line | --one-word] FILE DEPTH [MIB...]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPlainTextEdit>

#include "model/analysis.h"
#include "model/errors.h"
#include "model/generation.h"
#include "ui/code_page.h"
#include "ui/unit1.h"

namespace {

using namespace pastiche;

std::string GeneratedText(const TFrozenModel& model, TRandom& random, size_t bytes) {
  std::string text;
  while (text.size() < bytes) {
    // Well under the generator's own capacity per draw; the draws are joined.
    std::string part;
    try {
      part = GenerateText(model, random, 200000, {});
    } catch (const EModelError&) {
      part = GenerateText(model, random, 20000, {});
    }
    text += part;
  }
  text.resize(bytes);
  return text;
}

double Milliseconds(QElapsedTimer& timer) {
  const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  timer.restart();
  return ms;
}

void Key(QWidget* target, int key, Qt::KeyboardModifiers modifiers, const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QApplication::sendEvent(target, &release);
}

}  // namespace

int main(int argc, char** argv) {
  const bool oneLine = argc > 1 && std::string(argv[1]) == "--one-line";
  const bool oneWord = argc > 1 && std::string(argv[1]) == "--one-word";
  if (oneLine || oneWord) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: pastiche-memo-timing [--one-line | --one-word] FILE DEPTH [MIB...]\n");
    return 2;
  }
  QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
  QApplication app(argc, argv);
  TTextModel model;
  TRandom random(1);
  try {
    AnalyzeFile(model, argv[1], argv[2], {});
  } catch (const EModelError& error) {
    std::fprintf(stderr, "pastiche-memo-timing: %s\n", AsDisplayed(error.what()).c_str());
    return 1;
  }
  std::vector<double> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::atof(argv[i]));
  if (sizes.empty()) sizes = {1, 4, 16};

  TForm1 form;
  form.show();
  QApplication::processEvents();
  auto* memo = form.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
  std::printf("platform %s\n", qPrintable(QApplication::platformName()));
  std::printf("%8s %10s %10s %12s %10s %12s %12s %10s\n", "MiB", "lines", "decode_ms", "setText_ms", "paint_ms",
              "ctrlEnd_ms", "typeKey_ms", "clear_ms");
  for (const double mib : sizes) {
    std::string bytes = GeneratedText(model.Frozen(), random, static_cast<size_t>(mib * 1048576));
    for (char& c : bytes) {
      if (oneWord) c = 'w';
      if (oneLine && (c == '\r' || c == '\n')) c = ' ';
    }
    QElapsedTimer timer;
    timer.start();
    const QString text = MemoText(bytes);
    const double decode = Milliseconds(timer);
    memo->clear();
    ShowInMemo(*memo, text);
    const double setText = Milliseconds(timer);
    const auto lines = static_cast<long long>(memo->blockCount());
    timer.restart();
    memo->viewport()->repaint();
    const double paint = Milliseconds(timer);
    Key(memo, Qt::Key_End, Qt::ControlModifier);
    memo->viewport()->repaint();
    QApplication::processEvents();
    const double ctrlEnd = Milliseconds(timer);
    Key(memo, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    memo->viewport()->repaint();
    QApplication::processEvents();
    const double typeKey = Milliseconds(timer);
    memo->clear();
    memo->setWordWrapMode(MemoWrapMode(u"Memo1"));
    memo->setPlainText(QStringLiteral("Memo1"));
    QApplication::processEvents();
    const double clear = Milliseconds(timer);
    std::printf("%8.1f %10lld %10.1f %12.1f %10.1f %12.1f %12.1f %10.1f\n", mib, lines, decode, setText, paint, ctrlEnd,
                typeKey, clear);
    std::fflush(stdout);
  }
  // Closing the window with the largest text in the memo, after ten keys
  // typed into it.
  if (!sizes.empty()) {
    std::string bytes = GeneratedText(model.Frozen(), random, static_cast<size_t>(sizes.back() * 1048576));
    for (char& c : bytes) {
      if (oneWord) c = 'w';
      if (oneLine && (c == '\r' || c == '\n')) c = ' ';
    }
    ShowInMemo(*memo, MemoText(bytes));
    memo->viewport()->repaint();
    QElapsedTimer timer;
    timer.start();
    for (int k = 0; k < 10; ++k) {
      Key(memo, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
      memo->viewport()->repaint();
      QApplication::processEvents();
    }
    const double tenKeys = Milliseconds(timer);
    form.close();
    QApplication::processEvents();
    const double close = Milliseconds(timer);
    std::printf("ten keys %.1f ms, close %.1f ms with %.1f MiB in the memo\n", tenKeys, close, sizes.back());
  }
  return 0;
}
