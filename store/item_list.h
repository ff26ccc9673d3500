// The owned singly linked list that holds a profile's applications and each application's keys.
// The list owns its nodes and, through a non-zero ItemSize, the element records they point to;
// it never looks inside an element (names, values and nested lists are freed by their owners).
#pragma once

#include <cstdint>

struct ListNode {
  ListNode* Next;
  void* Item;
  int32_t ItemSize;  // non-zero: the list owns Item and frees it with the node
};

struct ItemList {
  ListNode* Head;
  ListNode* Tail;
  uint8_t FreeMode;
};

constexpr uint8_t ListFreeOwned = 2;  // the only mode in use: nodes are freed with their elements
constexpr int32_t OwnedItemSize = 4;  // the item size every caller passes

// Makes List empty with the given mode. Frees nothing: only for a list that holds no nodes.
void ListInit(ItemList* List, uint8_t FreeMode);
// Appends a new node for Item at the tail. Never fails (allocation failure ends the process).
void ListAppend(ItemList* List, void* Item, int32_t ItemSize);
// Unlinks Node and frees it with its owned element. Prev is the node before Node, null at the head;
// the caller found both in one walk.
void ListRemove(ItemList* List, ListNode* Prev, ListNode* Node);
// Frees every node and owned element and leaves the list empty, its mode unchanged.
void ListClear(ItemList* List);
