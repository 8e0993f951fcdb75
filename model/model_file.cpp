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

constexpr char Magic[8] = {'P', 'A', 'S', 'T', 'I', 'C', 'H', 'E'};
// Sections begin on a page, so that each can be mapped and given back
// apart.
constexpr uint64_t SectionAlignment = 4096;

// The sections, in the order they stand in the file. A model holds those
// of its layout; the others are empty.
enum ESection : uint32_t {
  WordEnds,
  WordText,
  Nodes,
  NodeRootChoices,
  Tokens,
  EdgePos,
  EdgeSums,
  EdgeChildren,
  EdgeFrom,
  EdgeTo,
  WindowContext,
  EdgeRootChoices,
  SectionCount
};
constexpr const char* SectionNames[SectionCount] = {"the token ends", "the token texts",     "the nodes",
                                                    "the node index", "the token sequence",  "the edge windows",
                                                    "the edge sums",  "the edge children",   "the edge starts",
                                                    "the edge ends",  "the window contexts", "the edge index"};

struct TSection {
  uint64_t Offset;
  uint64_t Bytes;
  uint64_t Checksum;
};

// The header, at the start of the file, in the byte order of the machine
// that wrote it (ByteOrder tells which).
struct THeader {
  char Magic[8];
  uint32_t Version;
  uint32_t ByteOrder;
  uint32_t HeaderBytes;
  uint32_t DepthLimit;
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
  TSection Sections[SectionCount];
  uint64_t Checksum;  // of every byte before it
};
// As docs/model-format.md gives them.
static_assert(sizeof(THeader) == 1184 && offsetof(THeader, Sections) == 888 && offsetof(THeader, DeepBegin) == 872);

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
    uint64_t end = sizeof(THeader);
    for (uint32_t k = 0; k < SectionCount; ++k) {
      const TSection& section = header.Sections[k];
      if (section.Bytes == 0) continue;
      if (section.Offset % SectionAlignment != 0 || section.Offset < end || section.Offset > fileSize ||
          section.Bytes > fileSize - section.Offset)
        ThrowDamaged(std::string(SectionNames[k]) + " lie outside the file");
      end = section.Offset + section.Bytes;
    }
  }

  // The section's values, which must be exactly count; checked against its
  // checksum.
  template <class T>
  std::span<const T> Get(ESection k, uint64_t count) const {
    const TSection& section = Header.Sections[k];
    if (count > UINT64_MAX / sizeof(T) || section.Bytes != count * sizeof(T))
      ThrowDamaged(std::string(SectionNames[k]) + " have the wrong size");
    if (count == 0) return {};
    const std::byte* data = File + section.Offset;
    // In steps, giving back the pages read.
    XXH3_state_t* state = XXH3_createState();
    if (state == nullptr) throw std::bad_alloc();
    XXH3_64bits_reset(state);
    TPassedPages read(data, true);
    for (uint64_t at = 0; at < section.Bytes;) {
      const uint64_t step = std::min<uint64_t>(section.Bytes - at, uint64_t{1} << 22);
      XXH3_64bits_update(state, data + at, static_cast<size_t>(step));
      at += step;
      read.Reached(data + at);
    }
    const uint64_t checksum = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    if (checksum != section.Checksum) ThrowDamaged(std::string(SectionNames[k]) + ": checksum");
    return {reinterpret_cast<const T*>(data), static_cast<size_t>(count)};
  }
  uint64_t Count(ESection k, size_t size) const { return Header.Sections[k].Bytes / size; }

private:
  const THeader& Header;
  const std::byte* File;
};

}  // namespace

void ThrowDamaged(const std::string& what) { throw EModelFileError("is damaged (" + what + ")"); }

void CheckFileHead(uint32_t version, uint32_t byteOrder, uint32_t sizeGiven, uint32_t newest, uint32_t headerBytes) {
  if (byteOrder != FileByteOrderMark) {
    if (byteOrder == __builtin_bswap32(FileByteOrderMark))
      throw EModelFileError("was made on a machine of the other byte order");
    ThrowDamaged("the byte order mark");
  }
  if (version > newest)
    throw EModelFileError("was made by a newer version of Pastiche (format " + std::to_string(version) + ")");
  if (version == 0 || sizeGiven != headerBytes) ThrowDamaged("the header's size");
}

