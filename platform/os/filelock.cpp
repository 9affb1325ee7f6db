// filelock.cpp: lockable files over open-file-description record locks.
#include "filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace kmx::os {

namespace {

// Sets or clears one lock without waiting, using F_OFD_SETLK: a conflicting lock makes fcntl fail
// at once and false is returned. Only EINTR is retried. A negative descriptor, start or length is
// refused before any call; a length of 0 covers from start to the end of the file, however far it
// grows.
bool setLock(int fd, short type, off_t start, off_t length) {
  if (fd < 0 || start < 0 || length < 0) return false;
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;  // required to be 0 for open-file-description locks
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// When path is null the descriptor is -1 and errno is set by hand, so isOpen() is false and errno
// still explains why, as it does after a failed open.
LockableFile::LockableFile(const char* path)
    : fd_(path ? ::open(path, O_RDWR | O_CREAT | O_DSYNC | O_CLOEXEC | O_NOCTTY, 0666) : -1) {
  if (!path) errno = EINVAL;
}

bool LockableFile::tryLock(off_t start, off_t length) noexcept {
  return setLock(fd_.get(), F_WRLCK, start, length);
}

bool LockableFile::unlock(off_t start, off_t length) noexcept {
  return setLock(fd_.get(), F_UNLCK, start, length);
}

// Loops like writeAll: a null buffer is refused only when there are bytes to write, so writing 0
// bytes on an open file returns true. Because of O_DSYNC, each successful write returns only once
// its data is on the disk.
bool LockableFile::write(const void* buf, size_t n) noexcept {
  if (!fd_ || (!buf && n)) return false;
  const char* p = static_cast<const char*>(buf);
  while (n) {
    ssize_t w = ::write(fd_.get(), p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Locks the whole file with flock and waits without a time limit, retrying after signals; held_
// stays false on any failure, and the destructor of fd_ releases the lock.
WholeFileLock::WholeFileLock(const char* path, bool exclusive) noexcept
    : fd_(path ? ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600) : -1) {
  if (!path) {
    errno = EINVAL;
    return;
  }
  if (!fd_.valid()) return;
  for (;;) {
    if (::flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH) == 0) {
      held_ = true;
      return;
    }
    if (errno != EINTR) return;
  }
}

ReusableFileLock::ReusableFileLock(const char* path) noexcept
    : fd_(path ? ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600) : -1) {
  if (!path) errno = EINVAL;
}

// Calling this again while held returns true without a second flock.
bool ReusableFileLock::lock() noexcept {
  if (held_) return true;
  if (!fd_.valid()) return false;
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX) == 0) return held_ = true;
    if (errno != EINTR) return false;
  }
}

// The result of flock is ignored: held_ is cleared either way.
void ReusableFileLock::unlock() noexcept {
  if (!held_) return;
  ::flock(fd_.get(), LOCK_UN);
  held_ = false;
}

}  // namespace kmx::os
