// The analysis on disk in the edge layout. The text's token sequence is read
// into memory. The sorted windows are planned from the counts of their
// first tokens, and, under a group too large for a batch, of its children,
// level after level: the cut into parts that the layout in memory makes is
// the same, and the parts are packed into batches of whole segments. Each
// batch's windows are gathered to a file of their own, sorted and laid out
// as the layout in memory lays its parts out, their edges and contexts
// written to temporary files; the lists above the parts are laid out from
// the parts' tops as each batch ends, their edges numbered after all the
// parts' once those are known. The model's file is then written from them.
#include "model/disk_edges.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <vector>

#include "model/big_array.h"
#include "model/disk_files.h"
#include "model/edge_parts.h"
#include "model/errors.h"
#include "model/model_file.h"
#include "model/vocabulary.h"
#include "model/workers.h"

namespace pastiche {

namespace {

using edge_parts::TClosedNode;
using edge_parts::TEdgeStack;
using edge_parts::TPart;
constexpr uint32_t None = UINT32_MAX;

// The bytes a batch may take for each of its windows: its first positions,
// the sort's records (two of 16 bytes) and its common prefixes, or, once
// sorted, its common prefixes, its contexts and at most two edges of 14
// bytes.
constexpr size_t BatchBytesPerWindow = 40;

// The token sequence, in an address range of as many tokens as the memory
// could hold, reserved at once and taken by the system only as it is
// written: it never moves, so that it never holds two copies while it
// grows.
class TTokenStore {
public:
  explicit TTokenStore(size_t most) : Most(std::max<size_t>(most, 1)) {
    void* at = ::mmap(nullptr, Most * sizeof(TokenId), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) throw EOutOfMemory();
    Data = static_cast<TokenId*>(at);
  }
  ~TTokenStore() { Release(); }
  TTokenStore(const TTokenStore&) = delete;
  TTokenStore& operator=(const TTokenStore&) = delete;

  // Appends ids, where they fit.
  void Append(std::span<const TokenId> ids) {
    if (ids.size() > Most - Size) throw EOutOfMemory();
    std::copy(ids.begin(), ids.end(), Data + Size);
    Size += ids.size();
  }
  const TokenId* data() const { return Data; }
  size_t size() const { return Size; }
  size_t Bytes() const { return Size * sizeof(TokenId); }
  void Release() {
    if (Data != nullptr) ::munmap(Data, Most * sizeof(TokenId));
    Data = nullptr;
    Size = 0;
  }

private:
  size_t Most;
  TokenId* Data = nullptr;
  size_t Size = 0;
};

// A run of sorted windows that the plan sees whole: a part already, or the
// windows under one node of level Level, which the batch cuts further once
// sorted. One too large for a batch is planned further, its children
// counted, and is then Gone, its windows in the segments of its children.
struct TSegment {
  uint64_t Lo;
  uint64_t Hi;
  uint32_t Level;
  bool Cut;
  bool Gone = false;
  // Where the plan routes the node's windows to it: a node of the router
  // and its entry, or the router's table by the first token (Root).
  uint32_t Node = 0;
  uint32_t Entry = 0;
};

// Where each window goes in the plan: a table by its first token, and under
// a node too large for a batch a list by its next token, each entry the
// first Id of a run of Ids that go to one segment, or to a node further
// down (Down set).
class TRouter {
public:
  static constexpr uint32_t Down = 0x80000000U;
  static constexpr uint32_t Root = UINT32_MAX;
  struct TNode {
    uint32_t At;  // the window's token that the node looks at
    bool Counting = true;
    std::vector<std::pair<uint32_t, uint32_t>> Under;
  };
  std::vector<uint32_t> ByFirst;
  std::vector<TNode> Nodes;

