// fd.h: Fd, an owned file descriptor of the operating-system layer.
//
// Move-only; the destructor closes the descriptor. Header only: every service of the
// layer that opens files or sockets (registry, file locks, processes, sockets) holds its
// descriptors in one. writeAll writes a whole buffer to a descriptor.
#ifndef KMX_OS_FD_H
#define KMX_OS_FD_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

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

// Writes all size bytes of data to fd, going on after partial writes and interrupted calls;
// false when a write fails or writes nothing.
inline bool writeAll(int fd, const void* data, size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, p + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace kmx::os

#endif
