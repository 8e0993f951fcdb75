// The temporary file of a save, and its removal when the save does not end.
#include "model/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "model/model_file.h"

namespace pastiche {

namespace {

// The name of the file a save is writing, for RemoveUnfinishedSave: set
// while the file exists and is not yet in place.
std::atomic<const char*> Unfinished{nullptr};

}  // namespace

TAtomicFile::TAtomicFile(const std::string& target) : Name(target + ".XXXXXX") {
  Fd = ::mkstemp(Name.data());
  if (Fd < 0) Fail();
  Unfinished.store(Name.c_str());
  // The file is made readable as any new file would be.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(Fd, 0666 & ~mask) != 0) Fail();
}

TAtomicFile::~TAtomicFile() {
  if (Fd >= 0) ::close(Fd);
  if (Unfinished.exchange(nullptr) != nullptr && !Kept) ::unlink(Name.c_str());
}

void TAtomicFile::Write(const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(Fd, bytes, std::min<size_t>(size, size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail();
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

void TAtomicFile::Pad(uint64_t to, uint64_t& at) {
  static constexpr char zeros[4096] = {};
  while (at < to) {
    const auto step = static_cast<size_t>(std::min<uint64_t>(to - at, sizeof zeros));
    Write(zeros, step);
    at += step;
  }
}

void TAtomicFile::WriteAt(uint64_t offset, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(Fd, bytes, std::min<size_t>(size, size_t{1} << 30), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail();
    }
    bytes += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
}

void TAtomicFile::Keep(const std::string& target) {
  if (::fsync(Fd) != 0) Fail();
  const int fd = std::exchange(Fd, -1);
  if (::close(fd) != 0) Fail();
  if (::rename(Name.c_str(), target.c_str()) != 0) Fail();
  Unfinished.store(nullptr);
  Kept = true;
}

void TAtomicFile::Fail() { throw EModelFileError(std::strerror(errno)); }

void RemoveUnfinishedSave() noexcept {
  if (const char* name = Unfinished.exchange(nullptr)) ::unlink(name);
}

}  // namespace pastiche
