// Fuzz target for analysis and generation.
//
// Input layout:
//   depth text   the bytes before the first '\n' among the first 33 bytes (so
//                at most 32 bytes); without such a '\n', the first
//                min(size, 32) bytes, and no '\n' is skipped
//   8 bytes      seed (4, little endian), length (2), budget (1), flags (1);
//                missing bytes read as 0
//   the rest     the contents of the file that is analysed
// length: a value of 0xFF00 or more gives -(value & 0xFF), anything else
// value % 2001. budget: below 0xF0 a generous 64 MiB, else 1 KiB << (b & 15).
// flags bit 0: analyse the reversed contents at depth 1 + ((flags >> 1) & 3)
// on the same model first, so that the real analysis starts from a used one.
// flags bit 3: build the edge layout at every depth (else from the model's
// own EdgeLayoutFrom on). flags bit 4: count on one thread, where from depth
// 4 a level is keyed by Ids (else on the model's own number of threads).
//
// After the analysis the model is compared with what the contents must give,
// computed here from scratch: its tokens by a tokenizer of our own, its trie
// by a map-based trie of our own. Then, where CheckLength allows, a text is
// generated and compared with a walk through that trie with the same seed,
// and checked directly against the n-grams of the input.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fuzz_support.h"
#include "model/analysis.h"
#include "model/errors.h"
#include "model/generation.h"
#include "model/int_conversion.h"
#include "model/trie.h"

