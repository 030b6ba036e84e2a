#pragma once
// Running several files at once: one console for their messages, and the
// threads shared among them.

#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>

#include "progress.h"

namespace kolt::tools {

// Output of the threads denoising files at once, one whole message at a time.
class Console {
 public:
  explicit Console(bool several) : several_(several) {}
  void out(const std::string& text) { write(std::cout, text); }
  void err(const std::string& text) { write(std::cerr, text); }
  bool several() const { return several_; }
  void setProgress(BatchProgress* progress) { progress_ = progress; }
  std::mutex& mutex() { return mutex_; }

 private:
  void write(std::ostream& stream, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (progress_ != nullptr) progress_->clear();
    stream << text << std::flush;
    if (progress_ != nullptr) progress_->redraw();
  }
  bool several_;
  BatchProgress* progress_ = nullptr;
  std::mutex mutex_;
};

// How the threads are shared among files. Small images run best one per
// thread, several at once (the parallel mode has too little work on each);
// large ones best one after another with all threads, which also keeps one
// large image's work memory in use instead of several. A file of `pixels`
// gets a thread per kPixelsPerThread, at least one and at most all.
inline constexpr long long kPixelsPerThread = 1LL << 18;

int threadsForImage(long long pixels, int total);

// The threads free for files, taken first come first served, so that a large
// file waiting for all of them is not overtaken by a stream of small ones.
class ThreadShare {
 public:
  explicit ThreadShare(int total) : free_(total) {}
  void take(int n) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    ready_.wait(lock, [&] { return ticket == serving_ && free_ >= n; });
    ++serving_;
    free_ -= n;
    ready_.notify_all();
  }
  void give(int n) {
    {
      std::lock_guard lock(mutex_);
      free_ += n;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  int free_;
  std::uint64_t nextTicket_ = 0, serving_ = 0;
};

}  // namespace kolt::tools
