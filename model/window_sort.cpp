#include "model/window_sort.h"

#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>

#include "model/suffix_array.h"

namespace pastiche {

namespace {

constexpr uint32_t NoHead = UINT32_MAX;
// A group at least this large is sorted by every thread together; smaller
// ones each by one thread. Fixed, so that the order of equal windows does
// not depend on the number of threads.
constexpr size_t SharedGroup = size_t{1} << 15;
// Small groups are handed to the threads this many at a time.
constexpr size_t GroupsPerTake = 64;
constexpr size_t Lead = 16;
// The widest digit of the radix sort: 2048 counts per thread stay in the
// first-level cache, and the moves of a pass go to as many places.
constexpr uint32_t MaxDigitBits = 11;

// The rounds of the doubling for a depth: the first by one token, then the
// prefix sorted doubles, the last round capped at depth.
uint32_t DoublingRounds(uint32_t depth) {
  uint32_t rounds = 1;
  for (uint32_t h = 1; h < depth; h = std::min(2 * h, depth)) ++rounds;
  return rounds;
}

// Prefix doubling. Pairs[i] holds the position of the i-th window in the
// order found so far (low 32 bits) and, during a round, its key (high 32
// bits). Every position of the text takes part, also those too close to
// the end to begin a window, whose ranks the windows before them need; the
// tokens past the end count as 0, below every Id. Rank[p] is 1 + the index
// of the first member of p's group, so ranks compare as the prefixes do;
// past the end of the text it is 0. Groups lists the groups of more than
// one member whose windows are equal so far, in the order they stand.
class TDoubling {
public:
  TDoubling(std::span<const int32_t> tokens, uint32_t depth, uint32_t maxId, TWorkers& workers)
      : Tokens(tokens),
        N(static_cast<uint32_t>(tokens.size())),
        Depth(depth),
        MaxId(maxId),
        Workers(workers),
        Pairs(tokens.size()),
        Rank(tokens.size() + depth),
        Heads(static_cast<size_t>(workers.Count())),
        Found(static_cast<size_t>(workers.Count())),
        Counts(static_cast<size_t>(workers.Count())) {}

  template <class TProgress>
  void Run(const TProgress& progress) {
    Workers.ForRanges(N, [&](int, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) Pairs[i] = i;
    });
    Groups.assign(1, TGroup{0, N});
    Starts = {0, N};
    Shared.clear();
    if (N >= SharedGroup) Shared.push_back(TGroup{0, N});
    uint32_t h = 0;
    uint32_t round = 0;
    const uint32_t rounds = DoublingRounds(Depth);
    while (!Groups.empty() && h < Depth) {
      const uint32_t reach = h == 0 ? 1 : std::min(2 * h, Depth);
      Round(h, reach - h, reach < Depth);
      h = reach;
      if (++round < rounds && !Groups.empty()) progress(round);
    }
    Rank = TBigArray<uint32_t>();
    Spare = TBigArray<uint64_t>();
  }

  // The positions below windows, in order.
  TBigArray<uint32_t> Order(size_t windows) {
    TBigArray<uint32_t> order(windows);
    // Each thread counts the windows of its part, then writes them where
    // the counts before it end.
    Workers.ForRanges(N, [&](int member, size_t begin, size_t end) {
      size_t kept = 0;
      for (size_t i = begin; i < end; ++i) kept += static_cast<uint32_t>(Pairs[i]) < windows;
      Counts[static_cast<size_t>(member)] = kept;
    });
    Workers.ForRanges(N, [&](int member, size_t begin, size_t end) {
      const auto part = static_cast<size_t>(member);
      size_t at = 0;
      for (size_t k = 0; k < part; ++k) at += Counts[k];
      for (size_t i = begin; i < end; ++i) {
        const auto p = static_cast<uint32_t>(Pairs[i]);
        if (p < windows) order[at++] = p;
      }
    });
    Pairs = TBigArray<uint64_t>();
    return order;
  }

private:
  struct TGroup {
    uint32_t Begin;
    uint32_t End;
  };

