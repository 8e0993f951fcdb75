// The analysis on disk of a deep model, whose lists take the edge layout:
// its windows sorted and its edges laid out a batch at a time, and the model
// written straight to its file, byte for byte the file that an analysis in
// memory would save.
#pragma once

#include <span>
#include <string>

#include "model/analysis.h"
#include "model/disk_analysis.h"

namespace pastiche {

// Analyses inputs (files whose size is known ahead, read as one text) at
// depth, a depth of the edge layout (from settings.EdgeLayoutFrom, and 3 at
// least), and saves the model at path as SaveModel would save the model of
// AnalyzeFiles: the same bytes. The token sequence stays in memory, 4 bytes
// a token, and must fit plan.MemoryBytes with the vocabulary; the windows
// are sorted and laid out a batch at a time within what is left, a batch
// being a run of whole groups of windows that share their first tokens,
// and the edges and the windows' contexts go to temporary files in
// plan.TempDir (removed as soon as they are made) until the model is
// written. Where the tokens, or the windows of one run of equal windows,
// do not fit, it fails with "Out of memory". Returns false, having written
// nothing, for a text of fewer tokens than depth. The progress and the
// failures are those of AnalyzeOnDisk.
bool AnalyzeEdgesOnDisk(const TTrieSettings& settings, std::span<const TInput> inputs, int32_t depth,
                        const std::string& path, const TDiskPlan& plan, const TAnalysisProgress& progress,
                        TEncodingChoice encoding, TByteLetters letters);

}  // namespace pastiche
