#include "model/model_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "model/analysis.h"
#include "model/copy_index.h"
#include "model/generation.h"
#include "plain_model.h"
#include "test_files.h"

namespace pastiche {
namespace {

using pastiche::testing::ReadAll;
using pastiche::testing::TTempDir;

// A text whose runs repeat at every depth, with a word at its end that
// nothing follows; in UTF-8, or by the byte rules of code page 1250.
std::string Text(bool utf8) {
  std::string text;
  for (int i = 0; i < 400; ++i)
    text += std::string(i % 3 ? "the cat" : "a dog") + (i % 5 ? " sat on " : ", ran to ") + std::to_string(i % 7) +
            (utf8 ? (i % 4 ? " żółw.\n" : " kot! ") : (i % 4 ? " \xBF\xF3\xB3w.\r\n" : " kot! "));
  return text + "koniec";
}

// What a text drawn from model is, with the options that read the model
// most: a start text, back-off, the copy limit.
std::string Texts(const TFrozenModel& model) {
  TCopyIndex index(model.TokenSequence(), model.NextId() - 1, SIZE_MAX);
  std::string texts;
  for (uint64_t seed = 0; seed < 4; ++seed) {
    TRandom random(seed);
    TGenerationOptions options;
    options.Start = seed % 2 ? "the cat" : "";
    options.Backoff = seed >= 2;
    if (seed == 3) {
      options.CopyIndex = &index;
      options.MaxCopy = static_cast<uint32_t>(std::max(model.Depth(), 6));
    }
    texts += GenerateText(model, random, std::max(400, model.Depth()), nullptr, MemoCapacity, options) + "|";
  }
  return texts;
}

TEST(ModelFile, ASavedModelIsTheModelItWasSavedFrom) {
  TTempDir dir;
  for (const bool utf8 : {false, true}) {
    const std::string text = Text(utf8);
    const std::string file = dir.Write(utf8 ? "utf8.txt" : "cp1250.txt", text);
    for (const int32_t depth : {1, 2, 3, 4, 5, 6, 7, 8, 20, 100}) {
      // Both layouts at every depth.
      for (const int32_t edgeLayoutFrom : {1, MaxDepth + 1}) {
        SCOPED_TRACE(std::string(utf8 ? "UTF-8" : "code page 1250") + ", depth " + std::to_string(depth) +
                     (edgeLayoutFrom == 1 ? ", edges" : ", nodes"));
        TTextModel model;
        model.Settings.EdgeLayoutFrom = edgeLayoutFrom;
        model.Settings.KeepTokens = true;
        AnalyzeFile(model, file, std::to_string(depth), nullptr);
        const std::string saved = (dir.Path / "saved.model").string();
        SaveModel(model.Frozen(), saved);
        const std::shared_ptr<const TFrozenModel> loaded = LoadModel(saved);
        EXPECT_EQ(plain::FirstDifference(*loaded, plain::TPlainModel(text, depth)), "");
        EXPECT_EQ(loaded->Stats().TokenCount, model.Frozen().Stats().TokenCount);
        EXPECT_EQ(loaded->Stats().NodesPerLevel, model.Frozen().Stats().NodesPerLevel);
        EXPECT_EQ(loaded->Encoding(), utf8 ? TEncoding::Utf8 : TEncoding::Cp1250);
        ASSERT_EQ(std::vector<TokenId>(loaded->TokenSequence().begin(), loaded->TokenSequence().end()),
                  std::vector<TokenId>(model.Frozen().TokenSequence().begin(), model.Frozen().TokenSequence().end()));
        EXPECT_EQ(Texts(*loaded), Texts(model.Frozen()));
      }
    }
  }
}

TEST(ModelFile, AModelWithoutWindowsSavesAndLoadsAsOne) {
  TTempDir dir;
  TTextModel model;
  AnalyzeFile(model, dir.Write("short.txt", "a b"), "5", nullptr);
  const std::string saved = (dir.Path / "short.model").string();
  SaveModel(model.Frozen(), saved);
  const std::shared_ptr<const TFrozenModel> loaded = LoadModel(saved);
  EXPECT_EQ(loaded->Model(), nullptr);
  EXPECT_EQ(loaded->Depth(), 5);
  EXPECT_EQ(loaded->NextId(), 4);
  EXPECT_EQ(loaded->Word(2), " ");
  EXPECT_EQ(CheckLength(*loaded, 10), CheckLength(TFrozenModel(), 10));
}

// Where the documented header puts the section table: one entry of an
// offset, a size and a checksum (8 bytes each) per section, in file order.
constexpr size_t SectionTable = 888;
constexpr size_t HeaderBytes = 1184;
struct TPlace {
  uint64_t Offset;
  uint64_t Bytes;
};
TPlace SectionAt(const std::string& bytes, int section) {
  TPlace place;
  std::memcpy(&place, bytes.data() + SectionTable + 24 * static_cast<size_t>(section), sizeof place);
  return place;
}

template <class T>
void Put(std::string& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}
void Reseal(std::string& bytes) {
  ResealModel(std::span<std::byte>(reinterpret_cast<std::byte*>(bytes.data()), bytes.size()));
}

// The message of loading bytes as a model, or "" when they load.
std::string LoadFailure(TTempDir& dir, const std::string& bytes) {
  try {
    LoadModel(dir.Write("damaged.model", bytes));
    return "";
  } catch (const EModelError& error) {
    return error.what();
  }
}

TEST(ModelFile, ADamagedFileIsRefusedWithWhatIsWrong) {
  TTempDir dir;
  const std::string file = dir.Write("in.txt", Text(false));
  std::string models[2];
  for (const int32_t depth : {3, 7}) {
    TTextModel model;
    model.Settings.KeepTokens = true;
    AnalyzeFile(model, file, std::to_string(depth), nullptr);
    const std::string saved = (dir.Path / "m.model").string();
    SaveModel(model.Frozen(), saved);
    models[depth == 3 ? 0 : 1] = ReadAll(saved);
  }
  const std::string& nodes = models[0];
  const std::string& edges = models[1];
  ASSERT_EQ(LoadFailure(dir, nodes), "");
  ASSERT_EQ(LoadFailure(dir, edges), "");

  struct TCase {
    std::string Name;
    std::string Bytes;
    std::string Message;
  };
  std::vector<TCase> cases = {
      {"empty", "", "not a Pastiche model"},
      {"a few bytes", "PAST", "not a Pastiche model"},
      {"another magic", "PASTICHF" + nodes.substr(8), "not a Pastiche model"},
      {"a text", Text(false), "not a Pastiche model"},
      {"the header cut short", nodes.substr(0, 500), "is damaged (the header is cut short)"},
      {"the header alone", nodes.substr(0, HeaderBytes), "is damaged (the token ends lie outside the file)"},
  };
  std::string changed = nodes;
  Put<uint32_t>(changed, 8, 2);
  cases.push_back({"a newer version", changed, "was made by a newer version of Pastiche (format 2)"});
  changed = nodes;
  Put<uint32_t>(changed, 12, 0x04030201);
  cases.push_back({"the other byte order", changed, "was made on a machine of the other byte order"});
  changed = nodes;
  changed[100] ^= 1;
  cases.push_back({"a flipped byte in the header", changed, "is damaged (the header: checksum)"});
  changed = nodes;
  Put<uint32_t>(changed, 20, 64);
  Reseal(changed);
  cases.push_back({"other limits", changed, "was made by a build with other limits (depths up to 64)"});
  // Numbers of the header out of their range, resealed: the layout, the
  // depth and the way the text was read.
  for (const auto& [at, value] : {std::pair<size_t, uint32_t>{28, 2}, {32, 0}, {32, 101}, {36, 3}}) {
    changed = nodes;
    Put<uint32_t>(changed, at, value);
    Reseal(changed);
    cases.push_back({"header field at " + std::to_string(at) + " = " + std::to_string(value), changed,
                     "is damaged (the header's numbers)"});
  }

  // Every section of either layout, cut short or with a byte flipped.
  const char* const names[] = {"the token ends",     "the token texts",  "the nodes",           "the node index",
                               "the token sequence", "the edge windows", "the edge sums",       "the edge children",
                               "the edge starts",    "the edge ends",    "the window contexts", "the edge index"};
  for (const std::string* model : {&nodes, &edges}) {
    for (int section = 0; section < 12; ++section) {
      const TPlace place = SectionAt(*model, section);
      if (place.Bytes == 0) continue;
      const std::string name = std::string(names[section]) + (model == &nodes ? ", nodes" : ", edges");
      // The file ends inside the section (and the sections after it are
      // gone too).
      cases.push_back(TCase{"cut short: " + name, model->substr(0, place.Offset + place.Bytes / 2),
                            std::string("is damaged (") + names[section] + " lie outside the file)"});
      changed = *model;
      changed[place.Offset + place.Bytes / 2] ^= 0x10;
      cases.push_back(TCase{"flipped: " + name, changed, std::string("is damaged (") + names[section] + ": checksum)"});
    }
  }

  // Crafted files whose checksums hold: the lists themselves are checked.
  // A node is an Id, a running sum and a link (4 bytes each), from node 0.
  const uint64_t nodeBase = SectionAt(nodes, 2).Offset;
  const auto craftNode = [&](uint64_t node, size_t field, uint32_t value) {
    std::string bytes = nodes;
    Put<uint32_t>(bytes, nodeBase + 12 * node + 4 * field, value);
    Reseal(bytes);
    return bytes;
  };
  cases.push_back(
      {"an Id out of range", craftNode(1, 0, 1000000), "is damaged (the lists: an Id out of range at node 1)"});
  cases.push_back({"a running sum that does not rise", craftNode(2, 1, 0),
                   "is damaged (the lists: a running sum that does not rise at node 2)"});
  cases.push_back({"a list out of order", craftNode(2, 2, 1), "is damaged (the lists: a list out of order at node 2)"});
  const uint64_t lastNode = SectionAt(nodes, 2).Bytes / 12 - 1;
  cases.push_back({"a context out of range", craftNode(lastNode, 2, static_cast<uint32_t>(lastNode)),
                   "is damaged (the lists: a link out of range at node " + std::to_string(lastNode) + ")"});
  // The children (4 bytes each, from edge 0) of the first edge that ends
  // above the deepest level (its end, a byte, below 7).
  uint32_t inner = 1;
  while ((edges[SectionAt(edges, 9).Offset + inner] & 0x7F) >= 7) ++inner;
  std::string edgeLink = edges;
  Put<uint32_t>(edgeLink, SectionAt(edges, 7).Offset + 4 * inner, 0);
  Reseal(edgeLink);
  cases.push_back({"an edge's children out of range", edgeLink,
                   "is damaged (the lists: a link out of range at edge " + std::to_string(inner) + ")"});
  std::string context = edges;
  Put<uint32_t>(context, SectionAt(edges, 10).Offset, 0);
  Reseal(context);
  cases.push_back(
      {"a window's context out of range", context, "is damaged (the lists: a context out of range at window 0)"});
  std::string token = edges;
  Put<int32_t>(token, SectionAt(edges, 4).Offset + 8, -3);
  Reseal(token);
  cases.push_back({"a token out of range", token, "is damaged (the lists: an Id out of range at token 2)"});

  for (const TCase& c : cases) EXPECT_EQ(LoadFailure(dir, c.Bytes), c.Message) << c.Name;
}

TEST(ModelFile, AFailedSaveLeavesWhatWasThere) {
  TTempDir dir;
  TTextModel model;
  AnalyzeFile(model, dir.Write("in.txt", Text(true)), "3", nullptr);
  const std::string target = dir.Write("kept.model", "what was there");
  // A folder that does not exist, and a target that is a folder: the
  // system's words, and nothing left behind.
  const struct {
    std::string Target;
    std::string Message;
  } cases[] = {
      {(dir.Path / "no" / "such.model").string(), "No such file or directory"},
      {dir.Path.string(), "Is a directory"},
  };
  for (const auto& c : cases) {
    try {
      SaveModel(model.Frozen(), c.Target);
      ADD_FAILURE() << "saved to " << c.Target;
    } catch (const EModelFileError& error) {
      EXPECT_EQ(std::string(error.what()), c.Message);
    }
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"in.txt", "kept.model"}));
  EXPECT_EQ(ReadAll(target), "what was there");
}

}  // namespace
}  // namespace pastiche
