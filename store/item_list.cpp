// The owned list. Nodes and owned elements come from the process's one allocation routine.
#include "store/item_list.h"

#include "host/platform/os2.h"

void ListInit(ItemList* List, uint8_t FreeMode) {
  List->Head = nullptr;
  List->Tail = nullptr;
  List->FreeMode = FreeMode;
}

void ListAppend(ItemList* List, void* Item, int32_t ItemSize) {
  ListNode* Node = static_cast<ListNode*>(AllocateMemory(sizeof(ListNode)));
  Node->Next = nullptr;
  Node->Item = Item;
  Node->ItemSize = ItemSize;
  // The emptiness test looks at Head: Tail is only trusted when there is a head.
  if (List->Head == nullptr) {
    List->Head = Node;
  } else {
    List->Tail->Next = Node;
  }
  List->Tail = Node;
}

void ListRemove(ItemList* List, ListNode* Prev, ListNode* Node) {
  if (Prev == nullptr) {
    List->Head = Node->Next;
  } else {
    Prev->Next = Node->Next;
  }
  if (List->Tail == Node) List->Tail = Prev;
  if (Node->ItemSize != 0) FreeMemory(Node->Item);
  FreeMemory(Node);
}

void ListClear(ItemList* List) {
  ListNode* Node = List->Head;
  while (Node != nullptr) {
    ListNode* Next = Node->Next;  // taken before the node is freed
    if (Node->ItemSize != 0) FreeMemory(Node->Item);
    FreeMemory(Node);
    Node = Next;
  }
  List->Head = nullptr;
  List->Tail = nullptr;
}
