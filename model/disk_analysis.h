// The analysis of a text whose model does not fit the memory it may use:
// the text read in pieces into a token sequence on disk, its windows
// counted a group of lists at a time, and the model written straight to its
// file, byte for byte the file that an analysis in memory would save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "model/analysis.h"

namespace pastiche {

// Where an analysis on disk works: the memory it may hold, and the folder
// of its temporary files.
struct TDiskPlan {
  size_t MemoryBytes = 0;
  std::string TempDir;
};

// Analyses inputs (files whose size is known ahead, read as one text) at
// depth, a depth of the node layout (below settings.EdgeLayoutFrom), and
// saves the model at path as SaveModel would save the model of AnalyzeFiles:
// the same bytes. It holds about plan.MemoryBytes at most, besides buffers of
// a few MiB: the text is read in pieces that fit, its token sequence and the
// lists deeper than the second level go to temporary files in plan.TempDir,
// which are removed as soon as they are made (they go with the process,
// however it ends), and the lists under the pairs of tokens are counted a
// group at a time on each of up to 8 threads (settings.Threads), each
// within its share. The allocator is set to map large blocks apart
// (M_MMAP_THRESHOLD), so that what a group frees goes back to the system. The vocabulary, the first two levels and the lists under
// any one pair of tokens must fit: where they do not, it fails with "Out of
// memory". Returns false, having written nothing, for a text of fewer tokens
// than depth, whose analysis in memory costs nothing. progress.Percent rises
// through the reading, the counting and the writing, and reaches 100 when
// the file is in place. The failures of reading are those of ReadTextPieces;
// a temporary file that cannot be written fails with EModelError naming
// the folder; no file is left at path by a failure.
bool AnalyzeOnDisk(const TTrieSettings& settings, std::span<const TInput> inputs, int32_t depth,
                   const std::string& path, const TDiskPlan& plan, const TAnalysisProgress& progress,
                   TEncodingChoice encoding = TEncodingChoice::Auto, TByteLetters letters = TByteLetters::Polish);

// The bytes of the inputs that are regular files, as they stand (0 for any
// that cannot be looked at: the analysis says why).
uint64_t InputBytes(std::span<const TInput> inputs);

// A guess at the memory that the analysis of textBytes of text at depth
// takes in memory, from the figures of English text, a little high; the
// command line goes to the disk where it passes the memory allowed.
size_t InMemoryAnalysisBytes(uint64_t textBytes, int32_t depth);

}  // namespace pastiche
