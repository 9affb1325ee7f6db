// resolve.cpp: finding and naming the files of the media kinds along the directory lists
// of the environment: import (existing file), store and export (file to be written),
// temporary (new unique name), and the SQLSTATE and message of each failure.
//
// Divided into: name preparation and lists; the existence search; the target search;
// temporary names; reporting; the exported resolvers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fd.h"
#include "kmxbcmn.h"
#include "kmxbrpc.h"

namespace {

// ---- name preparation and lists ---------------------------------------------------------

const char* text(const unsigned char* s) { return reinterpret_cast<const char*>(s); }

// A file name made ready for the search: the form tried as it stands (empty when there is
// none) and the part joined to each directory of a list. A network name ("\\server\x" or
// "\x") means nothing here: it is never found and never placed.
struct PreparedName {
  std::string direct;
  std::string rest;
  bool network = false;
};

// Normalises the separators and splits off what a list search must not see. A drive
// prefix ("C:") is dropped. A name beginning with "/" is absolute: it is tried as it
// stands, and without its root along the lists, as a name with a drive and a root is.
PreparedName prepare(const char* filename) {
  PreparedName p;
  if (filename[0] == '\\') {
    p.network = true;
    return p;
  }
  std::vector<char> buf(filename, filename + std::strlen(filename) + 1);
  _bestConvertFilename(buf.data());
  std::string name(buf.data());
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')
    name.erase(0, 2);
  if (!name.empty() && name[0] == '/') {
    p.direct = name;
    name.erase(0, name.find_first_not_of('/'));  // all of it when the name is only "/"
  }
  p.rest = name;
  return p;
}

// True when rest may be joined to a listed directory: not empty, and no ".." part that
// would climb out of the directory.
bool staysInside(const std::string& rest) {
  if (rest.empty()) return false;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    if (rest.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// The directories of a ";"-separated list. An empty entry stays (it stands for the root
// directory); an empty last entry (a trailing ";") is dropped.
std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> dirs;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) {
      if (start < list.size()) dirs.push_back(list.substr(start));
      return dirs;
    }
    dirs.push_back(list.substr(start, end - start));
    start = end + 1;
  }
}

// dir, a "/" unless dir already ends in one, and rest. A "/" byte never occurs inside a
// multibyte character of the locale's character set, so the last byte tells.
std::string join(const std::string& dir, const std::string& rest) {
  if (!dir.empty() && dir.back() == '/') return dir + rest;
  return dir + "/" + rest;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path with its symbolic links, "." and ".." resolved. A path that does not exist yet
// is its existing directory's resolved path and its last part (which must be a plain name).
// Empty when neither resolves.
std::string canonical(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  const size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::string();
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) return std::string();
  std::string out(real);
  std::free(real);
  return out == "/" ? out + last : out + "/" + last;
}

