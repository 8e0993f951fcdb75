// A file written whole or not at all: written under a temporary name beside
// its target, flushed to the disk, then renamed over the target, so that the
// target holds either what it held before or the whole new file, whatever
// happens. Saved models and saved pieces of a text are written this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pastiche {

class TAtomicFile {
public:
  // Creates the temporary file beside target. Throws EModelFileError with
  // what the system said.
  explicit TAtomicFile(const std::string& target);
  // Removes the temporary file unless it was kept.
  ~TAtomicFile();
  TAtomicFile(const TAtomicFile&) = delete;
  TAtomicFile& operator=(const TAtomicFile&) = delete;

  void Write(const void* data, size_t size);
  // Writes zero bytes from at up to to, and moves at there.
  void Pad(uint64_t to, uint64_t& at);
  // Writes size bytes at offset, among those written already.
  void WriteAt(uint64_t offset, const void* data, size_t size);
  // Flushes the file and puts it in place of target.
  void Keep(const std::string& target);

private:
  [[noreturn]] static void Fail();

  std::string Name;
  int Fd = -1;
  bool Kept = false;
};

// Removes the file that a save under way is writing, if any; safe to call
// from a signal handler, so that a save ended by a signal leaves nothing
// behind either.
void RemoveUnfinishedSave() noexcept;

}  // namespace pastiche
