// A line on standard error that says what a long request is doing, shown only on a terminal and
// only once the request has taken longer than ShowAfterMs, and cleared when it ends, so that short
// requests and scripts see nothing of it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class ProgressLine {
 public:
  static constexpr int ShowAfterMs = 300;

  // What, as in "reading /home/me/big.ini through the daemon".
  explicit ProgressLine(std::string What);
  // Clears the line if it was shown.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  std::string What_;
  std::mutex Lock_;
  std::condition_variable Ended_;
  bool Over_ = false;
  bool Shown_ = false;
  std::thread Waiter_;
};