  // Calls piece(group, first, last) for the members [first, last) of each
  // group that lie in member's share of all groups' members, in order.
  template <class TPiece>
  void ForMembers(int member, const TPiece& piece) const {
    const size_t total = Starts.back();
    const auto parts = static_cast<size_t>(Workers.Count());
    const auto k = static_cast<size_t>(member);
    const size_t begin = total / parts * k + std::min(k, total % parts);
    const size_t end = begin + total / parts + (k < total % parts ? 1 : 0);
    if (begin >= end) return;
    size_t g = static_cast<size_t>(std::upper_bound(Starts.begin(), Starts.end(), begin) - Starts.begin()) - 1;
    for (size_t at = begin; at < end; ++g) {
      const TGroup& group = Groups[g];
      const size_t first = group.Begin + (at - Starts[g]);
      const size_t last = group.Begin + (std::min(end, Starts[g + 1]) - Starts[g]);
      piece(group, first, last);
      at += last - first;
    }
  }

  uint32_t KeyOf(size_t i) const { return static_cast<uint32_t>(Pairs[i] >> 32); }

  // Whether a count of every Id for every thread takes no more memory
  // than a byte per token.
  bool CountsFit() const { return (size_t{MaxId} + 1) * static_cast<size_t>(Workers.Count()) * sizeof(uint32_t) <= N; }

  // The first round where the Ids are few: a counting sort, each thread
  // counting the Ids of its part of the text, then placing its positions
  // where the counts before it end, in the order of the positions, as the
  // radix sort would. It needs no spare array, and the text is read in
  // order.
  void SortByFirstToken() {
    const auto members = static_cast<size_t>(Workers.Count());
    const size_t ids = size_t{MaxId} + 1;
    std::vector<uint32_t> counts(ids * members, 0);
    Workers.ForRanges(N, [&](int member, size_t begin, size_t end) {
      uint32_t* mine = counts.data() + static_cast<size_t>(member) * ids;
      for (size_t p = begin; p < end; ++p) ++mine[Tokens[p]];
    });
    uint32_t at = 0;
    for (size_t id = 0; id < ids; ++id)
      for (size_t k = 0; k < members; ++k) {
        const uint32_t n = counts[k * ids + id];
        counts[k * ids + id] = at;
        at += n;
      }
    Workers.ForRanges(N, [&](int member, size_t begin, size_t end) {
      uint32_t* mine = counts.data() + static_cast<size_t>(member) * ids;
      for (size_t p = begin; p < end; ++p) Pairs[mine[Tokens[p]]++] = (static_cast<uint64_t>(Tokens[p]) << 32) | p;
    });
  }

  // Sorts every group by the keys of its windows: the rank of the tokens
  // step further on, or by one token the Ids themselves, which order as
  // those ranks do and take fewer bits.
  void SortGroups(uint32_t h, uint32_t step) {
    // The keys, all read before any rank changes.
    Workers.Run([&](int member) {
      ForMembers(member, [&](const TGroup&, size_t first, size_t last) {
        if (h <= 1) {
          for (size_t i = first; i < last; ++i) {
            if (i + Lead < last)
              __builtin_prefetch(Tokens.data() + std::min<size_t>(static_cast<uint32_t>(Pairs[i + Lead]) + h, N - 1));
            const auto p = static_cast<uint32_t>(Pairs[i]);
            const uint32_t q = p + h;
            Pairs[i] = (static_cast<uint64_t>(q < N ? Tokens[q] : 0) << 32) | p;
          }
          return;
        }
        for (size_t i = first; i < last; ++i) {
          if (i + Lead < last) __builtin_prefetch(&Rank[static_cast<uint32_t>(Pairs[i + Lead]) + step]);
          const auto p = static_cast<uint32_t>(Pairs[i]);
          Pairs[i] = (static_cast<uint64_t>(Rank[p + step]) << 32) | p;
        }
      });
    });

    // The small groups, each on one thread, taken in turn; then the large
    // ones, on all together.
    std::atomic<size_t> next{0};
    Workers.Run([&](int) {
      for (;;) {
        const size_t from = next.fetch_add(GroupsPerTake, std::memory_order_relaxed);
        if (from >= Groups.size()) return;
        for (size_t g = from; g < std::min(Groups.size(), from + GroupsPerTake); ++g) {
          const TGroup& group = Groups[g];
          if (group.End - group.Begin < SharedGroup) std::sort(&Pairs[group.Begin], &Pairs[group.End]);
        }
      }
    });
    RadixSortShared(std::bit_width(h <= 1 ? MaxId : N));
  }

