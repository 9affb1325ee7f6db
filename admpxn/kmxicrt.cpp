// kmxicrt.cpp: creates the extender instance of an RQL instance of this machine (kmxicrt), or
// updates it when run by the name kmxiupdt.
//
//   kmxicrt instance [-q:datapath] [-r:start,end] [-v] [-c] [INSTALL]
//
// The extender instance directory <RQLINSTPROF>/<instance>/kmx is made (the instance owner's),
// the instance is recorded in $KMXPATH/INSTANCE/kmxidir, its extender profile gets
// RQLMMDATAPATH, KMXINSTPROF and KMXPORTRANGE, and the instance's environment file rqlrah.env
// gets RQLINSTANCE and RQLMMINSTOWNER. INSTALL (an installer's run) asks nothing, tests no ports
// and leaves the registry and the environment file alone.
//
// The RQL instance directory belongs to the instance's owner: it is opened once without
// following a link, every name below it is reached by descriptor, and what is made or written
// there is made by a child process of the account that owns it (kmxitree.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "fd.h"
#include "filelock.h"
#include "kmxihelp.h"
#include "kmxitree.h"
#include "kmxmsg.h"
#include "nodefile.h"
#include "userfile.h"

namespace {

namespace admin = kmx::admin;
namespace os = kmx::os;

enum class Mode { none, create, update };

// Exit codes.
constexpr int kNoDir = -10, kNoIdir = -22, kIdirWrite = -24, kNoKmxPath = -30, kNoCompName = -31,
              kNoDataPath = -32, kBadStart = -33, kBadEnd = -34, kNoRange = -35, kPortsNotFree = -36,
              kNotAdmin = -37, kNoRqlInfo = -39, kNoInstInfo = 3, kBadName = 1, kNotCreated = 4;
// The highest port number.
constexpr int kPortMax = 65535;

struct Run {
  Mode mode = Mode::none;
  bool install = false, verbose = false, haveData = false, haveRange = false;
  std::string programName, baseName, instance, dataPath, rangeText;
  int start = 0, end = 0;
  std::string compName, rqlPath, idir, profDir, nodeFile, owner, rqlInstDir, kmxInstDir;
  int undo = 0;
  // The RQL instance directory, opened once without following a link, and its owner, the
  // account that works below it; the servers' account (the owner of its data/) when known.
  os::Fd instDir;
  admin::Account instOwner, server;
  bool serverKnown = false;
};

std::string itoa(long v) { return std::to_string(v); }

void usage(const Run& r) {
  if (r.mode == Mode::create) {
    kmx_message(stdout, 407, KMX0407I_msg);
    const std::string pad(24, ' ');
    std::printf("%s%s\n%s%s\n", pad.c_str(), kmx_message_body(446, KMX0446I_msg).c_str(), pad.c_str(),
                kmx_message_body(447, KMX0447I_msg).c_str());
  } else {
    kmx_message(stdout, 445, KMX0445I_msg);
  }
  std::fflush(stdout);
}

void verbose(const Run& r, const char* line) {
  if (r.verbose) std::printf("%s\n", line);
}

// The text of an option after its letter and an optional colon.
std::string optionValue(const char* arg) {
  const char* v = arg + 2;
  if (*v == ':') ++v;
  return v;
}

// Reads the words after the instance; false (after the usage) for one the tool does not know.
// Reads the arguments after the instance name: 1 when all were read, 0 when one asks for the
// usage (-h, -?, --help), -1 when one is neither an option the tool takes nor INSTALL.
int readArguments(int argc, char** argv, Run* r) {
  for (int i = 2; i < argc; ++i) {
    if (kmx_help_word(argv[i])) return 0;
    const char* a = argv[i];
    if ((a[0] == '-' || a[0] == '/') && a[1]) {
      switch (a[1]) {
        case 'q':
        case 'Q':
          r->haveData = true;
          r->dataPath = optionValue(a);
          break;
        case 'r':
        case 'R':
          r->haveRange = true;
          r->rangeText = optionValue(a);
          break;
        case 'v':
        case 'V':
          r->verbose = true;
          break;
        case 'c':
        case 'C':  // accepted without effect
          break;
        default:
          return -1;
      }
    } else if (std::strcmp(a, "INSTALL") == 0) {
      r->install = true;
    } else {
      return -1;
    }
  }
  return 1;
}

// The port range "start,end"; 0 or the exit code after its message.
int readRange(Run* r) {
  if (!r->haveRange) return 0;
  const std::string& t = r->rangeText;
  const size_t comma = t.find(',');
  r->start = std::atoi(t.substr(0, comma).c_str());
  if (r->start <= 0 || r->start > kPortMax) {
    kmx_message(stderr, 411, KMX0411E_msg);
    return kBadStart;
  }
  if (comma == std::string::npos || comma + 1 >= t.size()) {
    kmx_message(stderr, 412, KMX0412E_msg);
    return kBadEnd;
  }
  r->end = std::atoi(t.c_str() + comma + 1);
  if (r->end < 1 || r->end < r->start || r->end > kPortMax) {
    kmx_message(stderr, 412, KMX0412E_msg);
    return kBadEnd;
  }
  return 0;
}

// Opens the RQL instance directory once, without following a link, and finds its owner and the
// servers' account; 0, or the error number.
int openInstanceDirectory(Run* r) {
  r->instDir = admin::openDirectory(r->rqlInstDir);
  if (!r->instDir || !admin::ownerOf(r->instDir.get(), &r->instOwner)) return errno ? errno : EIO;
  struct stat data;
  r->serverKnown =
      ::fstatat(r->instDir.get(), "data", &data, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(data.st_mode);
  if (r->serverKnown) r->server = admin::Account{data.st_uid, data.st_gid};
  return 0;
}

// Writes "what\nerror number" to out for the parent, and answers 1.
int reportFailure(int out, const std::string& what, int err) {
  const std::string text = what + "\n" + std::to_string(err);
  os::writeAll(out, text.data(), text.size());
  return 1;
}

// The path and error number a child reported with reportFailure into *what and *err; EPERM (and
// *what as it was) when it reported none: the account could not be taken.
void readFailure(const std::string& said, std::string* what, int* err) {
  const size_t nl = said.find('\n');
  if (nl == std::string::npos) {
    *err = EPERM;
    return;
  }
  *what = said.substr(0, nl);
  *err = std::atoi(said.c_str() + nl + 1);
}

// Makes the extender instance directory kmx (0755) and its redist (0750: the redistribution's
// logs, the instance owner's alone) below the instance directory, as the account that owns it.
// When that is root (a directory of root's), what is made is given to the servers' account,
// which writes below it. 0, or the exit code after KMX0419E naming what could not be made (a
// link in its place among them).
int makeExtenderDirectories(const Run& r) {
  const bool give = r.instOwner.uid == 0 && r.serverKnown && r.server.uid != 0;
  const int inst = r.instDir.get();
  std::string said;
  const int rc = admin::runAs(
      r.instOwner,
      [&](int out) {
        const bool made = ::mkdirat(inst, "kmx", 0755) == 0;
        if (!made && errno != EEXIST) return reportFailure(out, r.kmxInstDir, errno);
        const os::Fd kmx = admin::openDirectoryAt(inst, "kmx");
        if (!kmx) return reportFailure(out, r.kmxInstDir, errno);
        if (made) ::fchmod(kmx.get(), 0755);  // whatever the umask
        const std::string redistDir = r.kmxInstDir + "/redist";
        const bool redistMade = ::mkdirat(kmx.get(), "redist", 0750) == 0;
        if (!redistMade && errno != EEXIST) return reportFailure(out, redistDir, errno);
        const os::Fd redist = admin::openDirectoryAt(kmx.get(), "redist");
        if (!redist) return reportFailure(out, redistDir, errno);
        if (redistMade) ::fchmod(redist.get(), 0750);
        // Given away last, the directory above after the one below: nothing is made in a
        // directory of the servers' account here.
        if (give && redistMade && ::fchown(redist.get(), r.server.uid, r.server.gid) != 0) {
          // Left root's: the redistribution then reports that it cannot write its logs.
        }
        if (give && made && ::fchown(kmx.get(), r.server.uid, r.server.gid) != 0) {
          // Left root's: the servers then cannot write below it, which they report.
        }
        return 0;
      },
      &said);
  if (rc == 0) return 0;
  std::string what = r.kmxInstDir;
  int err = 0;
  readFailure(said, &what, &err);
  kmx_message(stderr, 419, KMX0419E_msg, what.c_str(), itoa(err).c_str());
  return kNoDir;
}

// Takes back the extender directories a failed creation made: kmx/redist and kmx, each only
// when it is empty, as the account that owns the instance directory.
void removeExtenderDirectories(const Run& r) {
  if (!r.instDir) return;
  const int inst = r.instDir.get();
  admin::runAs(r.instOwner, [&](int) {
    if (const os::Fd kmx = admin::openDirectoryAt(inst, "kmx")) ::unlinkat(kmx.get(), "redist", AT_REMOVEDIR);
    ::unlinkat(inst, "kmx", AT_REMOVEDIR);
    return 0;
  });
}

// The directory of the supervisor's records of the instance, $KMXPATH/INSTANCE/<instance>,
// beside kmxidir (in the installed tree, root's): made when missing, reached by descriptor, and
// given to the servers' account like the extender directory. 0 or an error number.
int makeRecordsDir(const Run& r) {
  const os::Fd top = admin::openDirectory(r.idir.substr(0, r.idir.find_last_of('/')));
  if (!top) return errno;
  if (::mkdirat(top.get(), r.instance.c_str(), 0755) != 0) {
    const int err = errno;
    struct stat st;
    return err == EEXIST && ::fstatat(top.get(), r.instance.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(st.st_mode)
               ? 0
               : err;
  }
  const os::Fd dir = admin::openDirectoryAt(top.get(), r.instance);
  if (!dir) return errno;
  ::fchmod(dir.get(), 0755);  // whatever the umask
  if (::geteuid() == 0 && r.serverKnown && ::fchown(dir.get(), r.server.uid, r.server.gid) != 0) {
    // Left root's: the supervisor then reports that it cannot write its record.
  }
  return 0;
}

// Writes text to path through a new file renamed into place, keeping the mode and owner of the
// file it replaces; 0 or an error number. For the files of root's directories (kmxidir).
int replaceFile(const std::string& path, const std::string& text) {
  struct stat old;
  const bool had = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  if (::fchmod(fd, had ? (old.st_mode & 07777) : 0644) != 0) err = errno;
  if (!err && had && ::geteuid() == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0) err = errno;
  if (!err && !os::writeAll(fd, text.data(), text.size())) err = errno ? errno : EIO;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) ::unlink(tmp.c_str());
  return err;
}

// The environment file's text, read below the instance directory inst without following a link
// or waiting on anything but a regular file; 0 (no file: empty) or an error number.
int readEnvironmentFile(int inst, std::string* text, struct stat* st) {
  const int fd =
      ::openat(inst, kmx::rql::kNodeEnvFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  const os::Fd file(fd);
  if (::fstat(fd, st) != 0) return errno;
  if (!S_ISREG(st->st_mode)) return EINVAL;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return EIO;
    text->append(buf, static_cast<size_t>(n));
  }
  return 0;
}

// Sets RQLINSTANCE and RQLMMINSTOWNER in the environment file below the instance directory inst:
// read, and written through "rqlrah.env.new" (made afresh) renamed over it, keeping its mode.
// 0 or an error number (E2BIG: more than the 1000 entries of its table, left as it is).
int rewriteEnvironmentFile(int inst, const Run& r) {
  std::string text;
  struct stat old;
  old.st_mode = 0;
  if (const int err = readEnvironmentFile(inst, &text, &old)) return err;
  bool tooMany = false;
  auto entries = kmx::rql::parseEnvFile(text, &tooMany);
  if (tooMany) return E2BIG;
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"RQLINSTANCE", r.instance},
                                    std::pair<std::string, std::string>{"RQLMMINSTOWNER", r.owner}}) {
    bool found = false;
    for (auto& e : entries)
      if (e.first == name) {
        e.second = value;
        found = true;
      }
    if (!found) entries.emplace_back(name, value);
  }
  std::string out;
  for (const auto& e : entries) out += e.first + "=" + e.second + "\n";
  if (out == text) return 0;
  const std::string fresh = std::string(kmx::rql::kNodeEnvFileName) + ".new";
  if (::unlinkat(inst, fresh.c_str(), 0) != 0 && errno != ENOENT) return errno;
  const int fd = ::openat(inst, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  if (::fchmod(fd, S_ISREG(old.st_mode) ? (old.st_mode & 07777) : 0644) != 0) err = errno;
  if (!err && S_ISREG(old.st_mode) && ::geteuid() == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0)
    err = errno;
  if (!err && !os::writeAll(fd, out.data(), out.size())) err = errno ? errno : EIO;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::renameat(inst, fresh.c_str(), inst, kmx::rql::kNodeEnvFileName) != 0) err = errno;
  if (err) ::unlinkat(inst, fresh.c_str(), 0);
  return err;
}

