// The one allocation routine of the process. When memory runs out it reports on standard error and
// ends the process with OutOfMemoryExitCode, so no caller ever sees a failed allocation.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "host/platform/os2.h"

namespace {

// Appends the decimal digits of Value at Out; returns the end.
char* AppendNumber(char* Out, ULONG Value) {
  char Digits[10];
  int Count = 0;
  do {
    Digits[Count++] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) *Out++ = Digits[--Count];
  return Out;
}

char* AppendText(char* Out, const char* Text) {
  while (*Text != '\0') *Out++ = *Text++;
  return Out;
}

// Reports and ends the process. Takes no memory: the heap is what has run out.
[[noreturn]] void EndOutOfMemory() {
  HostReportOutOfMemory();
  fflush(stdout);  // what was already printed (the banner) is not lost
  _exit(static_cast<int>(OutOfMemoryExitCode));
}

}  // namespace

void HostReportOutOfMemory() {
  char Line[80];
  char* End = AppendText(Line, "Runtime error ");
  End = AppendNumber(End, OutOfMemoryExitCode);
  End = AppendText(End, " in thread ");
  End = AppendNumber(End, HostThreadNumber());
  End = AppendText(End, ": not enough memory\n");
  const char* At = Line;
  while (At < End) {
    ssize_t N = write(STDERR_FILENO, At, static_cast<size_t>(End - At));
    if (N <= 0) break;  // nowhere left to report to
    At += N;
  }
}

void* AllocateMemory(size_t Size) {
  if (Size == 0) return nullptr;
  void* Block = malloc(Size);
  if (Block == nullptr) EndOutOfMemory();
  return Block;
}

void FreeMemory(void* Block) { free(Block); }
