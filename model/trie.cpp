#include "model/trie.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "model/errors.h"

namespace pastiche {

namespace {

size_t DefaultMemoryBudget() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return size_t{1} << 31;
  return static_cast<size_t>(pages) / 2 * static_cast<size_t>(pageSize);
}

uint64_t HashKey(ListRef list, TokenId id) {
  uint64_t h = ((static_cast<uint64_t>(list) << 32) | static_cast<uint32_t>(id)) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

constexpr unsigned InitialIndexBits = 10;

}  // namespace

TTextModel::TTextModel() : MemoryBudget(DefaultMemoryBudget()) {}
TTextModel::~TTextModel() = default;

size_t TTextModel::MemoryUsed() const {
  return Blocks.size() * (sizeof(TChoice) << BlockBits) + Index.capacity() * sizeof(TIndexSlot) +
         RootChoices.capacity() * sizeof(NodeRef) +
         ListBegin.capacity() * sizeof(uint32_t) + Order.capacity() * sizeof(NodeRef) +
         Sums.capacity() * sizeof(int64_t) + VocabularyBytes();
}

void TTextModel::CheckBudget(size_t extraBytes) const {
  if (MemoryUsed() + extraBytes > MemoryBudget) throw EOutOfMemory();
}

void TTextModel::DropModel() {
  Model = nullptr;
  Root = TChoiceList{};
  std::vector<std::unique_ptr<TChoice[]>>().swap(Blocks);
  NodeCount = 1;
  std::vector<TIndexSlot>().swap(Index);
  IndexShift = 64;
  std::vector<NodeRef>().swap(RootChoices);
  std::vector<uint32_t>().swap(ListBegin);
  std::vector<NodeRef>().swap(Order);
  std::vector<int64_t>().swap(Sums);
  TokenCount = 0;
  NodesPerLevel.fill(0);
}

NodeRef TTextModel::FindChoice(ListRef list, TokenId id) const {
  if (list == RootList) return id > 0 && static_cast<size_t>(id) < RootChoices.size() ? RootChoices[id] : Nil;
  if (Index.empty()) return Nil;
  const uint64_t h = HashKey(list, id);
  const auto tag = static_cast<uint32_t>(h);
  const size_t mask = Index.size() - 1;
  for (size_t i = h >> IndexShift;; i = (i + 1) & mask) {
    const TIndexSlot& slot = Index[i];
    if (slot.Node == Nil) return Nil;
    if (slot.Tag == tag) {
      const TChoice& node = Node(slot.Node);
      if (node.Id == id && node.Parent == list) return slot.Node;
    }
  }
}

void TTextModel::GrowIndex() {
  const unsigned bits = Index.empty() ? InitialIndexBits : 64 - IndexShift + 1;
  const size_t size = size_t{1} << bits;
  CheckBudget(size * sizeof(TIndexSlot));
  std::vector<TIndexSlot> bigger(size, TIndexSlot{Nil, 0});
  const unsigned shift = 64 - bits;
  for (NodeRef n = 1; n < NodeCount; ++n) {
    const TChoice& node = Node(n);
    if (node.Parent == RootList) continue;
    const uint64_t h = HashKey(node.Parent, node.Id);
    size_t i = h >> shift;
    while (bigger[i].Node != Nil) i = (i + 1) & (size - 1);
    bigger[i] = TIndexSlot{n, static_cast<uint32_t>(h)};
  }
  Index.swap(bigger);
  IndexShift = shift;
}

NodeRef TTextModel::NewNode(ListRef list, TokenId id) {
  if ((static_cast<size_t>(NodeCount) + 1) * 2 > Index.size()) GrowIndex();
  if ((NodeCount & BlockMask) == 0 || Blocks.empty()) {
    if (NodeCount == UINT32_MAX) throw EOutOfMemory();
    CheckBudget(sizeof(TChoice) << BlockBits);
    Blocks.push_back(std::make_unique<TChoice[]>(size_t{1} << BlockBits));
  }
  const NodeRef ref = NodeCount++;
  TChoiceList& owner = MutableList(list);
  TChoice& node = MutableNode(ref);
  node.Id = id;
  node.Count = 0;
  node.Children = TChoiceList{};
  node.Parent = list;
  // A new node goes to the head of its list, so a list runs from the most
  // recently added token to the oldest; generation depends on that order.
  node.Next = owner.Head;
  owner.Head = ref;

  if (list == RootList) {
    if (static_cast<size_t>(id) >= RootChoices.size()) RootChoices.resize(static_cast<size_t>(id) + 1, Nil);
    RootChoices[id] = ref;
    return ref;
  }
  const uint64_t h = HashKey(list, id);
  const size_t mask = Index.size() - 1;
  size_t i = h >> IndexShift;
  while (Index[i].Node != Nil) i = (i + 1) & mask;
  Index[i] = TIndexSlot{ref, static_cast<uint32_t>(h)};
  return ref;
}

void TTextModel::AddToken(std::string_view word) {
  const TokenId id = FindOrAddWord(word);
  ++TokenCount;
  Window[WindowFill] = id;
  ++WindowFill;
  if (WindowFill > Depth) RecordWindow();
}

void TTextModel::RecordWindow() {
  if (Model == nullptr) {
    Root = TChoiceList{};
    Model = &Root;
  }
  ListRef list = RootList;
  for (int32_t level = 1; level <= Depth; ++level) {
    MutableList(list).Total += 1;
    NodeRef node = FindChoice(list, Window[level]);
    if (node == Nil) {
      node = NewNode(list, Window[level]);
      ++NodesPerLevel[level];
    }
    MutableNode(node).Count += 1;
    list = node;
  }
  std::memmove(&Window[1], &Window[2], static_cast<size_t>(Depth - 1) * sizeof(TokenId));
  --WindowFill;
}

void TTextModel::FinishAnalysis() {
  ReleaseDictionary();
  // The index is no longer grown; give back what it over-reserved is not
  // worth a rehash, so it stays as it is for the context walks.
  std::vector<uint32_t>().swap(ListBegin);
  std::vector<NodeRef>().swap(Order);
  std::vector<int64_t>().swap(Sums);
  if (Model != nullptr) Freeze();
}

void TTextModel::Freeze() {
  // Every list of the trie, in order of its owner's index, laid out from
  // Head: list L occupies [ListBegin[L], ListBegin[L + 1]).
  const size_t nodes = NodeCount - 1;
  CheckBudget((NodeCount + 1) * sizeof(uint32_t) + nodes * (sizeof(NodeRef) + sizeof(int64_t)));
  ListBegin.resize(static_cast<size_t>(NodeCount) + 1);
  Order.resize(nodes);
  Sums.resize(nodes);
  uint32_t at = 0;
  for (ListRef list = 0; list < NodeCount; ++list) {
    ListBegin[list] = at;
    int64_t sum = 0;
    for (NodeRef n = List(list).Head; n != Nil; n = Node(n).Next) {
      sum += Node(n).Count;
      Order[at] = n;
      Sums[at] = sum;
      ++at;
    }
  }
  ListBegin[NodeCount] = at;
}

std::span<const NodeRef> TTextModel::Choices(ListRef list) const {
  return {Order.data() + ListBegin[list], Order.data() + ListBegin[list + 1]};
}

std::span<const int64_t> TTextModel::Cumulative(ListRef list) const {
  return {Sums.data() + ListBegin[list], Sums.data() + ListBegin[list + 1]};
}

}  // namespace pastiche
