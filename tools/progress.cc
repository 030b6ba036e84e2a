/*
 * Draws two kinds of one-line progress display on standard error, each rewriting its line after a
 * carriage return. One runs a spinner on its own thread, from construction until destruction. The
 * other has no thread: it formats a line when told of progress and keeps the text, so that it can
 * be erased and drawn again around other messages.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace kolt::tools {

ProgressLine::ProgressLine(std::string label, bool show)
    : label_(std::move(label)), start_(std::chrono::steady_clock::now()) {
  if (show) thread_ = std::thread([this] { run(); });
}

// Without a thread nothing was drawn, so nothing is erased. Otherwise the join comes before the
// erase, or a last tick could redraw the line.
ProgressLine::~ProgressLine() {
  if (!thread_.joinable()) return;
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the check of stop_
    // and the wait in run().
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  // Carriage return, erase to the end of the line.
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
}

void ProgressLine::run() {
  static constexpr char kSpinner[] = {'|', '/', '-', '\\'};
  std::unique_lock lock(mutex_);
  for (unsigned tick = 0; !stop_; ++tick) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(stderr, "\r%c %s %.1f s", kSpinner[tick % 4], label_.c_str(), elapsed);
    std::fflush(stderr);
    // The wait releases the mutex, which lets the destructor set stop_ and end the pause early.
    wake_.wait_for(lock, std::chrono::milliseconds(125), [this] { return stop_; });
  }
}

BatchProgress::BatchProgress(int files, bool show, const char* noun) : files_(files), show_(show), noun_(noun) {
  if (show_) update(0, 0);
}

void BatchProgress::update(int done, double elapsed) {
  if (!show_) return;
  char text[128];
  // Zero is kept apart because the estimate divides by done. For 3 of 20 files after 2 s it is 2 /
  // 3 * 17 + 0.5 = 11.8, printed as 12.
  if (done == 0) {
    std::snprintf(text, sizeof text, "0 of %d %s done", files_, noun_);
  } else if (done < files_) {
    // The files so far set the pace of the rest.
    std::snprintf(text, sizeof text, "%d of %d %s done, about %.0f s left", done, files_, noun_,
                  elapsed / done * (files_ - done) + 0.5);
  } else {
    std::snprintf(text, sizeof text, "%d of %d %s done", done, files_, noun_);
  }
  line_ = text;
  redraw();
}

// The text in line_ survives, ready for redraw().
void BatchProgress::clear() {
  if (!show_ || line_.empty()) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
}

void BatchProgress::redraw() {
  if (!show_ || line_.empty()) return;
  std::fprintf(stderr, "\r\x1b[K%s", line_.c_str());
  std::fflush(stderr);
}

bool wantsProgress(long long pixels) { return pixels > 2'000'000 && isatty(STDERR_FILENO) == 1; }

}  // namespace kolt::tools
