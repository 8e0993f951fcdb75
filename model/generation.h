// Text generation: a weighted random walk through the trie of the last
// analysis, drawing one token at a time from the counts that follow the last
// Depth - 1 tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "model/progress.h"
#include "model/trie.h"

namespace pastiche {

// The program's one random generator: 64-bit Mersenne Twister, one draw per
// real, r = (next >> 11) * 2^-53, so 0 <= r < 1 and a seed fixes every text.
class TRandom {
public:
  explicit TRandom(uint64_t seed = 0) : Engine(seed) {}
  void Seed(uint64_t seed) { Engine.seed(seed); }
  double Next() { return static_cast<double>(Engine() >> 11) * 0x1.0p-53; }

private:
  std::mt19937_64 Engine;
};

// The current time of day in milliseconds (hours, minutes, seconds and
// milliseconds), the seed the program uses when none is given.
uint64_t TimeOfDaySeed();

// The most bytes a generated text may hold: what the window's memo shows
// and still responds. Generation fails with "Text exceeds memo capacity" as
// soon as the text would pass it.
inline constexpr size_t MemoCapacity = size_t{4} << 20;

// The node of a list that the linear walk from Head picks for r:
// b = r * total rounded half to even, then the first node whose running sum
// of counts exceeds b, or the last node. cumulative holds the running sums
// in order from Head and is not empty.
size_t PickIndex(std::span<const int64_t> cumulative, int64_t total, double r);
size_t PickIndex(const TRunningSums& cumulative, int64_t total, double r);

// Draws one node of a non-empty list of the finished trie, with one draw of
// random.
NodeRef PickChoice(const TTextModel& model, ListRef list, TRandom& random);

// The check the "Create" action makes before generating: the message to show
// when there is no usable model, or when length is below the model's Depth;
// nothing when generation may go ahead.
std::optional<std::string> CheckLength(const TTextModel& model, int32_t length);

// Draws a text of at most length tokens (length >= Depth). progress receives
// a percentage after each token past the first Depth. Stops early, without a
// message, when the last Depth - 1 tokens never started a recorded window.
// Throws EModelError without a usable model, and "Text exceeds memo
// capacity" once the text would pass MemoCapacity.
std::string GenerateText(TTextModel& model, TRandom& random, int32_t length,
                         const ProgressSink& progress);

}  // namespace pastiche