// Sets RQLINSTANCE and RQLMMINSTOWNER in the instance's environment file, as the account that
// owns the instance directory; false after KMX0422E.
bool updateEnvironmentFile(const Run& r) {
  const std::string path = r.rqlInstDir + "/" + kmx::rql::kNodeEnvFileName;
  std::string said;
  const int rc = admin::runAs(
      r.instOwner,
      [&](int out) {
        const int err = rewriteEnvironmentFile(r.instDir.get(), r);
        return err ? reportFailure(out, path, err) : 0;
      },
      &said);
  if (rc == 0) return true;
  std::string what;
  int err = 0;
  readFailure(said, &what, &err);
  kmx_message(stderr, 422, KMX0422E_msg, path.c_str(), itoa(err).c_str());
  return false;
}

// The environment file and the extender profile; 0, or -1 after the messages of what failed.
int updateRegistry(const Run& r) {
  int rc = updateEnvironmentFile(r) ? 0 : -1;
  KmxKey profiles, key;
  int e = kmx_create_key(KmxKey{}, kKmxProfilesKey, &profiles);
  if (e == 0) e = kmx_create_key(profiles, r.instance, &key);
  if (e != 0) {
    kmx_message(stderr, 426, KMX0426E_msg, itoa(e).c_str(), kmx_profile_key(r.instance).c_str());
    return -1;
  }
  const std::string range = kmx_format("%d,%d", r.start, r.end);
  // An update without -q or -r keeps the stored data path or port range.
  for (const auto& [name, value, given] :
       {std::tuple<const char*, std::string, bool>{kRqlMmDataPath, r.dataPath, r.haveData},
        std::tuple<const char*, std::string, bool>{kKmxInstProf, r.kmxInstDir, true},
        std::tuple<const char*, std::string, bool>{kKmxPortRange, range, r.haveRange}}) {
    if (!given) continue;
    if (int w = kmx_set_key_value_sz(key, name, value)) {
      kmx_message(stderr, 426, KMX0426E_msg, itoa(w).c_str(), key.path.c_str());
      rc = -1;
    }
  }
  kmx_close_key(&key);
  kmx_close_key(&profiles);
  return rc;
}

