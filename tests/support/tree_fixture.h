// Profile trees written as literals, for tests: {{"A", {{"k", "xyz"}}}} is one application "A" with
// one key "k" whose value is the three bytes "xyz". Names are given without their closing zero byte
// and may hold zero bytes of their own; values are raw bytes.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "store/item_list.h"

struct KeySpec {
  std::string Name;
  std::string Value;
  bool operator==(const KeySpec&) const = default;
};

struct AppSpec {
  std::string Name;
  std::vector<KeySpec> Keys;
  bool operator==(const AppSpec&) const = default;
};

using TreeSpec = std::vector<AppSpec>;

// Initialises Apps and builds Spec into it (each NameLength is the name's size plus 1). The caller
// frees it with FreeProfileTree.
void BuildTree(const TreeSpec& Spec, ItemList* Apps);
// The tree under Apps as a literal: each name is its NameLength - 1 bytes.
TreeSpec DumpTree(const ItemList* Apps);
// A readable form, for failure messages.
std::string FormatTree(const TreeSpec& Spec);

// A tree that owns itself: built from a literal, freed when it goes.
class OwnedTree {
 public:
  explicit OwnedTree(const TreeSpec& Spec = {});
  ~OwnedTree();
  OwnedTree(const OwnedTree&) = delete;
  OwnedTree& operator=(const OwnedTree&) = delete;
  ItemList* List() { return &Apps_; }

 private:
  ItemList Apps_;
};

void PrintTo(const AppSpec& App, std::ostream* Out);
