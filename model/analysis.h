// The analysis pass: reads a file, cuts its bytes into tokens and feeds them
// to the model, reporting progress in percent.
#pragma once

#include <string>
#include <string_view>

#include "model/encoding.h"
#include "model/progress.h"
#include "model/tokenizer.h"
#include "model/trie.h"

namespace pastiche {

// Analyses fileName at the depth that depthText gives, replacing the model's
// previous trie. In this order, which decides what a failure leaves behind:
//  - the file is opened; a name that cannot be opened, or that is not a
//    regular file, fails with "File not found", "File access denied" or
//    "I/O error <errno>" and changes nothing;
//  - the previous trie is dropped (Model nullptr) and Vocabulary.NextId is
//    reset;
//  - depthText is converted: a text that is not an integer fails with
//    "'<text>' is not a valid integer value", one outside 1 to MaxDepth with
//    "Depth must be from 1 to 100"; Model stays nullptr, Depth unchanged;
//  - the way the file is read is chosen (see TEncodingChoice; Auto and
//    Utf8 read the whole file once for it) and goes to model.Encoding;
//    Utf8 on a file that is not well-formed UTF-8 fails with "The file is
//    not valid UTF-8: byte <N> (<byte>) <what is wrong>", with no model;
//  - progress(0), then the bytes are read, tokenised and recorded, with
//    progress reported whenever the rounded percentage grows; a read error
//    fails with "I/O error <errno>" and leaves the windows recorded so far;
//  - an analysis that would pass the model's memory budget fails with
//    "Out of memory" and drops what it built.
// Throws EModelError with the message the user sees.
void AnalyzeFile(TTextModel& model, const std::string& fileName, std::string_view depthText,
                 const ProgressSink& progress, TEncodingChoice encoding = TEncodingChoice::Auto);

}  // namespace pastiche
