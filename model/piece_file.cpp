// The saved piece's header and sections, and the loader that checks them.
#include "model/piece_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xxhash.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "model/atomic_file.h"
#include "model/model_file.h"
#include "model/trie_records.h"

namespace pastiche {

namespace {

// Eight bytes with no closing zero, so they are compared with memcmp over sizeof Magic and not as
// a string.
constexpr char Magic[8] = {'P', 'A', 'S', 'T', 'P', 'I', 'E', 'C'};

// The order is the order of the sections in the file and their index in the header's Sections. The
// arrays of sections and names below, and the reads in ReadSections, have to keep to it.
enum ESection : uint32_t { WordEnds, WordText, Ids, SectionCount };

struct TSection {
  uint64_t Bytes;
  uint64_t Checksum;
};

// The header, at the start of the file, in the byte order of the machine
// that wrote it; the sections follow it in order, one after another.
struct THeader {
  TFileHead Head;
  // First to Last are counted from 0 and both belong to the piece: with Count 8, Last is at most
  // 7, and a First equal to Last is allowed.
  uint32_t First;
  uint32_t Last;
  uint32_t Count;
  int32_t Depth;
  uint32_t Encoding;
  // Saved as zero and not looked at by the loader, though the header's checksum covers it.
  uint32_t Unused;
  uint64_t TextBytes;
  uint64_t Fingerprint;
  uint64_t Begin;
  uint64_t End;
  uint64_t Tokens;
  // The Ids section holds Tokens + LookAhead Ids, those that follow the piece included.
  uint64_t LookAhead;
  // One more than the number of distinct tokens, as Ids start at 1; WordEnds has this many
  // entries, the first of them 0.
  uint64_t NextId;
  TSection Sections[SectionCount];
  uint64_t Checksum;
};
// 104 bytes before the sections, 3 x 16 for them and 8 for the checksum make 160. A change of
// layout stops the build here, since the struct is written to the file as it lies in memory.
static_assert(sizeof(THeader) == 160 && offsetof(THeader, Sections) == 104);

// Calls copy(in the header, in the piece) for each field that the two
// hold alike, so that a save and a load copy the same fields.
template <class THeaderRef, class TInfoRef, class TCopy>
void CopyFields(THeaderRef& header, TInfoRef& info, const TCopy& copy) {
  // Encoding and NextId are left out: the loader must check the number before it becomes a
  // TEncoding, and NextId is taken from the vocabulary when saving.
  copy(header.First, info.First);
  copy(header.Last, info.Last);
  copy(header.Count, info.Count);
  copy(header.Depth, info.Depth);
  copy(header.TextBytes, info.TextBytes);
  copy(header.Fingerprint, info.Fingerprint);
  copy(header.Begin, info.Begin);
  copy(header.End, info.End);
  copy(header.Tokens, info.Tokens);
  copy(header.LookAhead, info.LookAhead);
}

// The header of bytes, checked, and its piece.
TPieceInfo CheckHeader(const THeader& header, uint64_t fileSize) {
  // The head is checked before the checksum, because the checksum's place is known only for this
  // version's layout.
  CheckFileHead(header.Head, PieceFormatVersion, sizeof(THeader));
  if (header.Checksum != XXH3_64bits(&header, offsetof(THeader, Checksum))) ThrowDamaged("the header's checksum");
  if (header.Head.DepthLimit != MaxDepth) throw EModelFileError("was made by a build with other limits");
  TPieceInfo info;
  CopyFields(header, info, [](const auto& from, auto& to) { to = from; });
  if (info.Count == 0 || info.First > info.Last || info.Last >= info.Count) ThrowDamaged("the piece's number");
  if (info.Depth < 1 || info.Depth > MaxDepth) ThrowDamaged("the depth");
  // The number is checked before the cast, so an encoding with a higher value than Cp1250Letters
  // would need this bound raised.
  if (header.Encoding > static_cast<uint32_t>(TEncoding::Cp1250Letters)) ThrowDamaged("the way of reading");
  info.Encoding = static_cast<TEncoding>(header.Encoding);
  if (info.Begin > info.End || info.End > info.TextBytes) ThrowDamaged("the piece's bytes");
  // A window that starts at the piece's last token needs Depth - 1 tokens more: at depth 5 up to 4
  // may follow, at depth 1 none.
  if (info.LookAhead >= static_cast<uint64_t>(info.Depth)) ThrowDamaged("the tokens that follow the piece");
  // Every number of bytes below is bounded by the file's size first, so
  // that no product overflows.
  const uint64_t ids = info.Tokens + info.LookAhead;
  // In a file of 1000 bytes NextId is at most 126, as each token end takes 8 bytes. Every Id has
  // to appear, so there are no more distinct tokens than Ids, and NextId has to fit a TokenId.
  if (info.Tokens > fileSize || header.NextId == 0 || header.NextId > fileSize / 8 + 1 || header.NextId - 1 > ids ||
      header.NextId > uint64_t{INT32_MAX})
    ThrowDamaged("the number of tokens");
  if (header.Sections[WordEnds].Bytes != header.NextId * 8 || header.Sections[Ids].Bytes != ids * 4)
    ThrowDamaged("the sections' sizes");
  uint64_t size = sizeof(THeader);
  for (const TSection& section : header.Sections) {
    if (section.Bytes > fileSize) ThrowDamaged("the sections' sizes");
    size += section.Bytes;
  }
  // Once the sizes add up to the file's, the sections can be allocated and read by them without
  // passing the file's end.
  if (size != fileSize) ThrowDamaged(size < fileSize ? "bytes after the sections" : "the file is cut short");
  return info;
}

// Reads exactly size bytes at offset of fd.
void ReadExactly(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    // pread may return fewer bytes than asked for, so the loop goes on from where it stopped. It
    // leaves the descriptor's own position alone, and offsets can be read in any order.
    const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EModelError(FileErrorMessage(errno));
    }
    // The end came before the size that fstat gave, as when the file shrinks while it is read.
    if (n == 0) ThrowDamaged("the file is cut short");
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

// Refuses bytes that do not begin as a piece does: a saved model is named
// for what it is.
void CheckMagic(const void* bytes, uint64_t size) {
  // TPieceFile passes the whole file's size but a buffer of just sizeof Magic bytes, so the
  // comparisons here must not reach further.
  if (size >= sizeof ModelMagic && std::memcmp(bytes, ModelMagic, sizeof ModelMagic) == 0)
    throw EModelFileError("is a saved model, not a piece of a text");
  if (size < sizeof Magic || std::memcmp(bytes, Magic, sizeof Magic) != 0)
    throw EModelFileError("not a piece of a text saved by pastiche-cli --piece");
  if (size < sizeof(THeader)) ThrowDamaged("the header is cut short");
}

// A descriptor, closed when it goes (also when the constructor of what
// holds it throws).
struct TDescriptor {
  int Fd = -1;
  ~TDescriptor() {
    if (Fd >= 0) ::close(Fd);
  }
};

// The file at path, opened, and its header, checked.
class TPieceFile {
public:
  explicit TPieceFile(const std::string& path) {
    // O_NONBLOCK keeps the opening of a named pipe from waiting for a writer, so that the check
    // for a regular file below gets to refuse it.
    do File.Fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (File.Fd < 0 && errno == EINTR);
    if (File.Fd < 0) throw EModelError(FileErrorMessage(errno));
    struct stat info {};
    if (::fstat(File.Fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      const int error = S_ISDIR(info.st_mode) ? EISDIR : errno != 0 ? errno : EACCES;
      throw EModelError(FileErrorMessage(error));
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    char magic[sizeof Magic] = {};
    if (size >= sizeof Magic) ReadExactly(File.Fd, magic, sizeof magic, 0);
    CheckMagic(magic, size);
    // CheckMagic has made sure by now that the file is long enough for a whole header.
    ReadExactly(File.Fd, &Header, sizeof Header, 0);
    Info = CheckHeader(Header, size);
  }

  TDescriptor File;
  THeader Header{};
  TPieceInfo Info;
};

// Checks the sections of a piece read whole.
void CheckSections(const THeader& header, const TTextPiece& piece) {
  const std::span<const std::byte> sections[SectionCount] = {std::as_bytes(std::span(piece.WordEnds)),
                                                             std::as_bytes(std::span(piece.WordText)),
                                                             std::as_bytes(std::span(piece.Ids))};
  static constexpr const char* names[SectionCount] = {"the token ends", "the token texts", "the token sequence"};
  for (uint32_t k = 0; k < SectionCount; ++k)
    if (XXH3_64bits(sections[k].data(), sections[k].size()) != header.Sections[k].Checksum)
      ThrowDamaged(std::string(names[k]) + ": its checksum");
  // WordEnds has an entry 0 even for a piece without tokens, as CheckHeader refuses a NextId of 0.
  if (piece.WordEnds[0] != 0 || piece.WordEnds.back() != piece.WordText.size()) ThrowDamaged("the token ends");
  // Strictly rising ends mean that no token is empty and, with both outer ends fixed, that each
  // lies within the text. Tokens "a" and "bc" give 0, 1, 3.
  for (size_t id = 1; id < piece.WordEnds.size(); ++id)
    if (piece.WordEnds[id] <= piece.WordEnds[id - 1]) ThrowDamaged("the token ends: token " + std::to_string(id));
  // The Ids stand in order of first appearance, and each appears.
  TokenId met = 0;
  for (size_t i = 0; i < piece.Ids.size(); ++i) {
    const TokenId id = piece.Ids[i];
    // The Ids 1, 2, 1, 3 pass and leave met at 3; 1, 3 is refused at the second, since only 1 or 2
    // may stand there.
    if (id < 1 || id > met + 1) ThrowDamaged("the token sequence: token " + std::to_string(i));
    if (id == met + 1) ++met;
  }
  // Equality also rules out Ids beyond the vocabulary, which would have carried met past NextId -
  // 1.
  if (met + 1 != piece.NextId()) ThrowDamaged("the token sequence: a token that never appears");
}

// The piece of header and info, its sections read by read(to, bytes, at)
// from where the header ends, and checked.
template <class TRead>
TTextPiece ReadSections(const THeader& header, const TPieceInfo& info, const TRead& read) {
  TTextPiece piece;
  piece.Info = info;
  piece.WordEnds.resize(static_cast<size_t>(header.NextId));
  piece.WordText.resize(static_cast<size_t>(header.Sections[WordText].Bytes));
  piece.Ids.resize(static_cast<size_t>(header.Sections[Ids].Bytes / 4));
  uint64_t at = sizeof(THeader);
  const auto take = [&](void* to, size_t bytes) {
    // An empty section is stepped over, as its vector may have no memory to point to.
    if (bytes > 0) read(to, bytes, at);
    at += bytes;
  };
  take(piece.WordEnds.data(), piece.WordEnds.size() * sizeof(uint64_t));
  take(piece.WordText.data(), piece.WordText.size());
  take(piece.Ids.data(), piece.Ids.size() * sizeof(TokenId));
  CheckSections(header, piece);
  return piece;
}

}  // namespace

void SavePiece(const TTextPiece& piece, const std::string& path) {
  THeader header{};
  header.Head = MakeFileHead(Magic, PieceFormatVersion, sizeof(THeader));
  const TPieceInfo& info = piece.Info;
  CopyFields(header, info, [](auto& to, const auto& from) { to = from; });
  header.Encoding = static_cast<uint32_t>(info.Encoding);
  header.NextId = static_cast<uint64_t>(piece.NextId());
  const std::span<const std::byte> sections[SectionCount] = {std::as_bytes(std::span(piece.WordEnds)),
                                                             std::as_bytes(std::span(piece.WordText)),
                                                             std::as_bytes(std::span(piece.Ids))};
  for (uint32_t k = 0; k < SectionCount; ++k)
    header.Sections[k] = {sections[k].size(), XXH3_64bits(sections[k].data(), sections[k].size())};
  // Comes after every other field is set, the sections' checksums among them, because it covers
  // all that precedes it.
  header.Checksum = XXH3_64bits(&header, offsetof(THeader, Checksum));

  TAtomicFile file(path);
  file.Write(&header, sizeof header);
  for (const std::span<const std::byte> section : sections) file.Write(section.data(), section.size());
  // Reached only when every write has succeeded; a write that throws leaves path without the new
  // piece.
  file.Keep(path);
}

// The sections' sizes are checked against the file's, but their contents are not read.
TPieceInfo ReadPieceInfo(const std::string& path) { return TPieceFile(path).Info; }

TTextPiece LoadPiece(const std::string& path) {
  // The sections are read through the descriptor that gave the header, so both come from one file
  // even if path is replaced meanwhile.
  const TPieceFile file(path);
  return ReadSections(file.Header, file.Info,
                      [&](void* to, size_t bytes, uint64_t at) { ReadExactly(file.File.Fd, to, bytes, at); });
}

TTextPiece ParsePiece(std::span<const std::byte> bytes) {
  CheckMagic(bytes.data(), bytes.size());
  THeader header{};
  // Copied out because the bytes may not be aligned for a THeader; CheckMagic has to come first,
  // as it ensures there are enough of them.
  std::memcpy(&header, bytes.data(), sizeof header);
  const TPieceInfo info = CheckHeader(header, bytes.size());
  return ReadSections(header, info,
                      [&](void* to, size_t size, uint64_t at) { std::memcpy(to, bytes.data() + at, size); });
}

void ResealPiece(std::span<std::byte> bytes) {
  if (bytes.size() < sizeof(THeader)) return;
  THeader header{};
  std::memcpy(&header, bytes.data(), sizeof header);
  uint64_t at = sizeof header;
  for (TSection& section : header.Sections) {
    // The sizes are unchecked here, and comparing with what is left cannot overflow. With 200
    // bytes, 40 follow the header: a first section of 50 ends the loop, and the sections from
    // there on keep their old checksums.
    if (at > bytes.size() || section.Bytes > bytes.size() - at) break;
    section.Checksum = XXH3_64bits(bytes.data() + at, section.Bytes);
    at += section.Bytes;
  }
  header.Checksum = XXH3_64bits(&header, offsetof(THeader, Checksum));
  std::memcpy(bytes.data(), &header, sizeof header);
}

}  // namespace pastiche
