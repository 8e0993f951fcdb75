// The analysis on disk. The text is read in pieces whose tokens go to a
// token sequence on disk, while the first two levels are counted in memory.
// The windows are then sorted into groups by their pair of first tokens,
// each group a run of the second level's nodes in the order the model lays
// them out, so that the nodes below each group make one run of every deeper
// level. Each group is counted alone and its runs written to the level's
// file; a deepest node's link, the node of the level above that the window
// after its first one reaches, may lie in any group, and is found by
// matching that window's position against the group that holds it. The
// model's file is then written level by level from those files.
#include "model/disk_analysis.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "model/disk_edges.h"
#include "model/disk_files.h"
#include "model/errors.h"
#include "model/model_file.h"
#include "model/node_layout.h"
#include "model/text_piece.h"
#include "model/thread_pool.h"
#include "model/vocabulary.h"
#include "model/workers.h"

namespace pastiche {

namespace {

using TNode = TNodeLayout::TFrozenNode;
constexpr uint32_t None = UINT32_MAX;

// The order of a level's nodes in the layout: the lists in the order of
// their owners' places, each from its newest node. Place[n] is node n's
// place among the nodes laid out, Begin[o] where owner o's list begins.
struct TLaidOut {
  std::vector<uint32_t> Place;
  std::vector<uint32_t> Begin;
  std::vector<uint32_t> ByPlace;
};
template <class TOwnerPlace>
TLaidOut LayOut(size_t nodes, size_t owners, const TOwnerPlace& ownerPlace) {
  TLaidOut out;
  out.Begin.assign(owners + 1, 0);
  for (size_t n = 0; n < nodes; ++n) ++out.Begin[ownerPlace(n) + 1];
  for (size_t o = 0; o < owners; ++o) out.Begin[o + 1] += out.Begin[o];
  std::vector<uint32_t> next(out.Begin.begin(), out.Begin.end() - 1);
  out.Place.resize(nodes);
  out.ByPlace.resize(nodes);
  for (size_t n = nodes; n-- > 0;) {
    const uint32_t at = next[ownerPlace(n)]++;
    out.Place[n] = at;
    out.ByPlace[at] = static_cast<uint32_t>(n);
  }
  return out;
}

// A level's nodes of a run of lists, in their places, each with the running
// sum of its list's counts and link(n), for owners owners' lists as out
// lays them.
template <class TLink>
std::vector<TNode> LaidNodes(const TKeyedNodes& level, const TLaidOut& out, size_t owners, const TLink& link) {
  std::vector<TNode> block(level.Size());
  for (size_t o = 0; o < owners; ++o) {
    uint32_t sum = 0;
    for (uint32_t at = out.Begin[o]; at < out.Begin[o + 1]; ++at) {
      const uint32_t n = out.ByPlace[at];
      sum += level.Count[n];
      block[at] = TNode{static_cast<TokenId>(level.Id[n]), sum, link(n, at)};
    }
  }
  return block;
}

// Sorts values made of runs that are each in order, the run k ending at
// ends[k], by merging them two at a time.
template <class T>
void MergeRuns(std::vector<T>& values, std::vector<size_t> ends) {
  while (ends.size() > 1) {
    std::vector<size_t> merged;
    size_t begin = 0;
    for (size_t k = 0; k < ends.size(); k += 2) {
      if (k + 1 < ends.size()) {
        const auto at = [&](size_t i) { return values.begin() + static_cast<std::ptrdiff_t>(i); };
        std::inplace_merge(at(begin), at(ends[k]), at(ends[k + 1]));
        begin = ends[k + 1];
      } else {
        begin = ends[k];
      }
      merged.push_back(begin);
    }
    ends.swap(merged);
  }
}

// What a window of a group brings to the counting, as a record of 32-bit
// values: its position (from depth 4, where the deepest nodes' links need
// it), its node of the second level, the node of the window after it (None
// at the last window) and the Ids that follow its first two.
struct TRecordLayout {
  explicit TRecordLayout(uint64_t depth) : Node(depth >= 4 ? 1 : 0), Values(depth + Node) {}
  size_t Next() const { return Node + 1; }
  // The Id of level k, from 3 to the depth.
  size_t IdOf(uint64_t level) const { return Node + level - 1; }
  size_t Node;
  size_t Values;
};

}  // namespace

uint64_t InputBytes(std::span<const TInput> inputs) {
  uint64_t bytes = 0;
  for (const TInput& input : inputs) {
    struct stat info {};
    if (!input.StandardInput && ::stat(input.FileName.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      bytes += static_cast<uint64_t>(info.st_size);
  }
  return bytes;
}

size_t InMemoryAnalysisBytes(uint64_t textBytes, int32_t depth) {
  // Peaks of the English corpus: 3.7 bytes per byte at depth 3, 8.4 at
  // depth 5, 16 at depth 20.
  const uint64_t perByte = depth <= 1 ? 3 : depth <= 3 ? 5 : depth <= 5 ? 10 : 18;
  return static_cast<size_t>(std::min<uint64_t>(textBytes, SIZE_MAX / 32) * perByte);
}

bool AnalyzeOnDisk(const TTrieSettings& settings, std::span<const TInput> inputs, int32_t depth,
                   const std::string& path, const TDiskPlan& plan, const TAnalysisProgress& progress,
                   TEncodingChoice encoding, TByteLetters letters) {
  if (depth >= settings.EdgeLayoutFrom)
    return AnalyzeEdgesOnDisk(settings, inputs, depth, path, plan, progress, encoding, letters);
  if (depth < 1) throw EModelError("Depth must be from 1 to 100 on disk");
  const size_t limit = plan.MemoryBytes;
  // The large arrays of the groups come and go: each is mapped on its own
  // and given back when freed, rather than kept by the allocator for the
  // next (whose threshold would otherwise rise to the largest freed).
  ::mallopt(M_MMAP_THRESHOLD, 1 << 18);
  TGauge gauge(progress.Percent);
  const auto D = static_cast<uint64_t>(depth);
  // Buffers of the temporary files: a few MiB, less for a small budget.
  const size_t buffer = std::clamp<size_t>(limit / 64, size_t{1} << 14, size_t{1} << 22);

  const int threads = std::clamp(settings.Threads, 1, 8);
  const TReadingPlan readingPlan = PlanReading(settings, inputs, limit);

  // The reading: the tokens go to the token sequence, and each window, once
  // its tokens have come, is counted in the first two levels; from depth 3
  // its node of the second level goes to a file too.
  TVocabulary vocabulary;
  vocabulary.ResetDictionary();
  TSpill tokens(plan.TempDir, buffer);
  TSpill seconds(plan.TempDir, buffer);
  std::vector<uint32_t> firstCounts(1);
  TKeyedNodes second;
  std::vector<TokenId> recent;
  uint64_t tokenCount = 0;
  uint32_t firstLevel = 0;  // the largest Id that begins a window
  // The first two levels are counted on a thread of their own, from runs
  // of Ids that the reading hands over, two at most at a time, while the
  // reading and the joining of the pieces go on.
  struct TCounting {
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<std::vector<TokenId>> Runs;
    size_t RunBytes = 0;
    bool Ended = false;
    std::exception_ptr Failure;
    std::atomic<size_t> Bytes{0};  // held by the counting
  } early;
  const auto fixedBytes = [&] {
    return vocabulary.VocabularyBytes() + firstCounts.capacity() * 4 + second.Bytes() + recent.capacity() * 4 +
           4 * buffer;
  };
  const auto check = [&](size_t more) {
    if (fixedBytes() + more > limit) throw EOutOfMemory();
  };
  // While the reading goes on, what the counting held when it last said.
  const auto checkReading = [&](size_t more) {
    if (vocabulary.VocabularyBytes() + early.Bytes.load(std::memory_order_relaxed) + 4 * buffer + more > limit)
      throw EOutOfMemory();
  };
  const auto countRun = [&](const std::vector<TokenId>& ids) {
    // The tokens not yet counted as a window's first: the last D - 1 of
    // those before, then these.
    recent.insert(recent.end(), ids.begin(), ids.end());
    const size_t whole = recent.size() >= D ? recent.size() - (D - 1) : 0;
    // The pair of tokens that begins a window a few on is fetched ahead, as
    // its node is most often far from the last one's.
    constexpr size_t Ahead = 8;
    for (size_t i = 0; i < whole; ++i) {
      const auto first = static_cast<uint32_t>(recent[i]);
      if (first >= firstCounts.size()) firstCounts.resize(std::max<size_t>(first + 1, 2 * firstCounts.size()));
      ++firstCounts[first];
      firstLevel = std::max(firstLevel, first);
      if (D >= 2) {
        if (i + Ahead < whole)
          second.Prefetch(static_cast<uint32_t>(recent[i + Ahead]), static_cast<uint32_t>(recent[i + Ahead + 1]));
        bool added = false;
        const uint32_t node = second.FindOrAdd(first, static_cast<uint32_t>(recent[i + 1]), added);
        if (D >= 3) seconds.Append(&node, sizeof node);
      }
    }
    recent.erase(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(whole));
    early.Bytes.store(firstCounts.capacity() * 4 + second.Bytes() + recent.capacity() * 4, std::memory_order_relaxed);
  };
  {
    TPooledThread counter([&] {
      std::unique_lock<std::mutex> hold(early.Lock);
      try {
        for (;;) {
          early.Changed.wait(hold, [&] { return !early.Runs.empty() || early.Ended; });
          if (early.Runs.empty()) return;
          std::vector<TokenId> run = std::move(early.Runs.front());
          hold.unlock();
          countRun(run);
          hold.lock();
          early.Runs.pop_front();
          early.RunBytes -= run.capacity() * sizeof(TokenId);
          early.Changed.notify_all();
        }
      } catch (...) {
        if (!hold.owns_lock()) hold.lock();
        early.Failure = std::current_exception();
        early.Runs.clear();
        early.Changed.notify_all();
      }
    });
    // Ends the counting, also where the reading fails.
    struct TEnd {
      TCounting& Counting;
      TPooledThread& Counter;
      ~TEnd() {
        {
          const std::lock_guard<std::mutex> hold(Counting.Lock);
          Counting.Ended = true;
          Counting.Changed.notify_all();
        }
        Counter.join();
      }
    } end{early, counter};
    ReadJoined(
        readingPlan, inputs, depth, vocabulary, progress,
        [&](int percent) { gauge.Show(0, 50, static_cast<uint64_t>(percent), 100); },
        [&](std::span<const TokenId> ids) {
          tokens.Append(ids.data(), ids.size_bytes());
          tokenCount += ids.size();
          std::vector<TokenId> run(ids.begin(), ids.end());
          std::unique_lock<std::mutex> hold(early.Lock);
          early.Changed.wait(hold, [&] { return early.Runs.size() < 2 || early.Failure; });
          if (early.Failure) std::rethrow_exception(early.Failure);
          early.RunBytes += run.capacity() * sizeof(TokenId);
          checkReading(early.RunBytes);
          early.Runs.push_back(std::move(run));
          early.Changed.notify_all();
        },
        checkReading, encoding, letters);
  }
  if (early.Failure) std::rethrow_exception(early.Failure);
  std::vector<TokenId>().swap(recent);
  vocabulary.ReleaseDictionary();
  tokens.Flush();
  seconds.Flush();
  if (tokenCount < D) return false;
  const uint64_t windows = tokenCount - D + 1;
  if (windows > static_cast<uint64_t>(settings.MaxWindows)) throw EModelError(TooManyWindowsMessage);
  second.DropTable();
  firstCounts.resize(firstLevel + 1);

  // The first two levels' layout. The root list holds Ids firstLevel down
  // to 1; the second level's lists follow their owners' order.
  std::array<uint64_t, MaxDepth + 1> levelNodes{};
  std::array<uint64_t, MaxDepth + 2> levelBase{};
  levelNodes[1] = firstLevel;
  const auto rootPlace = [&](uint32_t id) { return firstLevel - id; };
  TLaidOut seconds2;
  if (D >= 2) {
    check(second.Size() * 12 + size_t{firstLevel} * 4);
    seconds2 = LayOut(second.Size(), firstLevel, [&](size_t n) { return rootPlace(second.Owner[n]); });
    levelNodes[2] = second.Size();
  }
  gauge.Show(50, 55, 1, 1);
  const uint64_t secondBase = 1 + uint64_t{firstLevel};

  // The groups: runs of the second level's places whose windows' lists
  // fit what the memory leaves, at a cost per window that bounds every
  // level of the group by its windows.
  // A run of a group's records: in which file, how many bytes, where.
  struct TChunk {
    uint32_t File = 0, Bytes = 0;
    uint64_t At = 0;
  };
  struct TGroup {
    uint32_t Begin = 0, End = 0;  // places of the second level
    uint64_t Windows = 0;
    std::vector<TChunk> Chunks;
  };
  std::vector<TGroup> groups;
  std::vector<uint32_t> groupOf;
  const TRecordLayout layout(D);
  const size_t recordValues = layout.Values;
  // Groups are counted on threads, each within its share of the memory.
  TWorkers crew(threads);
  const auto members = static_cast<size_t>(crew.Count());
  if (D >= 3) {
    // A guess: most windows of a deep level make no node of their own. A
    // group that proves larger is split in two and counted again.
    const size_t perWindow = (D - 2) * 24 + 8;
    groupOf.assign(second.Size(), 0);
    check(second.Size() * 4);
    const size_t fixed = fixedBytes() + second.Size() * 16 + size_t{firstLevel} * 4;
    if (fixed >= limit) throw EOutOfMemory();
    const size_t room = limit - fixed;
    TGroup group;
    for (uint32_t place = 0; place < second.Size(); ++place) {
      const uint32_t node = seconds2.ByPlace[place];
      const uint64_t count = second.Count[node];
      if (group.End > group.Begin && (group.Windows + count) * perWindow > room / 2 / members) {
        groups.push_back(std::move(group));
        group = TGroup{};
        group.Begin = group.End = place;
      }
      group.Windows += count;
      group.End = place + 1;
      groupOf[node] = static_cast<uint32_t>(groups.size());
    }
    groups.push_back(std::move(group));
  }

  // The windows sorted into their groups' records, each group's in chunks
  // of the records files. The sorting runs on threads, a slab of windows at
  // a time, each member a run of the slab, with a file of its own and a
  // chunk of its own for each group, which goes out whole; a slab's chunks
  // are listed member after member, so that each group's records are in
  // the order of its windows.
  std::vector<std::unique_ptr<TSpill>> records;
  if (D >= 3) {
    const size_t recordBytes = recordValues * 4;
    const size_t sorters = std::clamp<size_t>(limit / 8 / groups.size() / 4096, 1, members);
    const size_t chunkBytes = std::clamp<size_t>(limit / 8 / groups.size() / sorters / recordBytes * recordBytes,
                                                 recordBytes, size_t{1} << 20);
    const size_t step = std::max<size_t>(buffer / 8 / sorters, 1024);
    check(sorters * (groups.size() * (chunkBytes + sizeof(size_t)) + 2 * (step + D) * 4));
    const size_t chunkValues = chunkBytes / 4;
    struct TSorter {
      std::vector<uint32_t> Pending;
      std::vector<size_t> Filled;
      std::vector<std::vector<TChunk>> Chunks;  // by group
      std::vector<uint32_t> Ids, Nodes;
    };
    std::vector<TSorter> sorting(sorters);
    for (size_t m = 0; m < sorters; ++m) records.push_back(std::make_unique<TSpill>(plan.TempDir, 0));
    for (TSorter& sorter : sorting) {
      sorter.Pending.resize(groups.size() * chunkValues);
      sorter.Filled.resize(groups.size());
      sorter.Chunks.resize(groups.size());
    }
    constexpr uint64_t Slabs = 5;
    for (uint64_t slab = 0; slab < Slabs; ++slab) {
      const uint64_t s0 = windows * slab / Slabs, s1 = windows * (slab + 1) / Slabs;
      crew.Run([&](int member) {
        const auto m = static_cast<size_t>(member);
        if (m >= sorters) return;
        TSorter& sorter = sorting[m];
        const auto spill = [&](size_t g) {
          if (sorter.Filled[g] == 0) return;
          const size_t bytes = sorter.Filled[g] * 4;
          TSpill& file = *records[m];
          sorter.Chunks[g].push_back({static_cast<uint32_t>(m), static_cast<uint32_t>(bytes), file.Size()});
          file.Append(sorter.Pending.data() + g * chunkValues, bytes);
          sorter.Filled[g] = 0;
        };
        const uint64_t a = s0 + (s1 - s0) * m / sorters, b = s0 + (s1 - s0) * (m + 1) / sorters;
        for (uint64_t p0 = a; p0 < b; p0 += step) {
          const uint64_t p1 = std::min<uint64_t>(b, p0 + step);
          tokens.Read(sorter.Ids, p0, static_cast<size_t>(std::min<uint64_t>(tokenCount, p1 + D - 1) - p0));
          seconds.Read(sorter.Nodes, p0, static_cast<size_t>(std::min<uint64_t>(windows, p1 + 1) - p0));
          const std::vector<uint32_t>& ids = sorter.Ids;
          const std::vector<uint32_t>& nodes = sorter.Nodes;
          for (uint64_t p = p0; p < p1; ++p) {
            const auto i = static_cast<size_t>(p - p0);
            const uint32_t g = groupOf[nodes[i]];
            uint32_t* out = sorter.Pending.data() + g * chunkValues + sorter.Filled[g];
            if (layout.Node > 0) out[0] = static_cast<uint32_t>(p);
            out[layout.Node] = nodes[i];
            out[layout.Next()] = p + 1 < windows ? nodes[i + 1] : None;
            for (uint64_t k = 3; k <= D; ++k) out[layout.IdOf(k)] = ids[i + k - 1];
            sorter.Filled[g] += recordValues;
            if (sorter.Filled[g] + recordValues > chunkValues) spill(g);
          }
        }
        for (size_t g = 0; g < groups.size(); ++g) spill(g);
      });
      for (size_t g = 0; g < groups.size(); ++g)
        for (TSorter& sorter : sorting) {
          auto& chunks = sorter.Chunks[g];
          groups[g].Chunks.insert(groups[g].Chunks.end(), chunks.begin(), chunks.end());
          chunks.clear();
        }
      gauge.Show(55, 60, s1, windows);
    }
  }
  seconds.Close();

  // Each group counted apart: its nodes of every deeper level, laid out,
  // written to the level's file with links relative to the level below
  // (made absolute when the model is written); a deepest node's link waits
  // for the window after its first one, asked of the group that holds it.
  // Each member writes the units it counts to a file of its own: their
  // nodes level by level, then from depth 4 their answers and requests.
  std::vector<std::unique_ptr<TSpill>> unitFiles;
  for (size_t m = 0; m < members; ++m) unitFiles.push_back(std::make_unique<TSpill>(plan.TempDir, 0));
  std::vector<uint32_t> secondChildren(D >= 3 ? second.Size() : 0);  // relative to the third level
  std::array<uint64_t, MaxDepth + 1> groupBase{};                    // of each level, in the groups so far
  // From depth 4: each group's windows with their nodes of level depth - 1
  // (the answers), and the requests of its deepest nodes by the group asked,
  // each a run of pairs at a byte of a file, whose second values are
  // relative to Base.
  struct TRange {
    uint32_t File = 0, Base = 0;
    uint64_t At = 0, Count = 0;
  };
  const auto readPairs = [](const TSpill& file, const TRange& range,
                            std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    pairs.resize(static_cast<size_t>(range.Count));
    file.ReadAt(pairs.data(), pairs.size() * sizeof pairs[0], range.At);
    for (auto& [key, value] : pairs) value += range.Base;
  };
  std::vector<std::vector<TRange>> answersOf(groups.size());
  std::vector<std::vector<TRange>> requestsTo(groups.size());  // by the group asked
  // The runs of places counted, in order, each a group or a part of one,
  // and where the deepest nodes of each begin.
  struct TUnit {
    uint32_t Group, Begin, End;
    bool Alone = false;  // counted on one thread with all the memory
  };
  // The windows of the second level's places begin to end.
  const auto windowsOf = [&](uint32_t begin, uint32_t end) {
    uint64_t total = 0;
    for (uint32_t place = begin; place < end; ++place) total += second.Count[seconds2.ByPlace[place]];
    return total;
  };
  std::vector<uint64_t> deepBegin;
  uint64_t windowsDone = 0;
  // Where each unit's nodes of each level were written, and where they
  // begin in their level.
  struct TWritten {
    uint32_t File = 0;
    std::vector<uint64_t> At, Nodes, Base;
  };
  std::vector<TWritten> written;
  // A unit counted and laid out, on its own thread, and written to its
  // member's file; taken in order. Its links, places and nodes are the
  // unit's own, from 0: the model's writing adds where the unit begins in
  // each level.
  struct TAsk {
    uint32_t Group, Window, Deep;
  };
  struct TCounted {
    TWritten Nodes;                                       // by level
    std::vector<uint32_t> SecondChildren;                 // by second-level place in the unit
    std::vector<std::pair<uint32_t, uint32_t>> Answers;   // each window, its place at level depth - 1
    std::vector<std::pair<uint32_t, uint32_t>> Requests;  // the window after a deepest node's first, the node
    std::vector<std::pair<uint32_t, size_t>> Asked;       // the groups asked, with their requests' count
    uint64_t AnswersAt = 0, RequestsAt = 0;               // in the member's file
    size_t AnswerCount = 0;
    uint64_t Windows = 0;
    bool Fits = true;
    double BytesPerWindow = 0;  // what the unit held, by its windows counted
  };
  const size_t unitRoom = (limit - std::min(limit, fixedBytes())) / members;
  // The nodes of each level per window in the units written so far.
  std::array<double, MaxDepth + 1> nodesPerWindow{};
  // The memory a window took in the unit counted last: nearby units are
  // alike, and those that would not fit at that rate are split before they
  // are counted.
  double bytesPerWindow = 0;
  const auto countUnit = [&](const TUnit& unit, TCounted& counted, size_t member,
                             const std::array<double, MaxDepth + 1>& perWindow) {
    const TGroup& group = groups[unit.Group];
    std::vector<TKeyedNodes> levels(D + 1);
    // Each level's table sized as the units before it found, for the
    // windows of this one, so that it seldom grows; within a share of the
    // unit's memory, since a unit's windows may repeat more than most.
    const uint64_t unitWindows = windowsOf(unit.Begin, unit.End);
    const size_t room = unit.Alone ? unitRoom * members : unitRoom;
    for (uint64_t k = 3; k <= D; ++k)
      levels[k].Reserve(std::min(static_cast<size_t>(static_cast<double>(unitWindows) * perWindow[k] * 1.1),
                                 room / 4 / (D - 2) / TKeyedNodes::ReservedBytesPerNode));
    std::vector<uint32_t> deepNext;  // by deepest node: the window after its first, the group holding it
    std::vector<uint32_t> deepNextGroup, deepLink;
    std::vector<std::pair<uint32_t, uint32_t>>& windowNodes = counted.Answers;  // at first by node
    std::vector<uint32_t> chunk;
    // What the unit holds, with what its layout will take.
    const auto unitBytes = [&] {
      size_t bytes = chunk.capacity() * 4 + windowNodes.capacity() * 8 +
                     (deepNext.capacity() + deepNextGroup.capacity() + deepLink.capacity()) * 4;
      for (uint64_t k = 3; k <= D; ++k) bytes += levels[k].Bytes() + levels[k].Size() * 28;
      return bytes;
    };
    uint64_t seen = 0;
    for (const auto& [file, bytes, at] : group.Chunks) {
      chunk.resize(bytes / 4);
      records[file]->ReadAt(chunk.data(), bytes, at);
      constexpr size_t Ahead = 16;
      for (size_t r = 0; r < chunk.size(); r += recordValues) {
        const uint32_t* record = chunk.data() + r;
        if (r + Ahead * recordValues < chunk.size())
          levels[3].Prefetch(record[Ahead * recordValues + layout.Node], record[Ahead * recordValues + layout.IdOf(3)]);
        const uint32_t place = seconds2.Place[record[layout.Node]];
        if (place < unit.Begin || place >= unit.End) continue;
        ++seen;
        const uint32_t p = layout.Node > 0 ? record[0] : 0, next = record[layout.Next()];
        uint32_t owner = record[layout.Node];
        bool added = false;
        for (uint64_t k = 3; k <= D; ++k) {
          owner = levels[k].FindOrAdd(owner, record[layout.IdOf(k)], added);
          if (k + 1 == D) windowNodes.emplace_back(p, owner);
        }
        if (!added) continue;
        // A new deepest node.
        if (D == 3) {
          deepLink.push_back(next == None ? 0 : static_cast<uint32_t>(secondBase + seconds2.Place[next]));
        } else {
          deepNext.push_back(next == None ? None : p + 1);
          deepNextGroup.push_back(next == None ? None : groupOf[next]);
        }
      }
      if (unitBytes() > room) {
        const double held = static_cast<double>(unitBytes()) / static_cast<double>(std::max<uint64_t>(seen, 1));
        counted = TCounted{};
        counted.Fits = false;
        counted.BytesPerWindow = held;
        return;
      }
    }
    counted.Windows = unitWindows;
    counted.BytesPerWindow = static_cast<double>(unitBytes()) / static_cast<double>(std::max<uint64_t>(unitWindows, 1));
    chunk = std::vector<uint32_t>();
    // The layout, level by level down, each list under its owner's place.
    std::vector<TLaidOut> laid(D + 1);
    for (uint64_t k = 3; k <= D; ++k) {
      levels[k].DropTable();
      if (k == 3) {
        laid[3] = LayOut(levels[3].Size(), unit.End - unit.Begin,
                         [&](size_t n) { return seconds2.Place[levels[3].Owner[n]] - unit.Begin; });
      } else {
        const TLaidOut& above = laid[k - 1];
        laid[k] =
            LayOut(levels[k].Size(), levels[k - 1].Size(), [&](size_t n) { return above.Place[levels[k].Owner[n]]; });
      }
    }
    counted.SecondChildren.assign(laid[3].Begin.begin(), laid[3].Begin.end() - 1);
    TSpill& file = *unitFiles[member];
    TWritten& nodes = counted.Nodes;
    nodes.File = static_cast<uint32_t>(member);
    nodes.At.assign(D + 1, 0);
    nodes.Nodes.assign(D + 1, 0);
    for (uint64_t k = 3; k <= D; ++k) {
      const size_t owners = k == 3 ? unit.End - unit.Begin : levels[k - 1].Size();
      const TLaidOut* below = k < D ? &laid[k + 1] : nullptr;
      const std::vector<TNode> block = LaidNodes(levels[k], laid[k], owners, [&](uint32_t n, uint32_t at) {
        return below != nullptr ? below->Begin[at] : D == 3 ? deepLink[n] : 0;
      });
      nodes.At[k] = file.Size();
      nodes.Nodes[k] = block.size();
      file.Append(block.data(), block.size() * sizeof(TNode));
    }
    if (D >= 4) {
      for (auto& [p, node] : windowNodes) node = laid[D - 1].Place[node];
      std::vector<TAsk> asks;
      for (size_t n = 0; n < deepNext.size(); ++n)
        if (deepNext[n] != None) asks.push_back({deepNextGroup[n], deepNext[n], laid[D].Place[n]});
      std::sort(asks.begin(), asks.end(), [](const TAsk& a, const TAsk& b) {
        return a.Group != b.Group ? a.Group < b.Group : a.Window < b.Window;
      });
      counted.Requests.reserve(asks.size());
      for (const TAsk& ask : asks) {
        if (counted.Asked.empty() || counted.Asked.back().first != ask.Group) counted.Asked.emplace_back(ask.Group, 0);
        ++counted.Asked.back().second;
        counted.Requests.emplace_back(ask.Window, ask.Deep);
      }
      counted.AnswersAt = file.Size();
      file.Append(counted.Answers.data(), counted.Answers.size() * sizeof counted.Answers[0]);
      counted.RequestsAt = file.Size();
      file.Append(counted.Requests.data(), counted.Requests.size() * sizeof counted.Requests[0]);
      counted.AnswerCount = counted.Answers.size();
      counted.Answers = {};
      counted.Requests = {};
    } else {
      windowNodes = {};
    }
  };
  // Writes a unit counted after those before.
  const auto WriteUnit = [&](const TUnit& unit, TCounted& counted) {
    for (uint32_t place = unit.Begin; place < unit.End; ++place)
      secondChildren[seconds2.ByPlace[place]] =
          static_cast<uint32_t>(groupBase[3] + counted.SecondChildren[place - unit.Begin]);
    TWritten& nodes = counted.Nodes;
    nodes.Base.assign(groupBase.begin(), groupBase.begin() + static_cast<std::ptrdiff_t>(D + 1));
    if (D >= 4) {
      const uint32_t file = nodes.File;
      answersOf[unit.Group].push_back(
          {file, static_cast<uint32_t>(groupBase[D - 1]), counted.AnswersAt, counted.AnswerCount});
      uint64_t at = counted.RequestsAt;
      for (const auto& [asked, count] : counted.Asked) {
        requestsTo[asked].push_back({file, static_cast<uint32_t>(groupBase[D]), at, count});
        at += count * 8;
      }
    }
    deepBegin.push_back(groupBase[D]);
    for (uint64_t k = 3; k <= D; ++k) groupBase[k] += nodes.Nodes[k];
    written.push_back(std::move(nodes));
    windowsDone += counted.Windows;
    for (uint64_t k = 3; k <= D; ++k)
      nodesPerWindow[k] = static_cast<double>(groupBase[k]) / static_cast<double>(windowsDone);
    gauge.Show(60, 90, windowsDone, windows);
  };
  // Splits a unit of more than one place in two of about the same windows.
  const auto split = [&](const TUnit& unit) {
    const uint64_t total = windowsOf(unit.Begin, unit.End);
    uint64_t half = 0;
    uint32_t middle = unit.Begin;
    while (middle + 1 < unit.End && 2 * (half + second.Count[seconds2.ByPlace[middle]]) <= total)
      half += second.Count[seconds2.ByPlace[middle++]];
    if (middle == unit.Begin) ++middle;
    return std::pair<TUnit, TUnit>{{unit.Group, unit.Begin, middle}, {unit.Group, middle, unit.End}};
  };
  // The units are counted as members come free, each taking the first
  // unit that waits; the first one counts on the calling thread and takes
  // the units counted at the front in order, which are small, as their
  // nodes are in the members' files. A unit that does not fit is split in
  // two, which wait in its place; a single pair of tokens that does not fit
  // is counted alone, with all the memory, once the others are done.
  enum class TState { Waiting, Counting, Counted };
  struct TSlot {
    TUnit Unit;
    TState State = TState::Waiting;
    TCounted Counted;
  };
  std::list<TSlot> slots;
  for (uint32_t g = 0; g < groups.size(); ++g)
    slots.push_back({{g, groups[g].Begin, groups[g].End}, TState::Waiting, {}});
  std::mutex lock;
  std::condition_variable changed;
  size_t counting = 0;
  bool alone = false;
  std::exception_ptr failure;
  crew.Run([&](int member) {
    std::unique_lock<std::mutex> hold(lock);
    try {
      for (;;) {
        if (failure) return;
        if (member == 0) {
          bool took = false;
          for (; !slots.empty() && slots.front().State == TState::Counted; slots.pop_front(), took = true)
            WriteUnit(slots.front().Unit, slots.front().Counted);
          if (took) changed.notify_all();
        }
        if (slots.empty()) return;
        auto next =
            std::find_if(slots.begin(), slots.end(), [](const TSlot& slot) { return slot.State == TState::Waiting; });
        if (next == slots.end() || alone || (next->Unit.Alone && counting > 0)) {
          changed.wait(hold);
          continue;
        }
        while (!next->Unit.Alone && bytesPerWindow > 0 && next->Unit.End - next->Unit.Begin > 1 &&
               static_cast<double>(windowsOf(next->Unit.Begin, next->Unit.End)) * bytesPerWindow >
                   0.9 * static_cast<double>(unitRoom)) {
          const auto [front, back] = split(next->Unit);
          next->Unit = back;
          next = slots.insert(next, {front, TState::Waiting, {}});
        }
        next->State = TState::Counting;
        ++counting;
        alone = next->Unit.Alone;
        const TUnit unit = next->Unit;
        const std::array<double, MaxDepth + 1> perWindow = nodesPerWindow;
        TCounted counted;
        hold.unlock();
        countUnit(unit, counted, static_cast<size_t>(member), perWindow);
        hold.lock();
        --counting;
        alone = false;
        bytesPerWindow = counted.BytesPerWindow;
        if (counted.Fits) {
          next->Counted = std::move(counted);
          next->State = TState::Counted;
        } else if (unit.End - unit.Begin == 1) {
          if (unit.Alone) throw EOutOfMemory();
          next->Unit.Alone = true;
          next->State = TState::Waiting;
        } else {
          const auto [front, back] = split(unit);
          next->Unit = back;
          next->State = TState::Waiting;
          slots.insert(next, {front, TState::Waiting, {}});
        }
        changed.notify_all();
      }
    } catch (...) {
      if (!hold.owns_lock()) hold.lock();
      if (!failure) failure = std::current_exception();
      changed.notify_all();
    }
  });
  if (failure) std::rethrow_exception(failure);
  // The records are read no more. Their files are closed on a kept thread:
  // the room they give back to the file system, a sixth of a second for
  // the English corpus at depth 5, is given while the model is written.
  TPooledThread closingTheRecords = RunAside([&] {
    for (auto& file : records) file->Close();
  });
  deepBegin.push_back(groupBase[D]);
  const size_t unitCount = deepBegin.size() - 1;
  for (uint64_t k = 3; k <= D; ++k) levelNodes[k] = groupBase[k];

  uint64_t nodeCount = 0;
  levelBase[1] = 1;
  for (uint64_t k = 1; k <= D; ++k) {
    levelBase[k + 1] = levelBase[k] + levelNodes[k];
    nodeCount += levelNodes[k];
  }
  if (nodeCount >= UINT32_MAX - 2) throw EOutOfMemory();

  // The requests answered, group by group of the windows asked about; the
  // answers go to the groups that asked, in the order of their deepest
  // nodes.
  TSpill replies(plan.TempDir, D >= 4 ? buffer : 0);
  std::vector<std::vector<TRange>> repliesTo(unitCount);
  if (D >= 4) {
    // A group asked per thread; the replies are written in order.
    const auto answer = [&](size_t t, std::vector<std::pair<uint32_t, uint32_t>>& told) {
      // Each range is in the order of its windows: the ranges are merged.
      const auto gather = [&](const std::vector<TRange>& ranges, std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
        std::vector<std::pair<uint32_t, uint32_t>> part;
        std::vector<size_t> ends;
        for (const TRange& range : ranges) {
          readPairs(*unitFiles[range.File], range, part);
          pairs.insert(pairs.end(), part.begin(), part.end());
          ends.push_back(pairs.size());
        }
        MergeRuns(pairs, std::move(ends));
      };
      std::vector<std::pair<uint32_t, uint32_t>> asked, known;
      gather(requestsTo[t], asked);
      gather(answersOf[t], known);
      size_t a = 0;
      for (const auto& [window, deep] : asked) {
        while (a < known.size() && known[a].first < window) ++a;
        if (a == known.size() || known[a].first != window) throw EModelError("A window was not found in its group");
        told.emplace_back(deep, static_cast<uint32_t>(levelBase[D - 1] + known[a].second));
      }
      std::sort(told.begin(), told.end());
    };
    for (size_t first = 0; first < groups.size(); first += members) {
      const size_t batch = std::min(members, groups.size() - first);
      std::vector<std::vector<std::pair<uint32_t, uint32_t>>> told(batch);  // the deepest node, its link
      crew.Run([&](int member) {
        const auto k = static_cast<size_t>(member);
        if (k < batch) answer(first + k, told[k]);
      });
      for (const auto& replied : told) {
        for (size_t i = 0; i < replied.size();) {
          const size_t g = static_cast<size_t>(
              std::upper_bound(deepBegin.begin(), deepBegin.end(), uint64_t{replied[i].first}) - deepBegin.begin() - 1);
          const size_t from = i;
          while (i < replied.size() && replied[i].first < deepBegin[g + 1]) ++i;
          repliesTo[g].push_back({0, 0, replies.Size(), i - from});
          replies.Append(&replied[from], (i - from) * sizeof replied[from]);
        }
      }
      gauge.Show(90, 93, first + batch, groups.size());
    }
    replies.Flush();
  }

  // The model's file.
  TModelHead head;
  head.Depth = depth;
  head.Encoding = vocabulary.Encoding;
  head.NextId = static_cast<uint64_t>(vocabulary.NextId);
  head.Windows = static_cast<int64_t>(windows);
  head.TokenCount = tokenCount;
  for (uint64_t k = 1; k <= D; ++k) head.NodesPerLevel[k] = levelNodes[k];
  head.DeepBegin = levelBase[D];
  TModelWriter writer(path, head);
  WriteVocabulary(writer, vocabulary);

  writer.Begin(TModelSection::Nodes);
  const TNode nil{};
  writer.Append(&nil, sizeof nil);
  {
    std::vector<TNode> block(firstLevel);
    uint32_t sum = 0;
    for (uint32_t place = 0; place < firstLevel; ++place) {
      const uint32_t id = firstLevel - place;
      sum += firstCounts[id];
      block[place] = TNode{static_cast<TokenId>(id), sum,
                           D >= 2 ? static_cast<uint32_t>(levelBase[2] + seconds2.Begin[place]) : 0};
    }
    writer.Append(block.data(), block.size() * sizeof(TNode));
  }
  if (D >= 2) {
    const std::vector<TNode> block = LaidNodes(second, seconds2, firstLevel, [&](uint32_t n, uint32_t) {
      return D >= 3 ? static_cast<uint32_t>(levelBase[3] + secondChildren[n]) : 0;
    });
    writer.Append(block.data(), block.size() * sizeof(TNode));
  }
  gauge.Show(93, 100, 1, 4);
  const size_t step = std::max<size_t>(buffer / sizeof(TNode), 1024);
  // Each level a unit at a time; the deepest level's links, from depth 4,
  // are those its requests were told.
  std::vector<TNode> block;
  std::vector<std::pair<uint32_t, uint32_t>> told;
  std::vector<uint32_t> links;
  for (uint64_t k = 3; k <= D; ++k) {
    for (size_t u = 0; u < unitCount; ++u) {
      const TWritten& nodes = written[u];
      const uint64_t count = nodes.Nodes[k];
      const bool deepest = k == D && D >= 4;
      if (deepest) {
        links.assign(static_cast<size_t>(count), 0);
        for (const TRange& range : repliesTo[u]) {
          readPairs(replies, range, told);
          for (const auto& [deep, link] : told) links[deep - deepBegin[u]] = link;
        }
      }
      for (uint64_t at = 0; at < count; at += step) {
        block.resize(static_cast<size_t>(std::min<uint64_t>(step, count - at)));
        unitFiles[nodes.File]->ReadAt(block.data(), block.size() * sizeof(TNode), nodes.At[k] + at * sizeof(TNode));
        if (k < D) {
          const auto base = static_cast<uint32_t>(levelBase[k + 1] + nodes.Base[k + 1]);
          for (TNode& node : block) node.Link += base;
        } else if (deepest) {
          for (size_t i = 0; i < block.size(); ++i) block[i].Link = links[static_cast<size_t>(at) + i];
        }
        writer.Append(block.data(), block.size() * sizeof(TNode));
      }
    }
  }
  gauge.Show(93, 100, 2, 4);
  writer.Begin(TModelSection::NodeRootChoices);
  {
    std::vector<NodeRef> roots(static_cast<size_t>(vocabulary.NextId), Nil);
    for (uint32_t id = 1; id <= firstLevel; ++id) roots[id] = levelBase[1] + rootPlace(id);
    writer.Append(roots.data(), roots.size() * sizeof(NodeRef));
  }
  writer.Begin(TModelSection::Tokens);
  {
    std::vector<TokenId> ids;
    const size_t tokenStep = std::max<size_t>(buffer / 4, 1024);
    for (uint64_t at = 0; at < tokenCount; at += tokenStep) {
      tokens.Read(ids, at, static_cast<size_t>(std::min<uint64_t>(tokenStep, tokenCount - at)));
      writer.Append(ids.data(), ids.size() * sizeof(TokenId));
    }
  }
  gauge.Show(93, 100, 3, 4);
  // Nothing reads the temporary files any more: they are closed on a kept
  // thread while the model is made durable.
  TPooledThread closingTheRest = RunAside([&] {
    for (auto& file : unitFiles) file->Close();
    tokens.Close();
    replies.Close();
  });
  writer.Finish();
  gauge.Show(93, 100, 4, 4);
  return true;
}

}  // namespace pastiche