namespace {

using fuzzcheck::Fail;
using fuzzcheck::Require;
using pastiche::ListRef;
using pastiche::NodeRef;
using pastiche::TTextModel;

constexpr size_t MaxDepthText = 32;
constexpr int32_t MaxLength = 2000;
constexpr size_t GenerousBudget = size_t{64} << 20;

// ---------------------------------------------------------------------------
// The scratch file, one per process, rewritten for every input.

std::string ScratchName;
int ScratchFd = -1;

void RemoveScratch() {
  if (!ScratchName.empty()) ::unlink(ScratchName.c_str());
}

void CreateScratch() {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  pattern += "/pastiche-fuzz-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  ScratchFd = ::mkstemp(name.data());
  if (ScratchFd < 0) {
    std::perror("mkstemp");
    std::abort();
  }
  ScratchName = name.data();
  std::atexit(RemoveScratch);
}

void WriteScratch(std::string_view bytes) {
  if (::ftruncate(ScratchFd, 0) != 0) {
    std::perror("ftruncate");
    std::abort();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(ScratchFd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) {
      std::perror("pwrite");
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

// ---------------------------------------------------------------------------
// The input, cut into its parts.

struct TCase {
  std::string_view DepthText;
  uint64_t Seed = 0;
  int32_t Length = 0;
  size_t Budget = GenerousBudget;
  bool Prepare = false;
  int32_t PrepareDepth = 1;
  bool EdgesAtEveryDepth = false;  // else the model's own choice of layout
  bool OneThread = false;          // else the model's own number of threads
  std::string_view Contents;
};

TCase Parse(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  TCase c;
  size_t at = 0;
  const size_t newline = all.substr(0, MaxDepthText + 1).find('\n');
  if (newline != std::string_view::npos) {
    c.DepthText = all.substr(0, newline);
    at = newline + 1;
  } else {
    c.DepthText = all.substr(0, MaxDepthText);
    at = c.DepthText.size();
  }
  uint8_t header[8] = {};
  const size_t headerBytes = std::min(sizeof header, size - at);
  std::memcpy(header, data + at, headerBytes);
  at += headerBytes;

  c.Seed = static_cast<uint64_t>(header[0]) | static_cast<uint64_t>(header[1]) << 8 |
           static_cast<uint64_t>(header[2]) << 16 | static_cast<uint64_t>(header[3]) << 24;
  const unsigned length = header[4] | static_cast<unsigned>(header[5]) << 8;
  c.Length = length >= 0xFF00 ? -static_cast<int32_t>(length & 0xFF)
                              : static_cast<int32_t>(length % (MaxLength + 1));
  c.Budget = header[6] < 0xF0 ? GenerousBudget : size_t{1024} << (header[6] & 15);
  c.Prepare = (header[7] & 1) != 0;
  c.PrepareDepth = 1 + ((header[7] >> 1) & 3);
  c.EdgesAtEveryDepth = (header[7] & 8) != 0;
  c.OneThread = (header[7] & 16) != 0;
  c.Contents = all.substr(at);
  return c;
}

// ---------------------------------------------------------------------------
// What the contents must give: tokens, Ids and a trie, computed from scratch.

struct TRefNode {
  int32_t Id = 0;
  int64_t Count = 0;
  int64_t ChildTotal = 0;
  uint32_t ChildCount = 0;
  // The children, newest first (the order the model's lists run in): the
  // most recently created child, and from each child the one created before
  // it among its siblings; 0 ends the chain (node 0 is the root, never a
  // child).
  uint32_t Newest = 0;
  uint32_t Older = 0;
};

struct TReference {
  bool Utf8 = false;  // whether the contents are read as UTF-8 text
  std::vector<std::string_view> Tokens;
  std::vector<int32_t> Ids;                // Id of each token, 1-based
  std::vector<std::string_view> Distinct;  // Distinct[id - 1] is the text of id
  std::unordered_map<std::string_view, int32_t> IdOf;
  int32_t Depth = 0;
  std::vector<TRefNode> Nodes;  // Nodes[0] is the root list's owner
  std::unordered_map<uint64_t, uint32_t> Child;  // (node << 32 | id) -> child node
  std::array<uint64_t, pastiche::MaxDepth + 1> PerLevel{};

  std::optional<uint32_t> FindChild(uint32_t node, int32_t id) const {
    const auto it = Child.find(static_cast<uint64_t>(node) << 32 | static_cast<uint32_t>(id));
    if (it == Child.end()) return std::nullopt;
    return it->second;
  }
};

void TokenizeReference(TReference& ref, std::string_view contents) {
  ref.Utf8 = fuzzcheck::ReadsAsUtf8(contents);
  ref.Tokens = ref.Utf8 ? fuzzcheck::TokenizeUtf8(contents) : fuzzcheck::Tokenize(contents);
  ref.Ids.reserve(ref.Tokens.size());
  for (std::string_view token : ref.Tokens) {
    const auto [it, added] = ref.IdOf.emplace(token, static_cast<int32_t>(ref.Distinct.size() + 1));
    if (added) ref.Distinct.push_back(token);
    ref.Ids.push_back(it->second);
  }
}

void BuildReferenceTrie(TReference& ref, int32_t depth) {
  ref.Depth = depth;
  ref.Nodes.assign(1, TRefNode{});
  const size_t n = ref.Ids.size();
  const size_t windows = n >= static_cast<size_t>(depth) ? n - static_cast<size_t>(depth) + 1 : 0;
  ref.Nodes.reserve(windows * static_cast<size_t>(depth) + 1);
  ref.Child.reserve(windows * static_cast<size_t>(depth));
  for (size_t start = 0; start + static_cast<size_t>(depth) <= n; ++start) {
    uint32_t node = 0;
    for (int32_t level = 1; level <= depth; ++level) {
      const int32_t id = ref.Ids[start + static_cast<size_t>(level) - 1];
      ref.Nodes[node].ChildTotal += 1;
      std::optional<uint32_t> child = ref.FindChild(node, id);
      if (!child) {
        child = static_cast<uint32_t>(ref.Nodes.size());
        TRefNode created;
        created.Id = id;
        created.Older = ref.Nodes[node].Newest;
        ref.Nodes.push_back(created);
        ref.Nodes[node].Newest = *child;
        ref.Nodes[node].ChildCount += 1;
        ref.Child.emplace(static_cast<uint64_t>(node) << 32 | static_cast<uint32_t>(id), *child);
        ++ref.PerLevel[static_cast<size_t>(level)];
      }
      ref.Nodes[*child].Count += 1;
      node = *child;
    }
  }
}

// ---------------------------------------------------------------------------
// The model against the reference.

struct TTrieWalk {
  const TTextModel& Model;
  const TReference& Ref;
  std::array<uint64_t, pastiche::MaxDepth + 2> PerLevel{};
  uint64_t Visited = 0;
  uint64_t Limit = 0;  // more nodes than this means a cycle or a runaway list
};

// Checks the list owned by model node `list` (or the root), at `level`,
// against reference node `refNode`, then the lists below it.
void CheckList(TTrieWalk& walk, ListRef list, uint32_t refNode, int32_t level) {
  const TTextModel& model = walk.Model;
  const pastiche::TChoiceList& choiceList = model.List(list);

  std::vector<NodeRef> nodes;
  std::vector<int64_t> sums;
  int64_t sum = 0;
  for (NodeRef n = choiceList.Head; n != pastiche::Nil; n = model.Node(n).Next) {
    if (++walk.Visited > walk.Limit) Fail("the trie holds more nodes than the input has distinct n-gram prefixes (a cycle?)");
    const pastiche::TChoice& node = model.Node(n);
    Require(node.Count >= 1, "a node has a count below 1");
    Require(node.Id >= 1 && node.Id < model.Vocabulary.NextId, "a node's Id is not an Id of the analysis");
    sum += node.Count;
    nodes.push_back(n);
    sums.push_back(sum);
  }
  Require(sum == choiceList.Total, "a list's Total differs from the sum of its counts");

  std::vector<int32_t> ids;
  for (NodeRef n : nodes) ids.push_back(model.Node(n).Id);
  std::sort(ids.begin(), ids.end());
  Require(std::adjacent_find(ids.begin(), ids.end()) == ids.end(), "an Id stands twice in one list");

  if (level <= model.Depth) Require(!nodes.empty(), "a list of levels 1 to Depth is empty");
  else Require(nodes.empty(), "a list under a level-Depth node is not empty");

  // The frozen layout that generation draws from.
  const auto choices = model.Choices(list);
  const auto cumulative = model.Cumulative(list);
  Require(choices.size() == nodes.size() && cumulative.size() == nodes.size(),
          "Choices or Cumulative differ in size from the list");
  Require(std::equal(nodes.begin(), nodes.end(), choices.begin()), "Choices differ from the list walked from Head");
  for (size_t k = 0; k < sums.size(); ++k)
    Require(sums[k] == cumulative[k], "Cumulative differs from the running sums of the list");

  // The index finds every node of the list and no other Id.
  for (NodeRef n : nodes)
    Require(model.FindChoice(list, model.Node(n).Id) == n, "FindChoice misses a node of the list");
  int32_t absent = 1;
  for (int32_t id : ids)
    if (id == absent) ++absent;
  Require(model.FindChoice(list, absent) == pastiche::Nil, "FindChoice finds an Id the list does not hold");
  Require(model.FindChoice(list, 0) == pastiche::Nil, "FindChoice finds Id 0");

  // The reference: the same nodes, newest first, with the same counts.
  const TRefNode& expected = walk.Ref.Nodes[refNode];
  Require(expected.ChildCount == nodes.size(), "a list holds a different number of nodes than the input gives");
  Require(expected.ChildTotal == choiceList.Total, "a list's Total differs from the windows through it");
  walk.PerLevel[static_cast<size_t>(level)] += nodes.size();
  uint32_t refChild = expected.Newest;
  for (size_t k = 0; k < nodes.size(); refChild = walk.Ref.Nodes[refChild].Older, ++k) {
    const pastiche::TChoice& node = model.Node(nodes[k]);
    Require(node.Id == walk.Ref.Nodes[refChild].Id, "a list's nodes differ from the input's (or are out of order)");
    Require(node.Count == walk.Ref.Nodes[refChild].Count, "a node's count differs from the input's");
    if (level <= model.Depth) CheckList(walk, ListRef(nodes[k]), refChild, level + 1);
  }
}

// The trie and the vocabulary against the reference; used after analysis
// and again after generation, which must change neither.
void CheckTrieAndWords(const TTextModel& model, const TReference& ref) {
  const size_t tokens = ref.Tokens.size();
  const size_t depth = static_cast<size_t>(ref.Depth);

  Require(model.Vocabulary.NextId == static_cast<int32_t>(ref.Distinct.size()) + 1,
          "NextId is not one past the number of distinct tokens");
  Require(model.Vocabulary.Words.size() >= static_cast<size_t>(model.Vocabulary.NextId), "Words is shorter than NextId");
  for (size_t id = 1; id <= ref.Distinct.size(); ++id)
    Require(model.Vocabulary.Words[id] == ref.Distinct[id - 1], "Words differs from the tokens in order of first appearance");

  Require((model.Model == nullptr) == (tokens < depth), "Model is nil when it should not be, or the reverse");
  if (model.Model == nullptr) {
    for (size_t level = 1; level <= pastiche::MaxDepth; ++level)
      Require(model.NodesPerLevel[level] == 0, "NodesPerLevel counts nodes of a trie that does not exist");
    return;
  }
  Require(model.Model->Total == model.List(pastiche::RootList).Total &&
              model.Model->Head == model.List(pastiche::RootList).Head,
          "Model is not the root list");
  Require(model.Model->Total == static_cast<int64_t>(tokens - depth + 1),
          "the root's Total is not the number of windows");

  TTrieWalk walk{model, ref, {}, 0, ref.Nodes.size()};
  CheckList(walk, pastiche::RootList, 0, 1);
  for (size_t level = 1; level <= pastiche::MaxDepth; ++level) {
    Require(model.NodesPerLevel[level] == ref.PerLevel[level], "NodesPerLevel differs from the input's n-grams");
    Require(model.NodesPerLevel[level] == walk.PerLevel[level], "NodesPerLevel differs from a count of the trie");
  }
}

// Rounds part * 100 / whole to the nearest integer, halves to even (the
// default rounding mode of the floating-point environment).
int Percent(uint64_t part, uint64_t whole) {
  return static_cast<int>(std::nearbyint(static_cast<double>(part) * 100.0 / static_cast<double>(whole)));
}

// The reports while the file is read: its percentages scaled to the share
// of the gauge that the reading takes (80 in the node layout, 25 in the
// edge layout, where the sort and the building take the rest), rounded
// half to even, each reported when it grows.
std::vector<int> ExpectedReadingProgress(size_t size, int readingShare) {
  std::vector<int> reports{0};
  for (size_t done = 1; done <= size; ++done) {
    const int p = static_cast<int>(std::nearbyint(Percent(done, size) * readingShare / 100.0));
    if (p > reports.back()) reports.push_back(p);
  }
  return reports;
}

bool IsPrefix(const std::vector<int>& part, const std::vector<int>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Analyses contents at depthText on model and checks everything the analysis
// must leave. Fills ref (tokens, and the trie when a depth was accepted).
// Returns whether the model holds a finished analysis.
bool AnalyzeAndCheck(TTextModel& model, std::string_view depthText, std::string_view contents, TReference& ref) {
  TokenizeReference(ref, contents);
  WriteScratch(contents);
  const int32_t previousDepth = model.Depth;

  std::vector<int> progress;
  std::optional<std::string> failure;
  bool outOfMemory = false;
  try {
    pastiche::AnalyzeFile(model, ScratchName, depthText, [&](int percent) { progress.push_back(percent); });
  } catch (const pastiche::EOutOfMemory& error) {
    outOfMemory = true;
    failure = error.what();
  } catch (const pastiche::EModelError& error) {
    failure = error.what();
  } catch (...) {
    Fail("AnalyzeFile threw something other than EModelError");
  }

  const std::optional<int32_t> depth = fuzzcheck::ExpectedInteger(depthText);
  if (!depth || *depth < 1 || *depth > pastiche::MaxDepth) {
    const std::string expected =
        depth ? std::string("Depth must be from 1 to 100") : fuzzcheck::InvalidIntegerMessage(depthText);
    Require(failure.has_value(), "AnalyzeFile accepted a bad depth text");
    Require(!outOfMemory && std::strcmp(failure->c_str(), expected.c_str()) == 0,
            "AnalyzeFile refused a bad depth with the wrong message");
    Require(model.Model == nullptr, "a refused depth left a model");
    Require(model.Depth == previousDepth, "a refused depth changed Depth");
    Require(model.Vocabulary.NextId == 1, "a refused depth did not reset NextId");
    Require(progress.empty(), "a refused depth reported progress");
    return false;
  }

  Require(model.Depth == *depth, "Depth is not the depth text's value");
  const int readingShare = *depth >= model.Settings.EdgeLayoutFrom ? 25 : 80;
  const std::vector<int> expectedProgress = ExpectedReadingProgress(contents.size(), readingShare);
  if (failure) {
    Require(outOfMemory, "AnalyzeFile of a readable file failed with a message other than out of memory");
    Require(model.Model == nullptr, "an analysis out of memory left a model");
    Require(IsPrefix(progress, expectedProgress), "an analysis out of memory reported wrong progress");
    // An input within the fuzzer's length limit needs far less than the
    // generous budget; running out there means the accounting is wrong.
    Require(model.Settings.MemoryBudget < GenerousBudget || ref.Tokens.size() * static_cast<size_t>(*depth) > 400000,
            "a small input ran out of the generous memory budget");
    return false;
  }

  // The reading's reports, then the freeze's, rising, and 100 last once
  // the model is ready (an empty file leaves the gauge at 0).
  Require(IsPrefix(expectedProgress, progress), "the analysis reported wrong progress while reading");
  Require(std::is_sorted(progress.begin(), progress.end()) &&
              std::adjacent_find(progress.begin(), progress.end()) == progress.end(),
          "the analysis reported progress that does not rise");
  Require(progress.back() == (contents.empty() ? 0 : 100), "the analysis did not end its progress at 100");
  Require(model.TokenCount == ref.Tokens.size(), "TokenCount is not the number of tokens");

  // The window holds the last Depth - 1 Ids (or all of them, when fewer).
  const size_t kept = std::min(ref.Ids.size(), static_cast<size_t>(*depth) - 1);
  Require(model.WindowFill == static_cast<int32_t>(kept) + 1, "WindowFill is wrong after the analysis");
  for (size_t k = 1; k <= kept; ++k)
    Require(model.Window[k] == ref.Ids[ref.Ids.size() - kept + k - 1], "the window does not hold the last Ids");

  BuildReferenceTrie(ref, *depth);
  CheckTrieAndWords(model, ref);
  return true;
}

// ---------------------------------------------------------------------------
// Generation.

struct TRefText {
  std::string Text;
  std::vector<int32_t> Ids;
  std::vector<int> Progress;
  bool OverCapacity = false;
};

uint32_t RefPick(const TReference& ref, uint32_t owner, pastiche::TRandom& random) {
  const TRefNode& list = ref.Nodes[owner];
  const double r = random.Next();
  auto b = static_cast<int64_t>(std::nearbyint(r * static_cast<double>(list.ChildTotal)));
  // From the newest node towards the oldest, passing a node while b reaches
  // its count, and stopping at the oldest in any case.
  uint32_t node = list.Newest;
  while (ref.Nodes[node].Older != 0 && b >= ref.Nodes[node].Count) {
    b -= ref.Nodes[node].Count;
    node = ref.Nodes[node].Older;
  }
  return node;
}

TRefText RefGenerate(const TReference& ref, uint64_t seed, int32_t length) {
  TRefText out;
  pastiche::TRandom random(seed);
  const auto append = [&](int32_t id) {
    const std::string_view word = ref.Distinct[static_cast<size_t>(id) - 1];
    if (out.Text.size() + word.size() > pastiche::MemoCapacity) {
      out.OverCapacity = true;
      return false;
    }
    out.Text.append(word);
    out.Ids.push_back(id);
    return true;
  };

  uint32_t node = 0;
  for (int32_t i = 1; i <= ref.Depth; ++i) {
    node = RefPick(ref, node, random);
    if (!append(ref.Nodes[node].Id)) return out;
  }
  for (int32_t h = 1; h <= length - ref.Depth; ++h) {
    uint32_t context = 0;
    const size_t from = out.Ids.size() - static_cast<size_t>(ref.Depth - 1);
    for (size_t k = from; k < out.Ids.size(); ++k) {
      const std::optional<uint32_t> child = ref.FindChild(context, out.Ids[k]);
      if (!child) return out;
      context = *child;
    }
    if (!append(ref.Nodes[RefPick(ref, context, random)].Id)) return out;
    out.Progress.push_back(Percent(static_cast<uint64_t>(h + ref.Depth - 1), static_cast<uint64_t>(length)));
  }
  return out;
}

std::string IdKey(const std::vector<int32_t>& ids, size_t from, size_t count) {
  return std::string(reinterpret_cast<const char*>(ids.data() + from), count * sizeof(int32_t));
}

// Checks a generated text against the input itself, without the trie: cut
// into tokens again, every run of Depth consecutive tokens must be a run of
// the input, there are Depth to length tokens, and a text cut short ends in
// Depth - 1 tokens that never began a run of Depth in the input.
//
// Cutting the text again gives back the generated tokens exactly when no two
// word tokens were generated side by side; with Depth >= 2 every generated
// pair stands in some recorded window, and no window holds two adjacent
// words, since a word is a maximal run. With Depth 1 words may touch and
// merge, so there only the bytes are checked here: the exact comparison with
// the reference walk covers the rest.
void CheckAgainstInput(const TReference& ref, const std::string& text, int32_t length) {
  const size_t depth = static_cast<size_t>(ref.Depth);
  // Whole tokens of UTF-8 text make UTF-8 text.
  if (ref.Utf8) Require(fuzzcheck::IsWellFormedUtf8(text), "a text generated from UTF-8 text is not UTF-8");
  if (depth == 1 && ref.Utf8) {
    for (std::string_view token : fuzzcheck::TokenizeUtf8(text)) {
      if (fuzzcheck::IsUtf8WordChar(fuzzcheck::FirstCodePoint(token))) continue;
      Require(ref.IdOf.count(token) != 0, "a generated separator does not occur in the input");
    }
    return;
  }
  if (depth == 1) {
    for (char c : text) {
      if (fuzzcheck::IsWordByte(static_cast<unsigned char>(c))) continue;
      Require(ref.IdOf.count(std::string_view(&c, 1)) != 0, "a generated separator does not occur in the input");
    }
    return;
  }

  std::vector<int32_t> ids;
  for (std::string_view token : ref.Utf8 ? fuzzcheck::TokenizeUtf8(text) : fuzzcheck::Tokenize(text)) {
    const auto it = ref.IdOf.find(token);
    if (it == ref.IdOf.end()) Fail("a generated token does not occur in the input");
    ids.push_back(it->second);
  }
  Require(ids.size() >= depth && ids.size() <= static_cast<size_t>(length),
          "the generated text does not hold between Depth and length tokens");

  std::unordered_set<std::string> windows;
  std::unordered_set<std::string> starts;
  for (size_t p = 0; p + depth <= ref.Ids.size(); ++p) {
    windows.insert(IdKey(ref.Ids, p, depth));
    starts.insert(IdKey(ref.Ids, p, depth - 1));
  }
  for (size_t p = 0; p + depth <= ids.size(); ++p)
    Require(windows.count(IdKey(ids, p, depth)) != 0, "the generated text holds a run of Depth tokens the input does not");
  if (ids.size() < static_cast<size_t>(length)) {
    Require(starts.count(IdKey(ids, ids.size() - (depth - 1), depth - 1)) == 0,
            "the generated text stops after tokens that do begin a window of the input");
  }
}

void GenerateAndCheck(TTextModel& model, const TReference& ref, uint64_t seed, int32_t length) {
  const std::optional<std::string> refusal = pastiche::CheckLength(model, length);
  if (model.Model == nullptr) {
    Require(refusal.has_value(), "CheckLength allows generating without a model");
    bool threw = false;
    try {
      pastiche::TRandom random(seed);
      pastiche::GenerateText(model, random, std::max(length, 1), nullptr);
    } catch (const pastiche::EModelError&) {
      threw = true;
    }
    Require(threw, "GenerateText without a model did not fail");
    return;
  }
  if (length < model.Depth) {
    Require(refusal == std::optional<std::string>("Length of text must be longer than a depth."),
            "CheckLength does not refuse a length below Depth with its message");
    return;
  }
  Require(!refusal.has_value(), "CheckLength refuses a length of at least Depth");

  pastiche::TRandom random(seed);
  std::vector<int> progress;
  std::string text;
  std::optional<std::string> failure;
  try {
    text = pastiche::GenerateText(model, random, length, [&](int percent) { progress.push_back(percent); });
  } catch (const pastiche::EModelError& error) {
    failure = error.what();
  } catch (...) {
    Fail("GenerateText threw something other than EModelError");
  }

  const TRefText expected = RefGenerate(ref, seed, length);
  if (expected.OverCapacity) {
    Require(failure == std::optional<std::string>("Text exceeds memo capacity"),
            "GenerateText did not fail on passing the memo capacity");
  } else {
    Require(!failure.has_value(), "GenerateText failed on a usable model");
    Require(text == expected.Text, "GenerateText differs from the weighted walk through the input's n-grams");
    CheckAgainstInput(ref, text, length);
  }
  Require(progress == expected.Progress, "GenerateText reported wrong progress");

  // Generation reads the model and must leave it as it was.
  CheckTrieAndWords(model, ref);
}

std::string Reversed(std::string_view bytes) { return std::string(bytes.rbegin(), bytes.rend()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int words = 0;
  for (int c = 0; c < 256; ++c) {
    const bool ours = fuzzcheck::IsWordByte(static_cast<unsigned char>(c));
    if (ours != pastiche::WordChars[static_cast<size_t>(c)]) {
      std::fprintf(stderr, "WordChars disagrees on byte 0x%02X\n", c);
      std::abort();
    }
    words += ours ? 1 : 0;
  }
  if (words != 80) Fail("there are not 80 word bytes");
  CreateScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TCase c = Parse(data, size);
  TTextModel model;
  if (c.EdgesAtEveryDepth) model.Settings.EdgeLayoutFrom = 1;
  if (c.OneThread) model.Settings.Threads = 1;

  if (c.Prepare) {
    model.Settings.MemoryBudget = GenerousBudget;
    const std::string depthText = std::to_string(c.PrepareDepth);
    TReference earlier;
    const std::string contents = Reversed(c.Contents);
    Require(AnalyzeAndCheck(model, depthText, contents, earlier), "the preparing analysis failed");
  }

  model.Settings.MemoryBudget = c.Budget;
  TReference ref;
  AnalyzeAndCheck(model, c.DepthText, c.Contents, ref);
  GenerateAndCheck(model, ref, c.Seed, c.Length);
  return 0;
}
