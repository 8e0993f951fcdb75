#include "model/generation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "model/errors.h"

namespace pastiche {

namespace {

const char* const NoModelMessage =
    "There is no text to imitate yet: analyze a file with at least as many tokens as the depth.";

int64_t RoundHalfEven(double x) {
  const double whole = std::floor(x);
  auto result = static_cast<int64_t>(whole);
  const double rest = x - whole;
  if (rest > 0.5 || (rest == 0.5 && (result & 1) != 0)) ++result;
  return result;
}

void Append(std::string& text, const std::string& word) {
  if (text.size() + word.size() > MemoCapacity) throw EModelError("Text exceeds memo capacity");
  text += word;
}

}  // namespace

uint64_t TimeOfDaySeed() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return ((static_cast<uint64_t>(local.tm_hour) * 60 + static_cast<uint64_t>(local.tm_min)) * 60 +
          static_cast<uint64_t>(local.tm_sec)) * 1000 + static_cast<uint64_t>(millis);
}

// The walk from Head passes node k while b >= its count, taking b down by
// it; it stops at the first k whose running sum exceeds b, or at the last
// node. 0 <= b <= total.
size_t PickIndex(std::span<const int64_t> cumulative, int64_t total, double r) {
  const int64_t b = RoundHalfEven(r * static_cast<double>(total));
  const auto found = std::upper_bound(cumulative.begin(), cumulative.end(), b);
  return std::min(static_cast<size_t>(found - cumulative.begin()), cumulative.size() - 1);
}

size_t PickIndex(const TRunningSums& cumulative, int64_t total, double r) {
  const int64_t b = RoundHalfEven(r * static_cast<double>(total));
  return std::min(cumulative.UpperBound(static_cast<uint64_t>(b)), cumulative.size() - 1);
}

NodeRef PickChoice(const TTextModel& model, ListRef list, TRandom& random) {
  const double r = random.Next();
  const TRunningSums sums = model.Cumulative(list);
  return model.Choices(list)[PickIndex(sums, sums.back(), r)];
}

std::optional<std::string> CheckLength(const TTextModel& model, int32_t length) {
  if (model.Model == nullptr) return NoModelMessage;
  if (length < model.Depth) return "Length of text must be longer than a depth.";
  return std::nullopt;
}

std::string GenerateText(TTextModel& model, TRandom& random, int32_t length,
                         const ProgressSink& progress) {
  if (model.Model == nullptr || model.Depth < 1 || model.Depth > MaxDepth) throw EModelError(NoModelMessage);
  const int32_t depth = model.Depth;
  std::string text;

  // Start phase: one recorded n-gram, drawn level by level.
  ListRef list = RootList;
  NodeRef last = Nil;
  for (int32_t i = 1; i <= depth; ++i) {
    last = PickChoice(model, list, random);
    const TokenId id = model.IdOf(last);
    Append(text, model.Vocabulary.Words[id]);
    model.Window[i] = id;
    list = last;
  }

  // Continuation: each token from the counts that follow the last Depth - 1.
  // The model knows that list for nearly every deepest node; only where the
  // analysed text ended is it found by a walk from the root.
  for (int64_t h = 1; h <= static_cast<int64_t>(length) - depth; ++h) {
    std::memmove(&model.Window[1], &model.Window[2], static_cast<size_t>(depth - 1) * sizeof(TokenId));
    list = model.ContextAfter(last);
    if (list == TTextModel::UnknownContext) {
      list = RootList;
      for (int32_t level = 1; level < depth; ++level) {
        const NodeRef node = model.FindChoice(list, model.Window[level]);
        if (node == Nil) return text;
        list = node;
      }
    }
    last = PickChoice(model, list, random);
    const TokenId id = model.IdOf(last);
    Append(text, model.Vocabulary.Words[id]);
    model.Window[depth] = id;
    if (progress)
      progress(PercentOf(static_cast<uint64_t>(h + depth - 1), static_cast<uint64_t>(length)));
  }
  return text;
}

}  // namespace pastiche