void SaveModel(const TFrozenModel& model, const std::string& path) {
  const TFrozenModel::TParts& parts = model.Contents();
  THeader header{};
  std::memcpy(header.Magic, Magic, sizeof Magic);
  header.Version = ModelFormatVersion;
  header.ByteOrder = FileByteOrderMark;
  header.HeaderBytes = sizeof(THeader);
  header.DepthLimit = MaxDepth;
  header.NodeBytes = sizeof(TNodeLayout::TFrozenNode);
  header.EdgeLayout = parts.EdgeLayout ? 1 : 0;
  header.Depth = parts.Depth;
  header.Encoding = static_cast<uint32_t>(parts.Encoding);
  header.NextId = static_cast<uint64_t>(model.NextId());
  header.Windows = model.Model() ? parts.Windows : 0;
  header.TokenCount = parts.Stats.TokenCount;
  for (int32_t level = 0; level <= MaxDepth; ++level) header.NodesPerLevel[level] = parts.Stats.NodesPerLevel[level];

  std::array<std::span<const std::byte>, SectionCount> sections{};
  sections[WordEnds] = BytesOf(std::span<const uint64_t>(parts.WordEnds.data(), parts.WordEnds.size()));
  sections[WordText] = BytesOf(std::span<const char>(parts.WordText.data(), parts.WordText.size()));
  if (parts.Edges) sections[Tokens] = BytesOf(parts.Edges->Tokens());
  if (model.Model() && !parts.EdgeLayout) {
    const TNodeLayout::TImage image = parts.Nodes->Image();
    header.DeepBegin = image.DeepBegin;
    sections[Nodes] = BytesOf(image.Nodes);
    sections[NodeRootChoices] = BytesOf(image.RootChoices);
  } else if (model.Model()) {
    const TEdgeLayout::TImage image = parts.Edges->Image();
    header.RootBegin = image.RootBegin;
    header.RootEnd = image.RootEnd;
    sections[EdgePos] = BytesOf(image.EdgePos);
    sections[EdgeSums] = BytesOf(image.Sums);
    sections[EdgeChildren] = BytesOf(image.EdgeChildren);
    sections[EdgeFrom] = BytesOf(image.EdgeFrom);
    sections[EdgeTo] = BytesOf(image.EdgeTo);
    sections[WindowContext] = BytesOf(image.WindowContext);
    sections[EdgeRootChoices] = BytesOf(image.RootChoices);
  }
  uint64_t at = sizeof(THeader);
  for (uint32_t k = 0; k < SectionCount; ++k) {
    if (sections[k].empty()) continue;
    at = (at + SectionAlignment - 1) / SectionAlignment * SectionAlignment;
    header.Sections[k] = {at, sections[k].size(), XXH3_64bits(sections[k].data(), sections[k].size())};
    at += sections[k].size();
  }
  header.Checksum = XXH3_64bits(&header, offsetof(THeader, Checksum));

  TAtomicFile file(path);
  file.Write(&header, sizeof header);
  at = sizeof(THeader);
  for (uint32_t k = 0; k < SectionCount; ++k) {
    if (sections[k].empty()) continue;
    file.Pad(header.Sections[k].Offset, at);
    file.Write(sections[k].data(), sections[k].size());
    at += sections[k].size();
  }
  file.Keep(path);
}

void ResealModel(std::span<std::byte> bytes) {
  if (bytes.size() < sizeof(THeader)) return;
  THeader header;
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
    model.Adopt(LoadModel(path));
  } catch (const EModelFileError& error) {
    throw EModelError(std::string("The saved model ") + error.what());
  }
  if (progress) progress(100);
}

