// mkdbm.cpp: the save and restore step: each catalog file of the node copied to its backup
// (the name followed by X) before a batch, and back when the add step failed; and the removal
// of the backups once the catalog is done (they hold the handles and features of its images).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kmxrdnod.h"
#include "kmxvexodir.h"
#include "redist_int.h"

namespace {

constexpr size_t kCopyBuffer = 1048576;
constexpr size_t kPage = 4096;

// Writes len bytes of data at offset off of fd: false when they were not written whole.
bool writeAt(int fd, const char* data, size_t len, off_t off) {
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, data, len, off);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
    off += n;
  }
  return true;
}

// Reads up to len bytes at offset off of fd, fewer only at the end of the file: -1 on error.
ssize_t readAt(int fd, char* data, size_t len, off_t off) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, data + got, len - got, off + static_cast<off_t>(got));
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

namespace kmx::redist {

// The backup of the last save mostly holds what the file still holds (a batch changes a few
// pages of a catalog file), so only the pages that differ are written: the same bytes on disk
// as a copy of the whole file, with the writes and the sync of a few pages.
int copyCatalogFile(const std::string& from, const std::string& to, std::vector<char>& buf,
                    std::vector<char>& old, std::string* reason) {
  auto failed = [reason](int rc, const char* why) {
    if (reason) *reason = why;
    return rc;
  };
  if (buf.empty() || old.size() < buf.size()) return failed(-2, "no copy buffer");
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    const int err = errno;
    // Only a file that is not there is nothing to copy; one that is there and does not open
    // (no access, a link) is a failure.
    return err == ENOENT ? 1 : failed(-3, std::strerror(err));
  }
  struct stat st;
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return failed(-3, std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return failed(-3, "it is no regular file");
  }
  // A copy made here is the steps' to write again: the next save (of another node sharing the
  // directory, or of the next batch) opens it for writing, whatever the mode of its source.
  const int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                         (st.st_mode & 0777) | S_IRUSR | S_IWUSR);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return failed(-1, std::strerror(err));
  }
  struct stat ost;
  if (::fstat(out, &ost) != 0 || !S_ISREG(ost.st_mode)) {
    ::close(out);
    ::close(in);
    return failed(-1, "it is no regular file");
  }
  // A read or write that fails sets errno; one that stops short leaves it 0.
  errno = 0;
  int rc = 0;
  off_t at = 0;
  for (;;) {
    const ssize_t n = readAt(in, buf.data(), buf.size(), at);
    if (n == 0) break;
    if (n < 0) {
      rc = -2;
      break;
    }
    const size_t len = static_cast<size_t>(n);
    // What the copy holds there; past its end nothing, so every page differs.
    const ssize_t m = at < ost.st_size ? readAt(out, old.data(), len, at) : 0;
    if (m < 0) {
      rc = -2;
      break;
    }
    const size_t have = static_cast<size_t>(m);
    // Runs of differing pages, each written with one call.
    size_t i = 0;
    while (rc == 0 && i < len) {
      const size_t page = std::min(kPage, len - i);
      const bool same = i + page <= have && std::memcmp(buf.data() + i, old.data() + i, page) == 0;
      if (same) {
        i += page;
        continue;
      }
      size_t end = i + page;
      while (end < len) {
        const size_t next = std::min(kPage, len - end);
        if (end + next <= have && std::memcmp(buf.data() + end, old.data() + end, next) == 0) break;
        end += next;
      }
      if (!writeAt(out, buf.data() + i, end - i, at + static_cast<off_t>(i))) rc = -2;
      i = end;
    }
    if (rc != 0) break;
    at += n;
    if (len < buf.size()) break;
  }
  if (rc == 0 && ::ftruncate(out, at) != 0) rc = -2;
  if (::fsync(out) != 0 && rc == 0) rc = -2;
  const int err = errno;
  ::close(out);
  ::close(in);
  if (rc != 0) return failed(rc, err != 0 ? std::strerror(err) : "a block was not read or written whole");
  return rc;
}

}  // namespace kmx::redist

