#include "ui/code_page.h"

#include <stdexcept>

#include <QStringDecoder>
#include <QStringEncoder>

namespace pastiche {

namespace {

constexpr const char* CodePage = "windows-1250";

}  // namespace

bool Cp1250Available() { return QStringDecoder(CodePage).isValid() && QStringEncoder(CodePage).isValid(); }

QString FromCp1250(std::string_view bytes) {
  QStringDecoder decoder(CodePage);
  if (!decoder.isValid()) throw std::runtime_error("Code page 1250 is not available");
  // The view carries its size, so byte 0 is decoded like any other byte.
  return decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

QString MemoText(std::string_view bytes, TEncoding encoding) {
  QString text = encoding == TEncoding::Utf8
                     ? QString::fromUtf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())))
                     : FromCp1250(bytes);
  // Pairs first, so that CR LF becomes one break and not two.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

std::string ToCp1250(const QString& text) {
  QStringEncoder encoder(CodePage);
  if (!encoder.isValid()) throw std::runtime_error("Code page 1250 is not available");
  const QByteArray bytes = encoder(text);
  if (!encoder.hasError()) return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
  // ICU substitutes SUB (0x1A), which U+001A also gives; encode one code
  // point at a time to tell them apart. Only typed texts come here, so the
  // slower way costs nothing.
  std::string result;
  for (qsizetype at = 0; at < text.size();) {
    const qsizetype width = text[at].isHighSurrogate() && at + 1 < text.size() ? 2 : 1;
    QStringEncoder single(CodePage);
    const QByteArray one = single(QStringView(text).mid(at, width));
    if (single.hasError() || one.size() != 1) result += '?';
    else result += one.front();
    at += width;
  }
  return result;
}

}  // namespace pastiche