// Appends the instance's line to kmxidir under its lock; 0 or the exit code after the message.
int appendIdirLine(const Run& r) {
  kmx::os::WholeFileLock lock(kmx_idir_lock_path(r.idir).c_str(), true);
  if (!lock.held()) {
    kmx_message(stderr, 421, KMX0421E_msg, r.idir.c_str(), itoa(errno).c_str());
    return kNoIdir;
  }
  const int fd = kmx::os::openRegularFile(r.idir, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) {
    kmx_message(stderr, 421, KMX0421E_msg, r.idir.c_str(), itoa(errno).c_str());
    return kNoIdir;
  }
  const std::string line = r.instance + kIdirLineTail + "\n";
  const ssize_t n = ::write(fd, line.data(), line.size());
  const int err = n < 0 ? errno : ENOSPC;
  const bool closed = ::close(fd) == 0;
  if (n != static_cast<ssize_t>(line.size()) || !closed) {
    kmx_message(stderr, 422, KMX0422E_msg, r.idir.c_str(), itoa(closed ? err : EIO).c_str());
    return kIdirWrite;
  }
  return 0;
}

// Takes back the line appendIdirLine added: the last line of the instance, under the file's
// lock, through "<file>.tmp" renamed into place.
void removeAddedIdirLine(const Run& r) {
  kmx::os::WholeFileLock lock(kmx_idir_lock_path(r.idir).c_str(), true);
  std::vector<std::string> lines;
  if (!lock.held() || !kmx_read_lines(r.idir, kNodeLineMax, &lines)) return;
  const std::string added = r.instance + kIdirLineTail;
  std::string out;
  bool removed = false;
  for (size_t i = lines.size(); i-- > 0;) {
    if (!removed && lines[i] == added) {
      removed = true;
      continue;
    }
    out.insert(0, lines[i] + "\n");
  }
  if (removed && replaceFile(r.idir, out) != 0 && r.verbose) std::printf("kmxidir line not removed\n");
}

