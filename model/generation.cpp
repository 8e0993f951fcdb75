// The walk of generation, its start text and its copy limit.
#include "model/generation.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "model/copy_index.h"
#include "model/edge_layout.h"
#include "model/errors.h"
#include "model/node_layout.h"
#include "model/tokenizer.h"

namespace pastiche {

namespace {

const char* const NoModelMessage =
    "There is no text to imitate yet: analyze a file with at least as many tokens as the depth.";

int64_t RoundHalfEven(double x) {
  const double whole = std::floor(x);
  auto result = static_cast<int64_t>(whole);
  const double rest = x - whole;
  if (rest > 0.5 || (rest == 0.5 && (result & 1) != 0)) ++result;
  return result;
}

// The text of a generation kept whole, up to a limit.
class TStringOut {
public:
  TStringOut(std::string& text, size_t maxBytes) : Text(text), MaxBytes(maxBytes) {}
  void Put(std::string_view word) {
    if (word.size() > MaxBytes - Text.size()) throw EModelError("Text exceeds memo capacity");
    Text += word;
  }

private:
  std::string& Text;
  size_t MaxBytes;
};

// The text of a generation handed on in blocks of about TextBlockBytes.
class TBlockOut {
public:
  explicit TBlockOut(TTextSink& sink) : Sink(sink) { Block.reserve(TextBlockBytes + 64); }
  void Put(std::string_view word) {
    Block += word;
    if (Block.size() >= TextBlockBytes) Flush();
  }
  void Flush() {
    if (Block.empty()) return;
    Sink.Write(Block);
    Block.clear();
  }

private:
  TTextSink& Sink;
  std::string Block;
};

// The walk reads the lists from the layout they are in (TLayout: the node
// or the edge layout), chosen once per text.

// The list under the path of count Ids from the root, or UnknownContext
// where the path leaves the trie: where those tokens never begin a window.
template <class TLayout>
ListRef FindPath(const TLayout& model, const TokenId* ids, int32_t count) {
  ListRef list = RootList;
  for (int32_t k = 0; k < count; ++k) {
    const NodeRef node = model.FindChoice(list, ids[k]);
    if (node == Nil) return UnknownContext;
    list = ListRef(node);
  }
  return list;
}

// The lists that the copy limit draws from, with their nodes' Ids. Under
// the limit the walk often backs off to short contexts, whose lists are
// long, and leaves out a few of their tokens: finding a long list's end and
// reading every node's Id cost a cache miss or two per node in the edge
// layout, so a long list is read once and kept, up to a bound, and the
// lists on the way to a context are found in the kept Ids.
template <class TLayout>
class TCandidateLists {
public:
  // The node of a non-empty list that a draw picks when the candidates that
  // excluded(id) names are left out: the draw over the others' counts, by
  // the rule of PickIndex, or Nil, without a draw, when every one is left
  // out. Where none is, it is PickChoice's draw.
  template <class TExcluded>
  NodeRef PickOutside(const TLayout& model, ListRef list, TRandom& random, const TExcluded& excluded) {
    const TList& read = Read(model, list);
    Kept.clear();
    KeptAt.clear();
    int64_t total = 0;
    for (size_t k = 0; k < read.Ids.size(); ++k) {
      if (excluded(read.Ids[k])) continue;
      total += read.Sums[k] - (k == 0 ? 0 : read.Sums[k - 1]);
      Kept.push_back(total);
      KeptAt.push_back(static_cast<uint32_t>(k));
    }
    if (Kept.empty()) return Nil;
    if (Kept.size() == read.Ids.size()) return read.Nodes[PickIndex(read.Sums, read.Sums.back(), random.Next())];
    return read.Nodes[KeptAt[PickIndex(Kept, total, random.Next())]];
  }

