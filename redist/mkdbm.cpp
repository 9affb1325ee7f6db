// mkdbm.cpp: the save and restore step: each catalog file of the node copied to its backup
// (the name followed by X) before a batch, and back when the add step failed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "kmxrdnod.h"
#include "kmxvexodir.h"
#include "redist_int.h"

namespace {

constexpr size_t kCopyBuffer = 1048576;

// Copies from to to through buf: 0, 1 when from does not exist, -1 when to cannot be created,
// -2 when a block was not written whole.
int copyFile(const std::string& from, const std::string& to, std::vector<char>& buf) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return 1;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return 1;
  }
  const int out =
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    ::close(in);
    return -1;
  }
  int rc = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      rc = -2;
      break;
    }
    if (::write(out, buf.data(), static_cast<size_t>(n)) != n) {
      rc = -2;
      break;
    }
  }
  if (::fsync(out) != 0 && rc == 0) rc = -2;
  ::close(out);
  ::close(in);
  return rc;
}

}  // namespace

short mkdbm(const char* noden, long, long, const char*, const char* dbname, const char* catname,
            const char* flag) {
  kmx::redist::Step s("mkdbm", "mkdbm.log", noden, dbname, catname);
  short result = 0;
  if (!s.begin(true, &result)) return result;
  s.features().push_back("FeatIdx");
  const bool save = flag && std::strstr(flag, "save");
  const bool restore = flag && std::strstr(flag, "rest");
  if (save == restore) {
    // Neither (or both): source and destination would be one file.
    s.setMessage("flag %s is neither save nor rest in program %s", flag ? flag : "", s.program());
    return s.fail();
  }
  if (!s.catalogDirectory("_bestGetVexoDataPath failed in program %s")) return s.fail();
  s.log("%s: node=%ld=>  env_ptr=%s.\n", s.program(), s.node(), s.directory().c_str());
  std::vector<char> buf;
  try {
    buf.resize(kCopyBuffer);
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
    const int rc = copyFile(from, to, buf);
    if (rc == 1) {
      // A missing file is no error: the node may not have the catalog.
      s.log("%s: node=%ld=> Cannot open file %s in program %s!\n", s.program(), s.node(), from.c_str(),
            "mkdbm");
      continue;
    }
    if (rc == -1) {
      s.setMessage("Cannot open file %s in program %s", to.c_str(), "mkdbm");
      return s.fail();
    }
    if (rc == -2) {
      s.setMessage("Cannot copy file %s in program %s", to.c_str(), "mkdbm");
      return s.fail();
    }
  }
  return s.succeed("SUCCESS: pgm savdbm terminates successfully!!!");
}
