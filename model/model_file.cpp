// The saved model's header and sections, and the loader
// that checks a file whole before it hands out a model that reads it.
#include "model/model_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "model/atomic_file.h"
#include "model/edge_layout.h"
#include "model/node_layout.h"

namespace pastiche {

namespace {

// Sections begin on a page, so that each can be mapped and given back
// apart.
constexpr uint64_t SectionAlignment = 4096;

using enum TModelSection;
constexpr auto SectionCount = static_cast<uint32_t>(TModelSection::Count);
// Indexed by TModelSection, so a new section needs its name at the same place: a name left out
// would leave a null pointer, from which the error messages would build a std::string. The names
// are plural to fit the words that follow them, as in "the nodes lie outside the file".
constexpr const char* SectionNames[SectionCount] = {"the token ends", "the token texts",     "the nodes",
                                                    "the node index", "the token sequence",  "the edge windows",
                                                    "the edge sums",  "the edge children",   "the edge starts",
                                                    "the edge ends",  "the window contexts", "the edge index"};

struct TSection {
  // Counted from the start of the file. Bytes leaves out the padding before the next section, and
  // a section without bytes is written with all three fields 0.
  uint64_t Offset;
  uint64_t Bytes;
  uint64_t Checksum;
};

// The header, at the start of the file, in the byte order of the machine
// that wrote it (ByteOrder tells which).
struct THeader {
  TFileHead Head;
  // The size of a frozen node in the build that wrote the file. The nodes are stored as they lie
  // in memory, so the loader refuses a file where this differs from its own.
  uint32_t NodeBytes;
  uint32_t EdgeLayout;  // 0: the node layout, 1: the edge layout
  int32_t Depth;
  uint32_t Encoding;  // 0: the byte rules of code page 1250, 1: UTF-8, 2: the byte rules with every letter
  uint64_t NextId;
  int64_t Windows;
  uint64_t TokenCount;
  uint64_t NodesPerLevel[MaxDepth + 1];
  uint64_t DeepBegin;  // the node layout's first deepest node
  uint32_t RootBegin;  // the edge layout's root list
  uint32_t RootEnd;
  // Twelve records of 24 bytes take the header from 888 to 1176, and the checksum ends it at 1184.
  // The fields leave no gaps, so the checksum covers no undefined padding.
  TSection Sections[SectionCount];
  uint64_t Checksum;  // of every byte before it
};
// As docs/model-format.md gives them.
static_assert(sizeof(THeader) == 1184 && offsetof(THeader, Sections) == 888 && offsetof(THeader, DeepBegin) == 872);

// T is deduced only from a std::span<const T>, which is why SaveModel wraps the arrays of words in
// one first.
template <class T>
std::span<const std::byte> BytesOf(std::span<const T> values) {
  return std::as_bytes(values);
}

// A read-only mapping of a whole file.
class TMapping {
public:
  TMapping(const void* data, size_t size) : Data(data), Size(size) {}
  ~TMapping() {
    if (Size > 0) ::munmap(const_cast<void*>(Data), Size);
  }
  // A copy would unmap the same pages a second time.
  TMapping(const TMapping&) = delete;
  TMapping& operator=(const TMapping&) = delete;

  const void* Data;
  size_t Size;
};

// What the loader needs of the file's sections: each checked to lie in the
// file, in order, and to have the size that the header's numbers imply.
class TSections {
public:
  TSections(const THeader& header, const std::byte* file, uint64_t fileSize) : Header(header), File(file) {
    // The end of the last section that has bytes. Each next one must begin at or after it, so
    // sections can neither overlap each other or the header nor stand in another order than
    // TModelSection's.
    uint64_t end = sizeof(THeader);
    for (uint32_t k = 0; k < SectionCount; ++k) {
      const TSection& section = header.Sections[k];
      // The offset of an empty section is not looked at, as Get returns before it would use it.
      if (section.Bytes == 0) continue;
      // The offset is compared with the file size before the subtraction, which could otherwise
      // wrap around. In a file of 10000 bytes a section at 8192 may hold at most 1808. This also
      // keeps Offset + Bytes below from overflowing.
      if (section.Offset % SectionAlignment != 0 || section.Offset < end || section.Offset > fileSize ||
          section.Bytes > fileSize - section.Offset)
        ThrowDamaged(std::string(SectionNames[k]) + " lie outside the file");
      end = section.Offset + section.Bytes;
    }
  }

