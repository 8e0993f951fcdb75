// The plain model that the tests and the analysis fuzzer compare the real one
// with, written apart from the product's code: its own list of the word
// bytes and its own cut into tokens (of UTF-8 text straight from ICU's
// decoder and character properties), a trie of one node per token per level
// whose lists grow at their Head, a generator that walks each list from Head
// one node at a time, and the progress reports as a real division per step.
// A fault in the product's shared pieces (its tokenizer's table, its
// rounding, its lists) cannot pass both.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "model/frozen_model.h"
#include "model/generation.h"

namespace pastiche::plain {

// The bytes of which words are made: ASCII digits and letters, and the
// Polish letters of code page 1250, listed byte by byte.
inline bool IsWordByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  static constexpr unsigned char Polish[] = {0x8C /* Ś */, 0x8F /* Ź */, 0x9C /* ś */, 0x9F /* ź */, 0xA3 /* Ł */,
                                             0xA5 /* Ą */, 0xAF /* Ż */, 0xB3 /* ł */, 0xB9 /* ą */, 0xBF /* ż */,
                                             0xC6 /* Ć */, 0xCA /* Ę */, 0xD1 /* Ń */, 0xD3 /* Ó */, 0xE6 /* ć */,
                                             0xEA /* ę */, 0xF1 /* ń */, 0xF3 /* ó */};
  for (unsigned char p : Polish)
    if (p == c) return true;
  return false;
}

// Cuts bytes into tokens, one byte after another: each maximal run of word
// bytes is one token, each other byte a token of its own. The views point
// into bytes.
inline std::vector<std::string_view> Tokenize(std::string_view bytes) {
  std::vector<std::string_view> tokens;
  tokens.reserve(bytes.size());
  size_t start = 0;
  bool inWord = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const bool word = IsWordByte(static_cast<unsigned char>(bytes[i]));
    if (inWord && !word) {
      tokens.push_back(bytes.substr(start, i - start));
      inWord = false;
    }
    if (word) {
      if (!inWord) start = i;
      inWord = true;
    } else {
      tokens.push_back(bytes.substr(i, 1));
    }
  }
  if (inWord) tokens.push_back(bytes.substr(start));
  return tokens;
}

// Whether every sequence of bytes is well-formed by ICU's decoder.
inline bool IsWellFormedUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int64_t>(bytes.size());
  for (int64_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Whether bytes are read as UTF-8 text: well-formed, and at least one
// character outside ASCII.
inline bool ReadsAsUtf8(std::string_view bytes) {
  const bool outsideAscii = std::any_of(bytes.begin(), bytes.end(), [](char b) { return (b & 0x80) != 0; });
  return outsideAscii && IsWellFormedUtf8(bytes);
}

// The first code point of well-formed UTF-8 that is not empty.
inline UChar32 FirstCodePoint(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  int64_t i = 0;
  UChar32 c;
  U8_NEXT(p, i, static_cast<int64_t>(bytes.size()), c);
  return c;
}

// A word character of UTF-8 text, asked of ICU one code point at a time:
// a letter, a mark or a decimal digit, unless its line-breaking class is
// ideographic (ID), a conditional Japanese starter (CJ) or complex context
// (SA).
inline bool IsUtf8WordChar(UChar32 c) {
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
      break;
    default:
      return false;
  }
  const int32_t lineBreak = u_getIntPropertyValue(c, UCHAR_LINE_BREAK);
  return lineBreak != U_LB_IDEOGRAPHIC && lineBreak != U_LB_CONDITIONAL_JAPANESE_STARTER &&
         lineBreak != U_LB_COMPLEX_CONTEXT;
}

