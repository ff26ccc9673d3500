// The campaign's figures (operations run, crash states checked, ...). Each test adds to its own
// counts, which are written as "key value" lines to a file named after the test in the figures
// folder; reliability_summary adds up every file there at the end of the run.
#pragma once

#include <cstdint>

void AddFigure(const char* Key, uint64_t Value);
