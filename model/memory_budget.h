// The accounting of the bytes a model holds, and the checks against its
// budget that every allocation of an analysis makes first.
#pragma once

#include <cstddef>
#include <functional>

namespace pastiche {

// A check before an allocation: throws EOutOfMemory when extraBytes more
// would take the model past its budget.
using TBudgetCheck = std::function<void(size_t extraBytes)>;

}  // namespace pastiche
