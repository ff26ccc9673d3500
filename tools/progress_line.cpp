// The progress line: a thread that waits for the request to end, and writes the line if it did not
// end in time.
#include "tools/progress_line.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "host/platform/os2.h"

ProgressLine::ProgressLine(std::string What) : What_(std::move(What)) {
  if (!HostIsTerminal(HF_STDERR)) return;
  try {
    Waiter_ = std::thread([this] {
      std::unique_lock<std::mutex> Hold(Lock_);
      if (Ended_.wait_for(Hold, std::chrono::milliseconds(ShowAfterMs), [this] { return Over_; })) {
        return;
      }
      std::fprintf(stderr, "ombrix: %s ...", What_.c_str());
      std::fflush(stderr);
      Shown_ = true;
    });
  } catch (const std::system_error&) {
    // No thread to be had: the request runs without its line.
  }
}

ProgressLine::~ProgressLine() {
  {
    std::lock_guard<std::mutex> Hold(Lock_);
    Over_ = true;
  }
  Ended_.notify_one();
  if (Waiter_.joinable()) Waiter_.join();
  if (Shown_) {
    std::fputs("\r\033[K", stderr);  // back to the line's start, and the line cleared
    std::fflush(stderr);
  }
}
