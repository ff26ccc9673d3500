// Cutting the arena file short in the middle of a request, for the decoder's fuzz target: what a
// client may do to the daemon at any moment, by truncating the file its blocks lie in, or by taking
// the arena table's lock and keeping it (asleep, as one stopped would).
#pragma once

#include <cstdint>

// Opens <Root>/arena, once the harness has mapped it.
void OpenArenaToCut(const char* Root);
// Arms a cut of the file at the arena address At (everything from there on goes), to come when
// CutArenaIfDue is called with Moment.
void ArmCut(uint32_t At, uint32_t Moment);
// Arms the table's lock to be taken, when CutArenaIfDue is called with Moment, by a thread of its
// own that then sleeps holding it.
void ArmHold(uint32_t Moment);
// Cuts the file now if a cut is armed for Moment and has not come yet; takes the lock now if a
// hold is armed for Moment.
void CutArenaIfDue(uint32_t Moment);
// Grows the file back to its full size (the pages cut read as zeros), lets a held lock go, and
// disarms both.
void EndCut();