// Whether kmxidir holds a line of the instance for this product.
bool recordedInIdir(const Run& r) {
  std::vector<std::string> lines;
  if (!kmx_read_lines(r.idir, kNodeLineMax, &lines)) return false;
  std::string want = r.instance;
  kmx_upper(want);
  for (const std::string& line : lines) {
    std::vector<std::string> w = kmx_words(line);
    if (w.size() < 2) continue;
    kmx_upper(w[0]);
    kmx_upper(w[1]);
    if (w[0] == want && w[1] == kIdirProduct) return true;
  }
  return false;
}

// A value of the instance's extender profile: 1 stored (in *value), 0 not stored, -1 there is
// no profile.
int storedValue(const Run& r, const char* name, std::string* value) {
  KmxKey key;
  if (kmx_open_key(kmx_profile_key(r.instance), &key) != 0) return -1;
  const int e = kmx_get_key_value_sz(key, name, value);
  kmx_close_key(&key);
  return e == 0 && !value->empty() ? 1 : 0;
}

// An instance exists when kmxidir records it and it has its profile (an installer run writes
// none): an extender directory left behind, or a profile alone, is no instance.
bool instanceExists(const Run& r) {
  std::string ignored;
  return recordedInIdir(r) && (r.install || storedValue(r, kKmxInstProf, &ignored) >= 0);
}

