// How the window shows texts and failures: the code page 1250 decoding of
// the memo and of messages, the memo's line breaks, and the error display.

#include <new>
#include <stdexcept>
#include <string>

#include <QStringList>

#include "model/errors.h"
#include "test_main.h"
#include "ui/code_page.h"
#include "ui/dialogs.h"

using namespace pastiche;

// Checks FromCp1250, MemoText, ToCp1250 and ReportExceptions directly, with byte strings and
// callbacks in place of a window. A slot ending in _data fills a table, and Qt Test runs the slot
// of the same name once per row; the column names and types must match its QFETCH lines. Bytes
// travel as std::string, registered here as a metatype so that a column can hold them, zero bytes
// included. The slots share no state, so each can run alone.
Q_DECLARE_METATYPE(std::string)

namespace {

// Builds the text one UTF-16 unit at a time, so an expected value can hold zero and control
// characters. A character past U+FFFF would have to be passed as its two surrogates.
QString Chars(std::initializer_list<char16_t> codes) {
  QString text;
  for (char16_t code : codes) text += QChar(code);
  return text;
}

}  // namespace

// Qt Test finds the tests through the meta-object: a function declared outside the private slots
// would compile but not run.
class TDisplayTest : public QObject {
  Q_OBJECT

private slots:
  void decoderIsValidAndTakesEveryByte();
  void fromCp1250_data();
  void fromCp1250();
  void memoText_data();
  void memoText();
  void toCp1250_data();
  void toCp1250();
  void reportExceptions_data();
  void reportExceptions();
  void reportExceptionsQuietWithoutFailure();
};

void TDisplayTest::decoderIsValidAndTakesEveryByte() {
  QVERIFY(Cp1250Available());
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  const QString decoded = FromCp1250(all);
  // One character per byte: this is what lets the loops below use the byte as the index of its
  // character.
  QCOMPARE(decoded.size(), 256);
  for (int byte = 0; byte < 256; ++byte) {
    QVERIFY2(decoded[byte] != QChar::ReplacementCharacter, qPrintable(QString::number(byte, 16)));
  }
  // ASCII stays itself.
  for (int byte = 0; byte < 128; ++byte) QCOMPARE(decoded[byte].unicode(), byte);
}

void TDisplayTest::fromCp1250_data() {
  QTest::addColumn<std::string>("bytes");
  QTest::addColumn<QString>("expected");
  QTest::newRow("ascii") << std::string("Ala ma kota.") << QStringLiteral("Ala ma kota.");
  QTest::newRow("polish small") << std::string("\xB9\xE6\xEA\xB3\xF1\xF3\x9C\x9F\xBF") << QStringLiteral(u"ąćęłńóśźż");
  QTest::newRow("polish capital") << std::string("\xA5\xC6\xCA\xA3\xD1\xD3\x8C\x8F\xAF")
                                  << QStringLiteral(u"ĄĆĘŁŃÓŚŹŻ");
  QTest::newRow("sentence") << std::string("Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1")
                            << QStringLiteral(u"Zażółć gęślą jaźń");
  QTest::newRow("euro and quotes") << std::string("\x80 \x84\x94") << QStringLiteral(u"€ „”");
  // Code page 1250 assigns these five bytes no character; each is expected as the code point of
  // equal value, 0x81 as U+0081, and not as a replacement character.
  QTest::newRow("undefined bytes") << std::string("\x81\x83\x88\x90\x98") << Chars({0x81, 0x83, 0x88, 0x90, 0x98});
  // The explicit length keeps what follows the zero: without it the string would end at "ab".
  QTest::newRow("byte 0 inside") << std::string("ab\0cd", 5) << Chars({'a', 'b', 0, 'c', 'd'});
  QTest::newRow("byte 0 first and last") << std::string("\0x\0", 3) << Chars({0, 'x', 0});
  QTest::newRow("empty") << std::string() << QString();
}

void TDisplayTest::fromCp1250() {
  QFETCH(std::string, bytes);
  QFETCH(QString, expected);
  QCOMPARE(FromCp1250(bytes), expected);
}