// Cuts well-formed UTF-8 into tokens: each maximal run of word characters,
// and each other character whole. The views point into bytes.
inline std::vector<std::string_view> TokenizeUtf8(std::string_view bytes) {
  std::vector<std::string_view> tokens;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int64_t>(bytes.size());
  int64_t wordStart = -1;
  for (int64_t i = 0; i < n;) {
    const int64_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    const bool word = IsUtf8WordChar(c);
    if (wordStart >= 0 && !word) {
      tokens.push_back(bytes.substr(static_cast<size_t>(wordStart), static_cast<size_t>(at - wordStart)));
      wordStart = -1;
    }
    if (word) {
      if (wordStart < 0) wordStart = at;
    } else {
      tokens.push_back(bytes.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
    }
  }
  if (wordStart >= 0) tokens.push_back(bytes.substr(static_cast<size_t>(wordStart)));
  return tokens;
}

// Cuts bytes as an analysis reads them by default: as UTF-8 text when they
// are (ReadsAsUtf8), else by the byte rules.
inline std::vector<std::string_view> TokenizeAsRead(std::string_view bytes) {
  return ReadsAsUtf8(bytes) ? TokenizeUtf8(bytes) : Tokenize(bytes);
}

// part * 100 / whole as reals, rounded to the nearest integer with halves to
// even (the floating-point environment's default rounding).
inline int Percent(uint64_t part, uint64_t whole) {
  return static_cast<int>(std::nearbyint(static_cast<double>(part) * 100.0 / static_cast<double>(whole)));
}

// The reports of an analysis while it reads a file of size bytes: 0, then
// after each byte its percentage scaled to the share of the gauge that the
// reading takes (rounded half to even), whenever that grows.
inline std::vector<int> ReadingReports(uint64_t size, int readingShare = 100) {
  std::vector<int> reports{0};
  for (uint64_t done = 1; done <= size; ++done) {
    const int p = static_cast<int>(std::nearbyint(Percent(done, size) * readingShare / 100.0));
    if (p > reports.back()) reports.push_back(p);
  }
  return reports;
}

class TPlainModel {
public:
  struct TNode {
    TokenId Id = 0;
    int64_t Count = 0;
    int32_t Next = -1;  // the next older node of the same list
    int32_t Head = -1;  // the newest node of the list below
    int64_t Total = 0;  // of the list below
    uint32_t Size = 0;  // nodes in the list below
  };

  // The model of bytes at depth (1 or more), read as an analysis reads them
  // by default (TokenizeAsRead). The texts of the tokens are kept here, so
  // bytes need not outlive the model.
  TPlainModel(std::string_view bytes, int32_t depth) : Bytes(std::make_unique<const std::string>(bytes)), Depth(depth) {
    Utf8 = ReadsAsUtf8(*Bytes);
    Tokens = Utf8 ? TokenizeUtf8(*Bytes) : Tokenize(*Bytes);
    // Ids in order of first appearance, by an open-addressing table of the
    // texts met so far.
    std::vector<TokenId> idOf(std::bit_ceil(2 * Tokens.size() + 16), 0);
    const size_t textMask = idOf.size() - 1;
    Ids.reserve(Tokens.size());
    for (std::string_view token : Tokens) {
      size_t i = std::hash<std::string_view>()(token) & textMask;
      while (idOf[i] != 0 && Words[static_cast<size_t>(idOf[i]) - 1] != token) i = (i + 1) & textMask;
      if (idOf[i] == 0) {
        Words.push_back(token);
        idOf[i] = static_cast<TokenId>(Words.size());
      }
      Ids.push_back(idOf[i]);
    }
    const size_t d = static_cast<size_t>(depth);
    const size_t windows = Ids.size() >= d ? Ids.size() - d + 1 : 0;
    Nodes.reserve(windows * d + 1);
    Nodes.push_back(TNode{});  // the root; its list is the first level
    Index.assign(std::bit_ceil(2 * Ids.size() + 16), TSlot{});
    PerLevel.assign(d + 1, 0);
    for (size_t w = 0; w < windows; ++w) {
      int32_t owner = 0;
      for (size_t level = 1; level <= d; ++level) {
        Nodes[owner].Total += 1;
        const TokenId id = Ids[w + level - 1];
        TSlot* slot = &Find(owner, id);
        if (slot->Node == 0) {
          if (2 * Nodes.size() >= Index.size()) {
            GrowIndex();
            slot = &Find(owner, id);
          }
          *slot = TSlot{Key(owner, id), static_cast<int32_t>(Nodes.size())};
          TNode node;
          node.Id = id;
          node.Next = Nodes[owner].Head;
          Nodes[owner].Head = slot->Node;
          Nodes[owner].Size += 1;
          Nodes.push_back(node);
          ++PerLevel[level];
        }
        owner = slot->Node;
        Nodes[owner].Count += 1;
      }
    }
  }

  // The child of owner whose Id is id, or -1.
  int32_t Child(int32_t owner, TokenId id) const {
    const int32_t node = const_cast<TPlainModel*>(this)->Find(owner, id).Node;
    return node != 0 ? node : -1;
  }

  // What the generator draws for a seed: the text, the Ids of its tokens,
  // the reports after each token past the first Depth, and whether it
  // stopped at the memo's capacity (the text then holds what came before).
  struct TText {
    std::string Text;
    std::vector<TokenId> Ids;
    std::vector<int> Reports;
    bool OverCapacity = false;
  };
  TText Generate(int32_t length, uint64_t seed) const {
    TText out;
    TRandom random(seed);
    // b = r * Total rounded half to even, then from Head on, passing a node
    // while b reaches its count and taking b down by it, stopping at the
    // oldest in any case.
    const auto pick = [&](int32_t owner) {
      auto b = static_cast<int64_t>(std::nearbyint(random.Next() * static_cast<double>(Nodes[owner].Total)));
      int32_t node = Nodes[owner].Head;
      while (b >= Nodes[node].Count && Nodes[node].Next >= 0) {
        b -= Nodes[node].Count;
        node = Nodes[node].Next;
      }
      return node;
    };
    const auto append = [&](TokenId id) {
      const std::string_view word = Words[static_cast<size_t>(id) - 1];
      if (out.Text.size() + word.size() > MemoCapacity) {
        out.OverCapacity = true;
        return false;
      }
      out.Text.append(word);
      out.Ids.push_back(id);
      return true;
    };
    if (Nodes[0].Total == 0) return out;
    int32_t owner = 0;
    for (int32_t i = 1; i <= Depth; ++i) {
      owner = pick(owner);
      if (!append(Nodes[owner].Id)) return out;
    }
    // The list after the last Depth - 1 tokens is found by a walk from the
    // root through them, once for each deepest node drawn.
    std::vector<int32_t> contextAfter(Nodes.size(), 0);  // + 1; 0: not walked yet
    for (int64_t h = 1; h <= static_cast<int64_t>(length) - Depth; ++h) {
      int32_t& context = contextAfter[static_cast<size_t>(owner)];
      if (context == 0) {
        int32_t node = 0;
        for (size_t k = out.Ids.size() - static_cast<size_t>(Depth - 1); k < out.Ids.size() && node >= 0; ++k)
          node = Child(node, out.Ids[k]);
        context = node + 1;
      }
      if (context < 1) return out;
      owner = pick(context - 1);
      if (!append(Nodes[owner].Id)) return out;
      out.Reports.push_back(Percent(static_cast<uint64_t>(h + Depth - 1), static_cast<uint64_t>(length)));
    }
    return out;
  }

  // On the heap, so that the views into it stay valid when the model moves.
  std::unique_ptr<const std::string> Bytes;
  int32_t Depth;
  bool Utf8 = false;                     // read as UTF-8 text
  std::vector<std::string_view> Tokens;  // into Bytes
  std::vector<TokenId> Ids;              // of each token, 1-based
  std::vector<std::string_view> Words;   // Words[id - 1] is the text of id
  std::vector<TNode> Nodes;              // Nodes[0] is the root
  std::vector<uint64_t> PerLevel;        // nodes of each level 1 to Depth

private:
  // Finds a node's child by its Id: an open-addressing table of the pairs.
  struct TSlot {
    uint64_t Key = 0;  // 0: free
    int32_t Node = 0;
  };
  std::vector<TSlot> Index;
  static uint64_t Key(int32_t owner, TokenId id) {
    return (static_cast<uint64_t>(owner) << 32 | static_cast<uint32_t>(id)) + 1;
  }
  TSlot& Find(int32_t owner, TokenId id) {
    const uint64_t key = Key(owner, id);
    const size_t mask = Index.size() - 1;
    const int shift = 64 - std::countr_zero(Index.size());
    for (size_t i = (key * 0x9E3779B97F4A7C15ull) >> shift;; i = (i + 1) & mask)
      if (Index[i].Key == key || Index[i].Key == 0) return Index[i];
  }
  void GrowIndex() {
    std::vector<TSlot> old(Index.size() * 2);
    old.swap(Index);
    for (const TSlot& slot : old)
      if (slot.Key != 0) Find(static_cast<int32_t>((slot.Key - 1) >> 32), static_cast<TokenId>(slot.Key - 1)) = slot;
  }
};

namespace detail {

inline std::string At(std::string what, int32_t level, size_t k) {
  return what + " (level " + std::to_string(level) + ", node " + std::to_string(k) + " from Head)";
}

// Compares model's list `list` at level with the plain model's list under
// owner, and everything below them.
inline std::string CompareList(const TFrozenModel& model, ListRef list, const TPlainModel& plain, int32_t owner,
                               int32_t level, int32_t levels) {
  const TPlainModel::TNode& expected = plain.Nodes[static_cast<size_t>(owner)];
  const TChoiceList choices = model.List(list);
  if (choices.Total != expected.Total) return At("a list's Total differs", level, 0);
  const TNodeRange range = model.Choices(list);
  const TRunningSums sums = model.Cumulative(list);
  if (range.size() != expected.Size) return At("a list holds a different number of nodes", level, 0);
  if (sums.size() != expected.Size) return At("Cumulative differs in size from the list", level, 0);
  NodeRef node = choices.Head;
  int32_t want = expected.Head;
  int64_t sum = 0;
  for (size_t k = 0; k < expected.Size; ++k, want = plain.Nodes[static_cast<size_t>(want)].Next) {
    if (node == Nil) return At("the list ends early walked from Head", level, k);
    if (range[k] != node) return At("Choices differ from the list walked from Head", level, k);
    const TChoice choice = model.Node(node);
    const TPlainModel::TNode& plainNode = plain.Nodes[static_cast<size_t>(want)];
    if (choice.Id != plainNode.Id) return At("a node's Id differs (or the list is out of order)", level, k);
    if (model.IdOf(node) != choice.Id) return At("IdOf differs from the node's Id", level, k);
    if (choice.Count != plainNode.Count) return At("a node's count differs", level, k);
    sum += choice.Count;
    if (sums[k] != sum) return At("Cumulative differs from the running sums of the counts", level, k);
    // FindChoice scans a list past the root; a long list is sampled.
    if ((list == RootList || k < 32 || k % 16 == 0 || k + 1 == expected.Size) &&
        model.FindChoice(list, choice.Id) != node)
      return At("FindChoice misses a node of the list", level, k);
    if (level < plain.Depth) {
      if (level < levels) {
        std::string difference = CompareList(model, ListRef(node), plain, want, level + 1, levels);
        if (!difference.empty()) return difference;
      }
    } else if (choice.Children.Head != Nil || choice.Children.Total != 0 || !model.Choices(ListRef(node)).empty()) {
      return At("a deepest node has children", level, k);
    }
    node = choice.Next;
  }
  if (node != Nil) return At("the list runs on past its nodes walked from Head", level, expected.Size);
  if (model.FindChoice(list, static_cast<TokenId>(plain.Words.size() + 1)) != Nil || model.FindChoice(list, 0) != Nil)
    return At("FindChoice finds an Id that no token has", level, expected.Size);
  return {};
}

}  // namespace detail

// The token texts of model by Id, from Id 1.
inline std::vector<std::string> WordsOf(const TFrozenModel& model) {
  std::vector<std::string> words;
  for (TokenId id = 1; id < model.NextId(); ++id) words.emplace_back(model.Word(id));
  return words;
}

// The first way in which the model of a finished analysis differs from the
// plain model of the same bytes and depth (its tokens, Ids, trie, lists in
// order from Head, running sums and statistics), or "" when it does not.
// Compares the lists of levels 1 to levels only, when given.
inline std::string FirstDifference(const TFrozenModel& model, const TPlainModel& plain, int32_t levels = MaxDepth) {
  if (model.Depth() != plain.Depth) return "Depth differs";
  if ((model.Encoding() == TEncoding::Utf8) != plain.Utf8) return "the file was read in the other way";
  if (model.Stats().TokenCount != plain.Tokens.size()) return "TokenCount is not the number of tokens";
  if (model.NextId() != static_cast<TokenId>(plain.Words.size()) + 1)
    return "NextId is not one past the number of distinct tokens";
  for (size_t id = 1; id <= plain.Words.size(); ++id)
    if (model.Word(static_cast<TokenId>(id)) != plain.Words[id - 1])
      return "Words differs from the tokens in order of first appearance at Id " + std::to_string(id);
  if ((model.Model() == nullptr) != (plain.Nodes[0].Total == 0))
    return "Model is nil when it should not be, or the reverse";
  for (int32_t level = 1; level <= MaxDepth; ++level) {
    const uint64_t expected =
        model.Model() != nullptr && level <= plain.Depth ? plain.PerLevel[static_cast<size_t>(level)] : 0;
    if (model.Stats().NodesPerLevel[static_cast<size_t>(level)] != expected)
      return "NodesPerLevel differs at level " + std::to_string(level);
  }
  if (model.Model() == nullptr) return {};
  if (model.Model()->Total != plain.Nodes[0].Total) return "the root's Total is not the number of windows";
  return detail::CompareList(model, RootList, plain, 0, 1, levels);
}

}  // namespace pastiche::plain
