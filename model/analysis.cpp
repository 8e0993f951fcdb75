// The reading of the inputs, the choice of their encoding, and the gauge
// of an analysis.
#include "model/analysis.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "model/errors.h"
#include "model/int_conversion.h"
#include "model/model_builder.h"
#include "model/piece_reader.h"
#include "model/token_sink.h"
#include "model/tokenizer.h"
#include "model/utf8.h"
#include "model/vocabulary.h"
#include "model/workers.h"

namespace pastiche {

namespace {

constexpr size_t BlockSize = size_t{1} << 18;

// Whether a regular file lies on a file system whose sizes are not its
// files' contents (/proc, /sys and their kin): such a file is read as a
// stream is, to its end.
bool OnPseudoFileSystem(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// One input of the analysis. A regular file is taken as it stands when
// the analysis opens it (its size, identity and time of change), then
// closed and opened again for each pass over it (the check for UTF-8, the
// reading), one input at a time, so that many inputs need no descriptor
// each; every pass reads exactly the bytes it had, and a file that is not
// the same at the start or the end of a pass fails with "The file changed
// while it was read". A stream (standard input that is not a regular file,
// a named pipe, a terminal, a pseudo-file) is read as it comes, or held
// whole where it must be checked first; a pipe keeps its descriptor, since
// closing it would end its writer.
class TFile {
public:
  // A named input, looked at without blocking, so that a named pipe with no
  // writer yet is waited for only when its turn comes. A directory, a
  // device other than a terminal and a socket are refused.
  TFile(const std::string& name, size_t index, bool streams) : Name(name), Index(index) {
    if (name.empty()) Throw(ENOENT);
    const int fd = OpenNamed();
    struct stat info {};
    if (::fstat(fd, &info) != 0) ThrowClosing(fd, errno);
    if (S_ISDIR(info.st_mode)) ThrowClosing(fd, EISDIR, TFileKind::Directory);
    if (S_ISREG(info.st_mode)) {
      if (OnPseudoFileSystem(fd)) {
        Kind = TKind::PseudoFile;
      } else {
        Kind = TKind::Regular;
        Taken = info;
      }
      ::close(fd);
      return;
    }
    if (S_ISCHR(info.st_mode) && !::isatty(fd)) ThrowClosing(fd, ENODEV, TFileKind::CharacterDevice);
    if (S_ISBLK(info.st_mode)) ThrowClosing(fd, ENODEV, TFileKind::BlockDevice);
    if (S_ISSOCK(info.st_mode)) ThrowClosing(fd, ENXIO, TFileKind::Socket);
    // A named pipe, a pipe by another name (/dev/stdin, a process
    // substitution's /dev/fd/N) or a terminal: it may never start or never
    // end, so only where the caller can wait for it.
    if (!streams) ThrowClosing(fd, EACCES);
    Kind = TKind::Stream;
    Fd = fd;
  }
  // The standard input: a regular file from its current offset, anything
  // else as it comes. Reading it does not close it. A later standard input
  // of the same analysis gets what the first left: nothing.
  TFile(size_t index, bool atItsEnd) : Fd(STDIN_FILENO), Index(index), Owned(false) {
    struct stat info {};
    if (::fstat(Fd, &info) != 0) Throw(errno);
    if (S_ISDIR(info.st_mode)) Throw(EISDIR, TFileKind::Directory);
    Kind = TKind::Stream;
    if (S_ISREG(info.st_mode) && !OnPseudoFileSystem(Fd)) {
      const off_t at = ::lseek(Fd, 0, SEEK_CUR);
      if (at >= 0) {
        Kind = TKind::Regular;
        Taken = info;
        Start = static_cast<uint64_t>(at);
        if (atItsEnd) Start = std::max<uint64_t>(Start, FileSize(info));
      }
    }
    if (atItsEnd && Kind == TKind::Stream) Ended = true;
  }
  ~TFile() { Close(); }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  // Whether the size is known ahead: a regular file, or a stream held.
  bool Sized() const { return Kind == TKind::Regular || Holding; }
  // The bytes to read, as the file stood when it was opened.
  uint64_t Size() const {
    if (Holding) return Held.size();
    const uint64_t size = FileSize(Taken);
    return size > Start ? size - Start : 0;
  }

  // When a regular file was last changed, as it stood when it was taken,
  // in nanoseconds.
  uint64_t ChangedAt() const {
    return static_cast<uint64_t>(Taken.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(Taken.st_mtim.tv_nsec);
  }

  // Begins a pass over the input: a regular file is opened again and must
  // be the file it was; a pseudo-file is opened for its one reading.
  void Begin() {
    Position = 0;
    if (Holding || Fd >= 0 || !Owned) {
      if (Kind == TKind::Regular && !Holding) CheckSame(Fd);
      return;
    }
    try {
      Fd = OpenNamed();
    } catch (const EFileError& error) {
      // It could be opened before: it has gone, or lost its permissions.
      if (error.Error == ENOENT || error.Error == ENOTDIR || error.Error == EACCES || error.Error == EPERM)
        throw EFileError("The file changed while it was read", Index, 0);
      throw;
    }
    if (Kind == TKind::Regular) CheckSame(Fd);
  }

  // Ends a pass that read bytes of the input: a regular file must still be
  // the file it was, of the size it had, and end where that size ends (it
  // did not shrink, grow, change or make way for another file); then a
  // named one is closed. Standard input is left just after what was read.
  void End(uint64_t read) {
    if (Kind == TKind::Regular && !Holding) {
      bool changed = read != Size();
      char extra = 0;
      if (!changed && ReadAt(&extra, 1, Size(), false) != 0) changed = true;
      if (!changed) CheckSame(Fd);
      struct stat now {};
      if (!changed && Owned && ::stat(Name.c_str(), &now) == 0 && !SameFile(now)) changed = true;
      if (changed) throw EFileError("The file changed while it was read", Index, 0);
      if (!Owned) ::lseek(Fd, static_cast<off_t>(Start + read), SEEK_SET);
    }
    if (Kind != TKind::Stream) Close();
  }

  // Reads up to size bytes; 0 at the end of the input. A stream, which
  // gives what its writer has written so far, is read until the buffer is
  // full or it ends, so that its windows are counted in batches as large as
  // a file's.
  size_t Read(char* buffer, size_t size) {
    size_t got = 0;
    if (Holding || Kind == TKind::Regular) {
      got = ReadAt(buffer, size, Position);
    } else {
      while (got < size) {
        const size_t n = ReadSome(buffer + got, size - got);
        if (n == 0) break;
        got += n;
      }
    }
    Position += got;
    return got;
  }

  // Reads up to size bytes from offset (from where reading begins), within
  // the bytes the file had when it was opened; 0 at their end (or where the
  // file now ends short of them). Only where Sized.
  size_t ReadAt(char* buffer, size_t size, uint64_t offset, bool withinSize = true) {
    if (Holding) {
      if (offset >= Held.size()) return 0;
      const size_t got = static_cast<size_t>(std::min<uint64_t>(size, Held.size() - offset));
      std::memcpy(buffer, Held.data() + offset, got);
      return got;
    }
    if (withinSize) {
      if (offset >= Size()) return 0;
      size = static_cast<size_t>(std::min<uint64_t>(size, Size() - offset));
    }
    for (;;) {
      const ssize_t n = ::pread(Fd, buffer, size, static_cast<off_t>(Start + offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) Throw(errno);
    }
  }

  // Reads a stream whole into memory, so that it can be checked before its
  // first token; progress receives the bytes read so far after each block,
  // and room(total) must allow each new total.
  void Hold(const std::function<void(uint64_t)>& progress, const std::function<void(size_t)>& room) {
    Begin();
    std::vector<char> block(BlockSize);
    for (;;) {
      const size_t got = Read(block.data(), block.size());
      if (got == 0) break;
      room(Held.size() + got);
      Held.insert(Held.end(), block.data(), block.data() + got);
      if (progress) progress(Held.size());
    }
    Holding = true;
    Close();
  }
  size_t HeldBytes() const { return Held.capacity(); }

  // Ends a pass that read part of the input: a regular file must still be
  // the file it was; then a named one is closed.
  void EndPart() {
    if (Kind == TKind::Regular && !Holding) {
      CheckSame(Fd);
      struct stat now {};
      if (Owned && ::stat(Name.c_str(), &now) == 0 && !SameFile(now))
        throw EFileError("The file changed while it was read", Index, 0);
    }
    if (Kind != TKind::Stream) Close();
  }

  // Ends a pass that stopped short of the end: a named file is closed.
  void Leave() {
    if (Kind != TKind::Stream) Close();
  }

  [[noreturn]] void Throw(int error, TFileKind kind = TFileKind::Other) const {
    throw EFileError(FileErrorMessage(error), Index, error, kind);
  }

private:
  enum class TKind { Regular, PseudoFile, Stream };

  static uint64_t FileSize(const struct stat& info) {
    return info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  }

  int OpenNamed() const {
    int fd = -1;
    do fd = ::open(Name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    const int error = errno;
    // A socket cannot be opened at all; say what it is.
    struct stat info {};
    if (error == ENXIO && ::stat(Name.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) Throw(ENXIO, TFileKind::Socket);
    Throw(error);
  }
  [[noreturn]] void ThrowClosing(int fd, int error, TFileKind kind = TFileKind::Other) const {
    ::close(fd);
    Throw(error, kind);
  }
  void Close() {
    if (Owned && Fd >= 0) ::close(Fd);
    if (Owned) Fd = -1;
  }

  bool SameFile(const struct stat& now) const {
    return now.st_dev == Taken.st_dev && now.st_ino == Taken.st_ino && now.st_size == Taken.st_size &&
           now.st_mtim.tv_sec == Taken.st_mtim.tv_sec && now.st_mtim.tv_nsec == Taken.st_mtim.tv_nsec;
  }
  void CheckSame(int fd) const {
    struct stat now {};
    if (::fstat(fd, &now) != 0) Throw(errno);
    if (!SameFile(now)) throw EFileError("The file changed while it was read", Index, 0);
  }

  // One read of up to size bytes of a stream, waiting for its writer: a
  // named pipe opened without blocking has none at first, and a standard
  // input may have been left non-blocking by whoever opened it.
  size_t ReadSome(char* buffer, size_t size) {
    if (Ended) return 0;
    for (;;) {
      pollfd wait{Fd, POLLIN, 0};
      if (::poll(&wait, 1, -1) < 0 && errno != EINTR) Throw(errno);
      const ssize_t n = ::read(Fd, buffer, size);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        Ended = true;
        return 0;
      }
      if (errno != EAGAIN && errno != EINTR) Throw(errno);
    }
  }

  int Fd = -1;
  std::string Name;
  size_t Index = 0;
  bool Owned = true;
  TKind Kind = TKind::Regular;
  // A regular file as it stood when it was opened, and where reading
  // begins in it (standard input's offset).
  struct stat Taken {};
  uint64_t Start = 0;
  // Where the pass has come.
  uint64_t Position = 0;
  // A stream that has ended.
  bool Ended = false;
  // A stream read whole ahead.
  bool Holding = false;
  std::vector<char> Held;
};

// The smallest byte count after done at which the rounded percentage of size
// exceeds shown; UINT64_MAX once 100 has been shown.
uint64_t NextReportAt(int shown, uint64_t done, uint64_t size) {
  if (shown >= 100) return UINT64_MAX;
  const TUint128 halfStep = static_cast<TUint128>(2 * shown + 1) * size;
  uint64_t at = static_cast<uint64_t>((halfStep + 199) / 200);
  if (at <= done) at = done + 1;
  while (PercentOf(at, size) <= shown) ++at;
  return at;
}

// The percentages of a reading of size bytes, each reported once, in
// order, with the value it has at its own byte, as the bytes read reach it.
class TReadReports {
public:
  TReadReports(uint64_t size, bool sized) : Size(size), Next(sized ? NextReportAt(0, 0, size) : UINT64_MAX) {}
  void Reached(uint64_t done, const ProgressSink& sink) {
    while (Next <= done) {
      Shown = PercentOf(Next, Size);
      if (sink) sink(Shown);
      Next = NextReportAt(Shown, Next, Size);
    }
  }

private:
  uint64_t Size;
  int Shown = 0;
  uint64_t Next;
};

// How the inputs are to be read. Auto and Utf8 check every input whole
// first, a block at a time without moving its position (a stream is held
// in memory for it): the choice must be made before the first token, and
// one ill-formed byte anywhere makes the text code page 1250. Utf8 fails
// on such an input with where it goes wrong. Each input is checked on its
// own: the concatenation of valid UTF-8 is valid. room(bytes) must allow
// the streams to hold that many bytes in all.
TEncoding ChooseEncoding(const std::function<void(size_t bytes)>& room, std::vector<std::unique_ptr<TFile>>& files,
                         TEncodingChoice choice, const TAnalysisProgress& progress, TByteLetters letters) {
  const TEncoding byteRules = letters == TByteLetters::All ? TEncoding::Cp1250Letters : TEncoding::Cp1250;
  if (choice == TEncodingChoice::Cp1250) return byteRules;
  size_t held = 0;
  for (auto& file : files) {
    if (file->Sized()) continue;
    file->Hold(progress.Bytes, [&](size_t total) { room(held + total); });
    held += file->HeldBytes();
  }
  bool valid = true, nonAscii = false;
  // Small inputs are checked with a buffer of their size (at least a page).
  uint64_t size = 0;
  for (auto& file : files) size += file->Sized() ? file->Size() : file->HeldBytes();
  std::vector<char> buffer(static_cast<size_t>(std::clamp<uint64_t>(size + 1, 4096, BlockSize)));
  for (size_t k = 0; k < files.size() && valid; ++k) {
    TUtf8Validator validator;
    files[k]->Begin();
    for (uint64_t offset = 0;;) {
      const size_t got = files[k]->ReadAt(buffer.data(), buffer.size(), offset);
      if (got == 0) {
        // Exactly the bytes the file had, or it changed.
        files[k]->End(offset);
        validator.Finish();
        break;
      }
      if (!validator.Feed(buffer.data(), got)) {
        // The rest is not looked at; the reading opens the file again.
        files[k]->Leave();
        break;
      }
      offset += got;
    }
    if (!validator.Valid()) {
      if (choice == TEncodingChoice::Utf8)
        throw EFileError("The file is not valid UTF-8: " + validator.Describe(), k, 0);
      valid = false;
      if (progress.NotUtf8) progress.NotUtf8(k, validator.Describe());
    }
    nonAscii = nonAscii || validator.NonAscii();
  }
  if (choice == TEncodingChoice::Utf8) return TEncoding::Utf8;
  return valid && nonAscii ? TEncoding::Utf8 : byteRules;
}

// The gauge of an analysis: the reading of the inputs takes the first share
// of it (the plan's ReadingShare) and the freeze the rest, so that 100
// comes only when the model is ready. A report is passed on only when the
// percentage grows.
class TAnalysisGauge {
public:
  explicit TAnalysisGauge(const ProgressSink& sink) : Sink(sink) {}
  void ShareFor(int readingShare) { ReadingShare = readingShare; }

  // The percentage of the inputs read.
  void Reading(int percent) { Report(PercentOf(static_cast<uint64_t>(percent * ReadingShare), 100 * 100)); }
  // The steps of the freeze done. The last step is reported while the
  // freeze still lays out the root list, so its 100 is left to Finished,
  // once FinishAnalysis has returned.
  void Freezing(uint32_t done, uint32_t steps) {
    const int percent =
        ReadingShare + PercentOf(uint64_t{done} * static_cast<uint64_t>(100 - ReadingShare), uint64_t{steps} * 100);
    if (percent < 100) Report(percent);
  }
  // The analysis has finished, the model frozen (also after a failure that
  // keeps what was read); inputs that held no byte leave the gauge at 0.
  void Finished(bool anyRead) {
    if (anyRead) Report(100);
  }

private:
  void Report(int percent) {
    if (percent <= Shown) return;
    Shown = percent;
    if (Sink) Sink(percent);
  }

  const ProgressSink& Sink;
  int ReadingShare = NodeLayoutReadingShare;
  int Shown = 0;
};

// Where a reading in pieces takes over from one by one thread: the input
// being read, the bytes read so far in all and of it, and those of it read
// but not yet cut into tokens, which begin where a token does.
struct TPiecesStart {
  size_t File = 0;
  uint64_t Done = 0;
  uint64_t ReadOfFile = 0;
  std::string_view Pending;
};

// The byte reports of a reading of inputs whose sizes are not known ahead,
// as a reading by blocks of BlockSize gives them: after each block of an
// input, and at its end.
class TByteReports {
public:
  explicit TByteReports(const std::function<void(uint64_t)>& sink) : Sink(sink) {}
  // The reading of an input goes on after done bytes in all, readOfFile
  // of them its own, which have been reported.
  void Begin(uint64_t done, uint64_t readOfFile) {
    FileStart = done - readOfFile;
    Reported = readOfFile;
  }
  // readOfFile bytes of the input are read.
  void Reached(uint64_t readOfFile) {
    for (; Reported + BlockSize <= readOfFile; Reported += BlockSize)
      if (Sink) Sink(FileStart + Reported + BlockSize);
  }
  void End(uint64_t readOfFile) {
    Reached(readOfFile);
    if (readOfFile > Reported && Sink) Sink(FileStart + readOfFile);
  }

private:
  const std::function<void(uint64_t)>& Sink;
  uint64_t FileStart = 0;
  uint64_t Reported = 0;
};

// Reads inputs in pieces on the plan's threads (piece_reader.h), with the
// reports of ReadTokens: percentages of size bytes in all where sized, the
// bytes read as blocks of them would report them where not. Each chunk of
// a piece per cutting thread is cut after its last whole token, and what follows
// waits for the next chunk (or input: the inputs are one text). start says
// where a reading by one thread leaves off.
void ReadInPieces(TModelBuilder& model, std::vector<std::unique_ptr<TFile>>& files, const TAnalysisProgress& progress,
                  uint64_t size, size_t held, bool sized, const TPiecesStart& start = {}) {
  const TAnalysisPlan& plan = model.AnalysisPlan();
  // Two buffers in turn: the chunk being cut apart, and the next one being
  // read, which begins with what followed the last cut of the one before.
  // They stand before the reader, so that whatever ends the reading, the
  // reader has waited for the chunk it cuts before they go.
  std::vector<char> buffers[2];
  TPieceReader reader(model, model.Vocabulary.Encoding, plan.Threads, plan.PieceBytes);
  const size_t chunk = reader.ChunkBytes();
  for (std::vector<char>& buffer : buffers) buffer.resize(chunk + TTokenizer::Padding);
  int current = 0;
  const auto bufferBytes = [&] { return buffers[0].capacity() + buffers[1].capacity(); };
  size_t filled = start.Pending.size();
  if (filled + chunk + TTokenizer::Padding > buffers[0].size()) buffers[0].resize(filled + chunk + TTokenizer::Padding);
  if (filled > 0) std::memcpy(buffers[0].data(), start.Pending.data(), filled);
  uint64_t done = start.Done;
  TReadReports reports(size, sized);
  TByteReports byteReports(progress.Bytes);
  try {
    for (size_t k = start.File; k < files.size(); ++k) {
      uint64_t read = 0;
      if (k == start.File && start.Done > 0) {
        read = start.ReadOfFile;
      } else {
        if (progress.Opening) progress.Opening(k);
        files[k]->Begin();
      }
      byteReports.Begin(done, read);
      for (;;) {
        // A token longer than a chunk makes the buffer grow until it ends.
        std::vector<char>& buffer = buffers[current];
        if (buffer.size() < filled + chunk + TTokenizer::Padding) {
          model.CheckBudget(filled + chunk + reader.Bytes() + bufferBytes() + held);
          buffer.resize(filled + chunk + TTokenizer::Padding);
        }
        const size_t got = files[k]->Read(buffer.data() + filled, chunk);
        if (got == 0) break;
        filled += got;
        done += got;
        read += got;
        const size_t cut = reader.LastCut(buffer.data(), filled);
        if (cut > 0) {
          // This chunk is cut apart while the one before goes to the
          // builder.
          reader.Wait();
          reader.Start(buffer.data(), cut, bufferBytes() + held);
          reader.Hand(bufferBytes() + held);
          std::vector<char>& next = buffers[current ^ 1];
          if (next.size() < filled - cut + chunk + TTokenizer::Padding)
            next.resize(filled - cut + chunk + TTokenizer::Padding);
          std::memcpy(next.data(), buffer.data() + cut, filled - cut);
          filled -= cut;
          current ^= 1;
        }
        reports.Reached(done, progress.Percent);
        if (!sized) byteReports.Reached(read);
        model.CheckBudget(reader.Bytes() + bufferBytes() + held);
      }
      if (!sized) byteReports.End(read);
      files[k]->End(read);
    }
  } catch (const EFileError&) {
    // What a reading by one thread would have recorded before the failure:
    // the chunks cut, then the tokens after the last cut but for one that
    // may go on.
    reader.Wait();
    reader.Hand(bufferBytes() + held);
    TTokenizer tail(model, model.Vocabulary.Encoding);
    tail.Feed(buffers[current].data(), filled);
    throw;
  }
  reader.Feed(buffers[current].data(), filled, bufferBytes() + held);
  model.RecordWindows();
}

// Reads the inputs in order as one text. Regular files report the
// percentage of their sizes taken together; where an input's size is not
// known ahead (a pipe), the bytes read are reported instead.
void ReadTokens(TModelBuilder& model, std::vector<std::unique_ptr<TFile>>& files, const TAnalysisProgress& progress) {
  bool sized = true;
  size_t held = 0;
  for (const auto& file : files) held += file->HeldBytes();
  std::vector<uint64_t> sizes;
  for (const auto& file : files) {
    sizes.push_back(file->Sized() ? file->Size() : 0);
    sized = sized && file->Sized();
  }
  uint64_t size = 0;
  for (uint64_t part : sizes) size += part;
  const TAnalysisPlan& plan = model.AnalysisPlan();
  if (sized && plan.PieceBytes > 0 && size >= plan.PiecesFrom) {
    ReadInPieces(model, files, progress, size, held, true);
    return;
  }
  TTokenizer tokenizer(model, model.Vocabulary.Encoding);
  uint64_t done = 0;
  TReadReports reports(size, sized);

  // Small files are read with a buffer of their size (at least a page).
  const auto block = sized ? static_cast<size_t>(std::clamp<uint64_t>(size + 1, 4096, BlockSize)) : BlockSize;
  std::vector<char> buffer(block + TTokenizer::Padding);
  for (size_t k = 0; k < files.size(); ++k) {
    if (progress.Opening) progress.Opening(k);
    files[k]->Begin();
    uint64_t read = 0;
    for (;;) {
      const size_t got = files[k]->Read(buffer.data(), block);
      if (got == 0) break;
      // The whole block is tokenised and its windows counted in one batch;
      // then the percentages due within it are reported, in order, each
      // with the value it has at its own byte.
      // A stream long enough is read on in pieces from where a token of
      // this block begins (a block without one goes on by one thread).
      if (!sized && plan.PieceBytes > 0 && done + got >= plan.PiecesFrom) {
        size_t cut = 1;
        while (cut < got && !BeginsToken(buffer.data(), got, cut, model.Vocabulary.Encoding)) ++cut;
        if (cut < got) {
          tokenizer.Feed(buffer.data(), cut);
          tokenizer.Flush();
          model.RecordWindows();
          TPiecesStart start;
          start.File = k;
          start.Done = done + got;
          start.ReadOfFile = read + got;
          start.Pending = std::string_view(buffer.data() + cut, got - cut);
          if (progress.Bytes) progress.Bytes(done + got);
          ReadInPieces(model, files, progress, 0, held + buffer.capacity(), false, start);
          return;
        }
      }
      tokenizer.Feed(buffer.data(), got);
      model.RecordWindows();
      done += got;
      read += got;
      reports.Reached(done, progress.Percent);
      if (!sized && progress.Bytes) progress.Bytes(done);
      model.CheckBudget(tokenizer.PendingBytes() + held);
    }
    files[k]->End(read);
  }
  tokenizer.Flush();
  model.RecordWindows();
}

// The steps of every analysis around its reading: the previous model is
// dropped, begin(builder) begins the builder (its depth, its encoding), the
// gauge shows 0, read(builder, percent) gives it the tokens with the
// percentages of the reading, and the builder freezes what it has into the
// model, however the reading ended.
template <class TBegin, class TRead>
void RunAnalysis(TTextModel& model, const ProgressSink& progress, const TBegin& begin, const TRead& read) {
  model.DropModel();
  TModelBuilder builder(model.Settings);
  TAnalysisGauge gauge(progress);
  const auto freezing = [&](uint32_t done, uint32_t steps) { gauge.Freezing(done, steps); };
  std::exception_ptr failure;
  try {
    begin(builder);
    gauge.ShareFor(builder.AnalysisPlan().ReadingShare);
    if (progress) progress(0);
    read(builder, [&](int percent) { gauge.Reading(percent); });
  } catch (...) {
    failure = std::current_exception();
  }
  // What the failure, if any, leaves behind is the builder's to decide. A
  // failure that keeps what was read shows the gauge full, as the end of
  // the inputs does; every byte read belongs to a token.
  try {
    builder.FinishAnalysis(failure, freezing);
  } catch (...) {
    model.Adopt(builder);
    if (failure) gauge.Finished(builder.Stats.TokenCount > 0);
    throw;
  }
  model.Adopt(builder);
  gauge.Finished(builder.Stats.TokenCount > 0);
}

// The analysis at the depth that depth() gives, converted after the
// previous model is dropped.
template <class TDepth>
void Analyze(TTextModel& model, std::span<const TInput> inputs, const TDepth& depth, const TAnalysisProgress& progress,
             TEncodingChoice encoding, TByteLetters letters) {
  std::vector<std::unique_ptr<TFile>> files;
  bool standardInput = false;
  for (size_t k = 0; k < inputs.size(); ++k) {
    if (inputs[k].StandardInput) {
      files.push_back(std::make_unique<TFile>(k, standardInput));
      standardInput = true;
    } else {
      files.push_back(std::make_unique<TFile>(inputs[k].FileName, k, inputs[k].Streams));
    }
  }

  RunAnalysis(
      model, progress.Percent,
      [&](TModelBuilder& builder) {
        builder.BeginAnalysis(depth());
        builder.Vocabulary.Encoding =
            ChooseEncoding([&](size_t bytes) { builder.CheckBudget(bytes); }, files, encoding, progress, letters);
      },
      [&](TModelBuilder& builder, const ProgressSink& percent) {
        TAnalysisProgress reading = progress;
        reading.Percent = percent;
        ReadTokens(builder, files, reading);
      });
}

// The inputs read as one text at any offset, each input opened for a pass
// of its own when the reading comes to it.
class TJoinedText {
public:
  explicit TJoinedText(std::vector<std::unique_ptr<TFile>>& files) : Files(files) {
    for (const auto& file : files) {
      Starts.push_back(Bytes);
      Bytes += file->Size();
    }
  }
  ~TJoinedText() {
    if (Open < Files.size()) Files[Open]->Leave();
  }
  TJoinedText(const TJoinedText&) = delete;
  TJoinedText& operator=(const TJoinedText&) = delete;

  uint64_t Size() const { return Bytes; }

  // Reads size bytes from offset, fewer only where the text ends.
  size_t ReadAt(char* buffer, size_t size, uint64_t offset) {
    size_t got = 0;
    while (got < size && offset < Bytes) {
      size_t k = static_cast<size_t>(std::upper_bound(Starts.begin(), Starts.end(), offset) - Starts.begin()) - 1;
      while (Files[k]->Size() == 0) ++k;
      Reach(k);
      const uint64_t within = offset - Starts[k];
      const auto want = static_cast<size_t>(std::min<uint64_t>(size - got, Files[k]->Size() - within));
      const size_t n = Files[k]->ReadAt(buffer + got, want, within);
      // The file is shorter than it was when it was taken.
      if (n != want) throw EFileError("The file changed while it was read", k, 0);
      got += n;
      offset += n;
    }
    return got;
  }

  // Ends the reading: the file open must still be the one it was.
  void Finish() {
    if (Open < Files.size()) Files[std::exchange(Open, Files.size())]->EndPart();
  }

private:
  void Reach(size_t k) {
    if (Open == k) return;
    Finish();
    Files[k]->Begin();
    Open = k;
  }

  std::vector<std::unique_ptr<TFile>>& Files;
  std::vector<uint64_t> Starts;
  uint64_t Bytes = 0;
  size_t Open = SIZE_MAX;
};

// The first position from p on at which a token of text begins whatever
// follows; the text's end where none does.
uint64_t CutAt(TJoinedText& text, uint64_t p, TEncoding encoding) {
  const uint64_t size = text.Size();
  if (p == 0 || p >= size) return std::min(p, size);
  // Each look goes back to the character before p and on to the whole
  // character at each position looked at.
  constexpr size_t Around = 4;
  std::vector<char> buffer(size_t{1} << 16);
  for (;;) {
    const uint64_t base = p - std::min<uint64_t>(p, Around);
    const size_t got = text.ReadAt(buffer.data(), buffer.size(), base);
    const bool ends = base + got >= size;
    const size_t limit = ends ? got : got - Around;
    for (auto q = static_cast<size_t>(p - base); q < limit; ++q)
      if (BeginsToken(buffer.data(), got, q, encoding)) return base + q;
    if (ends) return size;
    p = base + limit;
  }
}

// Where piece k of count begins before its cut moves to a token: an equal
// share of the text's bytes each.
uint64_t ShareStart(uint64_t size, uint32_t k, uint32_t count) {
  return static_cast<uint64_t>(static_cast<TUint128>(size) * k / count);
}

// What every piece of a text computes alike and a piece of another text
// most likely does not: the inputs' sizes and times of change (a file
// changed between the readings of two pieces is another text), and the
// bytes at 65 places spread evenly over the text.
uint64_t Fingerprint(TJoinedText& text, std::span<const std::unique_ptr<TFile>> files) {
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) throw EOutOfMemory();
  const std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> owner(state, XXH3_freeState);
  XXH3_64bits_reset(state);
  const uint64_t inputs = files.size();
  XXH3_64bits_update(state, &inputs, sizeof inputs);
  for (const auto& file : files) {
    const uint64_t facts[2] = {file->Size(), file->ChangedAt()};
    XXH3_64bits_update(state, facts, sizeof facts);
  }
  constexpr uint32_t Places = 64;
  std::vector<char> sample(4096);
  for (uint32_t k = 0; k <= Places; ++k) {
    const size_t got = text.ReadAt(sample.data(), sample.size(), ShareStart(text.Size(), k, Places));
    XXH3_64bits_update(state, sample.data(), got);
  }
  return XXH3_64bits_digest(state);
}

// Takes a piece's tokens into a vocabulary of its own, up to a limit.
struct TPieceSink final : TTokenSink {
  TVocabulary Vocabulary;
  std::vector<TokenId> Ids;
  size_t Limit = SIZE_MAX;
  size_t Budget = 0;

  void AddTokens(const char* text, std::span<const TTokenSpan> tokens) override {
    const size_t at = Ids.size();
    const size_t take = std::min(tokens.size(), Limit - std::min(Limit, at));
    Ids.resize(at + take);
    Vocabulary.FindOrAddWords(text, tokens.first(take), Ids.data() + at);
  }
  void AddToken(std::string_view token) override {
    if (Ids.size() < Limit) Ids.push_back(Vocabulary.FindOrAddWord(token));
  }
  void CheckRoom(size_t extraBytes) const override {
    if (extraBytes > Budget || Bytes() > Budget - extraBytes) throw EOutOfMemory();
  }
  bool Full() const { return Ids.size() >= Limit; }
  size_t Bytes() const { return Vocabulary.VocabularyBytes() + Ids.capacity() * sizeof(TokenId); }
};

}  // namespace

void AnalyzeFiles(TTextModel& model, std::span<const TInput> inputs, std::string_view depthText,
                  const TAnalysisProgress& progress, TEncodingChoice encoding, TByteLetters letters) {
  Analyze(
      model, inputs, [&] { return StrToInt(depthText); }, progress, encoding, letters);
}

void AnalyzeFiles(TTextModel& model, std::span<const TInput> inputs, int32_t depth, const TAnalysisProgress& progress,
                  TEncodingChoice encoding, TByteLetters letters) {
  Analyze(
      model, inputs, [&] { return depth; }, progress, encoding, letters);
}

void AnalyzeFile(TTextModel& model, const std::string& fileName, std::string_view depthText,
                 const ProgressSink& progress, TEncodingChoice encoding) {
  TInput input{fileName, false};
  input.Streams = false;
  TAnalysisProgress reports;
  reports.Percent = progress;
  AnalyzeFiles(model, std::span<const TInput>(&input, 1), depthText, reports, encoding);
}

void ReadTextPieces(const TTrieSettings& settings, std::span<const TInput> inputs, int32_t depth, uint32_t first,
                    uint32_t last, uint32_t count, const TAnalysisProgress& progress,
                    const std::function<void(TTextPiece&& piece)>& take, TEncodingChoice encoding,
                    TByteLetters letters) {
  if (depth < 1 || depth > MaxDepth) throw EModelError("Depth must be from 1 to 100");
  std::vector<std::unique_ptr<TFile>> files;
  for (size_t k = 0; k < inputs.size(); ++k) {
    if (inputs[k].StandardInput)
      throw EFileError("A piece is cut from files whose size is known, not from a stream", k, 0);
    files.push_back(std::make_unique<TFile>(inputs[k].FileName, k, false));
    if (!files.back()->Sized())
      throw EFileError("A piece is cut from files whose size is known, not from a stream", k, 0);
  }
  // (Only a stream is held, and a piece is never cut from one.)
  const auto room = [&](size_t bytes) {
    if (bytes > settings.MemoryBudget) throw EOutOfMemory();
  };
  const TEncoding encodingChosen = ChooseEncoding(room, files, encoding, progress, letters);

  TJoinedText text(files);
  const uint64_t fingerprint = Fingerprint(text, files);
  // The progress is that of the bytes of the pieces asked for.
  const uint64_t begin = CutAt(text, ShareStart(text.Size(), first, count), encodingChosen);
  const uint64_t end = std::max(begin, CutAt(text, ShareStart(text.Size(), last + 1, count), encodingChosen));
  const auto endOf = [&](uint32_t index, uint64_t from) {
    return index == last ? end : std::max(from, CutAt(text, ShareStart(text.Size(), index + 1, count), encodingChosen));
  };
  TReadReports reports(end - begin, true);
  if (progress.Percent) progress.Percent(0);

  // Hands on the piece whose own tokens, and those that follow them, sink
  // holds.
  const auto hand = [&](uint32_t index, uint64_t from, uint64_t to, TPieceSink& sink) {
    TTextPiece piece;
    TPieceInfo& info = piece.Info;
    info.First = info.Last = index;
    info.Count = count;
    info.Depth = depth;
    info.Encoding = encodingChosen;
    info.TextBytes = text.Size();
    info.Fingerprint = fingerprint;
    info.Begin = from;
    info.End = to;
    info.Tokens = sink.Limit - static_cast<size_t>(depth - 1);
    info.LookAhead = sink.Ids.size() - info.Tokens;
    piece.Ids = std::move(sink.Ids);
    for (TokenId id = 1; id < sink.Vocabulary.NextId; ++id) {
      const std::string& word = sink.Vocabulary.Words[static_cast<size_t>(id)];
      piece.WordText.insert(piece.WordText.end(), word.begin(), word.end());
      piece.WordEnds.push_back(piece.WordText.size());
    }
    take(std::move(piece));
  };
  // Reads on from the text at from, where a piece's own tokens end, until
  // there are enough tokens after them, or the text ends.
  const auto readLookAhead = [&](uint64_t from, TPieceSink& sink, std::vector<char>& buffer, size_t block) {
    if (sink.Full()) return;
    TTokenizer tokenizer(sink, encodingChosen);
    for (uint64_t at = from; at < text.Size() && !sink.Full();) {
      const size_t got = text.ReadAt(buffer.data(), block, at);
      tokenizer.Feed(buffer.data(), got);
      at += got;
      sink.CheckRoom(tokenizer.PendingBytes() + buffer.size());
    }
    if (!sink.Full()) tokenizer.Flush();
  };

  const int threads = last > first ? std::max(1, settings.Threads) : 1;
  if (threads == 1) {
    uint64_t cut = begin;
    for (uint32_t index = first; index <= last; ++index) {
      const uint64_t from = cut, to = endOf(index, cut);
      cut = to;
      // The piece's own tokens end where it does, since a token begins
      // there whatever follows.
      TPieceSink sink;
      sink.Budget = settings.MemoryBudget;
      const size_t block = static_cast<size_t>(std::clamp<uint64_t>(to - from + 1, 4096, BlockSize));
      std::vector<char> buffer(block + TTokenizer::Padding);
      sink.CheckRoom(buffer.size());
      {
        TTokenizer tokenizer(sink, encodingChosen);
        for (uint64_t at = from; at < to;) {
          const size_t got = text.ReadAt(buffer.data(), static_cast<size_t>(std::min<uint64_t>(block, to - at)), at);
          tokenizer.Feed(buffer.data(), got);
          at += got;
          reports.Reached(at - begin, progress.Percent);
          sink.CheckRoom(tokenizer.PendingBytes() + buffer.size());
        }
        tokenizer.Flush();
      }
      sink.Limit = sink.Ids.size() + static_cast<size_t>(depth - 1);
      readLookAhead(to, sink, buffer, block);
      hand(index, from, to, sink);
    }
  } else {
    // A piece per member at once: their bytes are read here, with some
    // after them for the last one's look-ahead, and each is cut into
    // tokens on a thread of its own, a segment at a time; they are handed
    // on in order, each piece's failure where its turn comes.
    TWorkers crew(threads);
    const auto members = static_cast<uint32_t>(crew.Count());
    constexpr size_t Beyond = size_t{1} << 16, Segment = size_t{1} << 16;
    std::vector<char> bytes;
    std::vector<uint64_t> bounds;
    std::vector<TPieceSink> sinks(members);
    std::vector<std::exception_ptr> failures(members);
    std::vector<char> buffer(Segment + TTokenizer::Padding);
    for (uint32_t from = first; from <= last;) {
      const uint32_t pieces = std::min(members, last - from + 1);
      const uint64_t low = from == first ? begin : bounds.back();
      bounds.assign(1, low);
      for (uint32_t k = 0; k < pieces; ++k) bounds.push_back(endOf(from + k, bounds.back()));
      const uint64_t high = std::min(text.Size(), bounds.back() + Beyond);
      // Each piece's share of the bytes counts against its budget.
      if (high - low > uint64_t{settings.MemoryBudget} * pieces) throw EOutOfMemory();
      bytes.resize(static_cast<size_t>(high - low) + TTokenizer::Padding);
      for (uint64_t at = low; at < high;)
        at += text.ReadAt(bytes.data() + (at - low), static_cast<size_t>(std::min<uint64_t>(BlockSize, high - at)), at);
      crew.Run([&](int member) {
        const auto k = static_cast<uint32_t>(member);
        if (k >= pieces) return;
        TPieceSink& sink = sinks[k];
        sink = TPieceSink{};
        sink.Budget = settings.MemoryBudget;
        failures[k] = nullptr;
        try {
          const char* own = bytes.data() + (bounds[k] - low);
          const auto size = static_cast<size_t>(bounds[k + 1] - bounds[k]);
          const size_t share = size + TTokenizer::Padding;
          const auto feed = [&](TTokenizer& tokenizer, const char* at, size_t length) {
            for (size_t done = 0; done < length && !sink.Full();) {
              const size_t step = std::min(Segment, length - done);
              tokenizer.Feed(at + done, step);
              done += step;
              sink.CheckRoom(tokenizer.PendingBytes() + share);
            }
          };
          {
            TTokenizer tokenizer(sink, encodingChosen);
            feed(tokenizer, own, size);
            tokenizer.Flush();
          }
          sink.Limit = sink.Ids.size() + static_cast<size_t>(depth - 1);
          // The look-ahead, as far as the bytes read go: where they end
          // short of the text's end, a token may run on past them, and the
          // look-ahead is read again from the text.
          TTokenizer tokenizer(sink, encodingChosen);
          feed(tokenizer, own + size, static_cast<size_t>(high - bounds[k + 1]));
          if (!sink.Full() && high == text.Size()) tokenizer.Flush();
        } catch (...) {
          failures[k] = std::current_exception();
        }
      });
      for (uint32_t k = 0; k < pieces; ++k) {
        TPieceSink& sink = sinks[k];
        if (failures[k]) std::rethrow_exception(failures[k]);
        if (!sink.Full() && high < text.Size()) {
          sink.Ids.resize(sink.Limit - static_cast<size_t>(depth - 1));
          readLookAhead(bounds[k + 1], sink, buffer, Segment);
        }
        reports.Reached(bounds[k + 1] - begin, progress.Percent);
        hand(from + k, bounds[k], bounds[k + 1], sink);
        sink = TPieceSink{};
      }
      from += pieces;
    }
  }
  text.Finish();
  if (progress.Percent && end == begin) progress.Percent(100);
}

TTextPiece ReadTextPiece(const TTrieSettings& settings, std::span<const TInput> inputs, int32_t depth, uint32_t index,
                         uint32_t count, const TAnalysisProgress& progress, TEncodingChoice encoding,
                         TByteLetters letters) {
  TTextPiece read;
  ReadTextPieces(
      settings, inputs, depth, index, index, count, progress, [&](TTextPiece&& piece) { read = std::move(piece); },
      encoding, letters);
  return read;
}

void AnalyzePieces(TTextModel& model, std::span<const TPieceInfo> pieces,
                   const std::function<TTextPiece(size_t index)>& load, const TAnalysisProgress& progress) {
  CheckPieces(pieces, true);
  RunAnalysis(
      model, progress.Percent,
      [&](TModelBuilder& builder) {
        builder.BeginAnalysis(pieces.front().Depth);
        builder.Vocabulary.Encoding = pieces.front().Encoding;
      },
      [&](TModelBuilder& builder, const ProgressSink& reading) {
        uint64_t tokens = 0, done = 0;
        for (const TPieceInfo& piece : pieces) tokens += piece.Tokens;
        TReadReports reports(tokens, true);
        TPieceJoiner joiner(builder.Vocabulary, pieces.front().Depth);
        for (size_t k = 0; k < pieces.size(); ++k) {
          const TTextPiece piece = load(k);
          builder.CheckBudget(piece.Bytes());
          joiner.Add(piece, k, [&](std::span<const TokenId> ids) {
            builder.AddIds(ids);
            done += ids.size();
            reports.Reached(done, reading);
            builder.CheckBudget(piece.Bytes());
          });
        }
        joiner.Finish(pieces.size() - 1, true);
        builder.RecordWindows();
      });
}

}  // namespace pastiche
