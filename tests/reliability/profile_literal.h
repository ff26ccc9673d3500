// What the reliability tests add to the shared tree literals (tests/support/tree_fixture.h): the
// file image of a tree, a short description for failure messages, and synthetic profiles.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/tree_fixture.h"

// The bytes the writer puts on disk for Spec (empty for a profile without applications).
std::string ImageOf(const TreeSpec& Spec);
// Names and value sizes only, as values may be kilobytes: "{A: k=3 bytes m=0 bytes}; {B: ...}".
std::string Describe(const TreeSpec& Spec);
// A profile of Apps applications with Keys keys each, whose values of ValueBytes bytes depend on
// Seed, so that two seeds give two different profiles of the same shape.
TreeSpec MakeProfile(int Apps, int Keys, int ValueBytes, uint32_t Seed);