short mkdbm(const char* noden, long, long, const char*, const char* dbname, const char* catname,
            const char* flag) {
  kmx::redist::Step s("mkdbm", "mkdbm.log", noden, dbname, catname);
  short result = 0;
  if (!s.begin(true, &result)) return result;
  s.features().push_back("FeatIdx");
  const bool save = flag && std::strstr(flag, "save");
  const bool restore = flag && std::strstr(flag, "rest");
  const bool drop = flag && std::strstr(flag, "drop");
  if (save + restore + drop != 1) {
    // None (or more than one): source and destination would be one file.
    s.setMessage("flag %s is neither save nor rest nor drop in program %s", flag ? flag : "", s.program());
    return s.fail();
  }
  if (!s.catalogDirectory("_bestGetVexoDataPath failed in program %s")) return s.fail();
  s.log("%s: node=%ld=>  env_ptr=%s.\n", s.program(), s.node(), s.directory().c_str());
  if (drop) {
    // The backups of the catalog's files: a backup that is not there is no error.
    kmx::VexoCatalogFileLock lock(s.directory(), true);
    for (const std::string& feature : s.features()) {
      const std::string file = s.fileName(feature);
      if (file.empty()) continue;
      const std::string backup = file + "X";
      if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
        s.setMessage("Cannot remove file %s in program %s", backup.c_str(), "mkdbm");
        return s.fail();
      }
      s.log("%s: node=%ld=> backup %s removed.\n", s.program(), s.node(), backup.c_str());
    }
    return s.succeed("SUCCESS: pgm savdbm terminates successfully!!!");
  }
  std::vector<char> buf;
  std::vector<char> old;
  try {
    buf.resize(kCopyBuffer);
    old.resize(kCopyBuffer);
  } catch (...) {
    s.setMessage("malloc  failed in program %s", s.program());
    return s.fail();
  }
  s.label = "Process all features";
  kmx::VexoCatalogFileLock lock(s.directory(), true);
  for (size_t i = 0; i < s.features().size(); ++i) {
    const std::string file = s.fileName(s.features()[i]);
    if (file.empty()) continue;
    const std::string backup = file + "X";
    const std::string& from = restore ? backup : file;
    const std::string& to = restore ? file : backup;
    s.log("%s: node=%ld=> feature[%zu]=%s.  dbpath=%s\n", s.program(), s.node(), i, s.features()[i].c_str(),
          from.c_str());
    s.log("%s: node=%ld=> dbpath= %s.  destpath=%s.\n", s.program(), s.node(), from.c_str(), to.c_str());
    std::string reason;
    const int rc = kmx::redist::copyCatalogFile(from, to, buf, old, &reason);
    if (rc == 1) {
      // No file is no error: the node may not have the catalog, and a class whose table no
      // record has made yet (one added after the images were catalogued) holds no record here.
      // What is copied back is that state: a save leaves no backup (one an earlier save left
      // is of a file that is gone), and a restore that finds no backup removes the table the
      // add step made since, so that the class holds no record here again.
      const std::string& gone = restore ? file : backup;
      if (::unlink(gone.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        s.setMessage("Cannot remove file %s in program %s: %s", gone.c_str(), "mkdbm", std::strerror(err));
        return s.fail();
      }
      s.log("%s: node=%ld=> no file \"%s\": nothing to copy, \"%s\" removed if it was there\n", s.program(),
            s.node(), from.c_str(), gone.c_str());
      continue;
    }
    if (rc < 0) s.log("%s: node=%ld=> copy failed, rc=%d: %s\n", s.program(), s.node(), rc, reason.c_str());
    if (rc == -3) {
      s.setMessage("Cannot open file %s in program %s: %s", from.c_str(), "mkdbm", reason.c_str());
      return s.fail();
    }
    if (rc == -1) {
      s.setMessage("Cannot open file %s in program %s: %s", to.c_str(), "mkdbm", reason.c_str());
      return s.fail();
    }
    if (rc == -2) {
      s.setMessage("Cannot copy file %s in program %s: %s", to.c_str(), "mkdbm", reason.c_str());
      return s.fail();
    }
  }
  // The backups of a restore stay until every node has restored (the driver then removes them
  // with "drop"): nodes may share a directory, and a backup a restore took away would tell the
  // next node's restore that its file had no table when it was saved.
  return s.succeed("SUCCESS: pgm savdbm terminates successfully!!!");
}
