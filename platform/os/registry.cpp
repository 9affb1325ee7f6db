// registry.cpp: the registry store over a file tree.
//
// Divided into: name checks and paths; reading; writing (temporary file and rename);
// listing and key removal.
#include "registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fd.h"
#include "machine.h"

namespace kmx::os {

namespace {

constexpr const char* kDefaultRoot = "/var/lib/rql/registry";
constexpr const char* kHive = "HKLM";
constexpr std::string_view kTypeSuffix = ".type";
// Value names are checked against this limit with the type suffix added, so the type file of the
// longest allowed name still fits: a 250-byte name plus the 5-byte suffix makes 255.
constexpr size_t kNameMax = 255;  // longest file name of the tree

// These are the default members of the table that registryCalls returns; writeAll and
// StagedFile::commit call through that table, so a test can swap these out.
ssize_t realWrite(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int realRename(const char* from, const char* to) { return ::rename(from, to); }

// Maps an errno value to a result: a missing path or a non-directory inside it gives notFound,
// permission and read-only errors give accessDenied, an over-long name gives badName, and any
// other value gives ioError.
RegResult fromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return RegResult::notFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return RegResult::accessDenied;
    case ENAMETOOLONG:
      return RegResult::badName;
    default:
      return RegResult::ioError;
  }
}

// ---- name checks and paths ----------------------------------------------------------------

bool validComponent(std::string_view c) {
  // Key components come from splitting at backslashes, so only '/' and NUL remain to refuse;
  // refusing '.' and '..' keeps a component from naming the current or the parent directory.
  if (c.empty() || c == "." || c == ".." || c.size() > kNameMax) return false;
  return c.find('/') == std::string_view::npos && c.find('\0') == std::string_view::npos;
}

bool validValueName(std::string_view n) {
  // A leading dot is refused because listDir skips dot names and temporary files begin with
  // ".tmp."; the length limit counts the suffix so that the type file name fits too.
  if (n.empty() || n.front() == '.' || n.size() + kTypeSuffix.size() > kNameMax) return false;
  // A name ending in the suffix would clash with another value's type file: "a.type" is the type
  // file of value "a".
  if (n.size() >= kTypeSuffix.size() && n.substr(n.size() - kTypeSuffix.size()) == kTypeSuffix) return false;
  return n.find('/') == std::string_view::npos && n.find('\0') == std::string_view::npos;
}

// The directory of key below the hive, or false when a component is refused. The empty
// key is the hive itself.
bool keyPath(std::string_view key, std::string* path) {
  // Each backslash-separated component adds one directory level, so key "A\B" becomes
  // <root>/HKLM/A/B. A leading, trailing or doubled backslash gives an empty component and fails
  // the whole key.
  std::string p = registryRoot() + "/" + kHive;
  if (!key.empty()) {
    size_t start = 0;
    for (;;) {
      size_t end = key.find('\\', start);
      std::string_view c = key.substr(start, end == std::string_view::npos ? end : end - start);
      if (!validComponent(c)) return false;
      p += '/';
      p += c;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  *path = std::move(p);
  return true;
}

// Checks the machine, the key and (when not null) the value name, and gives the key's
// directory.
RegResult prepare(const char* machine, std::string_view key, const std::string_view* name, std::string* dir) {
  // The machine is checked before any name, so another machine reports unreachable even when the
  // name is bad. Key-only operations pass a null name and skip the value-name check.
  RegResult r = regConnect(machine);
  if (r != RegResult::ok) return r;
  if (name && !validValueName(*name)) return RegResult::badName;
  if (!keyPath(key, dir)) return RegResult::badName;
  return RegResult::ok;
}

// Creates dir and every missing directory above it.
RegResult makeDirs(const std::string& dir) {
  struct stat st;
  // An existing path counts only when it is a directory; a file standing in the way gives ioError
  // and is left as it is.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? RegResult::ok : RegResult::ioError;
  size_t slash = dir.find_last_of('/');
  // The parent is handled first, so directories are made from the top down; a slash at position 0
  // ends the recursion at the file system root.
  if (slash != std::string::npos && slash > 0) {
    RegResult r = makeDirs(dir.substr(0, slash));
    if (r != RegResult::ok) return r;
  }
  // EEXIST means another writer made the directory between the stat and the mkdir; it still has to
  // be a directory to count.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    if (err != EEXIST) return fromErrno(err);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return RegResult::ioError;
  }
  return RegResult::ok;
}

// ---- reading --------------------------------------------------------------------------------

// Reads a whole regular file of at most kRegValueMax bytes.
RegResult readSmallFile(const std::string& path, std::string* out) {
  // O_NONBLOCK keeps the open from blocking on a FIFO that stands where a value should be; the
  // fstat below then refuses anything that is not a regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fromErrno(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return RegResult::ioError;
  // The size is checked before anything is allocated, so an oversized file takes no memory and
  // reads as ioError.
  if (static_cast<uint64_t>(st.st_size) > kRegValueMax) return RegResult::ioError;
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // The file may shrink or grow under a concurrent rename of another file; this
  // descriptor still reads the old file, so its size is the one fstat saw.
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), &data[got], data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return RegResult::ioError;
    // An early end of file is not an error: the data is cut down to the bytes actually read.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  *out = std::move(data);
  return RegResult::ok;
}

// Parses the text of a type file: decimal digits, optionally followed by white space.
bool parseType(const std::string& text, uint32_t* type) {
  uint64_t v = 0;
  size_t i = 0;
  // Overflow is checked after every digit, so "4294967295" parses and "4294967296" fails; the
  // 64-bit accumulator cannot wrap before that check fires.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > UINT32_MAX) return false;
  }
  // At least one digit is needed, so an empty or all-blank file is malformed; trailing blanks such
  // as the newline written by regSetValue are allowed.
  if (i == 0) return false;
  for (; i < text.size(); ++i)
    if (text[i] != '\n' && text[i] != ' ' && text[i] != '\r' && text[i] != '\t') return false;
  *type = static_cast<uint32_t>(v);
  return true;
}

