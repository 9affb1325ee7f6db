// write_failure.h: the message of a file the UDFs could not write (a full disk, a quota, an I/O
// error), shared by the base UDFs and the media UDF libraries. Header only: the media libraries
// and kmxbudf each build it in.
#ifndef KMX_BASE_WRITE_FAILURE_H
#define KMX_BASE_WRITE_FAILURE_H

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sqludf.h"

namespace kmx::writefailure {

// "<reason>, <what> <path>" within the 70 bytes of a UDF's message: what is "file" or
// "temporary directory"; a path too long loses its start ("..."), so that the file name and
// the directories nearest to it stay.
inline std::string text(int err, const char* what, const std::string& path) {
  const std::string head = std::string(std::strerror(err != 0 ? err : EIO)) + ", " + what + " ";
  const size_t room = head.size() < SQLUDF_MSGTEXT_LEN ? SQLUDF_MSGTEXT_LEN - head.size() : 0;
  if (path.size() <= room) return head + path;
  if (room <= 3) return head.substr(0, SQLUDF_MSGTEXT_LEN);
  return head + "..." + path.substr(path.size() - (room - 3));
}

// The directory part of a file's path ("." for a bare name).
inline std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Why a file in directory could not be written when the writer gave no reason of its own (the
// conversion command reports only that it failed): ENOSPC when the file system holding it has
// no block or no file left for this account, else 0.
inline int noRoomLeft(const std::string& directory) {
  struct statvfs v {};
  if (::statvfs(directory.c_str(), &v) != 0) return 0;
  const bool noBlock = v.f_bavail == 0 || v.f_bavail * v.f_frsize < v.f_bsize;
  const bool noFile = v.f_files != 0 && v.f_favail == 0;
  return noBlock || noFile ? ENOSPC : 0;
}

}  // namespace kmx::writefailure

#endif
