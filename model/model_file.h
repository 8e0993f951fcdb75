// Saved models: a frozen model written to a file as its arrays lie in
// memory, and mapped back, so that generation can start from a file without
// the text it was learnt from. The format is described in
// docs/model-format.md; a file may come from anywhere and is checked whole
// before any of it is read as a model.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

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

// What the files that Pastiche saves (models, and pieces of a text) have in
// common: a byte order mark as the writer stores it, and the first checks
// of a header that begins with its magic number, version, byte order mark
// and size (in that order, after the magic number).
inline constexpr uint32_t FileByteOrderMark = 0x01020304;
// Throws EModelFileError "is damaged (<what>)".
[[noreturn]] void ThrowDamaged(const std::string& what);
// Refuses a header of another byte order, of a version above newest, or of
// a size other than headerBytes.
void CheckFileHead(uint32_t version, uint32_t byteOrder, uint32_t sizeGiven, uint32_t newest, uint32_t headerBytes);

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