  // One round: every group is sorted by the rank of its windows' tokens
  // step further on (by their first token in the first round, h 0, and by
  // their second in the second), and split where the keys differ; with
  // more rounds to come, the ranks and groups are brought up to date.
  void Round(uint32_t h, uint32_t step, bool more) {
    if (h == 0 && CountsFit()) {
      SortByFirstToken();
    } else {
      SortGroups(h, step);
    }
    if (!more) return;

    // The new ranks and groups. A member heads its new group where its key
    // differs from the one before, or its group begins. First the last
    // head in each thread's share, so that a share that begins inside a
    // new group knows where that group begins.
    Workers.Run([&](int member) {
      uint32_t last = NoHead;
      ForMembers(member, [&](const TGroup& group, size_t first, size_t end) {
        for (size_t i = end; i-- > first;)
          if (i == group.Begin || KeyOf(i) != KeyOf(i - 1)) {
            last = static_cast<uint32_t>(i);
            break;
          }
      });
      Heads[static_cast<size_t>(member)] = last;
    });
    Workers.Run([&](int member) {
      uint32_t head = NoHead;
      for (size_t k = static_cast<size_t>(member); k-- > 0;)
        if (Heads[k] != NoHead) {
          head = Heads[k];
          break;
        }
      TFound& found = Found[static_cast<size_t>(member)];
      found.Groups.clear();
      found.Shared.clear();
      found.Members = 0;
      const auto close = [&](uint32_t end) {
        const uint32_t size = end - head;
        if (size < 2) return;
        found.Groups.push_back(TGroup{head, end});
        if (size >= SharedGroup) found.Shared.push_back(TGroup{head, end});
        found.Members += size;
      };
      ForMembers(member, [&](const TGroup& group, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
          if (i + Lead < last) __builtin_prefetch(&Rank[static_cast<uint32_t>(Pairs[i + Lead])], 1);
          if (i == group.Begin || KeyOf(i) != KeyOf(i - 1)) {
            if (i != group.Begin) close(static_cast<uint32_t>(i));
            head = static_cast<uint32_t>(i);
          }
          Rank[static_cast<uint32_t>(Pairs[i])] = head + 1;
        }
        if (last == group.End) close(group.End);
      });
    });
    // The new groups in order, each thread's after those before it, with
    // the members before each.
    const auto members = static_cast<size_t>(Workers.Count());
    std::vector<size_t> groupsBefore(members + 1, 0), membersBefore(members + 1, 0);
    Shared.clear();
    for (size_t k = 0; k < members; ++k) {
      groupsBefore[k + 1] = groupsBefore[k] + Found[k].Groups.size();
      membersBefore[k + 1] = membersBefore[k] + Found[k].Members;
      Shared.insert(Shared.end(), Found[k].Shared.begin(), Found[k].Shared.end());
    }
    Groups.resize(groupsBefore[members]);
    Starts.resize(groupsBefore[members] + 1);
    Starts.back() = membersBefore[members];
    Workers.Run([&](int member) {
      const auto k = static_cast<size_t>(member);
      size_t at = membersBefore[k];
      for (size_t j = 0; j < Found[k].Groups.size(); ++j) {
        const TGroup group = Found[k].Groups[j];
        Groups[groupsBefore[k] + j] = group;
        Starts[groupsBefore[k] + j] = at;
        at += group.End - group.Begin;
      }
    });
  }

