#include "tests/reliability/profile_literal.h"

#include <cstring>

#include "files/profile_writer.h"
#include "host/platform/os2.h"
#include "store/profile_tree.h"

void BuildTree(const ProfileLiteral& Literal, ItemList* Apps) {
  for (const AppLiteral& A : Literal) {
    AppRecord* App = AppendApp(Apps, A.first.c_str(), static_cast<uint16_t>(A.first.size() + 1));
    for (const KeyLiteral& K : A.second) {
      AppendKey(App, K.first.c_str(), static_cast<uint16_t>(K.first.size() + 1), K.second.data(),
                static_cast<uint16_t>(K.second.size()));
    }
  }
}

ProfileLiteral TreeOf(const ItemList* Apps) {
  ProfileLiteral Literal;
  for (const ListNode* N = Apps->Head; N != nullptr; N = N->Next) {
    const auto* App = static_cast<const AppRecord*>(N->Item);
    AppLiteral A{std::string(App->Name, App->NameLength - 1), {}};
    for (const ListNode* M = App->Keys.Head; M != nullptr; M = M->Next) {
      const auto* Key = static_cast<const KeyRecord*>(M->Item);
      A.second.emplace_back(std::string(Key->Name, Key->NameLength - 1),
                            std::string(reinterpret_cast<const char*>(Key->Value), Key->ValueLength));
    }
    Literal.push_back(std::move(A));
  }
  return Literal;
}

std::string ImageOf(const ProfileLiteral& Literal) {
  ItemList Apps;
  ListInit(&Apps, ListFreeOwned);
  BuildTree(Literal, &Apps);
  uint32_t Length = 0;
  uint8_t* Image = BuildProfileImage(&Apps, &Length);
  std::string Bytes(reinterpret_cast<const char*>(Image), Image == nullptr ? 0 : Length);
  FreeMemory(Image);
  FreeProfileTree(&Apps);
  return Bytes;
}

std::string Describe(const ProfileLiteral& Literal) {
  if (Literal.empty()) return "(empty profile)";
  std::string Text;
  for (const AppLiteral& A : Literal) {
    if (!Text.empty()) Text += "; ";
    Text += "{" + A.first + ":";
    for (const KeyLiteral& K : A.second) {
      Text += " " + K.first + "=" + std::to_string(K.second.size()) + " bytes";
    }
    Text += "}";
  }
  return Text;
}

ProfileLiteral MakeProfile(int Apps, int Keys, int ValueBytes, uint32_t Seed) {
  ProfileLiteral Literal;
  uint32_t X = Seed * 2654435761u + 1;
  for (int a = 0; a < Apps; ++a) {
    AppLiteral A{"App" + std::to_string(a), {}};
    for (int k = 0; k < Keys; ++k) {
      std::string Value(static_cast<size_t>(ValueBytes), '\0');
      for (char& C : Value) {
        X = X * 1103515245u + 12345u;
        C = static_cast<char>(X >> 24);
      }
      A.second.emplace_back("Key" + std::to_string(k), std::move(Value));
    }
    Literal.push_back(std::move(A));
  }
  return Literal;
}
