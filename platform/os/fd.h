// fd.h: Fd, an owned file descriptor of the operating-system layer.
//
// Move-only; the destructor closes the descriptor. Header only: every service of the
// layer that opens files or sockets (registry, file locks, processes, sockets) holds its
// descriptors in one.
#ifndef KMX_OS_FD_H
#define KMX_OS_FD_H

#include <unistd.h>

namespace kmx::os {

class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership and returns the descriptor.
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the current descriptor (if any) and takes fd. A close interrupted by a signal
  // is not retried: on Linux the descriptor is gone either way.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace kmx::os

#endif
