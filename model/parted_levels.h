// The counting of a whole token sequence's windows into the levels of the
// node layout on every thread: each level's windows are shared out among
// many small tables by the hash of their keys, so that each table stays in
// its thread's cache, and the nodes are then numbered by the window that
// first brought them, which is the order one thread creates them in.
#pragma once

#include <cstddef>
#include <span>

#include "model/big_array.h"
#include "model/memory_budget.h"
#include "model/trie_records.h"

namespace pastiche {

class TNodeCounter;
class TWorkers;

// Counts the windows 0 to windows - 1 of tokens (windows + depth - 1 of
// them at least), each of depth tokens (2 to the edge layout's depth), into
// counter's levels, on crew: level 1's size, and every level from the
// second as records in order of creation, as TNodeCounter numbers them
// when it counts the windows in order on one thread (the deepest with its
// counts and, from depth 3, the contexts of its nodes). keyByIds says that
// every Id fits a key of Ids (MaxPackedId). check passes every
// allocation made on the calling thread; the tables grow through their
// levels' accounts of budget, on any thread. The tables are given back as
// the records are made, and so are the tokens, which are overwritten before.
void CountLevelsInParts(TNodeCounter& counter, TMemoryBudget& budget, TBigArray<TokenId>& tokens, size_t windows,
                        int32_t depth, bool keyByIds, TWorkers& crew, const TBudgetCheck& check);

}  // namespace pastiche