// ---- writing --------------------------------------------------------------------------------

bool writeAll(int fd, std::string_view data) {
  auto& sys = registryCalls();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = sys.write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns zero is treated as a failure, so the loop cannot spin without making
    // progress.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A temporary file in dir holding data, removed again unless committed.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // A file that was written but never committed is removed, including after a failed write, so an
  // error leaves no temporary file in the key's directory.
  ~StagedFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  RegResult write(const std::string& dir, std::string_view data) {
    // The temporary file lives in the target's own directory so the later rename stays within one
    // file system; its leading dot hides it from listDir.
    std::string tmp = dir + "/.tmp.XXXXXX";
    Fd fd(::mkostemp(&tmp[0], O_CLOEXEC));
    if (!fd) return fromErrno(errno);
    path_ = tmp;
    // mkostemp creates the file with mode 0600, so fchmod widens it to 0644. The fsync makes the
    // bytes durable before a rename can expose them.
    if (::fchmod(fd.get(), 0644) != 0 || !writeAll(fd.get(), data) || ::fsync(fd.get()) != 0) {
      int err = errno;
      // A failed step can leave errno at zero, as a write that returned zero does; that is
      // reported as ioError rather than taken for success.
      return err == 0 ? RegResult::ioError : fromErrno(err);
    }
    return RegResult::ok;
  }

  // Renames the file to target; it then belongs to the tree.
  RegResult commit(const std::string& target) {
    if (registryCalls().rename(path_.c_str(), target.c_str()) != 0) {
      int err = errno;
      // Renaming onto a subkey directory of the same name fails with EISDIR, which is reported as
      // ioError.
      return err == EISDIR ? RegResult::ioError : fromErrno(err);
    }
    // Clearing the path hands the file over to the tree, so the destructor no longer unlinks it.
    path_.clear();
    return RegResult::ok;
  }

 private:
  std::string path_;
};

// ---- listing and removal --------------------------------------------------------------------

enum class Kind { values, subkeys };

RegResult listDir(const std::string& dir, Kind kind, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fromErrno(errno);
  std::vector<std::string> found;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.empty() || n.front() == '.') continue;  // ".", "..", temporary files
    unsigned char t = e->d_type;
    // File systems that do not fill in d_type report DT_UNKNOWN. fstatat follows a symbolic link,
    // so a link counts as what it points to, and a dangling link is skipped.
    if (t == DT_UNKNOWN || t == DT_LNK) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) continue;
      t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // A subkey may have any directory name; a value must also pass validValueName, which leaves
    // out the type files.
    if (kind == Kind::subkeys) {
      if (t == DT_DIR) found.emplace_back(n);
    } else if (t == DT_REG && validValueName(n)) {
      found.emplace_back(n);
    }
  }
  ::closedir(d);
  // std::string ordering compares bytes, which gives the byte-wise order that callers are
  // promised.
  std::sort(found.begin(), found.end());
  *names = std::move(found);
  return RegResult::ok;
}

int removeEntry(const char* path, const struct stat*, int flag, struct FTW*) {
  // This is the callback for nftw with FTW_DEPTH. A directory arrives after its contents, so rmdir
  // finds it empty; a nonzero errno return stops the walk, and nftw passes that value back.
  int rc = (flag == FTW_DP || flag == FTW_D) ? ::rmdir(path) : ::unlink(path);
  return rc == 0 ? 0 : errno;
}

}  // namespace

RegistryCalls& registryCalls() noexcept {
  // The function-local static is built on first use, so the table exists before any caller can
  // reach it.
  static RegistryCalls calls{realWrite, realRename};
  return calls;
}

std::string registryRoot() {
  // When the variable is unset or empty, the default root is used.
  const char* r = std::getenv("RQLREGISTRY");
  return (r && *r) ? std::string(r) : std::string(kDefaultRoot);
}

const char* regResultText(RegResult r) noexcept {
  switch (r) {
    case RegResult::ok:
      return "done";
    case RegResult::notFound:
      return "not found";
    case RegResult::accessDenied:
      return "access denied";
    case RegResult::unreachable:
      return "the registry of that machine cannot be reached";
    case RegResult::badName:
      return "the name is not allowed";
    case RegResult::ioError:
      return "the value cannot be read or written";
  }
  return "unknown result";
}

