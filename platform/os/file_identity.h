// file_identity.h: what tells one state of a file from another, for copies kept in memory
// that must notice a change made by any process.
#ifndef KMX_PLATFORM_OS_FILE_IDENTITY_H
#define KMX_PLATFORM_OS_FILE_IDENTITY_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

namespace kmx::os {

inline int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// A file changed this close to when it was read may change again within the same time stamp
// (a file system's clock may not tell two changes within one tick apart): a copy read then is
// not to be trusted later by its identity alone.
constexpr int64_t kRacyFileNanoseconds = 2'000'000'000;

// The device, inode, size and modification and change times of a file.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified = 0;
  int64_t changed = 0;
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified == o.modified &&
           changed == o.changed;
  }
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

// The identity of the regular file at path; false when there is none.
inline bool identifyFile(const char* path, FileIdentity& id) {
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  id = {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  return true;
}

}  // namespace kmx::os

#endif