// An update changes an instance that exists and keeps what is not given: one without a profile,
// or without a stored data path or port range that the command line does not give either, is
// refused before anything changes. 0 or the exit code after the messages.
int checkUpdate(const Run& r) {
  std::string value;
  if (storedValue(r, kKmxInstProf, &value) < 0) {
    std::fprintf(stderr,
                 "%s: the extender instance '%s' has not been created: create it with kmxicrt %s "
                 "-q:datapath -r:base_port,end_port; nothing was changed\n",
                 r.baseName.c_str(), r.instance.c_str(), r.instance.c_str());
    return kNotCreated;
  }
  int rc = 0;
  if (!r.haveData && storedValue(r, kRqlMmDataPath, &value) != 1) {
    std::fprintf(stderr,
                 "%s: the instance '%s' has no stored data path: give it with -q:datapath; nothing was "
                 "changed\n",
                 r.baseName.c_str(), r.instance.c_str());
    rc = kNoDataPath;
  }
  if (!r.haveRange && storedValue(r, kKmxPortRange, &value) != 1) {
    std::fprintf(stderr,
                 "%s: the instance '%s' has no stored port range: give it with -r:base_port,end_port; "
                 "nothing was changed\n",
                 r.baseName.c_str(), r.instance.c_str());
    if (rc == 0) rc = kNoRange;
  }
  return rc;
}

