// The builder's own work: the window and the batches, the counting threads,
// and what the end of an analysis leaves behind.
#include "model/model_builder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "model/errors.h"
#include "model/parted_levels.h"
#include "model/workers.h"

namespace pastiche {

namespace {

template <class T>
size_t BytesOf(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

template <class T>
void Release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// Whether failure is a failure of memory: "Out of memory", or an allocation
// that the system refused.
bool IsOutOfMemory(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const EOutOfMemory&) {
    return true;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

TModelBuilder::TModelBuilder(const TTrieSettings& settings) : Settings(settings) {}

TModelBuilder::~TModelBuilder() { Pipeline.reset(); }

size_t TModelBuilder::OwnBytes() const {
  return BytesOf(Pending) + BytesOf(Work.Ids) + BytesOf(Work.Current) + KeptTokens * sizeof(TokenId) +
         (Pipeline ? Pipeline->Bytes() : 0) + (Nodes ? Nodes->Bytes() : 0) + Vocabulary.VocabularyBytes() +
         (Edges ? Edges->Bytes() : 0);
}

size_t TModelBuilder::MemoryUsed() const { return OwnBytes() + Budget.LevelBytes(); }

void TModelBuilder::ReleaseConstruction() {
  Pipeline.reset();
  Counter.Clear();
  Budget.ClearLevels();
  Release(Work.Ids);
  Release(Work.Current);
  Kept = TBigArray<TokenId>();
  KeptTokens = 0;
}

void TModelBuilder::DropLists() {
  Root = TChoiceList{};
  ReleaseConstruction();
  Budget.ClearPublished();
  Release(Pending);
  PendingKept = 0;
  Nodes.reset();
  Edges.reset();
  Stats = TTrieStats{};
}

void TModelBuilder::BeginAnalysis(int32_t depth) {
  if (depth < 1 || depth > MaxDepth) throw EModelError("Depth must be from 1 to 100");
  Plan = PlanAnalysis(depth, Settings);
  WindowFill = 1;
}

bool TModelBuilder::CanAddCountedIds(size_t tokens) const {
  return Plan.Depth == 1 && !Plan.EdgeLayout && !Plan.KeepTokens && Pending.empty() &&
         Root.Total + static_cast<int64_t>(tokens) <= Settings.MaxWindows;
}

void TModelBuilder::AddCountedIds(std::span<const TokenId> ids, std::span<const uint32_t> counts, size_t tokens) {
  if (!Counter.Started()) Counter.Begin(Plan, 0);
  Budget.Publish(OwnBytes());
  Counter.AddFirstLevelCounts(ids, counts);
  Root.Total += static_cast<int64_t>(tokens);
  Stats.TokenCount += tokens;
}

void TModelBuilder::StartPipeline() {
  const TCountingPlan& plan = Counter.KeyedByIds() != 0 ? Plan.CountingByIds : Plan.CountingByOwners;
  if (Pipeline || plan.Stages == 0) return;
  try {
    Pipeline = std::make_unique<TCountingPipeline>(Counter, Plan.Depth, plan);
  } catch (const std::system_error&) {
    // No threads to be had: this thread counts every level of the batch.
    Pipeline.reset();
  }
}

void TModelBuilder::StopPipeline() {
  if (!Pipeline) return;
  Pipeline->Finish();
  Pipeline->Check();
  Pipeline.reset();
}

void TModelBuilder::RecordWindows() {
  if (!Began()) return;
  if (Plan.EdgeLayout) {
    RecordTokens();
    return;
  }
  const size_t depth = static_cast<size_t>(Plan.Depth);
  const size_t windows = Pending.size() >= depth ? Pending.size() - depth + 1 : 0;
  if (windows > 0) {
    if (Root.Total + static_cast<int64_t>(windows) > Settings.MaxWindows) {
      Pending.erase(Pending.begin(), Pending.end() - static_cast<std::ptrdiff_t>(depth - 1));
      PendingKept = Pending.size();
      throw EModelError(TooManyWindowsMessage);
    }
    if (Plan.KeepTokens) Edges->AppendTokens(std::span<const TokenId>(Pending).subspan(PendingKept), BudgetCheck());
    if (Plan.CountsInParts) {
      KeepWindows(windows);
    } else {
      CountBatch(windows);
    }
    Root.Total += static_cast<int64_t>(windows);
    Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(windows));
    PendingKept = Pending.size();
  }
  // What stays pending are the last Depth - 1 Ids (or all of fewer): the
  // window as the one-by-one slide would have left it.
  std::copy(Pending.begin(), Pending.end(), Window.begin() + 1);
  WindowFill = static_cast<int32_t>(Pending.size()) + 1;
}

void TModelBuilder::KeepWindows(size_t windows) {
  // The first Depth - 1 Ids pending end the last window kept, if any.
  const size_t depth = static_cast<size_t>(Plan.Depth);
  const size_t from = KeptTokens > 0 ? depth - 1 : 0;
  const size_t to = windows + depth - 1;
  const size_t total = KeptTokens + (to - from);
  if (total > Kept.size()) {
    const size_t size = std::max({total, Kept.size() * 2, size_t{256}});
    CheckBudget((size - KeptTokens) * sizeof(TokenId));
    Kept.Grow(size);
  }
  std::copy(Pending.begin() + static_cast<std::ptrdiff_t>(from), Pending.begin() + static_cast<std::ptrdiff_t>(to),
            Kept.data() + KeptTokens);
  KeptTokens = total;
  Budget.Publish(OwnBytes());
}

void TModelBuilder::CountKept() {
  const auto windows = static_cast<size_t>(Root.Total);
  if (windows >= Settings.PartsFromWindows) {
    Counter.BeginTaken(Plan);
    TWorkers crew(Plan.Threads);
    CountLevelsInParts(Counter, Budget, Kept, windows, Plan.Depth, IdsFitKeys(), crew, BudgetCheck());
  } else {
    const std::span<const TokenId> tokens(Kept.data(), KeptTokens);
    // Too few windows for the parts to pay: this thread counts them, batch
    // by batch, as it would have while reading.
    const size_t depth = static_cast<size_t>(Plan.Depth);
    Counter.Begin(Plan, IdsFitKeys() ? Plan.KeyByIds : 0);
    for (size_t at = 0; at < windows; at += BatchTokens) {
      const size_t count = std::min(BatchTokens, windows - at);
      CheckBudget((count + depth - 1) * sizeof(TokenId) + count * sizeof(uint32_t));
      Work.Ids.assign(tokens.begin() + static_cast<std::ptrdiff_t>(at),
                      tokens.begin() + static_cast<std::ptrdiff_t>(at + count + depth - 1));
      Work.Current.resize(count);
      Work.Windows = count;
      Budget.Publish(OwnBytes());
      Counter.CountFirstLevel(Work);
      for (int32_t level = 2; level <= Plan.Depth; ++level) Counter.CountLevel(level, Work);
    }
  }
  Kept = TBigArray<TokenId>();
  KeptTokens = 0;
  Budget.Publish(OwnBytes());
}

void TModelBuilder::CountBatch(size_t windows) {
  const size_t depth = static_cast<size_t>(Plan.Depth);
  if (!Counter.Started()) {
    Counter.Begin(Plan, IdsFitKeys() ? Plan.KeyByIds : 0);
  } else if (Counter.KeyedByIds() != 0 && !IdsFitKeys()) {
    // The counting threads finish what they have, and are started again
    // below.
    StopPipeline();
    Counter.StopCountingByIds(BudgetCheck());
  }
  StartPipeline();
  if (Pipeline) Pipeline->Check();
  // The batch takes the windows' Ids; the last Depth - 1 stay pending for
  // the windows that the next tokens complete.
  TBatch& batch = Pipeline ? *Pipeline->Take() : Work;
  const size_t ids = windows + depth - 1;
  CheckBudget((ids > batch.Ids.capacity() ? ids * sizeof(TokenId) : 0) +
              (windows > batch.Current.capacity() ? windows * sizeof(uint32_t) : 0));
  batch.Ids.assign(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(ids));
  batch.Current.resize(windows);
  batch.Windows = windows;
  Budget.Publish(OwnBytes());
  // Level by level over the whole batch: each list receives nodes of one
  // level only, created in window order, so every list gets its new nodes
  // in the order the windows would have brought them one by one.
  const int32_t handOver = Pipeline ? Pipeline->First : Plan.Depth + 1;
  if (handOver > 1) Counter.CountFirstLevel(batch);
  for (int32_t level = 2; level < handOver; ++level) Counter.CountLevel(level, batch);
  if (Pipeline) Pipeline->Send(&batch);
}

void TModelBuilder::RecordTokens() {
  // The windows are counted when the analysis ends; until then the tokens
  // are only kept. Window follows the tokens as the slide would leave it.
  if (Pending.empty()) return;
  const size_t depth = static_cast<size_t>(Plan.Depth);
  const std::span<const TokenId> tokens = Edges->Tokens();
  const size_t total = tokens.size() + Pending.size();
  const size_t windows = total >= depth ? total - depth + 1 : 0;
  const size_t kept = std::min(total, depth - 1);
  const size_t fromPending = std::min(kept, Pending.size());
  std::copy(tokens.end() - static_cast<std::ptrdiff_t>(kept - fromPending), tokens.end(), Window.begin() + 1);
  std::copy(Pending.end() - static_cast<std::ptrdiff_t>(fromPending), Pending.end(),
            Window.begin() + 1 + static_cast<std::ptrdiff_t>(kept - fromPending));
  WindowFill = static_cast<int32_t>(kept) + 1;
  if (static_cast<int64_t>(windows) > Settings.MaxWindows) {
    Pending.clear();
    throw EModelError(TooManyWindowsMessage);
  }
  Edges->AppendTokens(Pending, BudgetCheck());
  Pending.clear();
  Root.Total = static_cast<int64_t>(windows);
}

std::exception_ptr TModelBuilder::FreezeRecorded(const TStepSink& progress) {
  std::exception_ptr limit;
  try {
    RecordWindows();
  } catch (const EOutOfMemory&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // The window limit: the last batch is left out, and the window is
    // brought up to date with what stays pending.
    limit = std::current_exception();
    RecordWindows();
  }
  StopPipeline();
  if (Plan.CountsInParts && Root.Total > 0) CountKept();
  if (Root.Total > 0) {
    if (Plan.EdgeLayout) {
      Edges->Build(Plan.Depth, static_cast<size_t>(Root.Total), Vocabulary.NextId, Stats.NodesPerLevel, BudgetCheck(),
                   Plan.Threads, progress);
    } else {
      Nodes->Build(Counter, Budget, Plan.Depth, Plan.DerivedLevels, Vocabulary.NextId, Stats.NodesPerLevel,
                   BudgetCheck(), progress, Plan.Threads);
    }
  }
  ReleaseConstruction();
  return limit;
}

void TModelBuilder::MakeModel() {
  TFrozenModel::TParts parts;
  parts.Depth = Plan.Depth;
  parts.Encoding = Vocabulary.Encoding;
  // The token texts one after another, with where each ends.
  const auto words = static_cast<size_t>(Vocabulary.NextId);
  parts.WordEnds = TBigArray<uint64_t>(words);
  uint64_t bytes = 0;
  for (size_t id = 1; id < words; ++id) parts.WordEnds[id] = bytes += Vocabulary.Words[id].size();
  parts.WordText = TBigArray<char>(bytes);
  for (size_t id = 1; id < words; ++id)
    std::memcpy(parts.WordText.data() + parts.WordEnds[id - 1], Vocabulary.Words[id].data(),
                Vocabulary.Words[id].size());
  Vocabulary.ReleaseWords();
  parts.Stats = Stats;
  parts.Windows = Root.Total;
  parts.EdgeLayout = Plan.EdgeLayout;
  parts.Nodes = std::move(Nodes);
  parts.Edges = std::move(Edges);
  Frozen = std::make_shared<const TFrozenModel>(std::move(parts));
}

void TModelBuilder::FinishAnalysis(std::exception_ptr failure, const TStepSink& progress) {
  Vocabulary.ReleaseDictionary();
  bool drop = IsOutOfMemory(failure);
  if (!drop) {
    try {
      const std::exception_ptr limit = FreezeRecorded(progress);
      if (!failure) failure = limit;
    } catch (...) {
      drop = true;
      if (!failure) failure = std::current_exception();
    }
  }
  if (drop) {
    DropLists();
    // Out of memory, nothing of the analysis stays: its token texts go too.
    if (IsOutOfMemory(failure)) Vocabulary.ReleaseWords();
  }
  MakeModel();
  if (!failure) return;
  if (IsOutOfMemory(failure)) throw EOutOfMemory();
  std::rethrow_exception(failure);
}

}  // namespace pastiche