  // The section's values, which must be exactly count; checked against its
  // checksum.
  template <class T>
  std::span<const T> Get(TModelSection k, uint64_t count) const {
    const auto index = static_cast<uint32_t>(k);
    const TSection& section = Header.Sections[index];
    // The division guards the product: 2^61 values of 8 bytes would wrap around to 0 and match an
    // empty section.
    if (count > UINT64_MAX / sizeof(T) || section.Bytes != count * sizeof(T))
      ThrowDamaged(std::string(SectionNames[index]) + " have the wrong size");
    if (count == 0) return {};
    const std::byte* data = File + section.Offset;
    // In steps, giving back the pages read.
    XXH3_state_t* state = XXH3_createState();
    if (state == nullptr) throw std::bad_alloc();
    XXH3_64bits_reset(state);
    TPassedPages read(data, true);
    // A step is at most 4 MiB, so 10 MiB are hashed as 4, 4 and 2. The streamed hash does not
    // depend on where the steps fall, so it equals the writer's, whatever parts Append was given,
    // and the one-shot hash in ResealModel.
    for (uint64_t at = 0; at < section.Bytes;) {
      const uint64_t step = std::min<uint64_t>(section.Bytes - at, uint64_t{1} << 22);
      XXH3_64bits_update(state, data + at, static_cast<size_t>(step));
      at += step;
      read.Reached(data + at);
    }
    const uint64_t checksum = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    if (checksum != section.Checksum) ThrowDamaged(std::string(SectionNames[index]) + ": checksum");
    // The values are used where they lie. The mapping begins on a page and the offset is a
    // multiple of 4096, so the pointer is aligned for T.
    return {reinterpret_cast<const T*>(data), static_cast<size_t>(count)};
  }
  // Rounds down, and leaves it to Get to refuse a remainder: 10 bytes of 4-byte values count as 2,
  // and Get then finds 8 bytes expected but 10 present.
  uint64_t Count(TModelSection k, size_t size) const { return Header.Sections[static_cast<uint32_t>(k)].Bytes / size; }

private:
  // Only a reference, so the header must outlive this object; LoadModel keeps both on its stack.
  const THeader& Header;
  const std::byte* File;
};

}  // namespace

void ThrowDamaged(const std::string& what) { throw EModelFileError("is damaged (" + what + ")"); }

TFileHead MakeFileHead(const char (&magic)[8], uint32_t version, uint32_t headerBytes) {
  TFileHead head{};
  std::memcpy(head.Magic, magic, sizeof head.Magic);
  head.Version = version;
  head.ByteOrder = FileByteOrderMark;
  head.HeaderBytes = headerBytes;
  head.DepthLimit = MaxDepth;
  return head;
}

void CheckFileHead(const TFileHead& head, uint32_t newest, uint32_t headerBytes) {
  const uint32_t byteOrder = head.ByteOrder, version = head.Version;
  // The byte order comes first, because no other number can be read without it: version 1 from a
  // machine of the other order would read as 16777216 and pass for a newer format.
  if (byteOrder != FileByteOrderMark) {
    if (byteOrder == __builtin_bswap32(FileByteOrderMark))
      throw EModelFileError("was made on a machine of the other byte order");
    ThrowDamaged("the byte order mark");
  }
  if (version > newest)
    throw EModelFileError("was made by a newer version of Pastiche (format " + std::to_string(version) + ")");
  // Compared only once the version is known not to be newer, since a newer format may have a
  // header of another size.
  if (version == 0 || head.HeaderBytes != headerBytes) ThrowDamaged("the header's size");
}

struct TModelWriter::TState {
  TState(const std::string& path) : Path(path), File(path) {}
  std::string Path;
  TAtomicFile File;
  THeader Header{};
  // The number of bytes in the file so far, which is also where the next byte goes. It starts
  // behind the place kept for the header.
  uint64_t At = sizeof(THeader);
  // The section being written, SectionCount before the first.
  uint32_t Open = SectionCount;
  XXH3_state_t* Hash = nullptr;