  // Stable radix sorts of the shared groups by their keys (keyBits bits),
  // all of them at once, in as few passes of at most 11 bits as there can
  // be: in each pass every thread counts the digits of its part of every
  // group, then moves its parts where the counts before them end. A group
  // whose keys all share a pass's digit stays where it is for that pass;
  // each group moves between its place in Pairs and one in Spare, and those
  // that end in Spare go back.
  void RadixSortShared(uint32_t keyBits) {
    if (Shared.empty()) return;
    const size_t groups = Shared.size();
    std::vector<size_t> spareAt(groups + 1, 0);
    for (size_t g = 0; g < groups; ++g) spareAt[g + 1] = spareAt[g] + (Shared[g].End - Shared[g].Begin);
    if (Spare.size() < spareAt[groups]) {
      Spare = TBigArray<uint64_t>();
      Spare = TBigArray<uint64_t>(spareAt[groups]);
    }
    const uint32_t passes = std::max<uint32_t>(1, (keyBits + MaxDigitBits - 1) / MaxDigitBits);
    const uint32_t digitBits = (keyBits + passes - 1) / passes;
    const size_t digits = size_t{1} << digitBits;
    const uint64_t mask = digits - 1;
    const auto members = static_cast<size_t>(Workers.Count());
    // counts[(g * members + member) * digits + digit]
    std::vector<size_t> counts(groups * members * digits);
    std::vector<uint8_t> inSpare(groups, 0);
    std::vector<uint8_t> moves(groups, 0);
    const auto from = [&](size_t g) { return inSpare[g] ? &Spare[spareAt[g]] : &Pairs[Shared[g].Begin]; };
    const auto to = [&](size_t g) { return inSpare[g] ? &Pairs[Shared[g].Begin] : &Spare[spareAt[g]]; };
    // The part of group g that member takes.
    const auto part = [&](size_t g, size_t member) {
      const size_t size = Shared[g].End - Shared[g].Begin;
      const size_t first = size / members * member + std::min(member, size % members);
      return std::pair<size_t, size_t>{first, first + size / members + (member < size % members ? 1 : 0)};
    };
    std::vector<size_t> total(digits);
    for (uint32_t shift = 32; shift < 32 + keyBits; shift += digitBits) {
      std::fill(counts.begin(), counts.end(), 0);
      Workers.Run([&](int member) {
        const auto k = static_cast<size_t>(member);
        for (size_t g = 0; g < groups; ++g) {
          const uint64_t* source = from(g);
          size_t* mine = &counts[(g * members + k) * digits];
          const auto [first, last] = part(g, k);
          for (size_t i = first; i < last; ++i) ++mine[(source[i] >> shift) & mask];
        }
      });
      for (size_t g = 0; g < groups; ++g) {
        size_t* group = &counts[g * members * digits];
        std::fill(total.begin(), total.end(), 0);
        for (size_t k = 0; k < members; ++k)
          for (size_t d = 0; d < digits; ++d) total[d] += group[k * digits + d];
        // A digit that every key shares moves nothing.
        moves[g] = std::find(total.begin(), total.end(), Shared[g].End - Shared[g].Begin) == total.end();
        size_t at = 0;
        for (size_t d = 0; d < digits; ++d)
          for (size_t k = 0; k < members; ++k) {
            const size_t n = group[k * digits + d];
            group[k * digits + d] = at;
            at += n;
          }
      }
      Workers.Run([&](int member) {
        const auto k = static_cast<size_t>(member);
        for (size_t g = 0; g < groups; ++g) {
          if (!moves[g]) continue;
          const uint64_t* source = from(g);
          uint64_t* target = to(g);
          size_t* mine = &counts[(g * members + k) * digits];
          const auto [first, last] = part(g, k);
          for (size_t i = first; i < last; ++i) target[mine[(source[i] >> shift) & mask]++] = source[i];
        }
      });
      for (size_t g = 0; g < groups; ++g) inSpare[g] ^= moves[g];
    }
    Workers.Run([&](int member) {
      const auto k = static_cast<size_t>(member);
      for (size_t g = 0; g < groups; ++g) {
        if (!inSpare[g]) continue;
        const auto [first, last] = part(g, k);
        std::memcpy(&Pairs[Shared[g].Begin + first], &Spare[spareAt[g] + first], (last - first) * sizeof(uint64_t));
      }
    });
  }

