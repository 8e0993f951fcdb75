// The helpers that the analyses on disk share.
#include "model/disk_files.h"

#include <algorithm>
#include <system_error>

#include "model/disk_analysis.h"
#include "model/model_file.h"
#include "model/text_piece.h"
#include "model/vocabulary.h"

namespace pastiche {

// Starts work on a pooled thread, or, when the system refuses one, runs it to its end on the
// caller's thread and returns an empty handle. The caller must therefore not hold anything that
// work waits for.
TPooledThread RunAside(const std::function<void()>& work) {
  try {
    return TPooledThread(work);
  } catch (const std::system_error&) {
    work();
    return {};
  }
}

// With a limit of 1 GiB and 8 threads, reading gets 264 MiB, so 8 readers of 33 MiB each, and
// pieces of about 2.75 MiB of text.
TReadingPlan PlanReading(const TTrieSettings& settings, std::span<const TInput> inputs, size_t limit) {
  const int threads = std::clamp(settings.Threads, 1, 8);
  const size_t readingBytes = limit / 4 + (size_t{8} << 20);
  const auto readers =
      static_cast<unsigned>(std::clamp<size_t>(readingBytes / (size_t{4} << 20), 1, static_cast<size_t>(threads)));
  TReadingPlan plan;
  plan.PieceSettings = settings;
  plan.PieceSettings.Threads = static_cast<int32_t>(readers);
  plan.PieceSettings.MemoryBudget = readingBytes / readers;
  const uint64_t textBytes = InputBytes(inputs);
  // The added 64 KiB keeps the divisor below above zero even for a tiny limit.
  const uint64_t pieceBytes =
      std::min<uint64_t>(plan.PieceSettings.MemoryBudget / 12, limit / 16 / readers + (1 << 16));
  // Rounds up, and gives an empty text one piece, so that Pieces - 1 in ReadJoined cannot wrap.
  plan.Pieces = static_cast<uint32_t>(std::clamp<uint64_t>((textBytes + pieceBytes - 1) / pieceBytes, 1, 1000000));
  return plan;
}

void ReadJoined(const TReadingPlan& plan, std::span<const TInput> inputs, int32_t depth, TVocabulary& vocabulary,
                const TAnalysisProgress& progress, const std::function<void(int percent)>& percent,
                const std::function<void(std::span<const TokenId> ids)>& take,
                const std::function<void(size_t bytes)>& held, TEncodingChoice encoding, TByteLetters letters) {
  TPieceJoiner joiner(vocabulary, depth);
  uint32_t pieceNumber = 0;
  TAnalysisProgress reading;
  reading.NotUtf8 = progress.NotUtf8;
  reading.Percent = percent;
  ReadTextPieces(
      plan.PieceSettings, inputs, depth, 0, plan.Pieces - 1, plan.Pieces, reading,
      [&](TTextPiece&& piece) {
        vocabulary.Encoding = piece.Info.Encoding;
        // Pieces are numbered as they arrive, by an unguarded counter, so this relies on calls
        // coming one at a time and in text order.
        joiner.Add(piece, pieceNumber, take);
        ++pieceNumber;
        held(piece.Bytes());
      },
      encoding, letters);
  joiner.Finish(plan.Pieces - 1, true);
}

// Ids start at 1, and the leading zero lets word id span ends[id - 1] to ends[id]: "a" and "the"
// give 0, 1, 4.
void WriteVocabulary(TModelWriter& writer, const TVocabulary& vocabulary) {
  writer.Begin(TModelSection::WordEnds);
  uint64_t end = 0;
  writer.Append(&end, sizeof end);
  for (TokenId id = 1; id < vocabulary.NextId; ++id) {
    end += vocabulary.Words[static_cast<size_t>(id)].size();
    writer.Append(&end, sizeof end);
  }
  writer.Begin(TModelSection::WordText);
  for (TokenId id = 1; id < vocabulary.NextId; ++id) {
    const std::string& word = vocabulary.Words[static_cast<size_t>(id)];
    writer.Append(word.data(), word.size());
  }
}

}  // namespace pastiche