  // Records the size and checksum of the open section. It must run before any padding is added, or
  // the padding would count as part of the section.
  void Close() {
    if (Open == SectionCount) return;
    TSection& section = Header.Sections[Open];
    section.Bytes = At - section.Offset;
    section.Checksum = XXH3_64bits_digest(Hash);
    if (section.Bytes == 0) section = {};
  }
};

TModelWriter::TModelWriter(const std::string& path, const TModelHead& head) : State(std::make_unique<TState>(path)) {
  State->Hash = XXH3_createState();
  if (State->Hash == nullptr) throw std::bad_alloc();
  THeader& header = State->Header;
  header.Head = MakeFileHead(ModelMagic, ModelFormatVersion, sizeof(THeader));
  header.NodeBytes = sizeof(TNodeLayout::TFrozenNode);
  header.EdgeLayout = head.EdgeLayout ? 1 : 0;
  header.Depth = head.Depth;
  header.Encoding = static_cast<uint32_t>(head.Encoding);
  header.NextId = head.NextId;
  header.Windows = head.Windows;
  header.TokenCount = head.TokenCount;
  for (int32_t level = 0; level <= MaxDepth; ++level) header.NodesPerLevel[level] = head.NodesPerLevel[level];
  header.DeepBegin = head.DeepBegin;
  header.RootBegin = head.RootBegin;
  header.RootEnd = head.RootEnd;
  // The header's place, written when the sections are.
  State->File.Write(&header, sizeof header);
}

TModelWriter::~TModelWriter() {
  if (State && State->Hash != nullptr) XXH3_freeState(State->Hash);
}

void TModelWriter::Begin(TModelSection section) {
  TState& state = *State;
  state.Close();
  state.Open = static_cast<uint32_t>(section);
  // Rounds At up to a page: the first section, after a header of 1184 bytes, goes to 4096, and one
  // that would start at 5000 goes to 8192. The padding is not hashed, as the hash is reset after
  // it.
  state.File.Pad((state.At + SectionAlignment - 1) / SectionAlignment * SectionAlignment, state.At);
  state.Header.Sections[state.Open].Offset = state.At;
  XXH3_64bits_reset(state.Hash);
}

// Needs a Begin before it, which sets the section's offset and resets the hash that this adds to.
void TModelWriter::Append(const void* data, size_t size) {
  TState& state = *State;
  if (size == 0) return;
  state.File.Write(data, size);
  XXH3_64bits_update(state.Hash, data, size);
  state.At += size;
}

void TModelWriter::Finish() {
  TState& state = *State;
  // The last section has no Begin after it to close it. Its record must be filled in before the
  // header's checksum is taken, and the finished header then replaces the placeholder at 0 before
  // the file is kept.
  state.Close();
  state.Header.Checksum = XXH3_64bits(&state.Header, offsetof(THeader, Checksum));
  state.File.WriteAt(0, &state.Header, sizeof state.Header);
  state.File.Keep(state.Path);
}

void SaveModel(const TFrozenModel& model, const std::string& path) {
  const TFrozenModel::TParts& parts = model.Contents();
  TModelHead head;
  head.EdgeLayout = parts.EdgeLayout;
  head.Depth = parts.Depth;
  head.Encoding = parts.Encoding;
  head.NextId = static_cast<uint64_t>(model.NextId());
  // Without a model only the words are saved, and 0 windows tells the loader to expect no lists.
  head.Windows = model.Model() ? parts.Windows : 0;
  head.TokenCount = parts.Stats.TokenCount;
  for (int32_t level = 0; level <= MaxDepth; ++level) head.NodesPerLevel[level] = parts.Stats.NodesPerLevel[level];

  // Views of the model's own arrays, gathered before the writer is made: its constructor copies
  // head, so DeepBegin, RootBegin and RootEnd must be known by then.
  std::array<std::span<const std::byte>, SectionCount> sections{};
  const auto put = [&](TModelSection k, std::span<const std::byte> bytes) {
    sections[static_cast<uint32_t>(k)] = bytes;
  };
  put(WordEnds, BytesOf(std::span<const uint64_t>(parts.WordEnds.data(), parts.WordEnds.size())));
  put(WordText, BytesOf(std::span<const char>(parts.WordText.data(), parts.WordText.size())));
  // The token sequence runs to the end of the last window: a text shorter
  // than the depth has none.
  if (parts.Edges && model.Model()) put(Tokens, BytesOf(parts.Edges->Tokens()));
  if (model.Model() && !parts.EdgeLayout) {
    const TNodeLayout::TImage image = parts.Nodes->Image();
    head.DeepBegin = image.DeepBegin;
    put(Nodes, BytesOf(image.Nodes));
    put(NodeRootChoices, BytesOf(image.RootChoices));
  } else if (model.Model()) {
    const TEdgeLayout::TImage image = parts.Edges->Image();
    head.RootBegin = image.RootBegin;
    head.RootEnd = image.RootEnd;
    put(EdgePos, BytesOf(image.EdgePos));
    put(EdgeSums, BytesOf(image.Sums));
    put(EdgeChildren, BytesOf(image.EdgeChildren));
    put(EdgeFrom, BytesOf(image.EdgeFrom));
    put(EdgeTo, BytesOf(image.EdgeTo));
    put(WindowContext, BytesOf(image.WindowContext));
    put(EdgeRootChoices, BytesOf(image.RootChoices));
  }
  TModelWriter writer(path, head);
  for (uint32_t k = 0; k < SectionCount; ++k) {
    if (sections[k].empty()) continue;
    writer.Begin(static_cast<TModelSection>(k));
    writer.Append(sections[k].data(), sections[k].size());
  }
  writer.Finish();
}

void ResealModel(std::span<std::byte> bytes) {
  if (bytes.size() < sizeof(THeader)) return;
  THeader header;
  // Worked on as a copy, since the bytes need not be aligned for a THeader. A section that reaches
  // past the end keeps its old checksum, as there is nothing whole to hash.
  std::memcpy(&header, bytes.data(), sizeof header);
  for (TSection& section : header.Sections)
    if (section.Offset <= bytes.size() && section.Bytes <= bytes.size() - section.Offset)
      section.Checksum = XXH3_64bits(bytes.data() + section.Offset, section.Bytes);
  header.Checksum = XXH3_64bits(&header, offsetof(THeader, Checksum));
  std::memcpy(bytes.data(), &header, sizeof header);
}

void LoadModelInto(TTextModel& model, const std::string& path, const ProgressSink& progress) {
  model.DropModel();
  if (progress) progress(0);
  try {
    // Only an EModelFileError gets the words put before it. A plain EModelError, such as the one
    // for a file that cannot be opened, passes through unchanged.
    model.Adopt(LoadModel(path));
  } catch (const EModelFileError& error) {
    throw EModelError(std::string("The saved model ") + error.what());
  }
  if (progress) progress(100);
}

bool LooksLikeSavedModel(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Both are then turned away as not regular files,
  // before anything is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info {};
  char head[sizeof ModelMagic] = {};
  const bool looks = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                     ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                     std::memcmp(head, ModelMagic, sizeof ModelMagic) == 0;
  ::close(fd);
  return looks;
}

std::shared_ptr<const TFrozenModel> LoadModel(const std::string& path) {
  int fd = -1;
  do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw EModelError(FileErrorMessage(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : errno != 0 ? errno : EACCES;
    ::close(fd);
    throw EModelError(FileErrorMessage(error));
  }
  const auto fileSize = static_cast<uint64_t>(info.st_size);
  // Comes before the mapping, since mmap refuses a length of 0 and the comparison with the magic
  // number reads 8 bytes.
  if (fileSize < sizeof ModelMagic) {
    ::close(fd);
    throw EModelFileError("not a Pastiche model");
  }
  void* data = ::mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved at once, because close may change errno. The mapping itself stays valid after the
  // descriptor is closed.
  const int mapError = errno;
  ::close(fd);
  if (data == MAP_FAILED) throw EModelError(FileErrorMessage(mapError));
  // Owns the mapping from here on, so every throw below unmaps the file.
  auto mapping = std::make_shared<const TMapping>(data, fileSize);
  const auto* file = static_cast<const std::byte*>(data);

  if (std::memcmp(file, ModelMagic, sizeof ModelMagic) != 0) throw EModelFileError("not a Pastiche model");
  if (fileSize < offsetof(TFileHead, DepthLimit)) ThrowDamaged("the header is cut short");
  THeader header{};
  // Only the first 20 bytes, up to DepthLimit, are read at first. A file of a newer format is thus
  // reported as such even if it is shorter than this build's header or keeps its checksum
  // elsewhere.
  std::memcpy(&header, file, offsetof(TFileHead, DepthLimit));
  CheckFileHead(header.Head, ModelFormatVersion, sizeof(THeader));
  if (fileSize < sizeof(THeader)) ThrowDamaged("the header is cut short");
  std::memcpy(&header, file, sizeof header);
  if (XXH3_64bits(&header, offsetof(THeader, Checksum)) != header.Checksum) ThrowDamaged("the header: checksum");
  if (header.Head.DepthLimit != static_cast<uint32_t>(MaxDepth) || header.NodeBytes != sizeof(TNodeLayout::TFrozenNode))
    throw EModelFileError("was made by a build with other limits (depths up to " +
                          std::to_string(header.Head.DepthLimit) + ")");
  // NextId of at least 1 means that the token ends have a first and a last value to read below.
  // The upper bounds let NextId fit a signed 32-bit Id and keep windows + Depth - 1 from
  // overflowing.
  if (header.Depth < 1 || header.Depth > MaxDepth || header.Encoding > 2 || header.EdgeLayout > 1 ||
      header.NextId < 1 || header.NextId > static_cast<uint64_t>(INT32_MAX) || header.Windows < 0 ||
      header.Windows > INT32_MAX)
    ThrowDamaged("the header's numbers");

  const TSections sections(header, file, fileSize);
  TFrozenModel::TParts parts;
  parts.Depth = header.Depth;
  parts.Encoding = static_cast<TEncoding>(header.Encoding);
  parts.Stats.TokenCount = header.TokenCount;
  for (int32_t level = 0; level <= MaxDepth; ++level) parts.Stats.NodesPerLevel[level] = header.NodesPerLevel[level];
  parts.Windows = header.Windows;
  parts.EdgeLayout = header.EdgeLayout == 1;
  const auto nextId = static_cast<TokenId>(header.NextId);

  // The token texts: each one non-empty, one after another.
  const std::span<const uint64_t> ends = sections.Get<uint64_t>(WordEnds, header.NextId);
  const uint64_t textBytes = ends.back();
  const std::span<const char> text = sections.Get<char>(WordText, textBytes);
  // Text Id runs from ends[Id - 1] to ends[Id]: "ab" and "c" give the ends 0, 2, 3 with NextId 3.
  // Starting at 0, rising strictly and ending at the section's size, every end lies within the
  // text.
  if (ends[0] != 0) ThrowDamaged("the token texts do not begin at 0");
  for (size_t id = 1; id < ends.size(); ++id)
    if (ends[id] <= ends[id - 1]) ThrowDamaged("the token texts are out of order at Id " + std::to_string(id));
  parts.WordEnds = TBigArray<uint64_t>::View(ends.data(), ends.size());
  parts.WordText = TBigArray<char>::View(text.data(), text.size());

  // The token sequence, where the model keeps it, is the text up to the end
  // of its last window.
  const uint64_t tokenCount = sections.Count(Tokens, sizeof(TokenId));
  const std::span<const TokenId> tokens = sections.Get<TokenId>(Tokens, tokenCount);
  const auto windows = static_cast<uint64_t>(header.Windows);
  // Each window starts one token after the last, so 10 windows of depth 3 span 10 + 3 - 1 = 12
  // tokens.
  if (tokenCount != 0 && (windows == 0 || tokenCount != windows + static_cast<uint64_t>(header.Depth) - 1 ||
                          tokenCount > header.TokenCount))
    ThrowDamaged("the token sequence does not hold the windows");
  if (parts.EdgeLayout && windows > 0 && tokenCount == 0) ThrowDamaged("the edge layout has no token sequence");

  std::string fault;
  if (windows > 0 && !parts.EdgeLayout) {
    TNodeLayout::TImage image;
    image.Depth = header.Depth;
    image.DeepBegin = header.DeepBegin;
    image.Nodes =
        sections.Get<TNodeLayout::TFrozenNode>(Nodes, sections.Count(Nodes, sizeof(TNodeLayout::TFrozenNode)));
    image.RootChoices = sections.Get<NodeRef>(NodeRootChoices, header.NextId);
    // The image is checked before View builds a layout on it, and a fault is kept to be thrown
    // once, below.
    fault = TNodeLayout::CheckImage(image, nextId, header.Windows, parts.Stats.NodesPerLevel, true);
    if (fault.empty()) parts.Nodes = std::make_unique<TNodeLayout>(TNodeLayout::View(image));
  }
  // Filled in for the node layout too, with only its depth and tokens, so that a token sequence
  // kept beside the nodes goes through the same check.
  TEdgeLayout::TImage edges;
  edges.Depth = header.Depth;
  edges.Tokens = tokens;
  if (windows > 0 && parts.EdgeLayout) {
    // The edge arrays run in parallel, so the size of the first sets the count that Get demands of
    // the other four.
    const uint64_t slots = sections.Count(EdgePos, sizeof(uint32_t));
    edges.Windows = windows;
    edges.RootBegin = header.RootBegin;
    edges.RootEnd = header.RootEnd;
    edges.EdgePos = sections.Get<uint32_t>(EdgePos, slots);
    edges.Sums = sections.Get<uint32_t>(EdgeSums, slots);
    edges.EdgeChildren = sections.Get<uint32_t>(EdgeChildren, slots);
    edges.EdgeFrom = sections.Get<uint8_t>(EdgeFrom, slots);
    edges.EdgeTo = sections.Get<uint8_t>(EdgeTo, slots);
    // At depth 1 this section must be empty.
    edges.WindowContext = sections.Get<uint32_t>(WindowContext, header.Depth >= 2 ? windows : 0);
    edges.RootChoices = sections.Get<NodeRef>(EdgeRootChoices, header.NextId);
  }
  if (fault.empty()) fault = TEdgeLayout::CheckImage(edges, nextId, true);
  if (!fault.empty()) ThrowDamaged("the lists: " + fault);
  // The sections of the other layout, or of lists that are not there, are
  // empty.
  for (auto k = static_cast<uint32_t>(Nodes); k < SectionCount; ++k) {
    const auto section = static_cast<TModelSection>(k);
    // Tokens passes here because its size was settled above. Otherwise the node layout uses the
    // sections before Tokens and the edge layout those from EdgePos on, and with no windows
    // neither uses any. An unused section was never passed to Get, so its checksum was not
    // compared; it must hold nothing.
    const bool used = section == Tokens || (windows > 0 && (parts.EdgeLayout ? section >= EdgePos : section < Tokens));
    if (!used && header.Sections[k].Bytes != 0) ThrowDamaged(std::string(SectionNames[k]) + " do not belong here");
  }
  if (tokenCount > 0 || parts.EdgeLayout) parts.Edges = std::make_unique<TEdgeLayout>(TEdgeLayout::View(edges));

  // The check read every page; generation reads only those it needs, at
  // random, so the system is asked not to read ahead or map the pages
  // around each one it reads.
  ::madvise(data, fileSize, MADV_DONTNEED);
  ::madvise(data, fileSize, MADV_RANDOM);
  // The word arrays and layouts are views into the mapping, so the model has to hold it: without
  // this the file would be unmapped on return.
  parts.Storage = mapping;
  return std::make_shared<const TFrozenModel>(std::move(parts));
}

}  // namespace pastiche