int install(Run* r) {
  if (r->mode != Mode::update && instanceExists(*r)) {
    kmx_message(stderr, 221, KMX0221W_msg, r->instance.c_str());
    return 0;
  }
  if (r->mode == Mode::update)
    kmx_message(stdout, 232, KMX0232I_msg, r->instance.c_str());
  else
    kmx_message(stdout, 238, KMX0238I_msg, r->instance.c_str());
  verbose(*r, "creating KMX directory");
  if (const int err = openInstanceDirectory(r)) {
    kmx_message(stderr, 419, KMX0419E_msg, r->kmxInstDir.c_str(), itoa(err).c_str());
    return kNoDir;
  }
  if (const int rc = makeExtenderDirectories(*r)) return rc;
  r->undo = 1;
  verbose(*r, "creating records directory");
  if (int err = makeRecordsDir(*r)) {
    const std::string dir = r->idir.substr(0, r->idir.find_last_of('/') + 1) + r->instance;
    kmx_message(stderr, 419, KMX0419E_msg, dir.c_str(), itoa(err).c_str());
    return kNoDir;
  }
  verbose(*r, "updating idir file");
  if (int rc = appendIdirLine(*r)) return rc;
  r->undo = 2;
  if (!r->install && updateRegistry(*r) != 0) return -1;
  r->undo = 0;
  if (!r->install) kmx_message(stderr, 220, KMX0220I_msg);
  return 0;
}

void undo(const Run& r) {
  if (r.verbose) std::printf("Undoing changes. Level = %d\n", r.undo);
  if (r.undo >= 2) removeAddedIdirLine(r);
  removeExtenderDirectories(r);
}

}  // namespace

