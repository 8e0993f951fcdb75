#include "model/suffix_array.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace pastiche {

namespace {

constexpr uint32_t Empty = UINT32_MAX;

// Induced sorting over s[0..n), whose last symbol is a unique smallest
// sentinel 0 and whose symbols are at most k. sa receives the n suffixes;
// its space also holds the reduced problem of the recursion.
class TInducedSort {
public:
  TInducedSort(const uint32_t* s, uint32_t* sa, uint32_t n, uint32_t k)
      : S(s), Sa(sa), N(n), K(k), SType((n + 63) / 64, 0), Bucket(size_t{k} + 1) {}

  void Run() {
    // Classify: S-type when smaller than the next suffix, L-type otherwise.
    SetS(N - 1);
    for (uint32_t i = N - 1; i-- > 0;)
      if (S[i] < S[i + 1] || (S[i] == S[i + 1] && IsS(i + 1))) SetS(i);

    // Stage 1: sort the LMS substrings by inducing from their positions.
    BucketEnds();
    std::fill(Sa, Sa + N, Empty);
    for (uint32_t i = 1; i < N; ++i)
      if (IsLms(i)) Sa[--Bucket[S[i]]] = i;
    InduceL();
    InduceS();

    // Name the sorted LMS substrings; equal substrings share a name.
    uint32_t n1 = 0;
    for (uint32_t i = 0; i < N; ++i)
      if (IsLms(Sa[i])) Sa[n1++] = Sa[i];
    std::fill(Sa + n1, Sa + N, Empty);
    uint32_t names = 0;
    uint32_t prev = Empty;
    for (uint32_t i = 0; i < n1; ++i) {
      const uint32_t pos = Sa[i];
      if (prev == Empty || !EqualLms(pos, prev)) {
        ++names;
        prev = pos;
      }
      Sa[n1 + pos / 2] = names - 1;
    }
    for (uint32_t i = N, j = N; i-- > n1;)
      if (Sa[i] != Empty) Sa[--j] = Sa[i];

    // Stage 2: sort the reduced string s1 (the names in text order), by
    // recursion while names repeat.
    uint32_t* sa1 = Sa;
    uint32_t* s1 = Sa + N - n1;
    if (names < n1) {
      TInducedSort(s1, sa1, n1, names - 1).Run();
    } else {
      for (uint32_t i = 0; i < n1; ++i) sa1[s1[i]] = i;
    }

    // Stage 3: the sorted LMS suffixes induce the whole order.
    for (uint32_t i = 1, j = 0; i < N; ++i)
      if (IsLms(i)) s1[j++] = i;
    for (uint32_t i = 0; i < n1; ++i) sa1[i] = s1[sa1[i]];
    std::fill(Sa + n1, Sa + N, Empty);
    BucketEnds();
    for (uint32_t i = n1; i-- > 0;) {
      const uint32_t j = Sa[i];
      Sa[i] = Empty;
      Sa[--Bucket[S[j]]] = j;
    }
    InduceL();
    InduceS();
  }

private:
  bool IsS(uint32_t i) const { return (SType[i >> 6] >> (i & 63)) & 1; }
  void SetS(uint32_t i) { SType[i >> 6] |= uint64_t{1} << (i & 63); }
  bool IsLms(uint32_t i) const { return i != Empty && i > 0 && IsS(i) && !IsS(i - 1); }

  // Two LMS substrings (from an LMS position to the next, both included)
  // are equal when their symbols and types agree.
  bool EqualLms(uint32_t a, uint32_t b) const {
    for (uint32_t d = 0;; ++d) {
      if (S[a + d] != S[b + d] || IsS(a + d) != IsS(b + d)) return false;
      if (d > 0 && (IsLms(a + d) || IsLms(b + d))) return IsLms(a + d) && IsLms(b + d);
    }
  }

  void Counts() {
    std::fill(Bucket.begin(), Bucket.end(), 0);
    for (uint32_t i = 0; i < N; ++i) ++Bucket[S[i]];
  }
  void BucketStarts() {
    Counts();
    uint32_t sum = 0;
    for (uint32_t& b : Bucket) {
      const uint32_t size = b;
      b = sum;
      sum += size;
    }
  }
  void BucketEnds() {
    Counts();
    uint32_t sum = 0;
    for (uint32_t& b : Bucket) {
      sum += b;
      b = sum;
    }
  }
  // The scans read the text at random; the symbols of the entries a little
  // ahead are fetched into the cache while the current one is placed (an
  // entry not written yet only fetches something useless).
  void Ahead(uint32_t i) const {
    if (i < N) {
      const uint32_t p = Sa[i];
      if (p != Empty && p > 0) __builtin_prefetch(S + p - 1);
    }
  }
  void InduceL() {
    BucketStarts();
    for (uint32_t i = 0; i < N; ++i) {
      Ahead(i + Lead);
      const uint32_t p = Sa[i];
      if (p == Empty || p == 0) continue;
      // In this scan p - 1 is L-type exactly when its symbol is not below
      // p's: p is L-type, or an LMS position, whose predecessor is greater.
      if (S[p - 1] >= S[p]) Sa[Bucket[S[p - 1]]++] = p - 1;
    }
  }
  void InduceS() {
    BucketEnds();
    for (uint32_t i = N; i-- > 0;) {
      if (i >= Lead) Ahead(i - Lead);
      const uint32_t p = Sa[i];
      if (p == Empty || p == 0) continue;
      if (IsS(p - 1)) Sa[--Bucket[S[p - 1]]] = p - 1;
    }
  }
  static constexpr uint32_t Lead = 32;

  const uint32_t* S;
  uint32_t* Sa;
  uint32_t N;
  uint32_t K;
  std::vector<uint64_t> SType;
  std::vector<uint32_t> Bucket;
};

}  // namespace

TBigArray<uint32_t> SuffixArray(std::span<const int32_t> text, uint32_t maxId) {
  const size_t n = text.size();
  if (n == 0) return {};
  if (n >= UINT32_MAX - 1) throw std::bad_alloc();
  // The text with a sentinel 0 after it, which sorts first.
  TBigArray<uint32_t> s(n + 1);
  std::memcpy(s.data(), text.data(), n * sizeof(uint32_t));
  s[n] = 0;
  TBigArray<uint32_t> sa(n + 1);
  TInducedSort(s.data(), sa.data(), static_cast<uint32_t>(n + 1), maxId).Run();
  s = TBigArray<uint32_t>();
  // Drop the sentinel's suffix, which stands first.
  std::memmove(sa.data(), sa.data() + 1, n * sizeof(uint32_t));
  sa.Truncate(n);
  return sa;
}

}  // namespace pastiche
