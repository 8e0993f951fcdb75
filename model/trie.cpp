#include "model/trie.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "model/errors.h"

namespace pastiche {

namespace {

uint64_t KeyOf(uint32_t owner, TokenId id) {
  return (static_cast<uint64_t>(owner) << 32) | static_cast<uint32_t>(id);
}

// A key of 64 bits, or a wide one of four Ids.
template <class TKey>
uint64_t HashOf(const TKey& key) {
  if constexpr (std::is_same_v<TKey, uint64_t>) return key * 0x9E3779B97F4A7C15ull;
  else return HashOf(static_cast<uint64_t>(key.Low ^ (static_cast<uint64_t>(key.High) * 0xC2B2AE3D27D4EB4Full)));
}

template <class TBucket>
bool Holds(const TBucket& bucket, size_t j, const typename TBucket::TKey& key) {
  if constexpr (std::is_same_v<typename TBucket::TKey, uint64_t>) return bucket.Keys[j] == key;
  else return bucket.Keys[j] == key.Low && bucket.Highs[j] == key.High;
}

template <class TBucket>
typename TBucket::TKey KeyAt(const TBucket& bucket, size_t j) {
  if constexpr (std::is_same_v<typename TBucket::TKey, uint64_t>) return bucket.Keys[j];
  else return {bucket.Keys[j], bucket.Highs[j]};
}

template <class TBucket>
void SetKey(TBucket& bucket, size_t j, const typename TBucket::TKey& key) {
  if constexpr (std::is_same_v<typename TBucket::TKey, uint64_t>) {
    bucket.Keys[j] = key;
  } else {
    bucket.Keys[j] = key.Low;
    bucket.Highs[j] = key.High;
  }
}

// The bucket and slot that hold key in a table of level buckets, or else the
// free slot where it belongs: the first one from its home bucket on, which
// the top bits of its hash choose (shift is 64 less the table's bits).
template <class TBucket>
std::pair<TBucket*, size_t> Probe(TBucket* table, unsigned shift, const typename TBucket::TKey& key) {
  const size_t mask = ~size_t{0} >> shift;
  for (size_t b = static_cast<size_t>(HashOf(key) >> shift);; b = (b + 1) & mask) {
    TBucket* bucket = table + b;
    for (size_t j = 0; j < TBucket::Slots; ++j)
      if (Holds(*bucket, j, key) || bucket->Keys[j] == 0) return {bucket, j};
  }
}

// The nodes a table of that many buckets holds before it doubles: 7/8 of
// its slots.
template <class TBucket>
uint32_t LimitOf(size_t buckets) {
  return static_cast<uint32_t>(std::min<size_t>(buckets * TBucket::Slots / 8 * 7, UINT32_MAX - 2));
}

// A new level's table: 64 buckets, 4 KiB.
constexpr unsigned InitialTableBits = 6;
// How far ahead of the window being counted its bucket is fetched into the
// cache. The memory latency here is long (hundreds of cycles), so the lead
// is long too; measured flat from about 64 windows on.
constexpr size_t TableLead = 96;
// How far ahead the deepest level fetches a bucket once it knows that the
// window needs one.
constexpr size_t NearLead = 48;
constexpr uint32_t FreezeLead = 48;

template <class T>
size_t BytesOf(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

template <class T>
size_t BytesOf(const TBigArray<T>& v) {
  return v.Bytes();
}

template <class T>
void Release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

template <class T>
void Release(TBigArray<T>& v) {
  v = TBigArray<T>();
}

}  // namespace

// Counting threads for the levels past the first. Each stage owns a range
// of levels and takes the batches in the order they were sent, so each
// level sees the windows in file order, as one thread would. A failure on a
// stage is kept and handed to the reading thread; the batches still pass
// through, uncounted, so that nobody waits for them.
class TTextModel::TPipeline {
public:
  // The stages count levels first to Depth between them, in equal shares.
  TPipeline(TTextModel& model, size_t stages, int32_t first) : First(first), Model(model) {
    const int32_t levels = model.Depth - first + 1;
    for (size_t k = 0; k < stages + 2; ++k) {
      Batches.push_back(std::make_unique<TBatch>());
      Free.push_back(Batches.back().get());
    }
    for (size_t k = 0; k < stages; ++k) {
      auto stage = std::make_unique<TStage>();
      stage->Queue.resize(Batches.size() + 1);
      stage->First = first + static_cast<int32_t>(k * static_cast<size_t>(levels) / stages);
      stage->Last = first - 1 + static_cast<int32_t>((k + 1) * static_cast<size_t>(levels) / stages);
      Stages.push_back(std::move(stage));
    }
    try {
      for (size_t k = 0; k < stages; ++k) Stages[k]->Thread = std::thread([this, k] { Run(k); });
    } catch (...) {
      Finish();
      throw;
    }
  }
  ~TPipeline() { Finish(); }

  // A batch to fill; waits while every batch is on its way.
  TBatch* Take() {
    std::unique_lock lock(FreeMutex);
    FreeReady.wait(lock, [&] { return !Free.empty(); });
    TBatch* batch = Free.back();
    Free.pop_back();
    return batch;
  }
  // The first level the stages count; the reading thread counts the ones
  // before it.
  const int32_t First;
  // Sends a batch counted up to level First - 1 on to the other levels.
  void Send(TBatch* batch) { Push(0, batch); }

  // Waits until every batch sent is counted and stops the threads.
  void Finish() {
    if (Stages.empty()) return;
    Push(0, nullptr);
    for (auto& stage : Stages)
      if (stage->Thread.joinable()) stage->Thread.join();
    Stages.clear();
  }