  // FindPath, through the kept lists.
  ListRef Path(const TLayout& model, const TokenId* ids, int32_t count) {
    ListRef list = RootList;
    for (int32_t k = 0; k < count; ++k) {
      NodeRef node = Nil;
      if (list == RootList) {
        node = model.FindChoice(list, ids[k]);
      } else {
        const TList& read = Read(model, list);
        const auto at = std::find(read.Ids.begin(), read.Ids.end(), ids[k]);
        if (at != read.Ids.end()) node = read.Nodes[static_cast<size_t>(at - read.Ids.begin())];
      }
      if (node == Nil) return UnknownContext;
      list = ListRef(node);
    }
    return list;
  }

private:
  struct TList {
    TNodeRange Nodes;
    TRunningSums Sums;
    std::vector<TokenId> Ids;
  };
  // The list as read from the model; valid until the next call.
  const TList& Read(const TLayout& model, ListRef list) {
    if (const auto found = Long.find(list.Owner); found != Long.end()) return found->second;
    Scratch.Nodes = model.Choices(list);
    Scratch.Sums = model.Cumulative(list);
    Scratch.Ids.clear();
    for (const NodeRef node : Scratch.Nodes) Scratch.Ids.push_back(model.IdOf(node));
    if (Scratch.Ids.size() < LongList) return Scratch;
    if (LongIds + Scratch.Ids.size() > MaxLongIds) {
      Long.clear();
      LongIds = 0;
    }
    LongIds += Scratch.Ids.size();
    return Long.emplace(list.Owner, Scratch).first->second;
  }

