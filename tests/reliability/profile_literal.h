// Profile trees written as literals, such as {{"A", {{"k", "xyz"}}}}, for the reliability tests:
// building the daemon's tree from one, reading one back from a tree, and the file image of one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/item_list.h"

using KeyLiteral = std::pair<std::string, std::string>;  // key name, value bytes
using AppLiteral = std::pair<std::string, std::vector<KeyLiteral>>;
using ProfileLiteral = std::vector<AppLiteral>;

// Appends Literal's applications and keys to Apps (an initialised list).
void BuildTree(const ProfileLiteral& Literal, ItemList* Apps);
// The applications and keys of Apps, in list order.
ProfileLiteral TreeOf(const ItemList* Apps);
// The bytes the writer puts on disk for Literal (empty for a profile without applications).
std::string ImageOf(const ProfileLiteral& Literal);
// A short description for failure messages: "{A: k=3 bytes, m=0 bytes}; {B: ...}".
std::string Describe(const ProfileLiteral& Literal);
// A profile of Apps applications with Keys keys each, whose values of ValueBytes bytes depend on
// Seed, so that two seeds give two different profiles of the same shape.
ProfileLiteral MakeProfile(int Apps, int Keys, int ValueBytes, uint32_t Seed);