void TDisplayTest::memoText_data() {
  QTest::addColumn<std::string>("bytes");
  QTest::addColumn<QString>("expected");
  QTest::newRow("CR LF") << std::string("a\r\nb") << QStringLiteral("a\nb");
  QTest::newRow("lone CR") << std::string("a\rb") << QStringLiteral("a\nb");
  QTest::newRow("lone LF") << std::string("a\nb") << QStringLiteral("a\nb");
  QTest::newRow("LF CR is two breaks") << std::string("a\n\rb") << QStringLiteral("a\n\nb");
  // Only a CR directly before an LF joins it: the first CR is a break alone, the second makes one
  // with the LF, so two in all.
  QTest::newRow("CR CR LF") << std::string("a\r\r\nb") << QStringLiteral("a\n\nb");
  QTest::newRow("CR LF LF") << std::string("a\r\n\nb") << QStringLiteral("a\n\nb");
  QTest::newRow("CR LF CR LF") << std::string("\r\n\r\n") << QStringLiteral("\n\n");
  QTest::newRow("all three") << std::string("1\r\n2\r3\n4") << QStringLiteral("1\n2\n3\n4");
  QTest::newRow("CR at the end") << std::string("end\r") << QStringLiteral("end\n");
  QTest::newRow("byte 0 before CR LF") << std::string("a\0\r\nb", 5) << Chars({'a', 0, '\n', 'b'});
  QTest::newRow("polish across lines") << std::string("\xBF\xF3\xB3\r\n\xE6") << QStringLiteral(u"żół\nć");
}

void TDisplayTest::memoText() {
  QFETCH(std::string, bytes);
  QFETCH(QString, expected);
  QCOMPARE(MemoText(bytes), expected);
}

void TDisplayTest::toCp1250_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<std::string>("expected");
  QTest::newRow("digits") << QStringLiteral(" -$1F") << std::string(" -$1F");
  QTest::newRow("polish") << QStringLiteral(u"żółć") << std::string("\xBF\xF3\xB3\xE6");
  // A character without a place in the code page becomes one question mark, and the digit before
  // it is kept.
  QTest::newRow("not in the code page") << QStringLiteral(u"7中") << std::string("7?");
}

void TDisplayTest::toCp1250() {
  QFETCH(QString, text);
  QFETCH(std::string, expected);
  QCOMPARE(ToCp1250(text), expected);
}

// Where a full stop goes is AsDisplayed's table (int_conversion_test); here,
// that the window applies it to the bytes before it decodes them, and what
// each kind of failure shows.
void TDisplayTest::reportExceptions_data() {
  QTest::addColumn<int>("thrown");  // 0: EModelError, 1: other std::exception, 2: failed allocation
  QTest::addColumn<std::string>("message");
  QTest::addColumn<QString>("shown");
  QTest::newRow("conversion") << 0 << std::string("'abc' is not a valid integer value")
                              << QStringLiteral("'abc' is not a valid integer value.");
  // The message ends in a quote, so no full stop is added.
  QTest::newRow("quote after a polish letter") << 0 << std::string("'\xBF'") << QStringLiteral(u"'ż'");
  // The d is written \x64 because a hex escape takes every hex digit after it: \xB9d would be read
  // as one value too large for a char. The last byte, 0xBF, is a letter only in the code page, and
  // the full stop must still follow it.
  QTest::newRow("polish letter last") << 0 << std::string("b\xB3\xB9\x64 \xBF") << QStringLiteral(u"błąd ż.");
  QTest::newRow("other std::exception") << 1 << std::string("bad thing") << QStringLiteral("bad thing.");
  // An allocation refused anywhere in a handler is the model's own message.
  QTest::newRow("failed allocation") << 2 << std::string() << QStringLiteral("Out of memory.");
}

void TDisplayTest::reportExceptions() {
  QFETCH(int, thrown);
  QFETCH(std::string, message);
  QFETCH(QString, shown);
  QStringList errors;
  bool ranToThrow = false;
  // The exception must not leave this call, or the checks below would not be reached.
  ReportExceptions([&](const QString& text) { errors << text; },
                   [&] {
                     ranToThrow = true;
                     if (thrown == 0) throw EModelError(message);
                     if (thrown == 1) throw std::runtime_error(message);
                     throw std::bad_alloc();
                   });
  QVERIFY(ranToThrow);
  // Comparing the whole list checks the text and also that it was reported exactly once.
  QCOMPARE(errors, QStringList{shown});
}

void TDisplayTest::reportExceptionsQuietWithoutFailure() {
  QStringList errors;
  // A count, not a flag, so that a second run of the work would show.
  int runs = 0;
  ReportExceptions([&](const QString& text) { errors << text; }, [&] { ++runs; });
  QCOMPARE(runs, 1);
  QVERIFY(errors.isEmpty());
}

PASTICHE_QTEST_MAIN(TDisplayTest)
#include "display_test.moc"
