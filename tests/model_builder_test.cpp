#include "model/model_builder.h"

#include <gtest/gtest.h>

#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "model/errors.h"

namespace pastiche {
namespace {

using TEntries = std::vector<std::pair<TokenId, int64_t>>;
using TModel = std::shared_ptr<const TFrozenModel>;

// A list read from Head along Next, as (Id, Count) pairs.
TEntries Entries(const TFrozenModel& model, ListRef list) {
  TEntries entries;
  for (NodeRef n = model.List(list).Head; n != Nil; n = model.Node(n).Next)
    entries.emplace_back(model.Node(n).Id, model.Node(n).Count);
  return entries;
}

NodeRef Child(const TFrozenModel& model, ListRef list, TokenId id) {
  const NodeRef node = model.FindChoice(list, id);
  EXPECT_NE(node, Nil) << "no node " << id << " in the list of node " << list.Owner;
  return node;
}

// The model of tokens at depth, from builder, which keeps the window.
template <class TTokens>
TModel Feed(TModelBuilder& builder, int32_t depth, const TTokens& tokens) {
  builder.BeginAnalysis(depth);
  for (const auto& token : tokens) builder.AddToken(token);
  builder.FinishAnalysis();
  return builder.TakeModel();
}
TModel Feed(TModelBuilder& builder, int32_t depth, std::initializer_list<const char*> tokens) {
  return Feed<std::initializer_list<const char*>>(builder, depth, tokens);
}

TEST(Trie, RecordsEveryWindowWithNewNodesAtTheHead) {
  TModelBuilder builder;
  const TModel model = Feed(builder, 2, {"a", " ", "b", " ", "a"});  // Ids 1, 2, 3, 2, 1
  ASSERT_NE(model->Model(), nullptr);
  EXPECT_EQ(model->Model()->Total, 4);
  EXPECT_EQ(Entries(*model, RootList), (TEntries{{3, 1}, {2, 2}, {1, 1}}));

  const NodeRef space = Child(*model, RootList, 2);
  EXPECT_EQ(model->List(ListRef(space)).Total, 2);
  EXPECT_EQ(Entries(*model, ListRef(space)), (TEntries{{1, 1}, {3, 1}}));
  for (TokenId word : {1, 3}) {
    const NodeRef node = Child(*model, RootList, word);
    EXPECT_EQ(model->List(ListRef(node)).Total, 1);
    EXPECT_EQ(Entries(*model, ListRef(node)), (TEntries{{2, 1}}));
  }
  // The lists under the deepest level stay empty.
  for (NodeRef first : {Child(*model, RootList, 1), space, Child(*model, RootList, 3)})
    for (NodeRef n = model->List(ListRef(first)).Head; n != Nil; n = model->Node(n).Next) {
      EXPECT_EQ(model->List(ListRef(n)).Total, 0);
      EXPECT_EQ(model->List(ListRef(n)).Head, Nil);
    }

  EXPECT_EQ(builder.Window[1], 1);
  EXPECT_EQ(builder.WindowFill, 2);
  EXPECT_EQ(model->Stats().TokenCount, 5u);
  EXPECT_EQ(model->Stats().NodesPerLevel[1], 3u);
  EXPECT_EQ(model->Stats().NodesPerLevel[2], 4u);
  EXPECT_EQ(model->Depth(), 2);
  EXPECT_EQ(model->Word(3), "b");
}

TEST(Trie, DepthOneCountsEveryToken) {
  TModelBuilder builder;
  const TModel model = Feed(builder, 1, {"x", " ", "x", " ", "y", "x"});
  ASSERT_NE(model->Model(), nullptr);
  EXPECT_EQ(model->Model()->Total, 6);
  EXPECT_EQ(Entries(*model, RootList), (TEntries{{3, 1}, {2, 2}, {1, 3}}));
  EXPECT_EQ(builder.WindowFill, 1);
}

TEST(Trie, FewerTokensThanTheDepthRecordNothing) {
  TModelBuilder builder;
  const TModel model = Feed(builder, 4, {"a", " ", "b"});
  EXPECT_EQ(model->Model(), nullptr);
  EXPECT_EQ(builder.WindowFill, 4);
  EXPECT_EQ(model->NextId(), 4);
}

TEST(Trie, FrozenListsFollowTheOrderFromHead) {
  // Enough distinct contexts that the index grows several times.
  std::vector<std::string> tokens;
  for (int i = 0; i < 20000; ++i) tokens.push_back(std::to_string((i * 7919) % 613 % (i % 17 + 1)));
  TModelBuilder builder;
  const TModel model = Feed(builder, 3, tokens);
  ASSERT_NE(model->Model(), nullptr);
  EXPECT_EQ(model->Model()->Total, 20000 - 2);

  uint64_t nodes = 0;
  std::vector<ListRef> lists{RootList};
  while (!lists.empty()) {
    const ListRef list = lists.back();
    lists.pop_back();
    const TEntries entries = Entries(*model, list);
    const auto choices = model->Choices(list);
    const auto sums = model->Cumulative(list);
    ASSERT_EQ(choices.size(), entries.size());
    int64_t sum = 0;
    size_t k = 0;
    for (NodeRef n = model->List(list).Head; n != Nil; n = model->Node(n).Next, ++k) {
      sum += model->Node(n).Count;
      EXPECT_EQ(choices[k], n);
      EXPECT_EQ(sums[k], sum);
      EXPECT_EQ(model->FindChoice(list, model->Node(n).Id), n);
      lists.push_back(ListRef(n));
      ++nodes;
    }
    EXPECT_EQ(sum, model->List(list).Total);
  }
  EXPECT_EQ(nodes, model->Stats().NodesPerLevel[1] + model->Stats().NodesPerLevel[2] + model->Stats().NodesPerLevel[3]);
}

// However the reading of an analysis ended, FinishAnalysis alone decides
// what is left: what was recorded, frozen, or no model; and what is thrown.
TEST(Trie, FinishAnalysisKeepsOrDropsWhatWasRecordedByHowTheReadingEnded) {
  struct TCase {
    const char* Name;
    std::exception_ptr Failure;
    int64_t MaxWindows;   // the second batch passes 3
    const char* Thrown;   // nullptr: nothing
    int64_t KeptWindows;  // -1: no model
  } const cases[] = {
      {"read to the end", nullptr, INT32_MAX, nullptr, 4},
      {"a read error", std::make_exception_ptr(EModelError("I/O error 5")), INT32_MAX, "I/O error 5", 4},
      {"the window limit", nullptr, 3, TooManyWindowsMessage, 2},
      {"out of memory", std::make_exception_ptr(EOutOfMemory()), INT32_MAX, "Out of memory", -1},
      {"an allocation refused", std::make_exception_ptr(std::bad_alloc()), INT32_MAX, "Out of memory", -1},
  };
  for (const int32_t edgeLayoutFrom : {MaxDepth + 1, 1}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (edgeLayoutFrom == 1 ? ", edge layout" : ", node layout"));
      TTrieSettings settings;
      settings.EdgeLayoutFrom = edgeLayoutFrom;
      settings.MaxWindows = c.MaxWindows;
      TModelBuilder builder(settings);
      builder.BeginAnalysis(2);
      for (const char* token : {"a", " ", "a"}) builder.AddToken(token);
      builder.RecordWindows();
      for (const char* token : {" ", "b"}) builder.AddToken(token);
      try {
        builder.FinishAnalysis(c.Failure);
        EXPECT_EQ(c.Thrown, nullptr) << "nothing thrown";
      } catch (const EModelError& error) {
        EXPECT_STREQ(error.what(), c.Thrown);
      } catch (...) {
        ADD_FAILURE() << "not an EModelError";
      }
      // A model is handed over however the analysis ended.
      const TModel model = builder.TakeModel();
      ASSERT_NE(model, nullptr);
      if (c.KeptWindows < 0) {
        EXPECT_EQ(model->Model(), nullptr);
        EXPECT_EQ(model->Stats().NodesPerLevel[1], 0u);
        EXPECT_EQ(model->NextId(), 1) << "the token texts go too";
        continue;
      }
      ASSERT_NE(model->Model(), nullptr);
      EXPECT_EQ(model->Model()->Total, c.KeptWindows);
      EXPECT_EQ(Entries(*model, RootList),
                c.KeptWindows == 4 ? (TEntries{{2, 2}, {1, 2}}) : (TEntries{{2, 1}, {1, 1}}));
      // The window as the slide left it, whatever was left out.
      EXPECT_EQ(builder.WindowFill, 2);
      EXPECT_EQ(builder.Window[1], 3);
    }
  }
}