  // The segment of the window at p, or the node (with Down) whose children
  // are being counted.
  uint32_t Route(const TokenId* ids, uint32_t p) const {
    uint32_t to = ByFirst[static_cast<size_t>(ids[p])];
    while ((to & Down) != 0) {
      const TNode& node = Nodes[to & ~Down];
      if (node.Counting) return to;
      const auto id = static_cast<uint32_t>(ids[p + node.At]);
      to = (std::upper_bound(node.Under.begin(), node.Under.end(), std::make_pair(id, UINT32_MAX)) - 1)->second;
    }
    return to;
  }
  size_t Bytes() const {
    size_t bytes = ByFirst.capacity() * 4 + Nodes.capacity() * sizeof(TNode);
    for (const TNode& node : Nodes) bytes += node.Under.capacity() * 8;
    return bytes;
  }
};

// Plans the windows [lo, hi) under a node of level `level`, whose children
// are the groups of (Id, windows) in order, as edge_parts::CutSubtree cuts
// them: the runs of small children together, a large child a segment of its
// own to be cut further. Appends the segments, and tells route(Id, segment)
// where each child went.
template <class TRoute>
void PlanChildren(uint64_t lo, uint64_t hi, uint32_t level, uint32_t depth, size_t largest,
                  std::span<const std::pair<uint32_t, uint32_t>> children, std::vector<TSegment>& segments,
                  const TRoute& route) {
  const size_t first = segments.size();
  const auto add = [&](uint64_t a, uint64_t b, bool cut) {
    segments.push_back(TSegment{a, b, cut ? level + 1 : 0, cut});
  };
  uint64_t from = lo, at = lo;
  for (const auto& [id, count] : children) {
    const uint64_t begin = at, end = at + count;
    if (count > largest && level + 1 < depth) {
      if (from < begin) add(from, begin, false);
      add(begin, end, true);
      from = end;
    } else if (end - from > largest) {
      if (from < begin) add(from, begin, false);
      from = begin;
    }
    at = end;
  }
  if (from < hi) add(from, hi, false);
  size_t segment = first;
  at = lo;
  for (const auto& [id, count] : children) {
    while (segments[segment].Hi <= at) ++segment;
    route(id, static_cast<uint32_t>(segment));
    at += count;
  }
}

// A run of whole segments sorted and laid out at once.
struct TBatch {
  uint64_t Lo;
  uint64_t Hi;
  size_t FirstSegment;
  size_t EndSegment;
};

// How many tokens the windows at a and b share, from the k-th (which they
// share already) to the depth-th.
uint32_t SharedTokens(const TokenId* tokens, uint32_t a, uint32_t b, uint32_t k, uint32_t depth) {
  while (k < depth && tokens[a + k] == tokens[b + k]) ++k;
  return k;
}

// Sorts first positions that share their first k tokens by the tokens from
// the k-th to the depth-th, a token at a time, and gives what each shares
// with the one before it.
class TWindowSorter {
public:
  // The Ids are below 2^bits.
  TWindowSorter(const TokenId* tokens, uint32_t depth, uint32_t bits)
      : Tokens(tokens), Depth(depth), Bits(bits), PerKey(std::max<uint32_t>(1, 64 / bits)) {}

  // Sorts the n windows at pos, which share k tokens, and sets common[1] to
  // common[n - 1] (common[0] is the caller's). Each step sorts by as many
  // tokens as a 64-bit key holds, which most often lie in one cache line.
  void Sort(uint32_t* pos, uint8_t* common, size_t n, uint32_t k) {
    while (n >= 2) {
      if (k == Depth) {
        std::fill(common + 1, common + n, static_cast<uint8_t>(Depth));
        return;
      }
      if (n <= 16) {
        SortFew(pos, common, n, k);
        return;
      }
      const uint32_t width = std::min(Depth - k, PerKey);
      if (Scratch.size() < n) Scratch.resize(n);
      for (size_t i = 0; i < n; ++i) {
        const TokenId* const at = Tokens + pos[i] + k;
        uint64_t key = 0;
        for (uint32_t j = 0; j < width; ++j) key = key << Bits | static_cast<uint32_t>(at[j]);
        Scratch[i] = {key, pos[i]};
      }
      std::sort(Scratch.begin(), Scratch.begin() + static_cast<std::ptrdiff_t>(n));
      // The runs of one key are marked before any is sorted, as the sort of
      // one takes the scratch; each is sorted in turn, the last by the loop.
      pos[0] = Scratch[0].second;
      for (size_t i = 1; i < n; ++i) {
        pos[i] = Scratch[i].second;
        const uint64_t differ = Scratch[i].first ^ Scratch[i - 1].first;
        // The first token of the key that differs.
        common[i] =
            differ == 0 ? Unmarked : static_cast<uint8_t>(k + width - 1 - (63 - __builtin_clzll(differ)) / Bits);
      }
      size_t begin = 0;
      for (size_t i = 1; i < n; ++i)
        if (common[i] != Unmarked) {
          Sort(pos + begin, common + begin, i - begin, k + width);
          begin = i;
        }
      pos += begin;
      common += begin;
      n -= begin;
      k += width;
    }
  }

  // Gives back the scratch of the sort.
  void Release() { std::vector<std::pair<uint64_t, uint32_t>>().swap(Scratch); }

private:
  static constexpr uint8_t Unmarked = 0xFF;
  uint32_t Key(uint32_t p, uint32_t k) const { return static_cast<uint32_t>(Tokens[p + k]); }
  uint32_t Shared(uint32_t a, uint32_t b, uint32_t k) const { return SharedTokens(Tokens, a, b, k, Depth); }
  void SortFew(uint32_t* pos, uint8_t* common, size_t n, uint32_t k) const {
    for (size_t i = 1; i < n; ++i) {
      const uint32_t p = pos[i];
      size_t j = i;
      for (; j > 0; --j) {
        const uint32_t shared = Shared(p, pos[j - 1], k);
        if (shared == Depth || Tokens[p + shared] >= Tokens[pos[j - 1] + shared]) break;
        pos[j] = pos[j - 1];
      }
      pos[j] = p;
    }
    for (size_t i = 1; i < n; ++i) common[i] = static_cast<uint8_t>(Shared(pos[i - 1], pos[i], k));
  }

