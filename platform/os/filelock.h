// filelock.h: files that several processes open at once and lock by byte range.
//
// Locks are Linux open-file-description record locks: a lock belongs to one open of the
// file, so a second open of the same file conflicts with it even inside one process (a
// classic record lock would not). Locking never waits. Closing the file releases its
// locks.
#ifndef KMX_OS_FILELOCK_H
#define KMX_OS_FILELOCK_H

#include <sys/types.h>

#include <cstddef>

#include "fd.h"
#include "kmxapi.h"

namespace kmx::os {

class KMX_API LockableFile {
 public:
  // Opens path for reading and writing, creating it (mode 0666 before the umask) when
  // missing and keeping its contents when present. Every write reaches the disk before
  // it returns. Check isOpen(); errno tells why it failed.
  explicit LockableFile(const char* path);

  bool isOpen() const noexcept { return fd_.valid(); }
  int fd() const noexcept { return fd_.get(); }

  // Takes an exclusive lock on length bytes from offset start. False at once when another
  // open of the file holds an overlapping lock (or on any other failure).
  bool tryLock(off_t start, off_t length) noexcept;
  // Releases that range; true when released.
  bool unlock(off_t start, off_t length) noexcept;
  // Writes all n bytes at the current position; true when all were written.
  bool write(const void* buf, size_t n) noexcept;

 private:
  Fd fd_;
};

// A lock on a whole file shared between processes, held from construction to destruction:
// shared (several readers) or exclusive (one writer). The file is opened, created with mode
// 0600 when missing, and the lock is waited for without a time limit. Check held(); errno
// tells why it failed.
class KMX_API WholeFileLock {
 public:
  WholeFileLock(const char* path, bool exclusive) noexcept;
  WholeFileLock(const WholeFileLock&) = delete;
  WholeFileLock& operator=(const WholeFileLock&) = delete;
  bool held() const noexcept { return held_; }

 private:
  Fd fd_;
  bool held_ = false;
};

// An exclusive lock on a whole file shared between processes, taken and released as often as
// needed on one open of the file (created with mode 0600 when missing, a final symbolic link
// refused). lock() waits without a time limit. Check isOpen(); errno tells why it failed.
class KMX_API ReusableFileLock {
 public:
  explicit ReusableFileLock(const char* path) noexcept;
  bool isOpen() const noexcept { return fd_.valid(); }
  // True once the lock is held (at once when this object holds it already).
  bool lock() noexcept;
  void unlock() noexcept;
  bool held() const noexcept { return held_; }

 private:
  Fd fd_;
  bool held_ = false;
};

}  // namespace kmx::os

#endif