  // Rethrows the first failure of a stage, if there was one.
  void Check() {
    if (!Failed.load(std::memory_order_acquire)) return;
    std::lock_guard lock(FailureMutex);
    std::rethrow_exception(Failure);
  }

  size_t Bytes() const {
    size_t bytes = 0;
    for (const auto& batch : Batches)
      bytes += batch->Ids.capacity() * sizeof(TokenId) + batch->Current.capacity() * sizeof(uint32_t);
    return bytes;
  }

private:
  struct TStage {
    int32_t First = 0;
    int32_t Last = 0;
    std::mutex Mutex;
    std::condition_variable Ready;
    // The batches waiting, in a ring as large as the batches there are
    // (and the end mark), so that passing one on never allocates.
    std::vector<TBatch*> Queue;  // nullptr: no more batches
    size_t Front = 0;
    size_t Waiting = 0;
    std::thread Thread;
  };

  void Push(size_t k, TBatch* batch) {
    TStage& stage = *Stages[k];
    {
      std::lock_guard lock(stage.Mutex);
      stage.Queue[(stage.Front + stage.Waiting++) % stage.Queue.size()] = batch;
    }
    stage.Ready.notify_one();
  }

  void Run(size_t k) {
    TStage& stage = *Stages[k];
    for (;;) {
      TBatch* batch;
      {
        std::unique_lock lock(stage.Mutex);
        stage.Ready.wait(lock, [&] { return stage.Waiting > 0; });
        batch = stage.Queue[stage.Front];
        stage.Front = (stage.Front + 1) % stage.Queue.size();
        --stage.Waiting;
      }
      if (batch != nullptr && !Failed.load(std::memory_order_acquire)) {
        try {
          for (int32_t level = stage.First; level <= stage.Last; ++level) Model.CountLevel(level, *batch);
        } catch (const std::bad_alloc&) {
          Fail(std::make_exception_ptr(EOutOfMemory()));
        } catch (...) {
          Fail(std::current_exception());
        }
      }
      if (k + 1 < Stages.size()) {
        Push(k + 1, batch);
      } else if (batch != nullptr) {
        {
          std::lock_guard lock(FreeMutex);
          Free.push_back(batch);
        }
        FreeReady.notify_one();
      }
      if (batch == nullptr) return;
    }
  }

  void Fail(std::exception_ptr failure) {
    std::lock_guard lock(FailureMutex);
    if (!Failed.load(std::memory_order_relaxed)) {
      Failure = std::move(failure);
      Failed.store(true, std::memory_order_release);
    }
  }