bool LooksLikeSavedModel(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info {};
  char head[sizeof Magic] = {};
  const bool looks = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                     ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                     std::memcmp(head, Magic, sizeof Magic) == 0;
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
  if (fileSize < sizeof Magic) {
    ::close(fd);
    throw EModelFileError("not a Pastiche model");
  }
  void* data = ::mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, fd, 0);
  const int mapError = errno;
  ::close(fd);
  if (data == MAP_FAILED) throw EModelError(FileErrorMessage(mapError));
  auto mapping = std::make_shared<const TMapping>(data, fileSize);
  const auto* file = static_cast<const std::byte*>(data);

  if (std::memcmp(file, Magic, sizeof Magic) != 0) throw EModelFileError("not a Pastiche model");
  if (fileSize < offsetof(THeader, DepthLimit)) ThrowDamaged("the header is cut short");
  THeader header{};
  std::memcpy(&header, file, offsetof(THeader, DepthLimit));
  CheckFileHead(header.Version, header.ByteOrder, header.HeaderBytes, ModelFormatVersion, sizeof(THeader));
  if (fileSize < sizeof(THeader)) ThrowDamaged("the header is cut short");
  std::memcpy(&header, file, sizeof header);
  if (XXH3_64bits(&header, offsetof(THeader, Checksum)) != header.Checksum) ThrowDamaged("the header: checksum");
  if (header.DepthLimit != static_cast<uint32_t>(MaxDepth) || header.NodeBytes != sizeof(TNodeLayout::TFrozenNode))
    throw EModelFileError("was made by a build with other limits (depths up to " + std::to_string(header.DepthLimit) +
                          ")");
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
    fault = TNodeLayout::CheckImage(image, nextId, header.Windows, parts.Stats.NodesPerLevel, true);
    if (fault.empty()) parts.Nodes = std::make_unique<TNodeLayout>(TNodeLayout::View(image));
  }
  TEdgeLayout::TImage edges;
  edges.Depth = header.Depth;
  edges.Tokens = tokens;
  if (windows > 0 && parts.EdgeLayout) {
    const uint64_t slots = sections.Count(EdgePos, sizeof(uint32_t));
    edges.Windows = windows;
    edges.RootBegin = header.RootBegin;
    edges.RootEnd = header.RootEnd;
    edges.EdgePos = sections.Get<uint32_t>(EdgePos, slots);
    edges.Sums = sections.Get<uint32_t>(EdgeSums, slots);
    edges.EdgeChildren = sections.Get<uint32_t>(EdgeChildren, slots);
    edges.EdgeFrom = sections.Get<uint8_t>(EdgeFrom, slots);
    edges.EdgeTo = sections.Get<uint8_t>(EdgeTo, slots);
    edges.WindowContext = sections.Get<uint32_t>(WindowContext, header.Depth >= 2 ? windows : 0);
    edges.RootChoices = sections.Get<NodeRef>(EdgeRootChoices, header.NextId);
  }
  if (fault.empty()) fault = TEdgeLayout::CheckImage(edges, nextId, true);
  if (!fault.empty()) ThrowDamaged("the lists: " + fault);
  // The sections of the other layout, or of lists that are not there, are
  // empty.
  for (uint32_t k = Nodes; k < SectionCount; ++k) {
    const bool used = k == Tokens || (windows > 0 && (parts.EdgeLayout ? k >= EdgePos : k < Tokens));
    if (!used && header.Sections[k].Bytes != 0) ThrowDamaged(std::string(SectionNames[k]) + " do not belong here");
  }
  if (tokenCount > 0 || parts.EdgeLayout) parts.Edges = std::make_unique<TEdgeLayout>(TEdgeLayout::View(edges));

  // The check read every page; generation reads only those it needs, at
  // random, so the system is asked not to read ahead or map the pages
  // around each one it reads.
  ::madvise(data, fileSize, MADV_DONTNEED);
  ::madvise(data, fileSize, MADV_RANDOM);
  parts.Storage = mapping;
  return std::make_shared<const TFrozenModel>(std::move(parts));
}

}  // namespace pastiche