  const TokenId* Tokens;
  uint32_t Depth;
  uint32_t Bits;
  uint32_t PerKey;
  std::vector<std::pair<uint64_t, uint32_t>> Scratch;
};

// A window's first three tokens and its first position, as the batch's
// first sort orders them.
struct TRecord {
  uint32_t Key[3];
  uint32_t Pos;
};

// Sorts records by their keys, the first the most significant, each of
// `bits` bits, keeping the order of equal ones: a radix sort whose passes
// are each shared among the crew, every member counting and moving the
// records of its own range.
void RadixSort(std::vector<TRecord>& records, std::vector<TRecord>& spare, uint32_t bits, TWorkers& crew) {
  constexpr uint32_t Digit = 11;
  constexpr size_t Digits = size_t{1} << Digit;
  const auto members = static_cast<size_t>(crew.Count());
  spare.resize(records.size());
  std::vector<size_t> at(members * Digits);
  for (int key = 2; key >= 0; --key)
    for (uint32_t shift = 0; shift < bits; shift += Digit) {
      const auto digit = [&](const TRecord& r) { return (r.Key[key] >> shift) & (Digits - 1); };
      std::fill(at.begin(), at.end(), 0);
      crew.ForRanges(records.size(), [&](int member, size_t begin, size_t end) {
        size_t* const count = at.data() + static_cast<size_t>(member) * Digits;
        for (size_t i = begin; i < end; ++i) ++count[digit(records[i])];
      });
      size_t sum = 0;
      for (size_t d = 0; d < Digits; ++d)
        for (size_t m = 0; m < members; ++m) sum += std::exchange(at[m * Digits + d], sum);
      crew.ForRanges(records.size(), [&](int member, size_t begin, size_t end) {
        size_t* const to = at.data() + static_cast<size_t>(member) * Digits;
        for (size_t i = begin; i < end; ++i) spare[to[digit(records[i])]++] = records[i];
      });
      records.swap(spare);
    }
}

// The edges that a batch's parts lay out, by their numbers from First, and
// the contexts of its windows by their places in the sorted batch.
struct TBatchOut : edge_parts::TEdgeColumns {
  std::vector<uint32_t> PosValues, SumValues, ChildValues;
  std::vector<uint8_t> FromValues, ToValues;
  std::vector<uint32_t> Contexts;

  // Room for edges edges from first on, and for the contexts of windows.
  TBatchOut(uint32_t first, size_t edges, size_t windows)
      : PosValues(edges),
        SumValues(edges),
        ChildValues(edges),
        FromValues(edges),
        ToValues(edges),
        Contexts(windows, 0) {
    First = first;
    Pos = PosValues.data();
    Sums = SumValues.data();
    Children = ChildValues.data();
    From = FromValues.data();
    To = ToValues.data();
  }
  void Context(uint32_t lo, uint32_t hi, uint32_t e) { std::fill(Contexts.begin() + lo, Contexts.begin() + hi + 1, e); }
};

// The edges of the lists above the parts, numbered from 1 until the parts'
// edges are all counted, and the runs of sorted windows whose contexts they
// are, each to a temporary file as they come.
struct TAboveOut {
  struct TEdge {
    uint32_t Pos;
    uint32_t Sum;
    uint32_t Children;
    uint8_t From;
    uint8_t To;
    uint8_t ChildrenAbove;
    uint8_t Unused = 0;
  };
  struct TContext {
    uint32_t Lo;
    uint32_t Hi;
    uint32_t Edge;
  };
  TSpill& Edges;
  TSpill& Contexts;
  uint32_t Count = 0;