// True when path lies inside directory dir (an empty entry stands for the root directory),
// both taken after their links and ".." parts are resolved.
bool inside(const std::string& path, const std::string& dir) {
  const std::string p = canonical(path);
  if (p.empty()) return false;
  char* real = ::realpath(dir.empty() ? "/" : dir.c_str(), nullptr);
  if (!real) return false;
  std::string d(real);
  std::free(real);
  if (d == "/") return p.size() > 1;
  return p.size() > d.size() + 1 && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

// Opening never waits: a FIFO without a partner fails or succeeds at once.
bool canOpen(const std::string& path, int flags) {
  kmx::os::Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
  return fd.valid();
}

// The name of the per-kind variable: the extender name upper-cased and the kind's suffix.
// Without an extender name there is no per-kind variable.
std::string kindVariable(const unsigned char* extender, const char* suffix) {
  if (!extender || !*extender) return std::string();
  std::string v(text(extender));
  for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v + suffix;
}

const char* readVariable(const std::string& name) {
  return name.empty() ? nullptr : std::getenv(name.c_str());
}

// The outcome of one search: a code and, on success, the path and the searched name.
struct Found {
  int16_t code = 0;
  std::string path;
  std::string searched;
};

// ---- the existence search ---------------------------------------------------------------

// Looks for filename along the list in variable env. 0 with path set, KMX_RC_LIST_UNSET
// or KMX_RC_NOT_FOUND. A file is found only inside a directory of the list: an absolute
// name must lie in one, and a name joined to a directory must not leave it through a link.
Found searchPath(const std::string& env, const char* filename) {
  Found r;
  PreparedName p = prepare(filename);
  const char* list = readVariable(env);
  if (!list) {
    r.code = KMX_RC_LIST_UNSET;
    return r;
  }
  const std::vector<std::string> dirs = splitList(list);
  if (p.network) {
    r.code = KMX_RC_NOT_FOUND;
    return r;
  }
  if (!p.direct.empty() && exists(p.direct)) {
    for (const std::string& dir : dirs) {
      if (!inside(p.direct, dir)) continue;
      r.path = r.searched = p.direct;
      return r;
    }
  }
  if (staysInside(p.rest)) {
    for (const std::string& dir : dirs) {
      std::string candidate = join(dir, p.rest);
      if (exists(candidate) && inside(candidate, dir)) {
        r.path = candidate;
        r.searched = p.rest;
        return r;
      }
    }
  }
  r.code = KMX_RC_NOT_FOUND;
  return r;
}

// ---- the target search ------------------------------------------------------------------

// The target search reports an unset list and a name that no directory can take with the
// export codes, for store and export alike; the store resolution turns them into its own.
constexpr int16_t kTargetListUnset = KMX_RC_EXPORT_ENV;
constexpr int16_t kTargetNoPlace = KMX_RC_EXPORT_UNRESOLVED;

enum class Probe { created, exists, failed };

// Proves that path can be created by creating it exclusively and removing it again. The
// exclusive create never opens, empties or removes a file that is already there.
Probe probeCreate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? Probe::exists : Probe::failed;
  ::close(fd);
  ::unlink(path.c_str());
  return Probe::created;
}

// Where filename is to be written along the list in variable env: KMX_RC_FILE_EXISTS with
// the path of a file that is already there, 0 with the path of a place where it can be
// created, kTargetListUnset when env is not set, kTargetNoPlace when no place
// can take it. Every place lies inside a directory of the list.
Found targetPath(const std::string& env, const char* filename) {
  Found r = searchPath(env, filename);
  if (r.code == 0) {
    r.code = KMX_RC_FILE_EXISTS;
    return r;
  }
  r = Found();
  PreparedName p = prepare(filename);
  const char* list = readVariable(env);
  if (!list) {
    r.code = kTargetListUnset;
    return r;
  }
  const std::vector<std::string> dirs = splitList(list);
  auto tryPlace = [&r](const std::string& path, const std::string& dir) {
    if (!inside(path, dir)) return false;
    Probe probe = probeCreate(path);
    if (probe == Probe::failed) return false;
    r.code = probe == Probe::created ? 0 : KMX_RC_FILE_EXISTS;
    r.path = path;
    return true;
  };
  if (!p.network && !p.direct.empty()) {
    for (const std::string& dir : dirs)
      if (tryPlace(p.direct, dir)) return r;
  }
  if (!p.network && staysInside(p.rest)) {
    for (const std::string& dir : dirs)
      if (tryPlace(join(dir, p.rest), dir)) return r;
  }
  r.code = kTargetNoPlace;
  return r;
}

// ---- temporary names --------------------------------------------------------------------

// A free name in the first directory of the list in variable env that exists. The file
// is created exclusively under a random name (mode 0600), which proves the name free and
// the directory writable, and removed again. KMX_RC_LIST_UNSET, KMX_RC_TEMP_UNRESOLVED
// (no directory of the list exists) or KMX_RC_TEMP_OPEN (the file cannot be created).
Found tempPath(const std::string& env) {
  Found r;
  const char* list = readVariable(env);
  if (!list) {
    r.code = KMX_RC_LIST_UNSET;
    return r;
  }
  for (const std::string& dir : splitList(list)) {
    if (!isDirectory(dir.empty() ? "/" : dir)) continue;
    std::string pattern = join(dir, "XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      r.code = KMX_RC_TEMP_OPEN;
      return r;
    }
    ::close(fd);
    ::unlink(name.data());
    r.path = name.data();
    return r;
  }
  r.code = KMX_RC_TEMP_UNRESOLVED;
  return r;
}

