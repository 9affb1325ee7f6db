// shmem.cpp: POSIX shared-memory sections and futex waits (see shmem.h).
#include "shmem.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace kmx::os {

namespace {

// The name must be "/" plus 1 to 250 more characters, with no further slash and no NUL: "/a"
// passes, while "a", "/" and "/a/b" fail.
bool validName(const std::string& name) {
  return name.size() >= 2 && name.size() <= 251 && name[0] == '/' && name.find('/', 1) == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void setErr(SectionError* err, SectionError e) {
  if (err) *err = e;
}

}  // namespace

// SectionError::system, and any value outside the enumeration, fall through the switch to the last
// return.
const char* sectionErrorText(SectionError e) noexcept {
  switch (e) {
    case SectionError::none:
      return "no error";
    case SectionError::missing:
      return "the section does not exist";
    case SectionError::exists:
      return "a section of that name exists already";
    case SectionError::foreignOwner:
      return "the section belongs to another account";
    case SectionError::openToOthers:
      return "the section can be read or written by other accounts";
    case SectionError::wrongSize:
      return "the section has the wrong size";
    case SectionError::badName:
      return "the section name is not valid";
    case SectionError::system:
      break;
  }
  return "the system refused the section";
}

SharedSection::~SharedSection() { reset(); }

// The source is left unmapped with size 0, so its destructor unmaps nothing and the mapping keeps
// a single owner.
SharedSection::SharedSection(SharedSection&& o) noexcept
    : fd_(std::move(o.fd_)), base_(o.base_), size_(o.size_) {
  o.base_ = nullptr;
  o.size_ = 0;
}

SharedSection& SharedSection::operator=(SharedSection&& o) noexcept {
  // Without this check, reset() would unmap the object's own mapping before copying the nulls back
  // in.
  if (this != &o) {
    reset();
    fd_ = std::move(o.fd_);
    base_ = o.base_;
    size_ = o.size_;
    o.base_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void SharedSection::reset() noexcept {
  // munmap needs the length that was mapped; base_ and size_ are cleared after it, so a second
  // reset finds base_ null and unmaps nothing.
  if (base_) ::munmap(base_, size_);
  base_ = nullptr;
  size_ = 0;
  fd_.reset();
}

bool SharedSection::mapAll(Fd fd, size_t size, SectionError* err) noexcept {
  // MAP_SHARED makes writes visible to every process mapping the object. On failure fd is not kept
  // and closes as the parameter goes out of scope.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) {
    setErr(err, SectionError::system);
    return false;
  }
  fd_ = std::move(fd);
  base_ = static_cast<unsigned char*>(p);
  size_ = size;
  setErr(err, SectionError::none);
  return true;
}

SharedSection SharedSection::create(const std::string& name, size_t size, SectionError* err) noexcept {
  SharedSection s;
  if (!validName(name) || size == 0) {
    setErr(err, SectionError::badName);
    return s;
  }
  // O_EXCL makes the call fail with EEXIST rather than open an object that is already there.
  Fd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    setErr(err, errno == EEXIST ? SectionError::exists : SectionError::system);
    return s;
  }
  // The umask may have taken bits away; the mode is set exactly.
  if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    // The new object is removed so that the name is free again; errno is saved around shm_unlink
    // so the caller still sees the fchmod or ftruncate failure. ftruncate grows the empty object
    // to size bytes, which read as zero.
    int e = errno;
    ::shm_unlink(name.c_str());
    errno = e;
    setErr(err, SectionError::system);
    return s;
  }
  // A failed mapping also removes the name; s then stays unmapped and err holds system.
  if (!s.mapAll(std::move(fd), size, err)) {
    int e = errno;
    ::shm_unlink(name.c_str());
    errno = e;
  }
  return s;
}

SharedSection SharedSection::open(const std::string& name, size_t size, SectionError* err) noexcept {
  SharedSection s;
  if (!validName(name) || size == 0) {
    setErr(err, SectionError::badName);
    return s;
  }
  Fd fd(::shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd) {
    // An object of another account with mode 0600 cannot even be opened: find out whose
    // it is from a read-only look at its attributes where that is possible.
    setErr(err, errno == ENOENT ? SectionError::missing
                                : (errno == EACCES ? SectionError::foreignOwner : SectionError::system));
    return s;
  }
  // The checks below use the descriptor, not the name, so they describe the very object that would
  // be mapped; each failure returns with fd closed and s unmapped.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    setErr(err, SectionError::system);
    return s;
  }
  if (st.st_uid != ::geteuid()) {
    setErr(err, SectionError::foreignOwner);
    return s;
  }
  // 07777 also keeps the setuid, setgid and sticky bits, so any of those fails the exact 0600 test
  // as well.
  if ((st.st_mode & 07777) != 0600) {
    setErr(err, SectionError::openToOthers);
    return s;
  }
  // The size must match exactly: an object of 8192 bytes opened with size 4096 is refused, not
  // partly mapped.
  if (st.st_size != static_cast<off_t>(size)) {
    setErr(err, SectionError::wrongSize);
    return s;
  }
  s.mapAll(std::move(fd), size, err);
  return s;
}

bool removeSection(const std::string& name) noexcept {
  if (!validName(name)) return false;
  return ::shm_unlink(name.c_str()) == 0 || errno == ENOENT;
}

void waitWord(const std::atomic<uint32_t>* word, uint32_t expected,
              std::chrono::milliseconds timeout) noexcept {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word is 32 bits");
  // This check only skips the system call; the kernel compares the word with expected again as it
  // queues the waiter, so a change in between is not lost.
  if (word->load(std::memory_order_acquire) != expected) return;
  auto ms = timeout.count();
  if (ms <= 0) return;
  struct timespec ts {};
  // The timeout is relative: 1500 ms gives tv_sec 1 and tv_nsec 500000000.
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // A shared (not private) futex: the other side is another process.
  ::syscall(SYS_futex, reinterpret_cast<const uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

// INT32_MAX as the count wakes all waiters; without FUTEX_PRIVATE_FLAG, waiters in other processes
// that map the same word are found too.
void wakeWord(const std::atomic<uint32_t>* word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<const uint32_t*>(word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace kmx::os
