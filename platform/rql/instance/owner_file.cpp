// owner_file.cpp: files in the owner's directories, read and written as the owner (see
// owner_file.h).
#include "owner_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kmxapi.h"

namespace kmx::rql {
namespace {

// The child's side: a failure's sentence goes to out and the child ends with 1.
int childFails(int out, const std::string& text) {
  // Runs in the child: EINTR is retried, and any other failed or empty write abandons the message,
  // since the child has no other channel for it.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(out, text.data() + done, text.size() - done);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) done += static_cast<size_t>(n);
  }
  return 1;
}

std::string errnoText(int err) { return std::strerror(err); }

// Loops over partial writes and EINTR; a write of 0 bytes or any other error returns false,
// leaving errno as the failed call set it.
bool writeAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Opens the directory dir, no link, the owner's; -1 with *why set otherwise.
int openOwnerDirectory(const Account& owner, const std::string& dir, std::string* why) {
  // O_NOFOLLOW refuses dir when its last component is a symbolic link; the checks use fstat on the
  // opened descriptor, so they judge exactly the directory later used through openat.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    *why = "\"" + dir + "\" is no directory (or is a link): " + errnoText(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (st.st_uid != owner.uid) {
    *why = "\"" + dir + "\" does not belong to the account \"" + owner.name + "\"";
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens name in the directory dirFd for flags, no link, a regular file of the owner's; -1 with
// *why set otherwise.
int openOwnerRegular(const Account& owner, int dirFd, const std::string& shown, const std::string& name,
                     int flags, std::string* why, bool rootMayOwn = false) {
  // O_NONBLOCK keeps the open of a FIFO or device from blocking before the S_ISREG check rejects
  // it.
  const int fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    *why = "could not open \"" + shown + "\": " + errnoText(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Only a regular file passes; rootMayOwn additionally admits uid 0 as its owner.
  if (!S_ISREG(st.st_mode) || (st.st_uid != owner.uid && !(rootMayOwn && st.st_uid == 0))) {
    *why = "\"" + shown + "\" is no regular file of the account \"" + owner.name + "\"";
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs fn as the owner; throws with the child's sentence when it fails.
std::string asOwner(const Account& owner, const std::string& what, const std::function<int(int)>& fn) {
  std::string out;
  // runFunctionAs gathers in out what fn writes to its descriptor; status 125 is read as the
  // account not having been taken, any other nonzero status as fn's failure, whose sentence
  // becomes the Error.
  const int rc = runFunctionAs(owner, fn, &out);
  if (rc == 0) return out;
  if (rc == 125) throw Error(-1, what + ": the account \"" + owner.name + "\" could not be taken");
  throw Error(-1, out.empty() ? what + " (exit status " + std::to_string(rc) + ")" : out);
}

}  // namespace

std::string readOwnerFile(const Account& owner, const std::string& dir, const std::string& name,
                          bool rootMayOwn) {
  const std::string shown = dir + "/" + name;
  return asOwner(owner, "could not read \"" + shown + "\"", [&](int out) {
    std::string why;
    // Opens and ownership checks happen inside the child, with the owner's rights.
    const int dirFd = openOwnerDirectory(owner, dir, &why);
    if (dirFd < 0) return childFails(out, why);
    const int fd = openOwnerRegular(owner, dirFd, shown, name, O_RDONLY, &why, rootMayOwn);
    ::close(dirFd);
    if (fd < 0) return childFails(out, why);
    std::string text;
    char buf[8192];
    // Reads to end of file, retrying on EINTR, then hands the whole text to the parent through
    // out.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return childFails(out, "could not read \"" + shown + "\": " + errnoText(err));
      }
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // If passing the text to the parent fails the child ends with 1 and no sentence, which asOwner
    // reports with the exit status.
    return writeAll(out, text) ? 0 : 1;
  });
}

void writeOwnerFile(const Account& owner, const std::string& dir, const std::string& name,
                    const std::string& text, mode_t mode) {
  const std::string shown = dir + "/" + name, tmp = name + ".new";
  asOwner(owner, "could not write \"" + shown + "\"", [&](int out) {
    std::string why;
    const int dirFd = openOwnerDirectory(owner, dir, &why);
    if (dirFd < 0) return childFails(out, why);
    ::unlinkat(dirFd, tmp.c_str(), 0);
    // O_EXCL with O_NOFOLLOW demands a fresh file rather than an existing one or a link; 0600
    // keeps it private until fchmod sets mode after the content is written.
    const int fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // fsync comes before the rename, so the renamed file's data are on disk first.
    bool ok = fd >= 0 && writeAll(fd, text) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // errno is saved at once, because close and unlinkat below may change it.
    int err = errno;
    // A close error counts only if every earlier step succeeded, so the first failure's errno is
    // the one reported.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    // renameat within the same directory replaces name in one step, so readers see the old file or
    // the new one.
    if (ok && ::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
      ok = false;
      err = errno;
    }
    // The temporary file is removed only when this call created it.
    if (!ok && fd >= 0) ::unlinkat(dirFd, tmp.c_str(), 0);
    ::close(dirFd);
    return ok ? 0 : childFails(out, "could not write \"" + shown + "\": " + errnoText(err));
  });
}

void appendOwnerFile(const Account& owner, const std::string& dir, const std::string& name,
                     const std::string& text) {
  const std::string shown = dir + "/" + name;
  asOwner(owner, "could not write \"" + shown + "\"", [&](int out) {
    std::string why;
    const int dirFd = openOwnerDirectory(owner, dir, &why);
    if (dirFd < 0) return childFails(out, why);
    // O_APPEND without O_CREAT: the file must already exist, and rootMayOwn stays false, so a
    // root-owned file is refused.
    const int fd = openOwnerRegular(owner, dirFd, shown, name, O_WRONLY | O_APPEND, &why);
    ::close(dirFd);
    if (fd < 0) return childFails(out, why);
    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    return ok ? 0 : childFails(out, "could not write \"" + shown + "\": " + errnoText(err));
  });
}

Account directoryOwner(const std::string& dir) {
  struct stat st;
  // lstat judges the path itself, so a link to a directory is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw Error(-1, "\"" + dir + "\" is no directory (or is a link)");
  if (st.st_uid == 0) throw Error(-1, "\"" + dir + "\" belongs to root, which owns no instance");
  // A fixed buffer of 16384 bytes; an entry needing more makes getpwuid_r fail and the call throw.
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  Account a;
  // The name found is looked up again through findAccount and must map back to the same uid,
  // otherwise the call throws.
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !findAccount(found->pw_name, &a) || a.uid != st.st_uid)
    throw Error(-1, "the owner of \"" + dir + "\" is no account of this machine");
  return a;
}

}  // namespace kmx::rql
