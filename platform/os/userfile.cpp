// userfile.cpp: opening a file named by a user's request (see userfile.h).
#include "userfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kmx::os {

// The caller's flags are widened here, so a later check can tell whether O_NONBLOCK was only added
// for the open and must be removed again.
int openRegularFile(const std::string& path, int flags, mode_t mode) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  int why = 0;
  // fstat looks at the descriptor already opened, not the path, so the file that is checked is the
  // same file that is returned, even if the name is replaced in between.
  if (::fstat(fd, &st) != 0)
    why = errno;
  else if (S_ISDIR(st.st_mode))
    why = EISDIR;
  else if (!S_ISREG(st.st_mode))
    why = EINVAL;
  else if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    why = errno;
  // Each refusal is gathered in why so that one path closes the descriptor, and errno is set again
  // afterwards because close may change it.
  if (why != 0) {
    ::close(fd);
    errno = why;
    return -1;
  }
  return fd;
}

std::FILE* openRegularStream(const std::string& path, const char* mode) noexcept {
  if (!mode || !*mode) {
    errno = EINVAL;
    return nullptr;
  }
  const bool plus = std::strchr(mode, '+') != nullptr;
  int flags;
  switch (mode[0]) {
    case 'r':
      flags = plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  const int fd = openRegularFile(path, flags);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

}  // namespace kmx::os
