// What the analyses on disk share: their temporary files, their gauge, a
// thread to close files aside, the pieces they read the text in, and the
// vocabulary's sections of the model they write.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/analysis.h"
#include "model/errors.h"
#include "model/thread_pool.h"

namespace pastiche {

class TModelWriter;
class TVocabulary;

// A temporary file, removed from its folder as soon as it is made: written
// at its end through a buffer, read anywhere.
class TSpill {
public:
  TSpill(const std::string& dir, size_t bufferBytes) : Dir(dir) {
    std::string name = dir + "/pastiche-XXXXXX";
    Fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (Fd < 0) Fail();
    ::unlink(name.c_str());
    Buffer.reserve(bufferBytes);
  }
  ~TSpill() {
    if (Fd >= 0) ::close(Fd);
  }
  TSpill(const TSpill&) = delete;
  TSpill& operator=(const TSpill&) = delete;

  void Append(const void* data, size_t size) {
    if (Buffer.size() + size > Buffer.capacity()) Flush();
    if (size > Buffer.capacity()) {
      WriteOut(data, size);
      return;
    }
    const auto* bytes = static_cast<const char*>(data);
    Buffer.insert(Buffer.end(), bytes, bytes + size);
  }
  void Flush() {
    WriteOut(Buffer.data(), Buffer.size());
    Buffer.clear();
  }
  // Flushes and gives the buffer back: what is appended later is written
  // out at once.
  void Settle() {
    Flush();
    std::vector<char>().swap(Buffer);
  }
  uint64_t Size() const { return Written + Buffer.size(); }
  // Gives the file's room back to its file system.
  void Close() {
    if (Fd >= 0) ::close(std::exchange(Fd, -1));
    std::vector<char>().swap(Buffer);
  }

  // Reads size bytes at offset, all of them written and flushed.
  void ReadAt(void* data, size_t size, uint64_t offset) const {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = ::pread(Fd, bytes, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        Fail();
      }
      bytes += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
  }
  template <class T>
  void Read(std::vector<T>& values, uint64_t first, size_t count) const {
    values.resize(count);
    ReadAt(values.data(), count * sizeof(T), first * sizeof(T));
  }

private:
  void WriteOut(const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::pwrite(Fd, bytes, std::min<size_t>(size, size_t{1} << 30), static_cast<off_t>(Written));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail();
      bytes += n;
      Written += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
  }
  [[noreturn]] void Fail() const { throw EModelError("The temporary files in " + Dir + ": " + std::strerror(errno)); }

  std::string Dir;
  int Fd = -1;
  std::vector<char> Buffer;
  uint64_t Written = 0;
};

// The percentages of the whole analysis, each passed on once, rising.
class TGauge {
public:
  explicit TGauge(const ProgressSink& sink) : Sink(sink) {}
  // done of total within the share [from, to).
  void Show(int from, int to, uint64_t done, uint64_t total) {
    const int percent = from + (total == 0 ? to - from : static_cast<int>((to - from) * done / total));
    if (percent <= Shown) return;
    Shown = percent;
    if (Sink) Sink(percent);
  }

private:
  ProgressSink Sink;
  int Shown = -1;
};

// The nodes of one level, keyed by their owner and Id, numbered in order of
// creation, which is the order of their first windows.
class TKeyedNodes {
public:
  // Room for nodes nodes without growing, at most this many bytes each: a
  // slot of 12 bytes up to four times over, and three 4-byte fields.
  static constexpr size_t ReservedBytesPerNode = 4 * 12 + 3 * 4;
  void Reserve(size_t nodes) {
    size_t slots = 16;
    while (slots < 2 * nodes) slots *= 2;
    Slots.assign(slots, TSlot{});
    Mask = slots - 1;
    Owner.reserve(nodes);
    Id.reserve(nodes);
    Count.reserve(nodes);
  }
  uint32_t FindOrAdd(uint32_t owner, uint32_t id, bool& added) {
    if (2 * (Count.size() + 1) > Slots.size()) Grow();
    for (size_t h = Hash(owner, id);; h = (h + 1) & Mask) {
      TSlot& slot = Slots[h];
      if (slot.Node == 0) {
        const auto node = static_cast<uint32_t>(Count.size());
        slot = TSlot{owner, id, node + 1};
        Owner.push_back(owner);
        Id.push_back(id);
        Count.push_back(1);
        added = true;
        return node;
      }
      if (slot.Owner == owner && slot.Id == id) {
        ++Count[slot.Node - 1];
        added = false;
        return slot.Node - 1;
      }
    }
  }
  // Fetches the slot where owner's child id is looked for first.
  void Prefetch(uint32_t owner, uint32_t id) const {
    if (!Slots.empty()) __builtin_prefetch(&Slots[Hash(owner, id)]);
  }
  size_t Size() const { return Count.size(); }
  size_t Bytes() const {
    return Slots.capacity() * sizeof(TSlot) + (Owner.capacity() + Id.capacity() + Count.capacity()) * 4;
  }
  // Gives back the table, keeping the nodes.
  void DropTable() { std::vector<TSlot>().swap(Slots); }

  std::vector<uint32_t> Owner, Id, Count;

private:
  struct TSlot {
    uint32_t Owner = 0;
    uint32_t Id = 0;
    uint32_t Node = 0;  // plus one; 0: empty
  };
  size_t Hash(uint32_t owner, uint32_t id) const {
    return static_cast<size_t>(((uint64_t{owner} << 32 | id) * 0x9E3779B97F4A7C15ull) >> 20) & Mask;
  }
  void Grow() {
    std::vector<TSlot> old;
    old.swap(Slots);
    Slots.assign(std::max<size_t>(16, 2 * old.size()), TSlot{});
    Mask = Slots.size() - 1;
    for (const TSlot& slot : old) {
      if (slot.Node == 0) continue;
      size_t h = Hash(slot.Owner, slot.Id);
      while (Slots[h].Node != 0) h = (h + 1) & Mask;
      Slots[h] = slot;
    }
  }

  std::vector<TSlot> Slots;
  size_t Mask = 0;
};

// Runs work on a kept thread, which the caller's TPooledThread joins; on
// this thread where the system has none to give.
TPooledThread RunAside(const std::function<void()>& work);

// The pieces a text is read in for an analysis that may hold limit bytes:
// threads read a piece each at once, into its tokens and a vocabulary of
// its own, in all about limit / 4, which is about a dozen bytes per byte of
// the pieces, and each within what the memory leaves. A piece is given at
// least 4 MiB, as the vocabulary of a small piece is most of it: fewer
// threads read where the memory is small.
struct TReadingPlan {
  TTrieSettings PieceSettings;
  uint32_t Pieces = 1;
};
TReadingPlan PlanReading(const TTrieSettings& settings, std::span<const TInput> inputs, size_t limit);

// Reads inputs in the plan's pieces, joined in text order into one
// vocabulary: take gets the runs of Ids in order, held(bytes) the bytes of
// each piece once its Ids are taken (to check them), and percent the
// reading's progress; progress.NotUtf8 is passed on.
void ReadJoined(const TReadingPlan& plan, std::span<const TInput> inputs, int32_t depth, TVocabulary& vocabulary,
                const TAnalysisProgress& progress, const std::function<void(int percent)>& percent,
                const std::function<void(std::span<const TokenId> ids)>& take,
                const std::function<void(size_t bytes)>& held, TEncodingChoice encoding, TByteLetters letters);

// Writes the token ends and the token texts of vocabulary.
void WriteVocabulary(TModelWriter& writer, const TVocabulary& vocabulary);

}  // namespace pastiche