  std::span<const int32_t> Tokens;
  uint32_t N;
  uint32_t Depth;
  uint32_t MaxId;
  TWorkers& Workers;
  TBigArray<uint64_t> Pairs;
  TBigArray<uint32_t> Rank;
  TBigArray<uint64_t> Spare;
  // The groups of the round to come, with the members before each (and all
  // of them last), and those large enough to be shared among the threads.
  std::vector<TGroup> Groups;
  std::vector<size_t> Starts;
  std::vector<TGroup> Shared;
  // The groups each thread found in its share, as above.
  struct TFound {
    std::vector<TGroup> Groups;
    std::vector<TGroup> Shared;
    size_t Members = 0;
  };
  std::vector<uint32_t> Heads;
  std::vector<TFound> Found;
  std::vector<size_t> Counts;
};

// The leading tokens each window shares with the one before it, capped at
// depth, and how often each length occurs.
void CompareNeighbours(std::span<const int32_t> tokens, uint32_t depth, TWorkers& workers, TSortedWindows& sorted) {
  const size_t windows = sorted.Order.size();
  sorted.Common = TBigArray<uint8_t>(windows);
  std::vector<std::vector<uint64_t>> sharing(static_cast<size_t>(workers.Count()), std::vector<uint64_t>(depth + 1, 0));
  workers.ForRanges(windows > 0 ? windows - 1 : 0, [&](int member, size_t begin, size_t end) {
    std::vector<uint64_t>& mine = sharing[static_cast<size_t>(member)];
    const uint32_t* order = sorted.Order.data();
    for (size_t i = begin + 1; i <= end; ++i) {
      if (i + Lead <= end) __builtin_prefetch(&tokens[order[i + Lead]]);
      const int32_t* a = tokens.data() + order[i - 1];
      const int32_t* b = tokens.data() + order[i];
      uint32_t d = 0;
      while (d < depth && a[d] == b[d]) ++d;
      sorted.Common[i] = static_cast<uint8_t>(d);
      ++mine[d];
    }
  });
  sorted.Sharing.assign(depth + 1, 0);
  for (const auto& part : sharing)
    for (uint32_t d = 0; d <= depth; ++d) sorted.Sharing[d] += part[d];
}

}  // namespace

uint32_t SortSteps(uint32_t depth, TWindowSortWay way) {
  // The sort's rounds, then the comparison of neighbours.
  return (way == TWindowSortWay::Doubling ? DoublingRounds(depth) : 1) + 1;
}

size_t SortBytes(size_t tokens, uint32_t maxId, TWindowSortWay way) {
  if (way == TWindowSortWay::Induced) return (tokens + 1) * 2 * sizeof(uint32_t) + tokens / 8 + size_t{maxId + 1} * 4;
  // Pairs, ranks and the spare half of the radix sort; at the end Pairs
  // and the order.
  return tokens * (2 * sizeof(uint64_t) + sizeof(uint32_t)) + 256 * sizeof(uint32_t);
}

TSortedWindows SortWindows(std::span<const int32_t> tokens, size_t windows, uint32_t depth, uint32_t maxId,
                           TWindowSortWay way, TWorkers& workers,
                           const std::function<void(uint32_t done, uint32_t steps)>& progress) {
  TSortedWindows sorted;
  const uint32_t steps = SortSteps(depth, way);
  const auto report = [&](uint32_t done) {
    if (progress) progress(done, steps);
  };
  if (tokens.empty() || windows == 0) {
    sorted.Sharing.assign(depth + 1, 0);
    report(steps);
    return sorted;
  }
  if (tokens.size() >= UINT32_MAX - 1) throw std::bad_alloc();
  if (way == TWindowSortWay::Induced) {
    sorted.Order = SuffixArray(tokens, maxId);
    size_t kept = 0;
    for (size_t i = 0; i < tokens.size(); ++i)
      if (sorted.Order[i] < windows) sorted.Order[kept++] = sorted.Order[i];
    sorted.Order.Truncate(kept);
  } else {
    {
      TDoubling doubling(tokens, depth, maxId, workers);
      doubling.Run(report);
      sorted.Order = doubling.Order(windows);
    }
    // The groups' lists grew on every thread; what they held goes back to
    // the system now rather than staying in each thread's heap.
    malloc_trim(0);
  }
  report(steps - 1);
  CompareNeighbours(tokens, depth, workers, sorted);
  report(steps);
  return sorted;
}

}  // namespace pastiche
