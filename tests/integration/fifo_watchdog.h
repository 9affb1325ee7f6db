// fifo_watchdog.h: a bounded wait for a call that is handed a FIFO.
//
// A process that opens a FIFO with a blocking open() waits for a partner for ever. A test
// that hands a server a FIFO starts a FifoWatchdog on it before the call and says done()
// when the call has returned. Should the call not return within the time given, the watchdog
// opens both ends of the FIFO once and closes them again, which frees an open() waiting for
// either end (the reader then sees the end of the file), so the test ends and reports fired().
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kmx::rql::test {

class FifoWatchdog {
 public:
  FifoWatchdog(std::string fifo, std::chrono::seconds limit) : fifo_(std::move(fifo)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
      fired_ = true;
      const int r = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      const int w = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
      if (r >= 0) ::close(r);
    });
  }
  ~FifoWatchdog() {
    done();
    thread_.join();
  }
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;

  // The call returned.
  void done() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // Whether the call was still waiting when the time ran out (call after done()).
  bool fired() {
    std::lock_guard<std::mutex> g(mutex_);
    return fired_;
  }

 private:
  std::string fifo_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace kmx::rql::test