  TTextModel& Model;
  std::vector<std::unique_ptr<TStage>> Stages;
  std::vector<std::unique_ptr<TBatch>> Batches;
  std::mutex FreeMutex;
  std::condition_variable FreeReady;
  std::vector<TBatch*> Free;
  std::atomic<bool> Failed{false};
  std::mutex FailureMutex;
  std::exception_ptr Failure;
};

TTextModel::TTextModel() = default;

TTextModel::~TTextModel() { Pipeline.reset(); }

size_t TTextModel::OwnBytes() const {
  return BytesOf(Pending) + BytesOf(Work.Ids) + BytesOf(Work.Current) + (Pipeline ? Pipeline->Bytes() : 0) +
         BytesOf(Frozen) + BytesOf(RootChoices) + Vocabulary.VocabularyBytes() + Edges.Bytes();
}

size_t TTextModel::MemoryUsed() const {
  size_t bytes = OwnBytes();
  for (const auto& level : LevelBytes) bytes += level.load(std::memory_order_relaxed);
  return bytes;
}

void TTextModel::CheckBudget(size_t extraBytes) const {
  if (MemoryUsed() + extraBytes > Settings.MemoryBudget) throw EOutOfMemory();
}

void TTextModel::CheckLevelBudget(size_t extraBytes) const {
  size_t bytes = PublishedBytes.load(std::memory_order_relaxed);
  for (const auto& level : LevelBytes) bytes += level.load(std::memory_order_relaxed);
  if (bytes + extraBytes > Settings.MemoryBudget) throw EOutOfMemory();
}

void TTextModel::ReleaseConstruction() {
  Pipeline.reset();
  Release(Levels);
  Release(FirstCounts);
  for (auto& level : LevelBytes) level.store(0, std::memory_order_relaxed);
  Release(Work.Ids);
  Release(Work.Current);
}

void TTextModel::DropModel() {
  Model = nullptr;
  Root = TChoiceList{};
  ReleaseConstruction();
  PublishedBytes.store(0, std::memory_order_relaxed);
  Release(Pending);
  PendingKept = 0;
  Release(Frozen);
  Release(RootChoices);
  DeepBegin = 0;
  KeyedByIds = 0;
  EdgeLayout = false;
  Edges.Clear();
  TokenCount = 0;
  NodesPerLevel.fill(0);
}

template <class TTable>
TBigArray<TTable>& TTextModel::TableOf(TLevel& level) {
  if constexpr (std::is_same_v<TTable, TInnerBucket>) return level.InnerTable;
  else if constexpr (std::is_same_v<TTable, TWideBucket>) return level.WideTable;
  else return level.Table;
}

template <class TTable>
void TTextModel::GrowTable(int32_t levelNumber, TLevel& level, uint32_t atLeast) {
  TBigArray<TTable>& table = TableOf<TTable>(level);
  unsigned bits = table.empty() ? InitialTableBits : level.Bits + 1;
  while (bits < 30 && LimitOf<TTable>(size_t{1} << bits) < atLeast) ++bits;
  // Node numbers are 32-bit: 2^30 buckets hold more than there can be.
  if (bits > 30) throw EOutOfMemory();
  const size_t buckets = size_t{1} << bits;
  CheckLevelBudget(buckets * sizeof(TTable));
  TBigArray<TTable> bigger(buckets);
  LevelBytes[levelNumber].fetch_add(bigger.Bytes(), std::memory_order_relaxed);
  // The nodes move in the order the old table holds them. A key's bucket
  // comes from the top bits of its hash, so their new buckets ascend nearly
  // in step and the writes sweep forward through the new table, while the
  // old one goes back to the system a huge page at a time behind the
  // sweep: the process then peaks at about one and a half times the new
  // table rather than at both tables, and every MB of peak costs its
  // first touch.
  const unsigned shift = 64 - bits;
  const size_t old = table.size();
  constexpr size_t DiscardEvery = (size_t{2} << 20) / sizeof(TTable);  // buckets of a huge page
  for (size_t b = 0; b < old; ++b) {
    const TTable& from = table[b];
    for (size_t j = 0; j < TTable::Slots && from.Keys[j] != 0; ++j) {
      const auto [to, k] = Probe(bigger.data(), shift, KeyAt(from, j));
      SetKey(*to, k, KeyAt(from, j));
      if constexpr (TTable::Counted) to->Counts[k] = from.Counts[j];
      to->Nodes[k] = from.Nodes[j];
    }
    if ((b + 1) % DiscardEvery == 0) table.Discard(b + 1 - DiscardEvery, b + 1);
  }
  LevelBytes[levelNumber].fetch_sub(table.Bytes(), std::memory_order_relaxed);
  table = std::move(bigger);
  level.Bits = bits;
  level.Limit = LimitOf<TTable>(buckets);
}

void TTextModel::GrowDeepest(int32_t levelNumber, TLevel& level, size_t owners, size_t nodes) {
  // The arrays double when they grow. Only the values written take memory;
  // the rest of an array is mapped but untouched.
  const auto grow = [&](auto& array, size_t size) {
    if (size <= array.size()) return;
    size = std::max({size, array.size() * 2, size_t{1024}});
    const size_t before = array.Bytes();
    CheckLevelBudget(size * sizeof(array[0]) - before);
    array.Grow(size);
    LevelBytes[levelNumber].fetch_add(array.Bytes() - before, std::memory_order_relaxed);
  };
  grow(level.FirstChildren, owners);
  grow(level.FirstContexts, owners);
  grow(level.Contexts, nodes);
}

void TTextModel::RecordWindows() {
  if (Depth < 1 || Depth > MaxDepth) return;
  if (Depth >= Settings.EdgeLayoutFrom) {
    RecordTokens();
    return;
  }
  const size_t depth = static_cast<size_t>(Depth);
  const size_t windows = Pending.size() >= depth ? Pending.size() - depth + 1 : 0;
  if (windows > 0) {
    if (Root.Total + static_cast<int64_t>(windows) > Settings.MaxWindows) {
      Pending.erase(Pending.begin(), Pending.end() - static_cast<std::ptrdiff_t>(depth - 1));
      PendingKept = Pending.size();
      throw EModelError(TooManyWindowsMessage);
    }
    if (Settings.KeepTokens)
      Edges.AppendTokens(std::span<const TokenId>(Pending).subspan(PendingKept),
                         [this](size_t extraBytes) { CheckBudget(extraBytes); });
    if (Levels.empty()) {
      Levels.resize(depth);
      // Keying a level by Ids spares the lookups of the levels above it
      // but adds their derivation to the end of the analysis: where every
      // level has a thread of its own, the deepest is the longest, and
      // nothing is gained.
      KeyedByIds = Depth >= 4 && Settings.Threads < Depth && IdsFitKeys() ? std::min(Depth - 1, 4) : 0;
    } else if (KeyedByIds != 0 && !IdsFitKeys()) {
      // The counting threads finish what they have, and are started again
      // below.
      StopPipeline();
      StopCountingByIds();
    }
    if (!Pipeline && Settings.Threads > 1 && depth > 1) {
      // Reading and tokenizing cost about two levels' counting: the reading
      // thread takes that much less than an equal share of the levels it
      // counts, and the levels above the one keyed by Ids, which cost
      // nothing, besides.
      const size_t skipped = KeyedByIds > 2 ? static_cast<size_t>(KeyedByIds) - 2 : 0;
      const size_t counted = depth - skipped;
      const size_t stages = std::min(static_cast<size_t>(Settings.Threads) - 1, counted - 1);
      const auto share = static_cast<int64_t>(((counted + 2) * 2 / (stages + 1) + 1) / 2);
      const auto own = std::clamp<int64_t>(share - 2, 1, static_cast<int64_t>(counted - stages)) +
                       static_cast<int64_t>(skipped);
      try {
        Pipeline = std::make_unique<TPipeline>(*this, stages, static_cast<int32_t>(own) + 1);
      } catch (const std::system_error&) {
        // No threads to be had: this thread counts every level of the batch.
        Pipeline.reset();
      }
    }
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
    PublishedBytes.store(OwnBytes(), std::memory_order_relaxed);
    // Level by level over the whole batch: each list receives nodes of one
    // level only, created in window order, so every list gets its new nodes
    // in the order the windows would have brought them one by one.
    CountFirstLevel(batch);
    const int32_t handOver = Pipeline ? Pipeline->First : Depth + 1;
    for (int32_t level = 2; level < handOver; ++level) CountLevel(level, batch);
    if (Pipeline) Pipeline->Send(&batch);
    Root.Total += static_cast<int64_t>(windows);
    Model = &Root;
    Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(windows));
    PendingKept = Pending.size();
  }
  // What stays pending are the last Depth - 1 Ids (or all of fewer): the
  // window as the one-by-one slide would have left it.
  std::copy(Pending.begin(), Pending.end(), Window.begin() + 1);
  WindowFill = static_cast<int32_t>(Pending.size()) + 1;
}

void TTextModel::RecordTokens() {
  // The windows are counted when the analysis ends; until then the tokens
  // are only kept. Window follows the tokens as the slide would leave it.
  if (Pending.empty()) return;
  const size_t depth = static_cast<size_t>(Depth);
  const std::vector<TokenId>& tokens = Edges.Tokens();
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
  Edges.AppendTokens(Pending, [this](size_t extraBytes) { CheckBudget(extraBytes); });
  Pending.clear();
  Root.Total = static_cast<int64_t>(windows);
  if (windows > 0) Model = &Root;
}

void TTextModel::CountFirstLevel(TBatch& batch) {
  // Ids are handed out in order of first appearance, and a token's first
  // appearance starts a window unless it comes among the last Depth - 1
  // tokens, after every token that does. So the first level's nodes are
  // created in order of Id: node Id - 1 is the node of Id, and a new Id is
  // the next node.
  TLevel& level = Levels[0];
  for (size_t w = 0; w < batch.Windows; ++w) {
    const auto node = static_cast<uint32_t>(batch.Ids[w] - 1);
    if (node == level.Size) {
      if (FirstCounts.size() == FirstCounts.capacity()) {
        const size_t capacity = std::max<size_t>(FirstCounts.capacity() * 2, 1024);
        CheckLevelBudget((capacity - FirstCounts.capacity()) * sizeof(uint32_t));
        FirstCounts.reserve(capacity);
        LevelBytes[1].store(BytesOf(FirstCounts), std::memory_order_relaxed);
      }
      FirstCounts.push_back(0);
      ++level.Size;
    }
    // Above the deepest level the freeze adds the counts up.
    if (Depth == 1) ++FirstCounts[node];
    batch.Current[w] = node;
  }
}

template <class TTable>
void TTextModel::TTableView<TTable>::Fetch(typename TTable::TKey key) const {
  const size_t home = static_cast<size_t>(HashOf(key) >> Shift);
  __builtin_prefetch(Table + home);
  __builtin_prefetch(Table + ((home + 1) & Mask));
}

template <class TTable>
std::pair<uint32_t, bool> TTextModel::CountKey(int32_t levelNumber, TLevel& level, TTableView<TTable>& at,
                                               typename TTable::TKey key, uint32_t held) {
  auto [bucket, j] = Probe(at.Table, at.Shift, key);
  const bool created = !Holds(*bucket, j, key);
  if (created) {
    if (held >= level.Limit) {
      GrowTable<TTable>(levelNumber, level);
      at = TTableView<TTable>(level);
      std::tie(bucket, j) = Probe(at.Table, at.Shift, key);
    }
    SetKey(*bucket, j, key);
    bucket->Nodes[j] = held;
  }
  if constexpr (TTable::Counted) ++bucket->Counts[j];
  return {bucket->Nodes[j], created};
}

void TTextModel::CountLevel(int32_t levelNumber, TBatch& batch) {
  TLevel& level = Levels[static_cast<size_t>(levelNumber - 1)];
  if (levelNumber < Depth) {
    // The level counted by Ids needs nothing of the levels above it, which
    // are derived from it when the analysis ends.
    if (levelNumber < KeyedByIds) return;
    if (levelNumber == KeyedByIds && levelNumber == 4) {
      if (level.WideTable.empty()) GrowTable<TWideBucket>(levelNumber, level);
      CountWindows<TWideBucket, false, true>(levelNumber, level, batch);
      return;
    }
    if (level.InnerTable.empty()) GrowTable<TInnerBucket>(levelNumber, level);
    if (levelNumber == KeyedByIds) CountWindows<TInnerBucket, false, true>(levelNumber, level, batch);
    else CountWindows<TInnerBucket, false>(levelNumber, level, batch);
    return;
  }
  if (level.Table.empty()) GrowTable<TBucket>(levelNumber, level);
  if (KeepsFirstChildren(levelNumber)) {
    CountDeepest(levelNumber, level, batch);
  } else if (LinksContexts(levelNumber)) {
    GrowDeepest(levelNumber, level, 0, size_t{level.Size} + batch.Windows);
    CountWindows<TBucket, true>(levelNumber, level, batch);
  } else {
    CountWindows<TBucket, false>(levelNumber, level, batch);
  }
}

template <class TTable, bool LinkContexts, bool ByIds>
void TTextModel::CountWindows(int32_t levelNumber, TLevel& level, TBatch& batch) {
  const size_t windows = batch.Windows;
  const TokenId* ids = batch.Ids.data() + (levelNumber - 1);
  uint32_t* current = batch.Current.data();
  TTableView<TTable> at(level);
  const auto keyOf = [&](size_t w) {
    if constexpr (!ByIds) return KeyOf(current[w], ids[w]);
    else if constexpr (std::is_same_v<TTable, TWideBucket>) return QuadKey(batch.Ids.data() + w);
    else return TripleKey(batch.Ids.data() + w);
  };

  // Window w is counted while the bucket of window w + TableLead is on its
  // way into the cache, and the bucket after it, where a key whose home is
  // full goes; the owners of those windows are already known from the level
  // above.
  for (size_t w = 0; w < windows; ++w) {
    if (w + TableLead < windows) at.Fetch(keyOf(w + TableLead));
    if constexpr (LinkContexts) {
      // current[w] still holds window w's node of the level above.
      if (level.Waiting != NoNode) {
        level.Contexts[level.Waiting] = current[w] + 1;
        level.Waiting = NoNode;
      }
    }
    const auto [node, created] = CountKey(levelNumber, level, at, keyOf(w), level.Size);
    if (created) {
      ++level.Size;
      if constexpr (LinkContexts) level.Waiting = node;
    }
    current[w] = node;
  }
}

void TTextModel::CountDeepest(int32_t levelNumber, TLevel& level, TBatch& batch) {
  const size_t windows = batch.Windows;
  const TokenId* ids = batch.Ids.data() + (levelNumber - 1);
  uint32_t* current = batch.Current.data();
  // The owners this batch names, from the batch itself: the level above
  // may already be counting the next batch on another thread.
  uint32_t owners = 0;
  for (size_t w = 0; w < windows; ++w) owners = std::max(owners, current[w] + 1);
  GrowDeepest(levelNumber, level, owners, size_t{level.Tabled} + windows);
  TFirstChild* first = level.FirstChildren.data();
  TTableView<TBucket> at(level);

  // Window w is counted while the first child of window w + TableLead's
  // owner is on its way into the cache. By window w + NearLead it has
  // arrived, and if it is another token's, the window's bucket in Table is
  // fetched too, with the bucket after it.
  for (size_t w = 0; w < windows; ++w) {
    if (w + TableLead < windows) {
      __builtin_prefetch(first + current[w + TableLead]);
    }
    // Written out here: GCC 12 dropped this fetch when it stood in a lambda.
    if (w + NearLead < windows) {
      const size_t v = w + NearLead;
      const TokenId nearId = first[current[v]].Id;
      if (nearId != 0 && nearId != ids[v]) at.Fetch(KeyOf(current[v], ids[v]));
    }
    // current[w] holds window w's node of the level above; no level below
    // needs the window's node of this one.
    if (level.Waiting != NoNode) {
      uint32_t& context = (level.Waiting & TabledChild) != 0 ? level.Contexts[level.Waiting & ~TabledChild]
                                                             : level.FirstContexts[level.Waiting];
      context = current[w] + 1;
      level.Waiting = NoNode;
    }
    TFirstChild& child = first[current[w]];
    if (child.Id == ids[w]) {
      ++child.Count;
      continue;
    }
    if (child.Id == 0) {
      child = TFirstChild{ids[w], 1};
      level.Waiting = current[w];
      ++level.Size;
      continue;
    }
    const auto [node, created] = CountKey(levelNumber, level, at, KeyOf(current[w], ids[w]), level.Tabled);
    if (created) {
      level.Waiting = TabledChild | level.Tabled++;
      ++level.Size;
    }
  }
}

void TTextModel::StopPipeline() {
  if (!Pipeline) return;
  Pipeline->Finish();
  Pipeline->Check();
  Pipeline.reset();
}

void TTextModel::FinishAnalysis(const TStepSink& progress) {
  Vocabulary.ReleaseDictionary();
  try {
    RecordWindows();
    StopPipeline();
  } catch (const EOutOfMemory&) {
    DropModel();
    throw;
  } catch (...) {
    // Too many windows: what was recorded before stays, frozen as usual.
    FinishAnalysis();
    throw;
  }
  if (Model != nullptr) {
    if (Depth >= Settings.EdgeLayoutFrom) {
      Edges.Build(Depth, static_cast<size_t>(Root.Total), Vocabulary.NextId, NodesPerLevel,
                  [this](size_t extraBytes) { CheckBudget(extraBytes); }, Settings.Threads, progress);
      EdgeLayout = true;
      Root.Head = Edges.List(RootList).Head;
    } else {
      Freeze(progress);
    }
  }
  ReleaseConstruction();
}

TBigArray<TTextModel::TInnerRecord> TTextModel::DeriveLevelAbove() {
  return KeyedByIds == 4 ? DeriveLevelAbove<TWideBucket>(4) : DeriveLevelAbove<TInnerBucket>(3);
}

template <class TTable>
TBigArray<TTextModel::TInnerRecord> TTextModel::DeriveLevelAbove(int32_t levelNumber) {
  constexpr bool Wide = std::is_same_v<TTable, TWideBucket>;
  TLevel& level = Levels[static_cast<size_t>(levelNumber - 1)];
  TLevel& above = Levels[static_cast<size_t>(levelNumber - 2)];
  const uint32_t size = level.Size;
  // Each node's first three Ids as a key by Ids; the fourth apart, where
  // the level is keyed by four.
  CheckBudget(size_t{size} * (sizeof(TInnerRecord) + (Wide ? sizeof(TokenId) : 0)));
  TBigArray<TokenId> lastIds(Wide ? size : 0);
  TBigArray<TInnerRecord> records = TakeRecords(TableOf<TTable>(level), size, lastIds.data());
  Release(TableOf<TTable>(level));
  LevelBytes[static_cast<size_t>(levelNumber)].store(records.Bytes() + lastIds.Bytes(), std::memory_order_relaxed);

  // A node's key in the level above (by Ids for the third level, else by
  // owner) and its own Id.
  const auto keyAbove = [&](uint32_t n) {
    const uint64_t triple = (static_cast<uint64_t>(records[n].Parent) << 32) | static_cast<uint32_t>(records[n].Id);
    if constexpr (Wide) return triple;
    else return KeyOf(static_cast<uint32_t>(triple >> 42) - 1, static_cast<TokenId>(triple >> 21 & MaxPackedId));
  };
  const auto idOf = [&](uint32_t n) {
    if constexpr (Wide) return lastIds[n];
    else return static_cast<TokenId>(records[n].Id & MaxPackedId);
  };
  // The window that first meets a run of Ids first meets every longer run
  // it begins too, so the nodes of the level above, met in the order of
  // this level's nodes, are met in the order in which the windows created
  // them. They are at most as many as this level's nodes, most often about
  // half as many: the table is made for that many at once, in the memory
  // that the table just released.
  GrowTable<TInnerBucket>(levelNumber - 1, above, size / 2);
  TTableView<TInnerBucket> at(above);
  for (uint32_t n = 0; n < size; ++n) {
    if (n + TableLead < size) at.Fetch(keyAbove(n + TableLead));
    const uint64_t key = keyAbove(n);
    const TokenId id = idOf(n);
    const auto [node, created] = CountKey(levelNumber - 1, above, at, key, above.Size);
    if (created) ++above.Size;
    records[n] = TInnerRecord{node, id};
  }
  Release(lastIds);
  LevelBytes[static_cast<size_t>(levelNumber)].store(records.Bytes(), std::memory_order_relaxed);
  KeyedByIds = levelNumber - 1 >= 3 ? levelNumber - 1 : 0;
  return records;
}

void TTextModel::StopCountingByIds() {
  while (KeyedByIds != 0) {
    const int32_t levelNumber = KeyedByIds;
    const TBigArray<TInnerRecord> records = DeriveLevelAbove();
    TLevel& level = Levels[static_cast<size_t>(levelNumber - 1)];
    // A table by owners, made at once for as many nodes.
    GrowTable<TInnerBucket>(levelNumber, level, level.Size);
    const unsigned shift = 64 - level.Bits;
    for (uint32_t n = 0; n < level.Size; ++n) {
      const uint64_t key = KeyOf(records[n].Parent, records[n].Id);
      const auto [bucket, j] = Probe(level.InnerTable.data(), shift, key);
      SetKey(*bucket, j, key);
      bucket->Nodes[j] = n;
    }
    LevelBytes[static_cast<size_t>(levelNumber)].store(level.InnerTable.Bytes(), std::memory_order_relaxed);
  }
}

void TTextModel::Freeze(const TStepSink& progress) {
  // The steps: each level derived, each level laid out, and the sums.
  const auto steps = static_cast<uint32_t>(std::max(KeyedByIds - 2, 0) + Depth + 1);
  uint32_t done = 0;
  const auto stepDone = [&] {
    if (progress) progress(++done, steps);
  };
  // The nodes of the levels counted by Ids, by number and keyed by owner,
  // the levels above them derived.
  std::array<TBigArray<TInnerRecord>, 5> derived;
  while (KeyedByIds != 0) {
    const auto levelNumber = static_cast<size_t>(KeyedByIds);
    derived[levelNumber] = DeriveLevelAbove();
    stepDone();
  }

  // Node positions of the frozen trie are 32-bit, with 0 as nil.
  uint64_t nodes = 0;
  for (size_t k = 0; k < Levels.size(); ++k) nodes += NodesPerLevel[k + 1] = Levels[k].Size;
  if (nodes >= UINT32_MAX - 2) throw EOutOfMemory();
  CheckBudget((nodes + 1) * sizeof(TFrozenNode));
  Frozen = TBigArray<TFrozenNode>(nodes + 1);
  DeepBegin = nodes + 1 - Levels.back().Size;

  // Level by level, each list from its newest node to its oldest, the lists
  // in the order of their owners: a counting sort of each level by the new
  // position of its parent, walking the records from the newest. place[i] is
  // the position of node i within its level; base the position of the
  // level's first node.
  TBigArray<uint32_t> placeAbove;
  uint32_t baseAbove = 0;
  uint32_t base = 1;
  for (size_t k = 0; k < Levels.size(); stepDone(), ++k) {
    TLevel& level = Levels[k];
    const uint32_t size = level.Size;
    if (k == 0) {
      // The root list: node i has Id i + 1, and the newest comes first.
      for (uint32_t i = 0; i < size; ++i) {
        Frozen[base + size - 1 - i] = TFrozenNode{static_cast<TokenId>(i + 1), FirstCounts[i], 0};
      }
      CheckBudget(size_t{size} * sizeof(uint32_t));
      TBigArray<uint32_t> place(size);
      for (uint32_t i = 0; i < size; ++i) place[i] = size - 1 - i;
      Release(FirstCounts);
      LevelBytes[1].store(0, std::memory_order_relaxed);
      placeAbove = std::move(place);
      baseAbove = base;
      base += size;
      continue;
    }
    if (k + 1 == Levels.size()) {
      FreezeDeepest(static_cast<int32_t>(k + 1), level, placeAbove, baseAbove, base);
      baseAbove = base;
      base += size;
      continue;
    }
    // The level's nodes in order of creation, taken out of its table, which
    // then goes.
    CheckBudget(size_t{size} * (sizeof(TInnerRecord) + 2 * sizeof(uint32_t)));
    TBigArray<TInnerRecord> records = k + 1 < derived.size() && !derived[k + 1].empty()
                                          ? std::move(derived[k + 1])
                                          : TakeRecords(level.InnerTable, size);
    Release(level.InnerTable);
    LevelBytes[k + 1].store(records.Bytes(), std::memory_order_relaxed);

    // place[i] first holds the position of node i's parent, then its own,
    // for the next level to read. The random reads and updates are fetched
    // a few nodes ahead.
    TBigArray<uint32_t> place(size);
    const auto owners = static_cast<uint32_t>(placeAbove.size());
    TBigArray<uint32_t> next(size_t{owners} + 1);
    for (uint32_t i = 0; i < size; ++i) {
      if (i + FreezeLead < size) __builtin_prefetch(&placeAbove[records[i + FreezeLead].Parent]);
      place[i] = placeAbove[records[i].Parent];
    }
    for (uint32_t i = 0; i < size; ++i) {
      if (i + FreezeLead < size) __builtin_prefetch(&next[place[i + FreezeLead] + 1]);
      ++next[place[i] + 1];
    }
    for (uint32_t p = 0; p < owners; ++p) next[p + 1] += next[p];
    for (uint32_t p = 0; p < owners; ++p) Frozen[baseAbove + p].Link = base + next[p];
    for (uint32_t i = size; i-- > 0;) {
      if (i >= FreezeLead) __builtin_prefetch(&next[place[i - FreezeLead]]);
      const uint32_t at = next[place[i]]++;
      place[i] = at;
      Frozen[base + at] = TFrozenNode{records[i].Id, 0, 0};
    }
    Release(records);
    LevelBytes[k + 1].store(0, std::memory_order_relaxed);
    placeAbove = std::move(place);
    baseAbove = base;
    base += size;
  }
  Release(placeAbove);

  // Running sums of counts within each list, from the deepest lists up:
  // above the deepest level a node's count is the sum over its list, done
  // by the time the list of its owner, at a lower position, is summed.
  uint32_t end = ListBegin(baseAbove);
  for (size_t owner = baseAbove; owner-- > 0;) {
    const uint32_t begin = ListBegin(owner);
    uint32_t sum = 0;
    for (uint32_t n = begin; n < end; ++n) Frozen[n].Sum = sum += Frozen[n].Sum;
    if (owner > 0) Frozen[owner].Sum = sum;
    end = begin;
  }

  stepDone();
  Root.Head = ListBegin(1) > ListBegin(RootList) ? ListBegin(RootList) : Nil;
  CheckBudget(static_cast<size_t>(Vocabulary.NextId) * sizeof(NodeRef));
  RootChoices.assign(static_cast<size_t>(Vocabulary.NextId), Nil);
  for (NodeRef n = ListBegin(RootList); n < ListBegin(1); ++n) RootChoices[Frozen[n].Id] = n;
}

template <class TTable>
TBigArray<TTextModel::TRecordOf<TTable>> TTextModel::TakeRecords(const TBigArray<TTable>& table,
                                                                uint32_t count, TokenId* lastIds) const {
  constexpr bool Wide = std::is_same_v<TTable, TWideBucket>;
  TBigArray<TRecordOf<TTable>> records(count);
  // An empty table: nothing to take, and no records to fetch ahead into.
  if (count == 0) return records;
  const TTable* buckets = table.data();
  const size_t size = table.size();
  constexpr size_t Lead = FreezeLead / TTable::Slots;
  for (size_t b = 0; b < size; ++b) {
    if (b + Lead < size)
      for (const uint32_t ahead : buckets[b + Lead].Nodes) {
        __builtin_prefetch(&records[ahead], 1);
        if constexpr (Wide) __builtin_prefetch(&lastIds[ahead], 1);
      }
    const TTable& bucket = buckets[b];
    for (size_t j = 0; j < TTable::Slots && bucket.Keys[j] != 0; ++j) {
      uint64_t key = bucket.Keys[j];
      if constexpr (Wide) {
        lastIds[bucket.Nodes[j]] = static_cast<TokenId>(key & MaxPackedId);
        key = (static_cast<uint64_t>(bucket.Highs[j]) << 42) | (key >> 21);
      }
      const auto parent = static_cast<uint32_t>(key >> 32);
      const auto id = static_cast<TokenId>(key);
      if constexpr (TTable::Counted) records[bucket.Nodes[j]] = TRecord{parent, id, bucket.Counts[j]};
      else records[bucket.Nodes[j]] = TInnerRecord{parent, id};
    }
  }
  return records;
}

void TTextModel::FreezeDeepest(int32_t levelNumber, TLevel& level, const TBigArray<uint32_t>& placeAbove,
                               uint32_t baseAbove, uint32_t base) {
  // Each list holds the children its owner's table holds, from the newest,
  // then its first child if kept apart: the tabled ones come out of the
  // table in order of creation, the first ones are read where they stand,
  // by owner. No level below reads this one's places, so the owner's place
  // is looked up again where it is needed rather than held.
  const uint32_t tabled = KeepsFirstChildren(levelNumber) ? level.Tabled : level.Size;
  const auto owners = static_cast<uint32_t>(placeAbove.size());
  CheckBudget(size_t{tabled} * sizeof(TRecord) + (size_t{owners} + 1) * sizeof(uint32_t));
  TBigArray<TRecord> records = TakeRecords(level.Table, tabled);
  Release(level.Table);
  LevelBytes[levelNumber].store(records.Bytes() + level.FirstChildren.Bytes() + level.FirstContexts.Bytes() +
                                    level.Contexts.Bytes(),
                                std::memory_order_relaxed);
  // Every node above the deepest level has a child, the one that the
  // window that created it brought: where first children are kept apart,
  // every owner has one, the last of its list.
  const TFirstChild* first = level.FirstChildren.data();
  const uint32_t firsts = KeepsFirstChildren(levelNumber) ? owners : 0;
  const uint32_t* contexts = level.Contexts.data();
  const uint32_t* firstContexts = level.FirstContexts.data();

  // The lists' sizes, then where each begins. The random reads and updates
  // are fetched a few nodes ahead (twice as far for a read that another
  // fetch depends on).
  TBigArray<uint32_t> next(size_t{owners} + 1);
  const auto ownerPlace = [&](uint32_t i) { return placeAbove[records[i].Parent]; };
  if (firsts != 0) std::fill(next.begin() + 1, next.end(), 1u);
  for (uint32_t i = 0; i < tabled; ++i) {
    if (i + 2 * FreezeLead < tabled) __builtin_prefetch(&placeAbove[records[i + 2 * FreezeLead].Parent]);
    if (i + FreezeLead < tabled) __builtin_prefetch(&next[ownerPlace(i + FreezeLead) + 1]);
    ++next[ownerPlace(i) + 1];
  }
  for (uint32_t p = 0; p < owners; ++p) next[p + 1] += next[p];
  for (uint32_t p = 0; p < owners; ++p) Frozen[baseAbove + p].Link = base + next[p];

  // Contexts are kept from depth 3 on; they go into the nodes' links.
  const bool link = !level.Contexts.empty();
  const auto contextPlace = [&](uint32_t context) { return context != 0 ? baseAbove + placeAbove[context - 1] : 0; };
  for (uint32_t i = tabled; i-- > 0;) {
    if (i >= 2 * FreezeLead) __builtin_prefetch(&placeAbove[records[i - 2 * FreezeLead].Parent]);
    if (i >= FreezeLead) {
      __builtin_prefetch(&next[ownerPlace(i - FreezeLead)]);
      if (link && contexts[i - FreezeLead] != 0) __builtin_prefetch(&placeAbove[contexts[i - FreezeLead] - 1]);
    }
    const TRecord& record = records[i];
    const uint32_t at = next[ownerPlace(i)]++;
    Frozen[base + at] = TFrozenNode{record.Id, record.Count, link ? contextPlace(contexts[i]) : 0};
  }
  for (uint32_t p = 0; p < firsts; ++p) {
    if (p + FreezeLead < firsts) {
      __builtin_prefetch(&next[placeAbove[p + FreezeLead]]);
      if (firstContexts[p + FreezeLead] != 0) __builtin_prefetch(&placeAbove[firstContexts[p + FreezeLead] - 1]);
    }
    // The tabled children have moved next[] on to the list's last node.
    const TFirstChild& child = first[p];
    const uint32_t at = next[placeAbove[p]];
    Frozen[base + at] = TFrozenNode{child.Id, child.Count, contextPlace(firstContexts[p])};
  }
  Release(records);
  Release(level.FirstChildren);
  Release(level.FirstContexts);
  Release(level.Contexts);
  LevelBytes[levelNumber].store(0, std::memory_order_relaxed);
}

TChoiceList TTextModel::FrozenList(ListRef list) const {
  const uint32_t begin = ListBegin(list), end = ListBegin(list + 1);
  return end > begin ? TChoiceList{Frozen[end - 1].Sum, begin} : TChoiceList{};
}

TNodeRange TTextModel::FrozenChoices(ListRef list) const { return {ListBegin(list), ListBegin(list + 1)}; }

TRunningSums TTextModel::FrozenCumulative(ListRef list) const {
  const uint32_t begin = ListBegin(list);
  return {&Frozen[begin].Sum, ListBegin(list + 1) - begin, 0, sizeof(TFrozenNode) / sizeof(uint32_t)};
}

ListRef TTextModel::FrozenContextAfter(NodeRef deepest) const {
  if (Depth == 1) return RootList;
  if (Depth == 2) {
    const NodeRef context = RootChoices[Frozen[deepest].Id];
    return context != Nil ? context : UnknownContext;
  }
  const uint32_t context = Frozen[deepest].Link;
  return context != 0 ? context : UnknownContext;
}

NodeRef TTextModel::FrozenFindChoice(ListRef list, TokenId id) const {
  if (list == RootList) return id > 0 && static_cast<size_t>(id) < RootChoices.size() ? RootChoices[id] : Nil;
  const NodeRef begin = ListBegin(list), end = ListBegin(list + 1);
  for (NodeRef n = begin; n < end; ++n)
    if (Frozen[n].Id == id) return n;
  return Nil;
}

TChoice TTextModel::FrozenNode(NodeRef node) const {
  // The list of node is the last one that begins at or before it: the
  // root's, or that of an owner above the deepest level, whose lists begin
  // in the order of the owners.
  ListRef parent = RootList;
  if (node >= ListBegin(1)) {
    NodeRef lo = 1, hi = DeepBegin - 1;
    while (lo < hi) {
      const NodeRef mid = lo + (hi - lo + 1) / 2;
      if (Frozen[mid].Link <= node) lo = mid;
      else hi = mid - 1;
    }
    parent = lo;
  }
  const NodeRef begin = ListBegin(parent);
  TChoice choice;
  choice.Id = Frozen[node].Id;
  choice.Next = node + 1 < ListBegin(parent + 1) ? node + 1 : Nil;
  choice.Count =
      static_cast<int64_t>(Frozen[node].Sum) - (node > begin ? static_cast<int64_t>(Frozen[node - 1].Sum) : 0);
  choice.Children = List(node);
  return choice;
}

}  // namespace pastiche