  static constexpr size_t LongList = 16;
  static constexpr size_t MaxLongIds = size_t{1} << 22;  // 16 MiB of Ids
  TList Scratch;
  std::unordered_map<NodeRef, TList> Long;  // by the list's owner
  size_t LongIds = 0;
  std::vector<int64_t> Kept;
  std::vector<uint32_t> KeptAt;
};

// The draw from the root's list with its words left out, by the rule of
// PickIndex over the separators' counts: the list is read once per text,
// on the first draw that needs it.
template <class TLayout>
class TSeparatorDraw {
public:
  template <class TIsWord>
  TSeparatorDraw(const TLayout& model, const TIsWord& isWord) {
    const TNodeRange nodes = model.Choices(RootList);
    const TRunningSums sums = model.Cumulative(RootList);
    int64_t previous = 0;
    size_t k = 0;
    for (const NodeRef node : nodes) {
      const auto sum = static_cast<int64_t>(sums[k++]);
      if (!isWord(model.IdOf(node))) {
        Total += sum - previous;
        Sums.push_back(Total);
        Nodes.push_back(node);
      }
      previous = sum;
    }
  }
  // Nil, without a draw, when the root's list holds words only.
  NodeRef Pick(TRandom& random) const {
    if (Nodes.empty()) return Nil;
    return Nodes[PickIndex(Sums, Total, random.Next())];
  }

private:
  std::vector<int64_t> Sums;
  std::vector<NodeRef> Nodes;
  int64_t Total = 0;
};

}  // namespace

struct TWalkMemory::TImpl {
  const void* Model = nullptr;
  std::unique_ptr<TCandidateLists<TNodeLayout>> Nodes;
  std::unique_ptr<TCandidateLists<TEdgeLayout>> Edges;
  // The kept lists of layout model, forgotten when it is another model's.
  template <class TLayout>
  TCandidateLists<TLayout>& For(const TLayout& model) {
    if (Model != &model) {
      Nodes.reset();
      Edges.reset();
      Model = &model;
    }
    if constexpr (std::is_same_v<TLayout, TNodeLayout>) {
      if (!Nodes) Nodes = std::make_unique<TCandidateLists<TNodeLayout>>();
      return *Nodes;
    } else {
      if (!Edges) Edges = std::make_unique<TCandidateLists<TEdgeLayout>>();
      return *Edges;
    }
  }
};

TWalkMemory::TWalkMemory() : Impl(std::make_unique<TImpl>()) {}
TWalkMemory::~TWalkMemory() = default;

namespace {

// The start text's tokens and their Ids, 0 for a token the file never holds.
struct TStart {
  std::vector<std::string_view> Tokens;
  std::vector<TokenId> Ids;
};

TStart ResolveStart(const TFrozenModel& model, std::string_view text) {
  TStart start;
  start.Tokens = CutTokens(text, model.Encoding());
  // The dictionary is gone after the analysis: one pass over Words finds
  // the Ids of the start's distinct tokens.
  std::unordered_map<std::string_view, TokenId> ids;
  size_t longest = 0;
  for (std::string_view token : start.Tokens) {
    ids.emplace(token, 0);
    longest = std::max(longest, token.size());
  }
  for (TokenId id = 1; id < model.NextId(); ++id) {
    const std::string_view word = model.Word(id);
    if (word.size() > longest) continue;
    if (const auto found = ids.find(word); found != ids.end()) found->second = id;
  }
  start.Ids.reserve(start.Tokens.size());
  for (std::string_view token : start.Tokens) start.Ids.push_back(ids[token]);
  return start;
}

std::string Joined(const std::vector<std::string_view>& tokens, size_t from) {
  std::string text;
  for (size_t k = from; k < tokens.size(); ++k) text += tokens[k];
  return text;
}

// Draws one node of a non-empty list, with one draw of random. The draw of
// nearly every token: the generator and the search are inlined into it
// whatever else the unit holds.
template <class TLayout>
[[gnu::flatten]] NodeRef Pick(const TLayout& model, ListRef list, TRandom& random) {
  const double r = random.Next();
  const TRunningSums sums = model.Cumulative(list);
  return model.Choices(list)[PickIndex(sums, sums.back(), r)];
}

// The walk itself, through the frozen model's layout, for either kind of
// output.
template <class TLayout, class TOut>
TGenerated WalkIn(const TFrozenModel& frozen, const TLayout& model, TRandom& random, int32_t length,
                  const ProgressSink& progress, TOut& out, const TGenerationOptions& options) {
  const int32_t depth = frozen.Depth();
  // The context: slots 1 to held hold the last min(written, Depth) tokens.
  std::array<TokenId, MaxDepth + 1> recent{};
  TokenId* const window = recent.data();

  // list is the list the next token is drawn from, and level the level of
  // its nodes: one more than the tokens of the context it follows.
  TGenerated generated;
  int64_t& written = generated.Tokens;
  int32_t held = 0;
  ListRef list = RootList;
  int32_t level = 1;
  TCopyIndex::TMatch match;
  if (options.CopyIndex != nullptr) match = options.CopyIndex->Start();
  // The start text's last token, for the rule that keeps a word from being
  // drawn right after a word: one the file never holds has no Id.
  std::string_view startLast;
  const auto push = [&](TokenId id) {
    if (options.CopyIndex != nullptr) {
      match = options.CopyIndex->After(match, id);
      if (options.CopyReport != nullptr) options.CopyReport->Add(match.Length);
    }
    if (held < depth) {
      window[++held] = id;
    } else {
      std::memmove(&window[1], &window[2], static_cast<size_t>(depth - 1) * sizeof(TokenId));
      window[depth] = id;
    }
  };
  // The longest context of at most longest tokens that ends the text and
  // begins a window; the root's list (no context) always does.
  const auto backOff = [&](int32_t longest) {
    for (int32_t context = std::min(longest, held); context > 0; --context) {
      list = FindPath(model, &window[held - context + 1], context);
      if (list != UnknownContext) {
        level = context + 1;
        return;
      }
    }
    list = RootList;
    level = 1;
  };

  if (!options.Start.empty()) {
    const TStart start = ResolveStart(frozen, options.Start);
    if (start.Tokens.size() > static_cast<size_t>(std::max(length, 0)))
      throw EModelError("The start text holds " + std::to_string(start.Tokens.size()) +
                        " tokens, more than the length of " + std::to_string(length));
    if (!options.Backoff) {
      for (size_t k = 0; k < start.Ids.size(); ++k)
        if (start.Ids[k] == 0)
          throw EStartTextError("The start text's token '" + std::string(start.Tokens[k]) +
                                "' does not occur in the file");
    }
    for (size_t k = 0; k < start.Ids.size(); ++k) {
      push(start.Ids[k]);
      if (options.Gate != nullptr) options.Gate->Begin(start.Ids[k], start.Tokens[k]);
    }
    const int32_t context = static_cast<int32_t>(std::min<size_t>(start.Ids.size(), static_cast<size_t>(depth - 1)));
    list = FindPath(model, &window[held - context + 1], context);
    level = context + 1;
    // A start text as long as the text needs no continuation.
    if (list == UnknownContext && start.Tokens.size() < static_cast<size_t>(length)) {
      if (!options.Backoff) {
        const std::string last = Joined(start.Tokens, start.Tokens.size() - static_cast<size_t>(context));
        throw EStartTextError(std::string("The start text's last ") + (context == 1 ? "token '" : "tokens '") + last +
                              (context == 1 ? "' never begins" : "' never begin") + " a run of " +
                              std::to_string(depth) + " tokens in the file");
      }
      backOff(context - 1);
    }
    for (std::string_view token : start.Tokens) out.Put(token);
    written = static_cast<int64_t>(start.Tokens.size());
    if (!start.Tokens.empty()) startLast = start.Tokens.back();
  } else if (!options.StartIds.empty()) {
    // Tokens as drawn, which may end the text (a unit shorter than them).
    for (const TokenId id : options.StartIds) {
      const TTextGate::TVerdict verdict = options.Gate != nullptr ? options.Gate->Next(id) : TTextGate::TVerdict::Goes;
      if (verdict == TTextGate::TVerdict::EndsBefore) {
        generated.Ended = true;
        return generated;
      }
      out.Put(frozen.Word(id));
      ++written;
      push(id);
      if (verdict == TTextGate::TVerdict::EndsWith) {
        generated.Ended = true;
        return generated;
      }
      if (written == length) return generated;
    }
    const int32_t context = std::min(held, depth - 1);
    list =
        options.StartList != UnknownContext ? options.StartList : FindPath(model, &window[held - context + 1], context);
    level = context + 1;
    if (list == UnknownContext) {
      if (!options.Backoff) return generated;
      backOff(context - 1);
    }
  }

  // Each token is drawn from the counts that follow its context. While the
  // context is shorter than Depth - 1 tokens (the text's start, or after a
  // back-off) the node just drawn owns the list to draw from next, one
  // level deeper. From the deepest level the model knows the next list for
  // nearly every node; only where the analysed text ended is it found by a
  // walk from the root.
  const uint32_t maxCopy = options.CopyIndex != nullptr ? options.MaxCopy : 0;
  std::vector<TokenId> copying;  // the tokens that would pass the copy limit
  // In the file a word is always followed by a separator (two words side by
  // side would be one token), so every list but the root's holds only
  // separators after a word. The root's list, drawn from after a token (once
  // the walk has backed off to no context, or a start text leads nowhere),
  // holds words too: a word drawn there right after a word would join it
  // into another token, and the text would not cut back into the tokens
  // drawn. Such candidates are left out of the draw, as the copy limit
  // leaves out its own. At depth 1 every token is drawn from the root's
  // list by design, the file's tokens by their counts alone, and words
  // meet there as they always have.
  const TEncoding encoding = frozen.Encoding();
  const auto isWord = [&](TokenId id) { return IsWordToken(frozen.Word(id), encoding); };
  const auto joinsLast = [&] {
    if (depth == 1 || level != 1 || held == 0) return false;
    return IsWordToken(window[held] != 0 ? frozen.Word(window[held]) : startLast, encoding);
  };
  std::optional<TSeparatorDraw<TLayout>> separators;  // the root's separators, found on first need
  TCandidateLists<TLayout> ownLists;
  TCandidateLists<TLayout>& lists = options.Memory != nullptr ? options.Memory->Impl->For(model) : ownLists;
  while (written < length) {
    NodeRef last = Nil;
    if (maxCopy == 0 || match.Length < maxCopy) {
      if (level == 1 && joinsLast()) {
        if (!separators) separators.emplace(model, isWord);
        last = separators->Pick(random);
        if (last == Nil) {
          generated.StoppedByWordJoin = true;
          return generated;
        }
      } else {
        last = Pick(model, list, random);
      }
    } else {
      // The text's last maxCopy tokens stand in the file: a candidate that
      // follows them there would copy one token more than the limit.
      const TCopyIndex& index = *options.CopyIndex;
      copying.clear();
      index.Continuations(index.Suffix(match, maxCopy), copying);
      const auto copies = [&](TokenId id) { return std::binary_search(copying.begin(), copying.end(), id); };
      // From no context after a word, the words are left out too.
      const auto pickOutside = [&] {
        if (!joinsLast()) return lists.PickOutside(model, list, random, copies);
        return lists.PickOutside(model, list, random, [&](TokenId id) { return copies(id) || isWord(id); });
      };
      last = pickOutside();
      // Where every candidate copies, the walk backs off to the longest
      // shorter context that a token other than those follows in the file
      // (the index tells which without a walk down the trie), and draws
      // there if the trie's list, which holds only the windows' tokens,
      // has such a token too.
      for (int32_t context = std::min(level - 2, held); last == Nil && context >= 0; --context) {
        if (context > 0 && !index.ContinuesOutside(index.Suffix(match, static_cast<uint32_t>(context)), copying))
          continue;
        list = context > 0 ? lists.Path(model, &window[held - context + 1], context) : RootList;
        if (list == UnknownContext) continue;
        level = context + 1;
        last = pickOutside();
      }
      if (last == Nil) {
        generated.StoppedByCopyLimit = true;
        return generated;
      }
    }
    const TokenId id = model.IdOf(last);
    TTextGate::TVerdict verdict = TTextGate::TVerdict::Goes;
    if (options.Gate != nullptr) {
      verdict = options.Gate->Next(id);
      if (verdict == TTextGate::TVerdict::EndsBefore) {
        generated.Ended = true;
        break;
      }
    }
    out.Put(frozen.Word(id));
    ++written;
    if (options.OnDraw) options.OnDraw(id, level - 1);
    push(id);
    if (written > depth && progress)
      progress(PercentOf(static_cast<uint64_t>(written - 1), static_cast<uint64_t>(length)));
    if (verdict == TTextGate::TVerdict::EndsWith) {
      generated.Ended = true;
      break;
    }
    if (written == length) break;
    if (level < depth) {
      list = ListRef(last);
      ++level;
      continue;
    }
    list = model.ContextAfter(last);
    if (list == UnknownContext) {
      list = FindPath(model, &window[2], depth - 1);
      if (list == UnknownContext) {
        if (!options.Backoff) break;
        backOff(depth - 2);
      }
    }
  }
  return generated;
}

template <class TOut>
TGenerated Walk(const TFrozenModel& model, TRandom& random, int32_t length, const ProgressSink& progress, TOut& out,
                const TGenerationOptions& options) {
  if (model.Model() == nullptr || model.Depth() < 1 || model.Depth() > MaxDepth) throw EModelError(NoModelMessage);
  if (const TNodeLayout* nodes = model.NodeLayout())
    return WalkIn(model, *nodes, random, length, progress, out, options);
  return WalkIn(model, *model.EdgeLayout(), random, length, progress, out, options);
}

}  // namespace

uint64_t TimeOfDaySeed() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return ((static_cast<uint64_t>(local.tm_hour) * 60 + static_cast<uint64_t>(local.tm_min)) * 60 +
          static_cast<uint64_t>(local.tm_sec)) *
             1000 +
         static_cast<uint64_t>(millis);
}