// Enough tokens for several batches, repeating at every level: mostly a
// few frequent tokens, now and then one of many rare ones.
const std::vector<std::string>& ManyTokens() {
  static const std::vector<std::string> tokens = [] {
    std::vector<std::string> result;
    uint64_t x = 1;
    for (int i = 0; i < 700000; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      result.push_back(std::to_string((x >> 33) % ((x >> 60) == 0 ? 5000 : 12)));
    }
    return result;
  }();
  return tokens;
}

// The model of ManyTokens at depth, with settings.
TModel AnalyseManyTokens(const TTrieSettings& settings, int32_t depth) {
  TModelBuilder builder(settings);
  return Feed(builder, depth, ManyTokens());
}

// The settings of the node layout on threads threads.
TTrieSettings NodeLayout(int32_t threads) {
  TTrieSettings settings;
  settings.EdgeLayoutFrom = MaxDepth + 1;
  settings.Threads = threads;
  return settings;
}

// The frozen layout puts equal tries at equal positions: compares every
// node, and every deepest node's context.
void ExpectSameTrie(const TFrozenModel& one, const TFrozenModel& other, int32_t depth) {
  ASSERT_NE(one.Model(), nullptr);
  ASSERT_NE(other.Model(), nullptr);
  EXPECT_EQ(other.Model()->Total, one.Model()->Total);
  EXPECT_EQ(other.Stats().NodesPerLevel, one.Stats().NodesPerLevel);
  uint64_t nodes = 0;
  for (int32_t level = 1; level <= depth; ++level) nodes += one.Stats().NodesPerLevel[level];
  const uint64_t deepest = nodes - one.Stats().NodesPerLevel[depth];
  for (NodeRef n = 1; n <= nodes; ++n) {
    const TChoice a = one.Node(n), b = other.Node(n);
    ASSERT_TRUE(a.Id == b.Id && a.Next == b.Next && a.Count == b.Count && a.Children.Total == b.Children.Total &&
                a.Children.Head == b.Children.Head)
        << "node " << n;
    if (n > deepest) {
      ASSERT_EQ(one.ContextAfter(n), other.ContextAfter(n)) << "node " << n;
    }
  }
}

