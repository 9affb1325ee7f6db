// machine.cpp: the computer name from the host name, and the administrator check with the
// root-owned setting that names the administrators' group.
#include "machine.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "fd.h"

namespace kmx::os {

// Passing one byte less than the buffer keeps its zeroed last byte as a terminator, even if a long
// host name is cut. "build-server-alpha" (18 characters) becomes "BUILD-SERVER-AL".
std::string computerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  std::string name(buf);
  if (name.size() > kComputerNameMax) name.resize(kComputerNameMax);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

namespace {

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Empty never matches, so an empty name never equals the empty string that computerName returns on
// failure.
bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upperAscii(a[i]) != upperAscii(b[i])) return false;
  return true;
}

}  // namespace

bool isThisMachine(std::string_view name) {
  // Strips at most two backslashes: "\\NODE1" becomes "NODE1"; a third one would stay and the
  // match would fail.
  for (int i = 0; i < 2 && !name.empty() && name.front() == '\\'; ++i) name.remove_prefix(1);
  if (sameNoCase(name, computerName())) return true;
  // The full host name: what node files name a machine by, often longer than 15 characters.
  char host[HOST_NAME_MAX + 1] = {};
  // Second try against the full host name, neither cut nor upper-cased; the comparison ignores
  // case.
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  return sameNoCase(name, host);
}

std::string administratorGroupSetting() {
  char exe[PATH_MAX + 1] = {};
  // readlink does not add a terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::string();
  std::string path(exe, static_cast<size_t>(n));
  // <tree>/bin/<program> -> <tree>/cfg/kmxadmgroup
  for (int up = 0; up < 2; ++up) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::string();
    path.resize(slash);
  }
  return path + "/cfg/kmxadmgroup";
}

namespace {

// Root's, and no other account can write it or replace what it holds.
bool closedToOthers(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // A directory others may write but where only an entry's owner can move or remove it.
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

bool groupNameText(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string administratorGroupFrom(const std::string& path) {
  const std::string fallback = kDefaultAdministratorGroup;
  if (path.empty() || path.front() != '/') return fallback;
  // Every directory above the file, up to "/", must be closed to other accounts: otherwise
  // one of them could put another file in its place.
  for (size_t slash = path.rfind('/'); slash != std::string::npos;) {
    // For "/opt/kmx/cfg/kmxadmgroup" checks "/opt/kmx/cfg", "/opt/kmx", "/opt" and then "/". lstat
    // makes a symbolic link in place of a directory fail S_ISDIR.
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !closedToOthers(st)) return fallback;
    if (slash == 0) break;
    slash = path.rfind('/', slash - 1);
  }
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps open from waiting on a
  // FIFO. The checks that follow use fstat on the open descriptor, so they examine the very file
  // that is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fallback;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !closedToOthers(st)) return fallback;
  char buf[64] = {};
  // At most 63 bytes are read. A first line that long fails the 32-character limit, so it gives
  // the fallback.
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return fallback;
  std::string_view text(buf, static_cast<size_t>(n));
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return groupNameText(text) ? std::string(text) : fallback;
}

std::string openTreeDirectory(const std::string& dir) {
  char real[PATH_MAX];
  // Resolving links first makes the checks apply to the real directories. A dir that does not
  // exist returns empty here.
  if (dir.empty() || !::realpath(dir.c_str(), real)) return std::string();
  const std::string top = real;
  const auto why = [](const std::string& d, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return "\"" + d + "\" is no directory";
    if (st.st_uid != 0)
      return "\"" + d + "\" belongs to the account " + std::to_string(st.st_uid) + ", not root";
    return "\"" + d + "\" can be written by accounts other than root";
  };
  // A missing subdirectory is skipped. One that exists must be writable by root alone; being
  // sticky does not excuse it.
  for (const char* sub : {"/bin", "/lib", "/pglib", "/cfg"}) {
    const std::string d = top + sub;
    struct stat st;
    if (::lstat(d.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return why(d, st);
  }
  for (std::string d = top;;) {
    struct stat st;
    if (::lstat(d.c_str(), &st) != 0) return "\"" + d + "\" cannot be examined";
    if (!S_ISDIR(st.st_mode) || !closedToOthers(st)) return why(d, st);
    if (d == "/") break;
    const size_t slash = d.rfind('/');
    d = slash == 0 ? "/" : d.substr(0, slash);
  }
  return std::string();
}

bool isAdministrator() {
  if (::geteuid() == 0) return true;
  const std::string name = administratorGroupFrom(administratorGroupSetting());
  struct group gr;
  struct group* found = nullptr;
  // A group entry too large for this buffer makes getgrnam_r fail, and then only root is admitted.
  std::vector<char> buf(16384);
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) return false;
  const gid_t admin = found->gr_gid;
  if (::getgid() == admin || ::getegid() == admin) return true;
  // The first call only counts the supplementary groups. The second call's result replaces n, so a
  // failure (-1) skips the loop and gives false.
  int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = ::getgroups(n, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == admin) return true;
  return false;
}

}  // namespace kmx::os
