#pragma once
// A one-line activity indicator for long runs on a terminal. The denoiser
// reports no progress of its own, so this shows a spinner and the elapsed time
// from a second thread while the call runs, and erases itself at the end.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kolt::tools {

class ProgressLine {
 public:
  // Shows `label` only when `show` is true; otherwise does nothing at all.
  ProgressLine(std::string label, bool show);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Stops the thread and clears the line.
  ~ProgressLine();

 private:
  void run();

  std::string label_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// "3 of 20 files done, about 12 s left" on one line of a terminal while
// several files are denoised; nothing at all when `show` is false. The caller
// serialises the calls.
class BatchProgress {
 public:
  // `noun` names what is counted ("files", "frames").
  BatchProgress(int files, bool show, const char* noun = "files");
  // `done` files finished after `elapsed` seconds.
  void update(int done, double elapsed);
  // Erases the line, e.g. before a message is printed.
  void clear();
  // Draws the line again after clear().
  void redraw();

 private:
  int files_;
  bool show_;
  const char* noun_;
  std::string line_;
};

// Whether a run on this many pixels deserves a progress line: large images
// (more than about two megapixels) and standard error on a terminal.
bool wantsProgress(long long pixels);

}  // namespace kolt::tools