RegResult regConnect(const char* machine) {
  // Only a null, empty or own machine name is accepted; no other machine is contacted.
  if (!machine || !*machine || isThisMachine(machine)) return RegResult::ok;
  return RegResult::unreachable;
}

RegResult regGetValue(const char* machine, std::string_view key, std::string_view name, RegValue* out) {
  std::string dir;
  RegResult r = prepare(machine, key, &name, &dir);
  if (r != RegResult::ok) return r;
  std::string path = dir + "/" + std::string(name);
  RegValue v;
  r = readSmallFile(path, &v.data);
  if (r != RegResult::ok) return r;
  std::string typeText;
  r = readSmallFile(path + std::string(kTypeSuffix), &typeText);
  // A missing type file means a string value. Any other read failure, or text that does not parse,
  // fails the whole call, and *out is written only at the end.
  if (r == RegResult::notFound) {
    v.type = kRegString;
  } else if (r != RegResult::ok) {
    return r;
  } else if (!parseType(typeText, &v.type)) {
    return RegResult::ioError;
  }
  *out = std::move(v);
  return RegResult::ok;
}

RegResult regSetValue(const char* machine, std::string_view key, std::string_view name, std::string_view data,
                      uint32_t type) {
  std::string dir;
  RegResult r = prepare(machine, key, &name, &dir);
  if (r != RegResult::ok) return r;
  // Writes are held to the same limit as reads, so any value that is stored can be read back.
  if (data.size() > kRegValueMax) return RegResult::ioError;
  r = makeDirs(dir);
  if (r != RegResult::ok) return r;
  // Both files are staged first, so that a failure before the renames changes nothing.
  const std::string target = dir + "/" + std::string(name);
  const std::string typeTarget = target + std::string(kTypeSuffix);
  StagedFile value, typeFile;
  r = value.write(dir, data);
  // Only non-string types get a type file. Its text is the decimal type followed by a newline,
  // such as "4\n" for kRegDword.
  if (r == RegResult::ok && type != kRegString) r = typeFile.write(dir, std::to_string(type) + "\n");
  if (r != RegResult::ok) return r;
  if (type != kRegString) {
    // The type file is renamed into place first and the value second.
    r = typeFile.commit(typeTarget);
    if (r != RegResult::ok) return r;
  }
  r = value.commit(target);
  if (r != RegResult::ok) return r;
  // For a string value the type file is removed after the value is in place, because its absence
  // is what marks a string; ENOENT means there was none to remove.
  if (type == kRegString && ::unlink(typeTarget.c_str()) != 0 && errno != ENOENT) return fromErrno(errno);
  return RegResult::ok;
}

RegResult regDeleteValue(const char* machine, std::string_view key, std::string_view name) {
  std::string dir;
  RegResult r = prepare(machine, key, &name, &dir);
  if (r != RegResult::ok) return r;
  std::string path = dir + "/" + std::string(name);
  struct stat st;
  // lstat checks the entry itself rather than a link's target; a directory with this name is a
  // subkey and is reported as notFound.
  if (::lstat(path.c_str(), &st) != 0) return fromErrno(errno);
  if (S_ISDIR(st.st_mode)) return RegResult::notFound;  // a subkey, not a value
  if (::unlink(path.c_str()) != 0) return fromErrno(errno);
  ::unlink((path + std::string(kTypeSuffix)).c_str());
  return RegResult::ok;
}

RegResult regListValues(const char* machine, std::string_view key, std::vector<std::string>* names) {
  std::string dir;
  RegResult r = prepare(machine, key, nullptr, &dir);
  if (r != RegResult::ok) return r;
  return listDir(dir, Kind::values, names);
}

RegResult regListSubkeys(const char* machine, std::string_view key, std::vector<std::string>* names) {
  std::string dir;
  RegResult r = prepare(machine, key, nullptr, &dir);
  if (r != RegResult::ok) return r;
  return listDir(dir, Kind::subkeys, names);
}

RegResult regCreateKey(const char* machine, std::string_view key) {
  std::string dir;
  RegResult r = prepare(machine, key, nullptr, &dir);
  if (r != RegResult::ok) return r;
  return makeDirs(dir);
}

RegResult regDeleteKey(const char* machine, std::string_view key) {
  // The empty key would remove the whole hive, so it is refused as badName; another machine still
  // reports unreachable first.
  if (key.empty()) return regConnect(machine) == RegResult::ok ? RegResult::badName : RegResult::unreachable;
  std::string dir;
  RegResult r = prepare(machine, key, nullptr, &dir);
  if (r != RegResult::ok) return r;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return fromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return RegResult::notFound;
  // Depth first, never following a symbolic link out of the tree.
  int rc = ::nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  // A positive result is the errno passed back from removeEntry; -1 is a failure of nftw itself.
  if (rc != 0) return rc > 0 ? fromErrno(rc) : RegResult::ioError;
  return RegResult::ok;
}

}  // namespace kmx::os
