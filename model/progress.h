// Progress reporting and the rounding rule shared by analysis and generation.
#pragma once

#include <cstdint>
#include <functional>

namespace pastiche {

// Wide enough for byte counts times 100 with any file size.
__extension__ typedef unsigned __int128 TUint128;

// Receives a whole percentage from 0 to 100. The window binds it to the gauge.
using ProgressSink = std::function<void(int percent)>;

// (part * 100) / whole as reals, rounded to the nearest integer with halves to
// even, computed in integers so that it is exact for any size. Held at 100
// when part reaches or passes whole (a file that grew while it was read), and
// 100 for a whole of 0, so that it never divides by zero.
inline int PercentOf(uint64_t part, uint64_t whole) {
  if (whole == 0 || part >= whole) return 100;
  const TUint128 scaled = static_cast<TUint128>(part) * 100;
  auto quotient = static_cast<uint64_t>(scaled / whole);
  const TUint128 twiceRest = (scaled % whole) * 2;
  if (twiceRest > whole || (twiceRest == whole && (quotient & 1) != 0)) ++quotient;
  return static_cast<int>(quotient);
}

}  // namespace pastiche
