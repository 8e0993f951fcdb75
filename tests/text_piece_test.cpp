// Pieces of a text read apart and merged: whatever falls on a cut, the
// model merged from the pieces is the plain model of the whole text, with
// its texts for every seed; pieces that do not make one text are refused
// for what is wrong with them; a saved piece survives the disk and a
// damaged one is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "model/analysis.h"
#include "model/errors.h"
#include "model/generation.h"
#include "model/model_file.h"
#include "model/piece_file.h"
#include "model/text_piece.h"
#include "plain_model.h"
#include "test_files.h"

namespace pastiche {
namespace {

using pastiche::testing::TTempDir;

// Texts on whose cuts every kind of boundary falls: words of several
// bytes' letters, characters of up to four bytes, CR LF, runs of
// separators, a token longer than many pieces, and a text smaller than
// the number of pieces.
std::vector<std::string> Texts() {
  std::string cp1250, utf8;
  for (int i = 0; i < 6; ++i) {
    cp1250 += std::string("Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9,  ja\x9F\xF1!\r\n") + (i % 3 ? "" : std::string(40, 'w')) +
              ";;; " + std::to_string(i % 4);
    utf8 += std::string("Zażółć gęślą jaźń. 日本語 😀🇵🇱 cafe\u0301\r\n") + (i % 3 ? "" : std::string(40, 'w')) + " — " +
            std::to_string(i % 4);
  }
  return {cp1250, utf8, "ab", "a, b"};
}

// The text as one file, and as three that cut it anywhere but inside a
// character.
std::pair<std::vector<TInput>, std::vector<TInput>> AsOneAndThreeFiles(const TTempDir& dir, const std::string& text) {
  std::vector<TInput> whole = {{dir.Write("whole.txt", text), false}}, parts;
  for (const std::string& part : pastiche::testing::WriteInThreeParts(dir, text)) parts.push_back({part, false});
  return {whole, parts};
}

std::vector<TTextPiece> ReadPieces(const std::vector<TInput>& inputs, int32_t depth, uint32_t count) {
  std::vector<TTextPiece> pieces;
  const TTrieSettings settings;
  for (uint32_t k = 0; k < count; ++k) pieces.push_back(ReadTextPiece(settings, inputs, depth, k, count, {}));
  return pieces;
}

std::vector<TPieceInfo> InfosOf(const std::vector<TTextPiece>& pieces) {
  std::vector<TPieceInfo> infos;
  for (const TTextPiece& piece : pieces) infos.push_back(piece.Info);
  return infos;
}

void Merge(TTextModel& model, const std::vector<TTextPiece>& pieces) {
  const std::vector<TPieceInfo> infos = InfosOf(pieces);
  AnalyzePieces(model, infos, [&](size_t k) { return pieces[k]; }, {});
}

void ExpectTheModelOf(const std::string& text, int32_t depth, const TTextModel& model) {
  const plain::TPlainModel plain(text, depth);
  ASSERT_EQ(plain::FirstDifference(model.Frozen(), plain), "");
  if (model.Model() == nullptr) return;
  for (const uint64_t seed : {1u, 5u}) {
    TRandom random(seed);
    EXPECT_EQ(GenerateText(model.Frozen(), random, depth + 60, nullptr), plain.Generate(depth + 60, seed).Text);
  }
}

TEST(TextPieces, MergedPiecesGiveTheModelOfTheWholeText) {
  TTempDir dir;
  for (const std::string& text : Texts()) {
    const auto [whole, parts] = AsOneAndThreeFiles(dir, text);
    // Up to a piece for every byte, so that a cut falls on each.
    const auto everyByte = static_cast<uint32_t>(text.size());
    for (const int32_t depth : {1, 3, 5, 6, 8, 20}) {
      for (const uint32_t count : {1u, 2u, 3u, 7u, everyByte}) {
        for (const auto* inputs : {&whole, &parts}) {
          SCOPED_TRACE(::testing::Message() << text.substr(0, 12) << "..., depth " << depth << ", " << count
                                            << " pieces" << (inputs == &parts ? ", three files" : ""));
          const std::vector<TTextPiece> pieces = ReadPieces(*inputs, depth, count);
          TTextModel model;
          Merge(model, pieces);
          ExpectTheModelOf(text, depth, model);
          ASSERT_FALSE(HasFailure());
        }
      }
    }
  }
}

// Pieces read together, each on a thread of its own from bytes read ahead,
// are the pieces read one after another on one thread (as ReadTextPiece
// reads each), also where a piece's look-ahead runs past
// the bytes read ahead (a token longer than them follows its end).
TEST(TextPieces, PiecesReadOnThreadsAreThePiecesReadOneByOne) {
  TTempDir dir;
  std::vector<std::string> texts = Texts();
  // Short words, then one far longer than the bytes read ahead.
  std::string words;
  for (int i = 0; i < 40; ++i) {
    words.push_back('w');
    words.push_back(static_cast<char>('0' + i % 7));
    words.append(i % 5 ? " " : ",\r\n");
  }
  std::string longWord = words;
  longWord.append(70000, 'x');
  longWord.append(" y z. ");
  longWord.append(words);
  texts.push_back(longWord);
  for (const std::string& text : texts) {
    const auto [whole, parts] = AsOneAndThreeFiles(dir, text);
    const auto many = static_cast<uint32_t>(std::min<size_t>(text.size(), 1500));
    for (const int32_t depth : {1, 3, 100}) {
      for (const uint32_t count : {2u, 7u, many}) {
        for (const auto* inputs : {&whole, &parts}) {
          const auto read = [&](int32_t threads) {
            TTrieSettings settings;
            settings.Threads = threads;
            std::vector<TTextPiece> pieces;
            ReadTextPieces(settings, *inputs, depth, 0, count - 1, count, {},
                           [&](TTextPiece&& piece) { pieces.push_back(std::move(piece)); });
            return pieces;
          };
          const std::vector<TTextPiece> alone = read(1);
          for (const int32_t threads : {2, 3, 16}) {
            SCOPED_TRACE(::testing::Message()
                         << text.substr(0, 12) << "..., depth " << depth << ", " << count << " pieces on " << threads
                         << " threads" << (inputs == &parts ? ", three files" : ""));
            const std::vector<TTextPiece> together = read(threads);
            ASSERT_EQ(together.size(), alone.size());
            for (size_t k = 0; k < alone.size(); ++k) {
              const TPieceInfo &a = alone[k].Info, &t = together[k].Info;
              EXPECT_EQ(std::vector<uint64_t>({t.First, t.Last, t.Count, t.Begin, t.End, t.Tokens, t.LookAhead,
                                               t.Fingerprint, static_cast<uint64_t>(t.Encoding)}),
                        std::vector<uint64_t>({a.First, a.Last, a.Count, a.Begin, a.End, a.Tokens, a.LookAhead,
                                               a.Fingerprint, static_cast<uint64_t>(a.Encoding)}))
                  << "piece " << k;
              EXPECT_EQ(together[k].Ids, alone[k].Ids) << "piece " << k;
              EXPECT_EQ(together[k].WordText, alone[k].WordText) << "piece " << k;
              EXPECT_EQ(together[k].WordEnds, alone[k].WordEnds) << "piece " << k;
            }
            ASSERT_FALSE(HasFailure());
          }
        }
      }
    }
  }
}

// A tree of merges: pieces joined in runs, the runs joined, then merged;
// and a piece saved and loaded back is the piece.
TEST(TextPieces, JoinedAndSavedPiecesMergeIntoTheSameModel) {
  TTempDir dir;
  const std::string text = Texts()[1];
  const std::vector<TInput> inputs = {{dir.Write("in.txt", text), false}};
  for (const int32_t depth : {1, 4, 8}) {
    SCOPED_TRACE(depth);
    const std::vector<TTextPiece> pieces = ReadPieces(inputs, depth, 7);
    std::vector<TTextPiece> runs;
    runs.push_back(JoinPieces(std::span(pieces).subspan(0, 3)));
    runs.push_back(JoinPieces(std::span(pieces).subspan(3, 1)));
    runs.push_back(JoinPieces(std::span(pieces).subspan(4, 3)));
    EXPECT_EQ(PieceName(runs[0].Info), "pieces 1 to 3 of 7");
    std::vector<TTextPiece> loaded;
    for (size_t k = 0; k < runs.size(); ++k) {
      const std::string path = (dir.Path / ("run" + std::to_string(k))).string();
      SavePiece(runs[k], path);
      loaded.push_back(LoadPiece(path));
      EXPECT_EQ(loaded.back().Ids, runs[k].Ids);
      EXPECT_EQ(loaded.back().WordText, runs[k].WordText);
    }
    TTextModel model;
    Merge(model, loaded);
    ExpectTheModelOf(text, depth, model);
    // All of them joined is one piece of the whole text.
    const TTextPiece all = JoinPieces(loaded);
    EXPECT_TRUE(all.Info.Whole());
    EXPECT_EQ(all.Info.LookAhead, 0u);
  }
}

TEST(TextPieces, PiecesThatDoNotMakeOneTextAreRefused) {
  TTempDir dir;
  const std::vector<TInput> text = {{dir.Write("a.txt", Texts()[0]), false}};
  std::string changedText = Texts()[0];
  changedText[0] = 'X';
  const std::vector<TInput> other = {{dir.Write("b.txt", changedText), false}};
  const std::vector<TTextPiece> three = ReadPieces(text, 3, 3);
  const TPieceInfo p1 = three[0].Info, p2 = three[1].Info, p3 = three[2].Info;
  const TPieceInfo deeper = ReadTextPiece({}, text, 4, 1, 3, {}).Info;
  const TPieceInfo ofFour = ReadTextPiece({}, text, 3, 1, 4, {}).Info;
  const TPieceInfo ofOther = ReadTextPiece({}, other, 3, 1, 3, {}).Info;
  // Runs of pieces of a text cut very fine, which are compared, not
  // counted out.
  TPieceInfo fineFront = p1, fineBack = p3;
  fineFront.Count = fineBack.Count = UINT32_MAX;
  fineFront.Last = 10;
  fineBack.First = 20;
  fineBack.Last = UINT32_MAX - 1;
  TPieceInfo asUtf8 = p2;
  asUtf8.Encoding = TEncoding::Utf8;
  struct TCase {
    std::vector<TPieceInfo> Pieces;
    bool Whole;
    size_t Index;
    std::string Message;
  } const cases[] = {
      {{p1, p3}, true, SIZE_MAX, "piece 2 of 3 is missing"},
      {{p1, p2}, true, SIZE_MAX, "piece 3 of 3 is missing"},
      {{p2, p3}, true, SIZE_MAX, "piece 1 of 3 is missing"},
      {{p1, p3}, false, SIZE_MAX, "piece 2 of 3 is missing"},
      {{p1, p2, p2, p3}, true, 2, "piece 2 of 3 is given twice"},
      {{fineFront, fineBack}, true, SIZE_MAX, "piece 12 of 4294967295 is missing"},
      {{fineBack, fineFront},
       true,
       1,
       "is given after pieces 21 to 4294967295 of 4294967295: give the pieces in the order of the text"},
      {{fineBack, fineBack}, false, 1, "piece 21 of 4294967295 is given twice"},
      {{p2, p1, p3}, true, 1, "is given after piece 2 of 3: give the pieces in the order of the text"},
      {{p1, deeper, p3}, true, 1, "was read at depth 4, not at depth 3 as piece 1 of 3 was"},
      {{p1, ofFour, p3}, true, 1, "is one of 4 pieces, not of 3 as piece 1 of 3 is"},
      {{p1, ofOther, p3},
       true,
       1,
       "is a piece of another text than piece 1 of 3 (or of its files, changed or copied since)"},
      {{p1, asUtf8, p3}, true, 1, "was read as UTF-8, not by the byte rules of code page 1250 as piece 1 of 3 was"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    try {
      CheckPieces(c.Pieces, c.Whole);
      ADD_FAILURE() << "not refused";
    } catch (const EPieceError& error) {
      EXPECT_EQ(error.what(), c.Message);
      EXPECT_EQ(error.Index, c.Index);
    }
  }
  EXPECT_NO_THROW(CheckPieces(std::vector<TPieceInfo>{p1, p2, p3}, true));
  // The same bytes, changed since the first piece was read: another text.
  const auto now = std::filesystem::last_write_time(text[0].FileName);
  std::filesystem::last_write_time(text[0].FileName, now + std::chrono::seconds(1));
  const TPieceInfo touched = ReadTextPiece({}, text, 3, 1, 3, {}).Info;
  EXPECT_THROW(CheckPieces(std::vector<TPieceInfo>{p1, touched}, false), EPieceError);
  EXPECT_NO_THROW(CheckPieces(std::vector<TPieceInfo>{p2, p3}, false));

  // A piece whose header passes but whose tokens are not those that the
  // piece before saw follow it.
  std::vector<TTextPiece> changed = three;
  std::swap(changed[1].Ids.front(), changed[1].Ids.back());
  TTextModel model;
  try {
    Merge(model, changed);
    ADD_FAILURE() << "not refused";
  } catch (const EPieceError& error) {
    EXPECT_EQ(error.Index, 1u);
  }
}

// Every byte of a saved piece changed, and the file cut at every length:
// refused, never read as a piece.
TEST(TextPieces, ADamagedPieceIsRefused) {
  TTempDir dir;
  const std::vector<TInput> text = {{dir.Write("a.txt", "the cat sat on the mat, the dog sat"), false}};
  const std::string path = (dir.Path / "p").string();
  SavePiece(ReadTextPiece({}, text, 3, 0, 2, {}), path);
  const std::string bytes = pastiche::testing::ReadAll(path);
  const auto parse = [](const std::string& data) { ParsePiece(std::as_bytes(std::span(data.data(), data.size()))); };
  EXPECT_NO_THROW(parse(bytes));
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    EXPECT_THROW(parse(damaged), EModelFileError) << "byte " << at;
    EXPECT_THROW(parse(bytes.substr(0, at)), EModelFileError) << "cut at " << at;
  }
  EXPECT_THROW(parse(bytes + std::string(8, '\0')), EModelFileError);
  // A saved model is named for what it is.
  TTextModel model;
  AnalyzeFile(model, text[0].FileName, "2", nullptr);
  const std::string modelPath = (dir.Path / "m").string();
  SaveModel(model.Frozen(), modelPath);
  try {
    LoadPiece(modelPath);
    ADD_FAILURE() << "not refused";
  } catch (const EModelFileError& error) {
    EXPECT_STREQ(error.what(), "is a saved model, not a piece of a text");
  }
}

}  // namespace
}  // namespace pastiche
