// Saved models: a frozen model written to a file as its arrays lie in
// memory, and mapped back, so that generation can start from a file without
// the text it was learnt from. The format is described in
// docs/model-format.md; a file may come from anywhere and is checked whole
// before any of it is read as a model.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "model/encoding.h"
#include "model/errors.h"
#include "model/frozen_model.h"
#include "model/progress.h"
#include "model/text_model.h"

namespace pastiche {

// A saved model that cannot be read, or a model that cannot be saved; the
// message names no file (the caller does): "not a Pastiche model", "was
// made by a newer version of Pastiche (format 2)", "is damaged (...)", or
// what the system said.
class EModelFileError : public EModelError {
public:
  using EModelError::EModelError;
};

// The format this build writes, and the newest it reads.
inline constexpr uint32_t ModelFormatVersion = 1;

// The magic number of a saved model.
inline constexpr char ModelMagic[8] = {'P', 'A', 'S', 'T', 'I', 'C', 'H', 'E'};

// What the files that Pastiche saves (models, and pieces of a text) have in
// common: a header that begins with its magic number, its format's
// version, a byte order mark as the writer stores it, its own size and the
// deepest depth the writer allows.
inline constexpr uint32_t FileByteOrderMark = 0x01020304;
struct TFileHead {
  char Magic[8];
  uint32_t Version;
  uint32_t ByteOrder;
  uint32_t HeaderBytes;
  uint32_t DepthLimit;
};
// The head of a file that this build writes.
TFileHead MakeFileHead(const char (&magic)[8], uint32_t version, uint32_t headerBytes);
// Throws EModelFileError "is damaged (<what>)".
[[noreturn]] void ThrowDamaged(const std::string& what);
// Refuses a head of another byte order, of a version above newest, or of a
// size other than headerBytes (the magic number is the caller's to check,
// the depth limit too, once the header's checksum holds).
void CheckFileHead(const TFileHead& head, uint32_t newest, uint32_t headerBytes);

// The sections of a saved model, in the order they stand in the file. A
// model holds those of its layout; the others are empty.
enum class TModelSection : uint32_t {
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
  Count
};

// What a saved model's header says besides where its sections lie.
struct TModelHead {
  bool EdgeLayout = false;
  int32_t Depth = 0;
  TEncoding Encoding = TEncoding::Cp1250;
  uint64_t NextId = 1;
  int64_t Windows = 0;
  uint64_t TokenCount = 0;
  std::array<uint64_t, MaxDepth + 1> NodesPerLevel{};
  uint64_t DeepBegin = 0;  // the node layout's first deepest node
  uint32_t RootBegin = 0;  // the edge layout's root list
  uint32_t RootEnd = 0;
};

// Writes a saved model a section at a time, each in as many parts as its
// writer likes, in the order of TModelSection (a section not begun is
// empty); the header, with every section's checksum, goes in when the model
// is finished. The file is a TAtomicFile: path holds either what it held
// before or the whole model. Throws EModelFileError with what the system
// said.
class TModelWriter {
public:
  TModelWriter(const std::string& path, const TModelHead& head);
  ~TModelWriter();
  TModelWriter(const TModelWriter&) = delete;
  TModelWriter& operator=(const TModelWriter&) = delete;

  void Begin(TModelSection section);
  void Append(const void* data, size_t size);
  template <class T>
  void Append(std::span<const T> values) {
    Append(values.data(), values.size_bytes());
  }
  // Writes the header and puts the file in place.
  void Finish();

private:
  struct TState;
  std::unique_ptr<TState> State;
};

// Writes model to path: to a new file beside it, flushed to the disk, then
// renamed over path, so that path holds either what it held before or the
// whole model, whatever happens. Throws EModelFileError with what the
// system said (and no file left behind) when the model cannot be written.
void SaveModel(const TFrozenModel& model, const std::string& path);

// The model saved at path, read where it lies in a read-only mapping of the
// file: every section is checked against its checksum and every Id, link,
// count and running sum against the rest before the model is handed out,
// and the pages that the check read are given back. Throws EModelFileError
// for a file that is not a sound model, and EModelError with the message of
// an analysis ("File not found", ...) for one that cannot be opened.
std::shared_ptr<const TFrozenModel> LoadModel(const std::string& path);

// Recomputes in place every checksum of a saved model's bytes (the
// sections' as the header places them, then the header's), so that a test
// or a fuzzer that changed them reaches the checks behind the checksums.
// Leaves bytes that hold no whole header as they are.
void ResealModel(std::span<std::byte> bytes);

// Loads the model saved at path into model, as the window opens one in
// place of a text to analyse: the model's previous frozen model is dropped
// first, progress receives 0, then 100 once the saved model is taken. A
// file that is not a sound model fails with EModelError, "The saved model
// " and LoadModel's words, leaving no model.
void LoadModelInto(TTextModel& model, const std::string& path, const ProgressSink& progress);

// Whether the file at path begins as a saved model does (false for any
// file that cannot be read).
bool LooksLikeSavedModel(const std::string& path);

}  // namespace pastiche
