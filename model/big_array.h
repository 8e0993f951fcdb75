// A fixed-size array of trivially copyable values for the model's large
// tables. Large arrays are mapped straight from the system, zero-filled, and
// asked to be backed by huge pages: the trie is read and written at random,
// and with small pages nearly every access would also miss the address
// translation cache. Freeing one is a single unmap, so a model of millions
// of nodes is dropped in a few calls. An array may also be a view of values
// that lie elsewhere (a saved model's mapping), which it only reads.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace pastiche {

// Gives back, as a pass over a read-only mapping of a file goes, the pages
// it has passed, so that a check of a whole file keeps little of it
// resident (the pages stay in the system's cache, and are read again from
// there if need be). Does nothing unless enabled: the pages of the
// process's own memory would be lost.
class TPassedPages {
public:
  TPassedPages(const void* begin, bool enabled) : Next(reinterpret_cast<uintptr_t>(begin)), Enabled(enabled) {}
  // The pass has come to at.
  void Reached(const void* at) {
    if (!Enabled) return;
    const uintptr_t to = reinterpret_cast<uintptr_t>(at) / Page * Page;
    if (to < Next + Step) return;
    const uintptr_t from = (Next + Page - 1) / Page * Page;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    Next = to;
  }

private:
  static constexpr uintptr_t Page = 4096;
  static constexpr uintptr_t Step = uintptr_t{8} << 20;
  uintptr_t Next;
  bool Enabled;
};

template <class T>
class TBigArray {
  static_assert(std::is_trivially_copyable_v<T>);

public:
  TBigArray() = default;
  // size values, all bits zero. Throws std::bad_alloc when the system
  // refuses the memory.
  explicit TBigArray(size_t size) : Size(size) {
    if (size == 0) return;
    const size_t bytes = size * sizeof(T);
    if (bytes < MapThreshold) {
      // Aligned to a cache line, so that a value of a line's size is read
      // in one.
      const size_t rounded = (bytes + LineSize - 1) / LineSize * LineSize;
      Data = static_cast<T*>(std::aligned_alloc(LineSize, rounded));
      if (Data == nullptr) throw std::bad_alloc();
      std::memset(static_cast<void*>(Data), 0, rounded);
      return;
    }
    Mapped = (bytes + HugePage - 1) / HugePage * HugePage;
    Data = static_cast<T*>(MapAligned(Mapped));
    Held = size;
  }
  // A view of size values at data, which must outlive it and which it never
  // writes or frees: only the const readers may be used.
  static TBigArray View(const T* data, size_t size) {
    TBigArray view;
    view.Data = const_cast<T*>(data);
    view.Size = size;
    view.Borrowed = true;
    return view;
  }
  ~TBigArray() { Free(); }
  TBigArray(TBigArray&& other) noexcept { Take(other); }
  TBigArray& operator=(TBigArray&& other) noexcept {
    if (this != &other) {
      Free();
      Take(other);
    }
    return *this;
  }
  TBigArray(const TBigArray&) = delete;
  TBigArray& operator=(const TBigArray&) = delete;

  size_t size() const { return Size; }
  bool empty() const { return Size == 0; }
  T* data() { return Data; }
  const T* data() const { return Data; }
  T& operator[](size_t i) { return Data[i]; }
  const T& operator[](size_t i) const { return Data[i]; }
  T* begin() { return Data; }
  T* end() { return Data + Size; }
  const T* begin() const { return Data; }
  const T* end() const { return Data + Size; }
  // Makes the array size values long (size >= size()), keeping the values
  // it holds; the new ones are zero. A mapped array keeps its pages: they
  // are moved, not copied, to the larger mapping.
  void Grow(size_t size) {
    if (size <= Size) return;
    const size_t bytes = size * sizeof(T);
    if (Mapped == 0) {
      TBigArray bigger(size);
      if (Size != 0) std::memcpy(static_cast<void*>(bigger.Data), Data, Size * sizeof(T));
      *this = std::move(bigger);
      return;
    }
    // Values that Truncate dropped are still in the mapping.
    if (Held > Size) std::memset(static_cast<void*>(Data + Size), 0, (std::min(size, Held) - Size) * sizeof(T));
    if (bytes > Mapped) {
      const size_t mapped = (bytes + HugePage - 1) / HugePage * HugePage;
      void* target = MapAligned(mapped);
      if (::mremap(Data, Mapped, Mapped, MREMAP_MAYMOVE | MREMAP_FIXED, target) == MAP_FAILED) {
        std::memcpy(target, Data, Size * sizeof(T));
        ::munmap(Data, Mapped);
      }
      Data = static_cast<T*>(target);
      Mapped = mapped;
    }
    Held = std::max(Held, size);
    Size = size;
  }
  // Gives back to the system the whole huge pages of a mapped array that
  // lie within values [first, last), which must not be read again: an
  // array being copied elsewhere can go as the copy passes it. A heap
  // array keeps its memory.
  void Discard(size_t first, size_t last) {
    if (Mapped == 0) return;
    const auto start = reinterpret_cast<uintptr_t>(Data);
    const uintptr_t from = (start + first * sizeof(T) + HugePage - 1) / HugePage * HugePage;
    const uintptr_t to = (start + last * sizeof(T)) / HugePage * HugePage;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  // Keeps the first size values (size <= size()); the memory stays mapped.
  void Truncate(size_t size) { Size = size; }
  // The bytes the array holds, for the memory budget.
  size_t Bytes() const { return Size * sizeof(T); }

private:
  static constexpr size_t HugePage = size_t{2} << 20;
  static constexpr size_t MapThreshold = size_t{1} << 20;
  static constexpr size_t LineSize = 64;
  static_assert(alignof(T) <= LineSize);

  // bytes (a multiple of HugePage) of zero pages on a huge-page boundary.
  static void* MapAligned(size_t bytes) {
    // Over-map by one huge page so that the array can start on a huge-page
    // boundary, then give back the ends.
    void* raw = ::mmap(nullptr, bytes + HugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + HugePage - 1) / HugePage * HugePage;
    if (aligned > start) ::munmap(raw, aligned - start);
    if (aligned + bytes < start + bytes + HugePage)
      ::munmap(reinterpret_cast<void*>(aligned + bytes), start + HugePage - aligned);
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }

  void Free() {
    if (Borrowed) Borrowed = false;
    else if (Mapped != 0) ::munmap(Data, Mapped);
    else std::free(Data);
    Data = nullptr;
    Size = 0;
    Held = 0;
    Mapped = 0;
  }
  void Take(TBigArray& other) {
    Data = std::exchange(other.Data, nullptr);
    Size = std::exchange(other.Size, 0);
    Held = std::exchange(other.Held, 0);
    Mapped = std::exchange(other.Mapped, 0);
    Borrowed = std::exchange(other.Borrowed, false);
  }

  T* Data = nullptr;
  size_t Size = 0;
  size_t Held = 0;        // the most values the array has held since it was mapped
  size_t Mapped = 0;      // bytes mapped at Data, 0 when allocated from the heap
  bool Borrowed = false;  // a view: Data belongs to someone else
};

}  // namespace pastiche