// ---- reporting --------------------------------------------------------------------------

enum class Kind { importFile, storeFile, exportFile, tempFile };

struct Report {
  Kind kind;
  int16_t code;
  const char* sqlstate;
  unsigned long messageId;
  const char* const* message;
};

const Report kReports[] = {
    {Kind::importFile, KMX_RC_IMPORT_ENV, "38681", 108, &KMX0108E_msg},
    {Kind::importFile, KMX_RC_IMPORT_UNRESOLVED, "38686", 109, &KMX0109E_msg},
    {Kind::importFile, KMX_RC_IMPORT_OPEN, "38690", 76, &KMX0076E_msg},
    {Kind::importFile, KMX_RC_NO_MEMORY, "38601", 9, &KMX0009E_msg},
    {Kind::storeFile, KMX_RC_STORE_ENV, "38682", 111, &KMX0111E_msg},
    {Kind::storeFile, KMX_RC_STORE_UNRESOLVED, "38687", 112, &KMX0112E_msg},
    {Kind::storeFile, KMX_RC_STORE_OPEN, "38691", 115, &KMX0115E_msg},
    {Kind::storeFile, KMX_RC_NO_MEMORY, "38601", 9, &KMX0009E_msg},
    {Kind::tempFile, KMX_RC_TEMP_ENV, "38684", 117, &KMX0117E_msg},
    {Kind::tempFile, KMX_RC_TEMP_UNRESOLVED, "38689", 116, &KMX0116E_msg},
    {Kind::tempFile, KMX_RC_TEMP_OPEN, "38693", 118, &KMX0118E_msg},
    {Kind::tempFile, KMX_RC_NO_MEMORY, "38601", 9, &KMX0009E_msg},
    {Kind::exportFile, KMX_RC_EXPORT_ENV, "38683", 107, &KMX0107E_msg},
    {Kind::exportFile, KMX_RC_EXPORT_UNRESOLVED, "38688", 110, &KMX0110E_msg},
    {Kind::exportFile, KMX_RC_EXPORT_OPEN, "38692", 114, &KMX0114E_msg},
    {Kind::exportFile, KMX_RC_NO_MEMORY, "38601", 9, &KMX0009E_msg},
};

// The text of a code that has no entry of its own.
const char* undetectedText(Kind kind) {
  switch (kind) {
    case Kind::importFile:
      return "import env undetected error";
    case Kind::storeFile:
      return "store env undetected error";
    case Kind::exportFile:
      return "export env undetected error";
    case Kind::tempFile:
      return "temp env undetected error";
  }
  return "";
}

// Copies at most KMX_UDF_MSGTEXT_SIZE - 1 bytes of s, without a final line end, and a NUL.
void putMessage(char* msgtext, const char* s) {
  size_t n = std::strlen(s);
  if (n > 0 && s[n - 1] == '\n') --n;
  if (n > KMX_UDF_MSGTEXT_SIZE - 1) n = KMX_UDF_MSGTEXT_SIZE - 1;
  std::memcpy(msgtext, s, n);
  msgtext[n] = '\0';
}

// Writes the SQLSTATE and message of a failed resolution when both buffers are given.
void report(Kind kind, int16_t code, char* sqlstate, char* msgtext) {
  if (code == 0 || !sqlstate || !msgtext) return;
  for (const Report& r : kReports) {
    if (r.kind != kind || r.code != code) continue;
    std::memcpy(sqlstate, r.sqlstate, KMX_SQLSTATE_SIZE);
    const char* m = _bestGetMessage(r.messageId, *r.message, "kmxmsg.dll", nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr);
    // The routine's message is the catalogue text without its identifier ("KMX0108E: ").
    putMessage(msgtext, std::strlen(m) > 10 ? m + 10 : "");
    return;
  }
  std::memcpy(sqlstate, "38999", KMX_SQLSTATE_SIZE);
  putMessage(msgtext, undetectedText(kind));
}