TEST(Trie, CountsTheSameOnSeveralThreads) {
  // Large enough that the freeze, too, is shared among the threads.
  for (const int32_t depth : {1, 2, 3, 4, 5, 7}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    // The node layout, whose levels the threads count.
    const TModel one = AnalyseManyTokens(NodeLayout(1), depth);
    ASSERT_NE(one->Model(), nullptr);
    uint64_t nodes = 0;
    for (int32_t level = 1; level <= depth; ++level) nodes += one->Stats().NodesPerLevel[level];
    if (depth == 7) {
      EXPECT_GT(nodes, 1000000u) << "too few nodes to show a difference";
    }
    for (const int32_t threads : {2, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      ExpectSameTrie(*one, *AnalyseManyTokens(NodeLayout(threads), depth), depth);
    }
  }
}

// The levels counted in parts give the trie of one thread: keyed by the
// windows' Ids at depths 4 and 5, or by owners where the Ids pass the keys;
// on texts of one window, of fewer windows than parts, of one word repeated
// (every window in one part) and of many.
TEST(Trie, CountsTheSameInParts) {
  const auto inParts = [](int32_t threads, int32_t packedIdLimit) {
    TTrieSettings settings = NodeLayout(threads);
    settings.PartsFromThreads = 2;
    settings.PartsFromWindows = 1;
    settings.PackedIdLimit = packedIdLimit;
    return settings;
  };
  std::vector<std::string> repeated;
  for (int k = 0; k < 30000; ++k) repeated.push_back(k % 2 == 0 ? "word" : " ");
  const std::vector<std::string> few = {"a", " ", "b", " ", "a", " ", "c", ".", "\n", "a", " ", "b"};
  struct TText {
    const char* Name;
    const std::vector<std::string>& Tokens;
  } const texts[] = {{"many", ManyTokens()}, {"repeated", repeated}, {"few", few}};
  for (const TText& text : texts) {
    for (const int32_t depth : {2, 3, 4, 5, 7}) {
      SCOPED_TRACE(std::string(text.Name) + ", depth " + std::to_string(depth));
      TModelBuilder alone(NodeLayout(1));
      const TModel one = Feed(alone, depth, text.Tokens);
      for (const int32_t threads : {2, 3, 16}) {
        // Ids past the keys change the counting at depths 4 and 5 only.
        const std::vector<int32_t> limits =
            depth == 4 || depth == 5 ? std::vector<int32_t>{MaxPackedId + 1, 3} : std::vector<int32_t>{MaxPackedId + 1};
        for (const int32_t limit : limits) {
          SCOPED_TRACE(std::to_string(threads) + " threads, Ids up to " + std::to_string(limit));
          TModelBuilder parted(inParts(threads, limit));
          ExpectSameTrie(*one, *Feed(parted, depth, text.Tokens), depth);
        }
      }
    }
  }
  // Exactly one window, and fewer tokens than the depth: no window at all.
  for (const int32_t depth : {2, 5}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const std::vector<std::string> window(few.begin(), few.begin() + depth);
    TModelBuilder alone(NodeLayout(1)), parted(inParts(4, MaxPackedId + 1));
    ExpectSameTrie(*Feed(alone, depth, window), *Feed(parted, depth, window), depth);
    TModelBuilder shortText(inParts(4, MaxPackedId + 1));
    const std::vector<std::string> shorter(few.begin(), few.begin() + depth - 1);
    EXPECT_EQ(Feed(shortText, depth, shorter)->Model(), nullptr);
  }
}

// From depth 4 a level is counted by the windows' first Ids (the third at
// depth 4, the fourth deeper) while they fit its key. An analysis whose Ids
// outgrow the key part way turns to counting by owners, and every way ends
// in the same trie.
TEST(Trie, CountsTheSameWhetherOrNotALevelGoesByIds) {
  const std::vector<std::string>& tokens = ManyTokens();
  constexpr size_t FirstBatch = 100000;
  // The Ids met in the first batch; the tokens after it bring more.
  TVocabulary probe;
  for (size_t k = 0; k < FirstBatch; ++k) probe.FindOrAddWord(tokens[k]);
  const int32_t metFirst = probe.NextId;
  // The first batch is recorded on its own, so that a limit of metFirst
  // lets its Ids fit and those of the second outgrow it.
  const auto analyse = [&](int32_t depth, int32_t threads, int32_t limit) {
    TTrieSettings settings = NodeLayout(threads);
    settings.PackedIdLimit = limit;
    TModelBuilder builder(settings);
    builder.BeginAnalysis(depth);
    for (size_t k = 0; k < FirstBatch; ++k) builder.AddToken(tokens[k]);
    builder.RecordWindows();
    for (size_t k = FirstBatch; k < tokens.size(); ++k) builder.AddToken(tokens[k]);
    builder.FinishAnalysis();
    return builder.TakeModel();
  };
  for (const int32_t depth : {4, 5, 7}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const TModel byOwners = analyse(depth, 1, 0);
    ASSERT_LT(metFirst, byOwners->NextId()) << "no new Ids after the first batch";
    for (const int32_t threads : {1, 3}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      ExpectSameTrie(*byOwners, *analyse(depth, threads, TTrieSettings{}.PackedIdLimit), depth);
      ExpectSameTrie(*byOwners, *analyse(depth, threads, metFirst), depth);
    }
  }
}

// Every deepest node found by a walk over all paths; ContextAfter must name
// the list that a walk from the root over the path's last Depth - 1 Ids
// reaches, for windows of every batch and on any number of threads.
TEST(Trie, KnowsTheContextAfterEveryDeepestNode) {
  struct TLayout {
    const char* Name;
    int32_t EdgeLayoutFrom;
  };
  for (const TLayout layout : {TLayout{"nodes", MaxDepth + 1}, TLayout{"edges", 1}}) {
    for (const int32_t depth : {1, 2, 3, 4, 7}) {
      for (const int32_t threads : {1, 3}) {
        SCOPED_TRACE(std::string(layout.Name) + ", depth " + std::to_string(depth) + ", " + std::to_string(threads) +
                     " threads");
        TTrieSettings settings;
        settings.EdgeLayoutFrom = layout.EdgeLayoutFrom;
        settings.Threads = threads;
        const TModel frozen = AnalyseManyTokens(settings, depth);
        const TFrozenModel& model = *frozen;
        ASSERT_NE(model.Model(), nullptr);
        // The node of a path without its first token, for the path of each
        // node on the way down (UnknownContext where no window begins so):
        // the root for level 1, else found under that of the parent. One
        // search per node visited.
        std::vector<ListRef> shifted;
        uint64_t deepest = 0, unknown = 0;
        const auto visit = [&](const auto& self, ListRef list) -> void {
          for (NodeRef n = model.List(list).Head; n != Nil; n = model.Node(n).Next) {
            ListRef own = RootList;
            if (!shifted.empty()) {
              const NodeRef found =
                  shifted.back() == UnknownContext ? Nil : model.FindChoice(shifted.back(), model.Node(n).Id);
              own = found != Nil ? ListRef(found) : UnknownContext;
            }
            if (shifted.size() + 1 < static_cast<size_t>(depth)) {
              shifted.push_back(own);
              self(self, ListRef(n));
              shifted.pop_back();
              continue;
            }
            ++deepest;
            const ListRef known = model.ContextAfter(n);
            if (known == UnknownContext) ++unknown;
            else ASSERT_EQ(known, own) << "deepest node " << n;
          }
        };
        visit(visit, RootList);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(deepest, model.Stats().NodesPerLevel[static_cast<size_t>(depth)]);
        // Only the path that ends the text may be left to a walk.
        EXPECT_LE(unknown, 1u);
      }
    }
  }
}

}  // namespace
}  // namespace pastiche
