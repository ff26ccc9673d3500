// The owned list: removal at every position, clearing and reuse.
#include "store/item_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/platform/os2.h"

namespace {

// A list of owned ints 1..Count.
void Fill(ItemList* List, int Count) {
  ListInit(List, ListFreeOwned);
  for (int i = 1; i <= Count; ++i) {
    int* Item = static_cast<int*>(AllocateMemory(sizeof(int)));
    *Item = i;
    ListAppend(List, Item, OwnedItemSize);
  }
}

// The items from Head along Next; also checks that the walk ends at Tail.
std::vector<int> Items(const ItemList* List) {
  std::vector<int> Out;
  const ListNode* Last = nullptr;
  for (const ListNode* N = List->Head; N != nullptr; N = N->Next) {
    Out.push_back(*static_cast<int*>(N->Item));
    Last = N;
  }
  EXPECT_EQ(Last, List->Tail) << "following Next from Head must reach Tail";
  return Out;
}

struct RemoveCase {
  const char* Why;
  int Count;
  int Remove;  // 1-based position of the node removed
  std::vector<int> After;
};

TEST(ItemList, RemoveKeepsHeadTailAndOrder) {
  const RemoveCase Cases[] = {
      {"removing the only node empties the list", 1, 1, {}},
      {"removing the head makes the second node Head", 3, 1, {2, 3}},
      {"removing a middle node links its neighbours", 3, 2, {1, 3}},
      {"removing the tail makes its predecessor Tail", 3, 3, {1, 2}},
  };
  for (const RemoveCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    ItemList List;
    Fill(&List, C.Count);
    ListNode* Prev = nullptr;
    ListNode* Node = List.Head;
    for (int i = 1; i < C.Remove; ++i) {
      Prev = Node;
      Node = Node->Next;
    }
    ListRemove(&List, Prev, Node);
    EXPECT_EQ(Items(&List), C.After);
    EXPECT_EQ(List.Head == nullptr, List.Tail == nullptr);
    if (List.Tail != nullptr) {
      EXPECT_EQ(List.Tail->Next, nullptr);
    }
    // The list still appends at its tail afterwards.
    int* Item = static_cast<int*>(AllocateMemory(sizeof(int)));
    *Item = 9;
    ListAppend(&List, Item, OwnedItemSize);
    std::vector<int> Expected = C.After;
    Expected.push_back(9);
    EXPECT_EQ(Items(&List), Expected);
    ListClear(&List);
  }
}

TEST(ItemList, ClearLeavesAReusableEmptyList) {
  ItemList List;
  Fill(&List, 0);
  ListClear(&List);  // an empty list: only Head and Tail are set
  EXPECT_EQ(List.Head, nullptr);
  EXPECT_EQ(List.Tail, nullptr);
  Fill(&List, 3);
  ListClear(&List);
  EXPECT_EQ(List.Head, nullptr);
  EXPECT_EQ(List.Tail, nullptr);
  EXPECT_EQ(List.FreeMode, ListFreeOwned);
  // Appends again and still owns its elements (the leak checker sees any that are not freed).
  int* Item = static_cast<int*>(AllocateMemory(sizeof(int)));
  *Item = 7;
  ListAppend(&List, Item, OwnedItemSize);
  EXPECT_EQ(Items(&List), std::vector<int>{7});
  ListClear(&List);
}

}  // namespace