// ---- the exported resolvers -------------------------------------------------------------

// A malloc()ed copy of s for the caller, or null.
unsigned char* copyOut(const std::string& s) {
  auto* out = static_cast<unsigned char*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Hands path (and searched, when tempName is given) to the caller: 0, or KMX_RC_NO_MEMORY
// with nothing handed over.
int16_t handOut(const Found& f, unsigned char** realname, unsigned char** tempName) {
  unsigned char* path = copyOut(f.path);
  unsigned char* searched = tempName ? copyOut(f.searched) : nullptr;
  if (!path || (tempName && !searched)) {
    std::free(path);
    std::free(searched);
    return KMX_RC_NO_MEMORY;
  }
  *realname = path;
  if (tempName) *tempName = searched;
  return 0;
}

int16_t resolveImport(const unsigned char* extender, const char* filename, unsigned char** tempName,
                      unsigned char** realname) {
  if (!filename || !realname) return KMX_RC_IMPORT_UNRESOLVED;
  Found kind = searchPath(kindVariable(extender, "PATH"), filename);
  Found found = kind;
  if (kind.code != 0) {
    Found general = searchPath("RQLMMPATH", filename);
    if (general.code != 0) {
      if (kind.code == KMX_RC_LIST_UNSET && general.code == KMX_RC_LIST_UNSET) return KMX_RC_IMPORT_ENV;
      // Not found in the one list that is set (or in both): the file cannot be resolved.
      return KMX_RC_IMPORT_UNRESOLVED;
    }
    found = general;
  }
  if (!canOpen(found.path, O_RDONLY)) return KMX_RC_IMPORT_OPEN;
  return handOut(found, realname, tempName);
}

// Store: a file found along a list is overwritten later, so it must be writable; it is
// opened for writing to prove that, without emptying it.
int16_t storeOutcome(const Found& f) {
  if (f.code == KMX_RC_FILE_EXISTS && !canOpen(f.path, O_WRONLY)) return KMX_RC_STORE_OPEN;
  return 0;
}

int16_t resolveStore(const unsigned char* extender, const char* filename, unsigned char** realname) {
  if (!filename || !realname) return KMX_RC_STORE_UNRESOLVED;
  Found kind = targetPath(kindVariable(extender, "STORE"), filename);
  if (kind.code == 0 || kind.code == KMX_RC_FILE_EXISTS) {
    int16_t rc = storeOutcome(kind);
    return rc ? rc : handOut(kind, realname, nullptr);
  }
  Found general = targetPath("RQLMMSTORE", filename);
  if (general.code == 0 || general.code == KMX_RC_FILE_EXISTS) {
    int16_t rc = storeOutcome(general);
    return rc ? rc : handOut(general, realname, nullptr);
  }
  if (kind.code == kTargetListUnset && general.code == kTargetListUnset) return KMX_RC_STORE_ENV;
  // No place in the one list that is set (or in either list).
  return KMX_RC_STORE_UNRESOLVED;
}

int16_t resolveExport(const unsigned char* extender, const char* filename, unsigned char** realname) {
  if (!filename || !realname) return KMX_RC_EXPORT_UNRESOLVED;
  // An existing target is fine: the export decides about overwriting it.
  Found kind = targetPath(kindVariable(extender, "EXPORT"), filename);
  if (kind.code == 0 || kind.code == KMX_RC_FILE_EXISTS) return handOut(kind, realname, nullptr);
  Found general = targetPath("RQLMMEXPORT", filename);
  if (general.code == 0 || general.code == KMX_RC_FILE_EXISTS) return handOut(general, realname, nullptr);
  if (kind.code == kTargetNoPlace || general.code == kTargetNoPlace) return KMX_RC_EXPORT_UNRESOLVED;
  return KMX_RC_EXPORT_ENV;
}

int16_t resolveTemp(const unsigned char* extender, unsigned char** tempFile) {
  if (!tempFile) return KMX_RC_TEMP_UNRESOLVED;
  Found kind = tempPath(kindVariable(extender, "TEMP"));
  if (kind.code == 0) return handOut(kind, tempFile, nullptr);
  Found general = tempPath("RQLMMTEMP");
  if (general.code == 0) return handOut(general, tempFile, nullptr);
  if (general.code == KMX_RC_LIST_UNSET) return kind.code == KMX_RC_LIST_UNSET ? KMX_RC_TEMP_ENV : kind.code;
  return general.code;
}

// Runs a resolution and turns a shortage of memory into its code.
template <typename Fn>
int16_t run(Fn&& fn) noexcept {
  try {
    return fn();
  } catch (...) {
    return KMX_RC_NO_MEMORY;  // only allocations throw here
  }
}

}  // namespace

