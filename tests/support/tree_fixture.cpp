/*
 * Turns tree literals into the linked records of the store and back, and prints them for failure
 * messages. BuildTree and DumpTree mirror each other: one adds 1 to each name's size for the
 * closing zero, the other takes it off, so a built tree dumps to an equal literal. OwnedTree ties
 * a built list to an object's lifetime.
 */
#include "tests/support/tree_fixture.h"

#include <cstdio>

#include "store/profile_tree.h"

void BuildTree(const TreeSpec& Spec, ItemList* Apps) {
  ListInit(Apps, ListFreeOwned);
  for (const AppSpec& A : Spec) {
    // The length counts the zero that c_str supplies: "A" is passed with length 2. The cast limits
    // a name to 65534 bytes.
    AppRecord* App = AppendApp(Apps, A.Name.c_str(), static_cast<uint16_t>(A.Name.size() + 1));
    for (const KeySpec& K : A.Keys) {
      AppendKey(App, K.Name.c_str(), static_cast<uint16_t>(K.Name.size() + 1), K.Value.data(),
                static_cast<uint16_t>(K.Value.size()));
    }
  }
}

TreeSpec DumpTree(const ItemList* Apps) {
  TreeSpec Spec;
  for (const ListNode* A = Apps->Head; A != nullptr; A = A->Next) {
    const auto* App = static_cast<const AppRecord*>(A->Item);
    AppSpec S{std::string(App->Name, App->NameLength - 1), {}};
    for (const ListNode* K = App->Keys.Head; K != nullptr; K = K->Next) {
      const auto* Key = static_cast<const KeyRecord*>(K->Item);
      S.Keys.push_back({std::string(Key->Name, Key->NameLength - 1),
                        std::string(reinterpret_cast<const char*>(Key->Value), Key->ValueLength)});
    }
    Spec.push_back(std::move(S));
  }
  return Spec;
}

namespace {

std::string Quote(const std::string& S) {
  std::string Out = "\"";
  for (unsigned char C : S) {
    // Quotes, backslashes and bytes outside printable ASCII become hex escapes, so a zero byte
    // shows as \x00 and names that differ only in hidden bytes look different.
    if (C >= 32 && C < 127 && C != '"' && C != '\\') {
      Out += static_cast<char>(C);
    } else {
      char Escape[8];
      snprintf(Escape, sizeof Escape, "\\x%02x", C);
      Out += Escape;
    }
  }
  return Out + "\"";
}

}  // namespace

std::string FormatTree(const TreeSpec& Spec) {
  std::string Out = "{";
  for (const AppSpec& A : Spec) {
    Out += "{" + Quote(A.Name) + ", {";
    for (const KeySpec& K : A.Keys) Out += "{" + Quote(K.Name) + ", " + Quote(K.Value) + "}";
    Out += "}}";
  }
  return Out + "}";
}

void PrintTo(const AppSpec& App, std::ostream* Out) { *Out << FormatTree({App}); }

OwnedTree::OwnedTree(const TreeSpec& Spec) { BuildTree(Spec, &Apps_); }

OwnedTree::~OwnedTree() { FreeProfileTree(&Apps_); }
