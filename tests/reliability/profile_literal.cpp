/*
 * Turns tree literals into file bytes and readable text, and generates large ones. The bytes come
 * from the writer's own image builder, so files planted by a test have the form a save gives them.
 */
#include "tests/reliability/profile_literal.h"

#include "files/profile_writer.h"
#include "host/platform/os2.h"
#include "store/profile_tree.h"

std::string ImageOf(const TreeSpec& Spec) {
  OwnedTree Tree(Spec);
  uint32_t Length = 0;
  uint8_t* Image = BuildProfileImage(Tree.List(), &Length);
  // A null image becomes an empty string, whatever the length says.
  std::string Bytes(reinterpret_cast<const char*>(Image), Image == nullptr ? 0 : Length);
  FreeMemory(Image);
  return Bytes;
}

std::string Describe(const TreeSpec& Spec) {
  if (Spec.empty()) return "(empty profile)";
  std::string Text;
  for (const AppSpec& A : Spec) {
    if (!Text.empty()) Text += "; ";
    Text += "{" + A.Name + ":";
    for (const KeySpec& K : A.Keys)
      Text += " " + K.Name + "=" + std::to_string(K.Value.size()) + " bytes";
    Text += "}";
  }
  return Text;
}

TreeSpec MakeProfile(int Apps, int Keys, int ValueBytes, uint32_t Seed) {
  TreeSpec Spec;
  uint32_t X = Seed * 2654435761u + 1;
  for (int a = 0; a < Apps; ++a) {
    AppSpec A{"App" + std::to_string(a), {}};
    for (int k = 0; k < Keys; ++k) {
      std::string Value(static_cast<size_t>(ValueBytes), '\0');
      for (char& C : Value) {
        X = X * 1103515245u + 12345u;
        // X runs on across keys and applications, so values differ. The top byte is taken because
        // the low bits of such a generator repeat after short periods.
        C = static_cast<char>(X >> 24);
      }
      A.Keys.push_back({"Key" + std::to_string(k), std::move(Value)});
    }
    Spec.push_back(std::move(A));
  }
  return Spec;
}