int main(int argc, char** argv) {
  Run r;
  r.programName = argv[0] ? argv[0] : "";
  const size_t slash = r.programName.find_last_of('/');
  r.baseName = slash == std::string::npos ? r.programName : r.programName.substr(slash + 1);
  kmx_lower(r.baseName);
  if (r.baseName == "kmxicrt" || r.baseName == "kmxicrt.exe") r.mode = Mode::create;
  if (r.baseName == "kmxiupdt" || r.baseName == "kmxiupdt.exe") r.mode = Mode::update;

  if (argc < 2) {
    usage(r);
    return 0;
  }
  r.instance = argv[1];
  if (argc == 2 && kmx_help_word(r.instance)) {
    usage(r);
    return 0;
  }
  if (const int read = readArguments(argc, argv, &r); read <= 0) {
    usage(r);
    return read == 0 ? 0 : kBadName;
  }
  // The name becomes a directory and a registry key: nothing else is touched for another.
  if (!kmx_valid_instance(r.instance)) {
    usage(r);
    return kBadName;
  }
  if (int rc = readRange(&r)) return rc;
  if (!r.install && !r.haveRange && r.mode != Mode::update) {
    std::fprintf(stderr, "%s: the port range -r:base_port,end_port is required to create an instance\n",
                 r.baseName.c_str());
    usage(r);
    return kNoRange;
  }
  // An update without -r keeps the stored range; a given range must be free.
  if (!r.install && r.haveRange) {
    const int ports = kmx_valid_ports(r.start, r.end, -1, -1);
    if (ports == -1) {
      kmx_message(stderr, 460, KMX0460W_msg);
      return kPortsNotFree;
    }
    if (ports != 0) {
      kmx_message(stderr, 450, KMX0450W_msg, "ZEP Extender");
      return kPortsNotFree;
    }
  }
  if (!kmx_isadmin()) {
    kmx_message(stderr, 417, KMX0417E_msg);
    return kNotAdmin;
  }

  // A relative data path is taken against the current directory: the profile is read by
  // programs that run elsewhere.
  if (!r.dataPath.empty() && r.dataPath[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) r.dataPath = std::string(cwd) + "/" + r.dataPath;
  }
  if (r.verbose) {
    std::printf("instance name = %s\n", r.instance.c_str());
    std::printf("datapath      = %s\n", r.dataPath.c_str());
    std::printf("start port    = %d\n", r.start);
    std::printf("end port      = %d\n", r.end);
    std::printf("tstart port   = %d\n", 0);
    std::printf("tend port     = %d\n", 0);
    std::printf("program_name  = %s\n", r.programName.c_str());
    std::printf("base_name     = %s\n", r.baseName.c_str());
  }
  if (kmx_compname(&r.compName) != 0) {
    if (!r.install) kmx_message(stderr, 414, KMX0414E_msg);
    return kNoCompName;
  }
  if (kmx_rqlinfo(&r.rqlPath, nullptr) != 0) {
    kmx_message(stderr, 430, KMX0430E_msg);
    return kNoRqlInfo;
  }
  r.idir = kmx_idir_path();
  if (r.idir.empty()) {
    if (!r.install) kmx_message(stderr, 413, KMX0413E_msg);
    return kNoKmxPath;
  }
  // The extender profile takes the spelling of the database manager's profile.
  r.instance = kmx_instance_key(r.instance);
  if (int rc = kmx_rqlinstinfo(r.instance, &r.profDir, &r.nodeFile, &r.owner)) {
    // The registry has no profile of that name: no RQL instance is called so.
    if (rc == 5)
      std::fprintf(stderr,
                   "%s: the RQL instance '%s' does not exist (rql instance create makes it); nothing was "
                   "changed\n",
                   r.baseName.c_str(), r.instance.c_str());
    else
      kmx_message(stderr, 518, KMX0518E_msg, "kmx_rqlinstinfo", itoa(rc).c_str());
    return kNoInstInfo;
  }
  r.rqlInstDir = r.profDir + "/" + r.instance;
  r.kmxInstDir = r.rqlInstDir + "/kmx";
  if (r.verbose) {
    std::printf("compname      = %s\n", r.compName.c_str());
    std::printf("rqlinstdir    = %s\n", r.rqlInstDir.c_str());
    std::printf("kmxinstdir    = %s\n", r.kmxInstDir.c_str());
    std::printf("sampdir       = %s\n", "");
    std::printf("rqlpath       = %s\n", r.rqlPath.c_str());
    std::printf("rqlinstdef    = %s\n", "");
  }
  std::fflush(stdout);

  switch (r.mode) {
    case Mode::create: {
      if (r.install) {
        install(&r);
        return 0;
      }
      // The question has no line end of its own: the answer follows it on the same line.
      std::fputs(_bestGetMessage(222, KMX0222I_msg, "kmxmsg.dll", "ZEP Extenders", nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr),
                 stdout);
      std::fflush(stdout);
      std::string answer;
      std::cin >> answer;
      if (answer.empty() || (answer[0] != 'y' && answer[0] != 'Y')) return 0;
      if (!r.haveData) {
        kmx_message(stderr, 449, KMX0449W_msg);
        return kNoDataPath;
      }
      const int rc = install(&r);
      if (r.undo != 0) undo(r);
      return rc;
    }
    case Mode::update: {
      if (!r.install)
        if (const int refused = checkUpdate(r)) return refused;
      const int rc = install(&r);
      return r.install ? 0 : rc;
    }
    case Mode::none:
      break;
  }
  return 0;
}
