// kmxitree.cpp: directories of another account reached by descriptor, and work done as that
// account in a child process.
#include "kmxitree.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kmx::admin {

os::Fd openDirectory(const std::string& path) {
  return os::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

os::Fd openDirectoryAt(int dirFd, const std::string& name) {
  return os::Fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool ownerOf(int fd, Account* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  out->uid = st.st_uid;
  out->gid = st.st_gid;
  return true;
}

// Root switches to any account except uid 0, and no other caller switches; work then runs under
// the caller's own ids.
int runAs(const Account& account, const std::function<int(int out)>& work, std::string* out) {
  const bool switchUser = ::geteuid() == 0 && account.uid != 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Flushing before fork keeps stdio output buffered so far from being written twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters: once setuid drops root, setgroups and setgid could no longer succeed.
    if (switchUser &&
        (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0))
      _exit(125);
    const int rc = work(fds[1]);
    std::fflush(nullptr);
    // stdio is flushed first because _exit skips that, and it skips the parent's exit handlers
    // too.
    _exit(rc);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  // The loop ends at end of file, which comes only when every write end is closed; the parent
  // closed its own copy above, so this waits for the child to finish.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (out) *out = std::move(got);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a child killed by SIGKILL (9) gives 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::vector<std::string> namesIn(int fd, bool* read) {
  std::vector<std::string> names;
  if (read) *read = false;
  // A directory stream of its own: the caller's descriptor keeps its position and stays open.
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return names;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return names;
  }
  if (read) *read = true;
  while (struct dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

bool emptyDirectory(int fd) {
  bool empty = true;
  // namesIn leaves empty false when the directory cannot be read, and any failed removal clears it
  // too.
  for (const std::string& name : namesIn(fd, &empty))
    if (!removeEntry(fd, name)) empty = false;
  return empty;
}

bool removeEntry(int dirFd, const std::string& name) {
  struct stat st;
  // An entry that vanished meanwhile counts as removed.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
  // Entered only as the directory it is now: one put in its place meanwhile (a link) is not.
  const os::Fd sub = openDirectoryAt(dirFd, name);
  if (!sub) return errno == ENOENT;
  // The result is not checked here: an entry that stayed makes the AT_REMOVEDIR below fail.
  emptyDirectory(sub.get());
  return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

std::string quotedNames(const std::vector<std::string>& names) {
  std::string text;
  // For example, {"a","b"} gives 'a', 'b'; seven names give the first five, then ", ...".
  for (size_t i = 0; i < names.size() && i < 5; ++i) text += (i ? ", '" : "'") + names[i] + "'";
  if (names.size() > 5) text += ", ...";
  return text;
}

}  // namespace kmx::admin