  void Edge(uint32_t e, const TClosedNode& node, uint32_t sum, uint8_t from, uint8_t to) {
    if (e != ++Count) throw std::logic_error("the lists above the parts out of order");
    const TEdge edge{node.Pos, sum, node.Children, from, to, static_cast<uint8_t>(node.Above != 0)};
    Edges.Append(&edge, sizeof edge);
  }
  void Context(uint32_t lo, uint32_t hi, uint32_t e) {
    const TContext context{lo, hi, e};
    Contexts.Append(&context, sizeof context);
  }
};

}  // namespace

bool AnalyzeEdgesOnDisk(const TTrieSettings& settings, std::span<const TInput> inputs, int32_t depth,
                        const std::string& path, const TDiskPlan& plan, const TAnalysisProgress& progress,
                        TEncodingChoice encoding, TByteLetters letters) {
  if (depth < std::max(settings.EdgeLayoutFrom, 3) || depth > MaxDepth)
    throw EModelError("Depth must be from 6 to 100 for the edge layout on disk");
  const size_t limit = plan.MemoryBytes;
  ::mallopt(M_MMAP_THRESHOLD, 1 << 18);
  TGauge gauge(progress.Percent);
  const auto D = static_cast<uint32_t>(depth);
  const size_t buffer = std::clamp<size_t>(limit / 64, size_t{1} << 14, size_t{1} << 22);

  // The reading: the tokens stay in memory.
  const TReadingPlan readingPlan = PlanReading(settings, inputs, limit);
  TVocabulary vocabulary;
  vocabulary.ResetDictionary();
  TTokenStore tokens(limit / sizeof(TokenId));
  const auto tokenBytes = [&] { return tokens.Bytes(); };
  const auto checkReading = [&](size_t more) {
    if (vocabulary.VocabularyBytes() + tokenBytes() + more > limit) throw EOutOfMemory();
  };
  ReadJoined(
      readingPlan, inputs, depth, vocabulary, progress,
      [&](int percent) { gauge.Show(0, 40, static_cast<uint64_t>(percent), 100); },
      [&](std::span<const TokenId> ids) {
        checkReading(ids.size_bytes());
        tokens.Append(ids);
      },
      checkReading, encoding, letters);
  vocabulary.ReleaseDictionary();
  const uint64_t tokenCount = tokens.size();
  if (tokenCount < D) return false;
  const uint64_t windowCount = tokenCount - D + 1;
  if (windowCount > static_cast<uint64_t>(settings.MaxWindows) || windowCount >= UINT32_MAX - 2)
    throw EModelError(TooManyWindowsMessage);
  const auto windows = static_cast<uint32_t>(windowCount);
  const auto nextId = static_cast<uint32_t>(vocabulary.NextId);
  const TokenId* const ids = tokens.data();

  // What the analysis holds besides its batches.
  TRouter router;
  // The buffers of the temporary files: nine at once besides the batches'.
  const auto heldBytes = [&] { return vocabulary.VocabularyBytes() + tokenBytes() + router.Bytes() + 10 * buffer; };
  const auto check = [&](size_t more) {
    if (heldBytes() + more > limit) throw EOutOfMemory();
  };

  // The plan. The sorted windows are the groups of their first tokens in
  // order of Id; a group larger than a part is cut by its children, as the
  // layout cuts it, and one larger than a batch is planned by its children
  // in turn, counted in a pass over the windows.
  const size_t largest = edge_parts::LargestPart(windows);
  std::vector<TSegment> segments;
  {
    check(size_t{nextId} * 16);
    std::vector<std::pair<uint32_t, uint32_t>> firsts;
    {
      std::vector<uint32_t> count(nextId, 0);
      for (uint32_t p = 0; p < windows; ++p) ++count[static_cast<size_t>(ids[p])];
      for (uint32_t id = 1; id < nextId; ++id)
        if (count[id] != 0) firsts.emplace_back(id, count[id]);
    }
    router.ByFirst.assign(nextId, 0);
    PlanChildren(0, windows, 0, D, largest, firsts, segments, [&](uint32_t id, uint32_t segment) {
      router.ByFirst[id] = segment;
      segments[segment].Node = TRouter::Root;
      segments[segment].Entry = id;
    });
  }
  // The batches, as many segments as fit seven eighths of what the memory
  // leaves: the rest is for the open nodes above the parts.
  const auto batchWindowsLeft = [&]() -> uint64_t {
    return (limit > heldBytes() ? (limit - heldBytes()) / 8 * 7 : 0) / BatchBytesPerWindow;
  };
  // The windows that the last round counted, and the first segment it
  // made: a round whose large segments are all its children needs only
  // those windows.
  std::unique_ptr<TSpill> counted;
  size_t madeFrom = 0;
  for (;;) {
    const uint64_t batchWindows = batchWindowsLeft();
    std::vector<uint32_t> large;
    for (uint32_t k = 0; k < segments.size(); ++k)
      if (!segments[k].Gone && segments[k].Hi - segments[k].Lo > batchWindows) {
        if (!segments[k].Cut) throw EOutOfMemory();
        large.push_back(k);
      }
    if (large.empty()) break;
    // Each large one gets a node that counts the windows under it by their
    // next token, in one pass over the windows.
    const auto firstNode = static_cast<uint32_t>(router.Nodes.size());
    for (const uint32_t k : large) {
      TSegment& segment = segments[k];
      const auto node = static_cast<uint32_t>(router.Nodes.size());
      router.Nodes.push_back(TRouter::TNode{segment.Level, true, {}});
      if (segment.Node == TRouter::Root) router.ByFirst[segment.Entry] = node | TRouter::Down;
      else router.Nodes[segment.Node].Under[segment.Entry].second = node | TRouter::Down;
      segment.Gone = true;
    }
    const bool fromLast = counted && std::all_of(large.begin(), large.end(), [&](uint32_t k) { return k >= madeFrom; });
    std::vector<std::pair<uint64_t, uint32_t>> sizes;
    {
      // The children of each counting node, keyed by the node, with the
      // memory checked each time they double.
      TKeyedNodes counts;
      size_t checkAt = 1024;
      auto counting = std::make_unique<TSpill>(plan.TempDir, buffer);
      const auto count = [&](uint32_t p) {
        const uint32_t to = router.Route(ids, p);
        if ((to & TRouter::Down) == 0) return;
        if (counts.Size() >= checkAt) {
          check(2 * counts.Bytes());
          checkAt *= 2;
        }
        const uint32_t node = to & ~TRouter::Down;
        bool added = false;
        counts.FindOrAdd(node, static_cast<uint32_t>(ids[p + router.Nodes[node].At]), added);
        counting->Append(&p, sizeof p);
      };
      if (fromLast) {
        counted->Flush();
        std::vector<uint32_t> chunk;
        const uint64_t total = counted->Size() / sizeof(uint32_t);
        for (uint64_t at = 0; at < total; at += chunk.size()) {
          counted->Read(chunk, at, static_cast<size_t>(std::min<uint64_t>(buffer / 4 + 1, total - at)));
          for (const uint32_t p : chunk) count(p);
        }
      } else {
        for (uint32_t p = 0; p < windows; ++p) count(p);
      }
      counted = std::move(counting);
      check(counts.Bytes() + counts.Size() * 16);
      counts.DropTable();
      sizes.reserve(counts.Size());
      for (size_t n = 0; n < counts.Size(); ++n)
        sizes.emplace_back(uint64_t{counts.Owner[n]} << 32 | counts.Id[n], counts.Count[n]);
      std::sort(sizes.begin(), sizes.end());
    }
    madeFrom = segments.size();
    std::vector<std::pair<uint32_t, uint32_t>> children;
    for (size_t c = 0, n = 0; n < large.size(); ++n) {
      const auto node = static_cast<uint32_t>(firstNode + n);
      children.clear();
      uint64_t sum = 0;
      for (; c < sizes.size() && (sizes[c].first >> 32) == node; ++c) {
        children.emplace_back(static_cast<uint32_t>(sizes[c].first), sizes[c].second);
        sum += sizes[c].second;
      }
      const TSegment segment = segments[large[n]];
      if (sum != segment.Hi - segment.Lo) throw std::logic_error("a group of the plan miscounted");
      PlanChildren(segment.Lo, segment.Hi, segment.Level, D, largest, children, segments,
                   [&](uint32_t id, uint32_t to) {
                     auto& under = router.Nodes[node].Under;
                     if (under.empty() || under.back().second != to) {
                       segments[to].Node = node;
                       segments[to].Entry = static_cast<uint32_t>(under.size());
                       under.emplace_back(id, to);
                     }
                   });
      router.Nodes[node].Counting = false;
    }
  }
  counted.reset();
  // The segments in order, packed into batches.
  std::vector<uint32_t> ordered;
  for (uint32_t k = 0; k < segments.size(); ++k)
    if (!segments[k].Gone) ordered.push_back(k);
  std::sort(ordered.begin(), ordered.end(), [&](uint32_t a, uint32_t b) { return segments[a].Lo < segments[b].Lo; });
  const uint64_t batchWindows = batchWindowsLeft();
  std::vector<TBatch> batches;
  std::vector<uint32_t> batchOf(segments.size(), None);
  for (size_t s = 0; s < ordered.size(); ++s) {
    const TSegment& segment = segments[ordered[s]];
    if (segment.Hi - segment.Lo > batchWindows) throw EOutOfMemory();
    if (batches.empty() || segment.Hi - batches.back().Lo > batchWindows)
      batches.push_back(TBatch{segment.Lo, segment.Lo, s, s});
    batches.back().Hi = segment.Hi;
    batches.back().EndSegment = s + 1;
    batchOf[ordered[s]] = static_cast<uint32_t>(batches.size() - 1);
  }
  gauge.Show(40, 45, 1, 2);

  // Each batch's first positions to a file of its own. A window of each
  // segment stands for it: what the windows of two segments share is what
  // any two of them do.
  std::vector<std::unique_ptr<TSpill>> batchFiles;
  const size_t batchBuffer = std::max<size_t>(size_t{1} << 14, 4 * buffer / batches.size());
  for (size_t b = 0; b < batches.size(); ++b) batchFiles.push_back(std::make_unique<TSpill>(plan.TempDir, batchBuffer));
  std::vector<uint32_t> sample(segments.size(), None);
  for (uint32_t p = 0; p < windows; ++p) {
    const uint32_t segment = router.Route(ids, p);
    if (sample[segment] == None) sample[segment] = p;
    batchFiles[batchOf[segment]]->Append(&p, sizeof p);
  }
  for (auto& file : batchFiles) file->Settle();
  router = TRouter();
  // What the first window of batch b shares with the last of the one before.
  const auto sharedBefore = [&](size_t b) -> uint8_t {
    if (b == 0 || b >= batches.size()) return 0;
    return static_cast<uint8_t>(SharedTokens(ids, sample[ordered[batches[b - 1].EndSegment - 1]],
                                             sample[ordered[batches[b].FirstSegment]], 0, D));
  };
  gauge.Show(40, 45, 2, 2);

  // The batches in order: sorted, cut, counted and laid out on the crew;
  // their edges, their windows in order and their contexts (with the
  // window each is of) to files.
  TWorkers crew(std::max(settings.Threads, 1));
  const auto bitsOfIds = std::max<uint32_t>(1, static_cast<uint32_t>(std::bit_width(nextId - 1)));
  std::vector<TWindowSorter> sorters(static_cast<size_t>(crew.Count()), TWindowSorter(ids, D, bitsOfIds));
  using TStack = TEdgeStack<TBatchOut>;
  TSpill edgePos(plan.TempDir, buffer), edgeSums(plan.TempDir, buffer), edgeChildren(plan.TempDir, buffer),
      edgeFrom(plan.TempDir, buffer), edgeTo(plan.TempDir, buffer), orders(plan.TempDir, buffer),
      contexts(plan.TempDir, buffer), aboveEdges(plan.TempDir, buffer), aboveContexts(plan.TempDir, buffer);
  TAboveOut above{aboveEdges, aboveContexts};
  TEdgeStack<TAboveOut> top(D, above, true);
  top.Reset(0, 1);
  std::vector<uint64_t> sharing(D + 1, 0);
  uint32_t nextEdge = 1;
  for (size_t b = 0; b < batches.size(); ++b) {
    const TBatch& batch = batches[b];
    const auto lo = static_cast<uint32_t>(batch.Lo);
    const auto size = static_cast<uint32_t>(batch.Hi - batch.Lo);
    check(size_t{size} * BatchBytesPerWindow);
    std::vector<uint32_t> order;
    batchFiles[b]->Read(order, 0, size);
    batchFiles[b]->Close();
    // By the first three tokens, then each group of them on the crew, which
    // gives what each window shares with the one before; at the batch's
    // ends, what the samples of the segments there share.
    std::vector<uint8_t> common(size);
    std::vector<uint32_t> groups;
    {
      std::vector<TRecord> records(size), spare;
      crew.ForRanges(size, [&](int, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          const uint32_t p = order[i];
          records[i] = TRecord{
              {static_cast<uint32_t>(ids[p]), static_cast<uint32_t>(ids[p + 1]), static_cast<uint32_t>(ids[p + 2])}, p};
        }
      });
      RadixSort(records, spare, bitsOfIds, crew);
      std::vector<std::vector<uint32_t>> found(static_cast<size_t>(crew.Count()));
      crew.ForRanges(size, [&](int member, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          order[i] = records[i].Pos;
          if (i == 0) continue;
          const uint32_t* const was = records[i - 1].Key;
          const uint32_t* const is = records[i].Key;
          common[i] = is[0] != was[0] ? 0 : is[1] != was[1] ? 1 : is[2] != was[2] ? 2 : 3;
          if (common[i] < 3) found[static_cast<size_t>(member)].push_back(static_cast<uint32_t>(i));
        }
      });
      groups.push_back(0);
      for (const std::vector<uint32_t>& starts : found) groups.insert(groups.end(), starts.begin(), starts.end());
    }
    groups.push_back(size);
    {
      std::vector<uint32_t> bySize(groups.size() - 1);
      for (uint32_t g = 0; g < bySize.size(); ++g) bySize[g] = g;
      std::sort(bySize.begin(), bySize.end(),
                [&](uint32_t x, uint32_t y) { return groups[x + 1] - groups[x] > groups[y + 1] - groups[y]; });
      std::atomic<size_t> next{0};
      crew.Run([&](int member) {
        for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < bySize.size();) {
          const uint32_t g = bySize[k];
          sorters[static_cast<size_t>(member)].Sort(order.data() + groups[g], common.data() + groups[g],
                                                    groups[g + 1] - groups[g], 3);
        }
        sorters[static_cast<size_t>(member)].Release();
      });
    }
    common[0] = sharedBefore(b);
    const uint32_t endAtBatch = sharedBefore(b + 1);
    for (uint32_t i = lo == 0 ? 1 : 0; i < size; ++i) ++sharing[common[i]];

    // The batch's parts, counted, and laid out on the crew.
    std::vector<TPart> parts;
    for (size_t s = batch.FirstSegment; s < batch.EndSegment; ++s) {
      const TSegment& segment = segments[ordered[s]];
      const auto segLo = static_cast<uint32_t>(segment.Lo - lo), segHi = static_cast<uint32_t>(segment.Hi - lo);
      if (segment.Cut) edge_parts::CutSubtree(common.data(), segLo, segHi, segment.Level, D, largest, parts);
      else parts.push_back(TPart{segLo, segHi});
    }
    const auto endOf = [&](uint32_t hi) -> uint32_t { return hi < size ? common[hi] : endAtBatch; };
    {
      std::atomic<size_t> next{0};
      crew.Run([&](int) {
        std::vector<uint8_t> open;
        for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < parts.size();)
          edge_parts::CountPart(common.data(), endOf(parts[k].Hi), D, parts[k], open);
      });
    }
    uint64_t batchEdges = 0;
    uint32_t tops = 0;
    for (TPart& part : parts) {
      part.First = static_cast<uint32_t>(nextEdge + batchEdges);
      part.TopsFirst = tops;
      batchEdges += part.Edges;
      tops += part.Tops;
    }
    if (nextEdge + batchEdges + 2 >= UINT32_MAX) throw EOutOfMemory();
    TBatchOut out(nextEdge, batchEdges, size);
    std::vector<TClosedNode> partTops(tops);
    {
      std::atomic<size_t> next{0};
      crew.Run([&](int) {
        TStack stack(D, out);
        for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < parts.size();) {
          const TPart& part = parts[k];
          const uint32_t floor = std::max<uint32_t>(common[part.Lo], endOf(part.Hi));
          stack.Reset(floor, part.First);
          stack.LayOutPart(common.data(), order.data(), part.Lo, part.Hi, floor);
          // The tops go on with their places among all the sorted windows.
          TClosedNode* to = partTops.data() + part.TopsFirst;
          for (TClosedNode node : stack.Bottom()) {
            node.Lo += lo;
            node.Hi += lo;
            *to++ = node;
          }
          stack.Bottom().clear();
        }
      });
    }
    // The lists above, from the tops in order.
    for (const TPart& part : parts) {
      const uint32_t floor = std::max<uint32_t>(common[part.Lo], endOf(part.Hi));
      for (uint32_t j = 0; j < part.Tops; ++j)
        top.Close(partTops[part.TopsFirst + j], j + 1 < part.Tops ? floor : endOf(part.Hi));
    }
    nextEdge = static_cast<uint32_t>(nextEdge + batchEdges);
    edgePos.Append(out.Pos, batchEdges * 4);
    edgeSums.Append(out.Sums, batchEdges * 4);
    edgeChildren.Append(out.Children, batchEdges * 4);
    edgeFrom.Append(out.From, batchEdges);
    edgeTo.Append(out.To, batchEdges);
    orders.Append(order.data(), size_t{size} * 4);
    for (uint32_t i = 0; i < size; ++i)
      if (out.Contexts[i] != 0) {
        const uint32_t record[2] = {order[i], out.Contexts[i]};
        contexts.Append(record, sizeof record);
      }
    gauge.Show(45, 90, b + 1, batches.size());
    // The crew's small blocks of the batch go back too, not kept by the
    // threads' heaps from batch to batch.
    ::malloc_trim(0);
  }
  std::vector<std::unique_ptr<TSpill>>().swap(batchFiles);
  const uint32_t rootBegin = top.NextEdge();
  top.LayOutBottom();
  const uint32_t rootEnd = top.NextEdge();
  const uint32_t partEdges = nextEdge - 1;
  const uint64_t edges = uint64_t{partEdges} + above.Count;
  if (edges + 2 >= UINT32_MAX) throw EOutOfMemory();
  edgePos.Flush();
  edgeSums.Flush();
  edgeChildren.Flush();
  edgeFrom.Flush();
  edgeTo.Flush();
  orders.Flush();
  aboveEdges.Flush();
  aboveContexts.Flush();

  // The contexts that the lists above gave, for the runs of sorted windows
  // they name, in order of the runs (which the batches' memory holds).
  {
    std::vector<TAboveOut::TContext> runs;
    check(static_cast<size_t>(aboveContexts.Size()));
    aboveContexts.Read(runs, 0, static_cast<size_t>(aboveContexts.Size() / sizeof(TAboveOut::TContext)));
    aboveContexts.Close();
    std::sort(runs.begin(), runs.end(),
              [](const TAboveOut::TContext& a, const TAboveOut::TContext& b) { return a.Lo < b.Lo; });
    const size_t step = std::max<size_t>(buffer / 4, 1024);
    std::vector<uint32_t> chunk;
    uint64_t chunkLo = 0;
    for (const TAboveOut::TContext& run : runs) {
      for (uint64_t i = run.Lo; i <= run.Hi; ++i) {
        if (i < chunkLo || i >= chunkLo + chunk.size()) {
          chunkLo = i;
          orders.Read(chunk, i, static_cast<size_t>(std::min<uint64_t>(step, windows - i)));
        }
        const uint32_t record[2] = {chunk[i - chunkLo], partEdges + run.Edge};
        contexts.Append(record, sizeof record);
      }
    }
  }
  contexts.Flush();
  orders.Close();

  // The model's file.
  TModelHead head;
  head.EdgeLayout = true;
  head.Depth = depth;
  head.Encoding = vocabulary.Encoding;
  head.NextId = nextId;
  head.Windows = static_cast<int64_t>(windows);
  head.TokenCount = tokenCount;
  for (uint64_t atLeast = 0, k = D; k >= 1; --k) {
    atLeast += sharing[k];
    head.NodesPerLevel[k] = windows - atLeast;
  }
  head.RootBegin = partEdges + rootBegin;
  head.RootEnd = partEdges + rootEnd;
  TModelWriter writer(path, head);
  WriteVocabulary(writer, vocabulary);
  writer.Begin(TModelSection::Tokens);
  writer.Append(std::span<const TokenId>(tokens.data(), tokens.size()));
  std::vector<NodeRef> roots(nextId, Nil);
  {
    std::vector<TAboveOut::TEdge> root;
    aboveEdges.Read(root, rootBegin - 1, rootEnd - rootBegin);
    for (uint32_t r = rootBegin; r < rootEnd; ++r)
      roots[static_cast<size_t>(ids[root[r - rootBegin].Pos])] = NodeRef{1} << 32 | (partEdges + r);
  }
  tokens.Release();
  gauge.Show(90, 100, 1, 4);

  // Each edge array: slot 0 unused, the parts' edges, those above, and the
  // slot past them.
  const auto copyEdges = [&](TModelSection section, const TSpill& parts, size_t width, auto field) {
    writer.Begin(section);
    const std::vector<char> zero(width, 0);
    writer.Append(zero.data(), width);
    std::vector<char> chunk;
    const size_t step = std::max<size_t>(buffer, 4096);
    for (uint64_t at = 0; at < uint64_t{partEdges} * width; at += step) {
      chunk.resize(static_cast<size_t>(std::min<uint64_t>(step, uint64_t{partEdges} * width - at)));
      parts.ReadAt(chunk.data(), chunk.size(), at);
      writer.Append(chunk.data(), chunk.size());
    }
    chunk.clear();
    std::vector<TAboveOut::TEdge> edgesAbove;
    const size_t edgeStep = std::max<size_t>(step / sizeof(TAboveOut::TEdge), 256);
    for (uint32_t at = 0; at < above.Count; at += static_cast<uint32_t>(edgesAbove.size())) {
      aboveEdges.Read(edgesAbove, at, std::min<size_t>(edgeStep, above.Count - at));
      for (const TAboveOut::TEdge& edge : edgesAbove) {
        const auto value = field(edge);
        const auto* bytes = reinterpret_cast<const char*>(&value);
        chunk.insert(chunk.end(), bytes, bytes + width);
      }
      writer.Append(chunk.data(), chunk.size());
      chunk.clear();
    }
    const auto last =
        section == TModelSection::EdgeTo ? std::vector<char>(1, static_cast<char>(edge_parts::FirstOfList)) : zero;
    chunk.insert(chunk.end(), last.begin(), last.end());
    writer.Append(chunk.data(), chunk.size());
  };
  copyEdges(TModelSection::EdgePos, edgePos, 4, [](const TAboveOut::TEdge& e) { return e.Pos; });
  copyEdges(TModelSection::EdgeSums, edgeSums, 4, [](const TAboveOut::TEdge& e) { return e.Sum; });
  copyEdges(TModelSection::EdgeChildren, edgeChildren, 4,
            [&](const TAboveOut::TEdge& e) { return e.ChildrenAbove ? partEdges + e.Children : e.Children; });
  copyEdges(TModelSection::EdgeFrom, edgeFrom, 1, [](const TAboveOut::TEdge& e) { return e.From; });
  copyEdges(TModelSection::EdgeTo, edgeTo, 1, [](const TAboveOut::TEdge& e) { return e.To; });
  gauge.Show(90, 100, 2, 4);
  TPooledThread closingEdges = RunAside([&] {
    aboveEdges.Close();
    edgePos.Close();
    edgeSums.Close();
    edgeChildren.Close();
    edgeFrom.Close();
    edgeTo.Close();
  });

  // The contexts by window, in the memory the tokens held.
  writer.Begin(TModelSection::WindowContext);
  {
    TBigArray<uint32_t> byWindow(windows);
    const size_t step = std::max<size_t>(buffer / 8, 1024);
    std::vector<uint32_t> records;
    const uint64_t count = contexts.Size() / 8;
    for (uint64_t at = 0; at < count; at += step) {
      contexts.Read(records, at * 2, static_cast<size_t>(std::min<uint64_t>(step, count - at)) * 2);
      for (size_t i = 0; i < records.size(); i += 2) byWindow[records[i]] = records[i + 1];
    }
    writer.Append(std::span<const uint32_t>(byWindow.data(), byWindow.size()));
  }
  gauge.Show(90, 100, 3, 4);
  writer.Begin(TModelSection::EdgeRootChoices);
  writer.Append(std::span<const NodeRef>(roots));
  TPooledThread closingContexts = RunAside([&] { contexts.Close(); });
  writer.Finish();
  gauge.Show(90, 100, 4, 4);
  return true;
}

}  // namespace pastiche