extern "C" KMX_API int16_t _bestResolveImportFileWithTempName(const unsigned char* extender,
                                                              const unsigned char* filename,
                                                              unsigned char** tempName,
                                                              unsigned char** realname, char* sqlstate,
                                                              char* msgtext) noexcept {
  if (realname) *realname = nullptr;
  if (tempName) *tempName = nullptr;
  int16_t rc = run([&] { return resolveImport(extender, text(filename), tempName, realname); });
  report(Kind::importFile, rc, sqlstate, msgtext);
  return rc;
}

extern "C" KMX_API int16_t _bestResolveImportFile(const unsigned char* extender,
                                                  const unsigned char* filename, unsigned char** realname,
                                                  char* sqlstate, char* msgtext) noexcept {
  if (realname) *realname = nullptr;
  int16_t rc = run([&] { return resolveImport(extender, text(filename), nullptr, realname); });
  report(Kind::importFile, rc, sqlstate, msgtext);
  return rc;
}

extern "C" KMX_API int16_t _bestResolveTempFile(const unsigned char* extender, unsigned char** tempFile,
                                                char* sqlstate, char* msgtext) noexcept {
  if (tempFile) *tempFile = nullptr;
  int16_t rc = run([&] { return resolveTemp(extender, tempFile); });
  report(Kind::tempFile, rc, sqlstate, msgtext);
  return rc;
}

extern "C" KMX_API int16_t _bestResolveStoreFile(const unsigned char* extender, const unsigned char* filename,
                                                 unsigned char** realname, char* sqlstate,
                                                 char* msgtext) noexcept {
  if (realname) *realname = nullptr;
  int16_t rc = run([&] { return resolveStore(extender, text(filename), realname); });
  report(Kind::storeFile, rc, sqlstate, msgtext);
  return rc;
}

extern "C" KMX_API int16_t _bestResolveExportFile(const unsigned char* extender,
                                                  const unsigned char* filename, unsigned char** realname,
                                                  char* sqlstate, char* msgtext) noexcept {
  if (realname) *realname = nullptr;
  int16_t rc = run([&] { return resolveExport(extender, text(filename), realname); });
  report(Kind::exportFile, rc, sqlstate, msgtext);
  return rc;
}

extern "C" KMX_API int16_t _bestSearchPath(const unsigned char* env, const unsigned char* filename,
                                           unsigned char** realname) noexcept {
  if (realname) *realname = nullptr;
  if (!env) return KMX_RC_LIST_UNSET;
  if (!filename || !realname) return KMX_RC_NOT_FOUND;
  return run([&] {
    Found f = searchPath(text(env), text(filename));
    return f.code ? f.code : handOut(f, realname, nullptr);
  });
}

extern "C" KMX_API int16_t _bestFileAccess(const unsigned char* path, long accessType) noexcept {
  if (accessType == 0) return 0;
  if (!path) return KMX_RC_CANNOT_WRITE;
  // Created when missing, never emptied: the test must not destroy what it tests.
  kmx::os::Fd fd(::open(text(path), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  return fd.valid() ? 0 : KMX_RC_CANNOT_WRITE;
}