// The walk from Head passes node k while b >= its count, taking b down by
// it; it stops at the first k whose running sum exceeds b, or at the last
// node. 0 <= b <= total.
size_t PickIndex(std::span<const int64_t> cumulative, int64_t total, double r) {
  const int64_t b = RoundHalfEven(r * static_cast<double>(total));
  const auto found = std::upper_bound(cumulative.begin(), cumulative.end(), b);
  return std::min(static_cast<size_t>(found - cumulative.begin()), cumulative.size() - 1);
}

size_t PickIndex(const TRunningSums& cumulative, int64_t total, double r) {
  const int64_t b = RoundHalfEven(r * static_cast<double>(total));
  return std::min(cumulative.UpperBound(static_cast<uint64_t>(b)), cumulative.size() - 1);
}

NodeRef PickChoice(const TFrozenModel& model, ListRef list, TRandom& random) { return Pick(model, list, random); }

std::optional<std::string> CheckLength(const TFrozenModel& model, int32_t length) {
  if (model.Model() == nullptr) return NoModelMessage;
  if (length < model.Depth()) return "Length of text must be longer than a depth.";
  return std::nullopt;
}

TGenerated GenerateText(const TFrozenModel& model, TRandom& random, int32_t length, const ProgressSink& progress,
                        TTextSink& sink, const TGenerationOptions& options) {
  TBlockOut out(sink);
  const TGenerated generated = Walk(model, random, length, progress, out, options);
  out.Flush();
  return generated;
}

TGenerated GenerateInto(const TFrozenModel& model, TRandom& random, int32_t length, std::string& text,
                        const TGenerationOptions& options) {
  TStringOut out(text, SIZE_MAX);
  return Walk(model, random, length, {}, out, options);
}

std::string GenerateText(const TFrozenModel& model, TRandom& random, int32_t length, const ProgressSink& progress,
                         size_t maxBytes, const TGenerationOptions& options) {
  std::string text;
  TStringOut out(text, maxBytes);
  Walk(model, random, length, progress, out, options);
  return text;
}

}  // namespace pastiche
