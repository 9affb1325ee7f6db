// kmxidrop.cpp: removes the extender instance that kmxicrt made.
//
//   kmxidrop [-v|-V] instance
//
// Deletes the instance's lines from $KMXPATH/INSTANCE/kmxidir, removes the extender directories
// below the RQL instance directory with what the instance's runs wrote into its trace, image
// query and redistribution directories, removes the supervisor's records of the instance
// ($KMXPATH/INSTANCE/<instance>: the enabled databases, the servers' files), and deletes the
// extender profile on every host of the instance's node file; in the data path it removes the
// nodes' directories and the supervisor's logs that the instance's owner made there. What it did
// not make (a file directly in the extender directory) stays, and the tool names what it left.
//
// Those directories belong to the instance's owner: the removal below them runs in a child
// process as that account, following no link, so that root never writes into another
// account's directory.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connection.h"
#include "filelock.h"
#include "istring.h"
#include "kmxenv.h"
#include "kmxihelp.h"
#include "kmxmsg.h"
#include "userfile.h"

namespace {

constexpr int kNoKmxPath = -30, kNoCompName = -31, kNotAdmin = -37, kBadName = 1, kRunning = 2;
// Lines of kmxidir are read up to this many characters, their words compared up to 255.
constexpr size_t kLineMax = 999, kWordMax = 255;

struct Paths {
  std::string rqlInstDir, idir, nodeFile, kmxInstDir, redistDir, vexoDir, traceDir;
  std::string dataPath;  // the extender profile's RQLMMDATAPATH, read before the profile goes
};

bool exists(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// A word for the comparison: its first 255 characters, upper-cased.
std::string key(std::string w) {
  if (w.size() > kWordMax) w.resize(kWordMax);
  kmx_upper(w);
  return w;
}

// Rewrites kmxidir without the instance's lines of this product, through "<file>.tmp" renamed
// into place; any failure leaves the file as it was.
void removeIdirLines(const std::string& idir, const std::string& instance) {
  kmx::os::WholeFileLock lock(kmx_idir_lock_path(idir).c_str(), true);
  if (!lock.held()) return;
  std::vector<std::string> lines;
  if (!kmx_read_lines(idir, kLineMax, &lines)) return;
  const std::string tmp = idir + ".tmp";
  const int fd = kmx::os::openRegularFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::string out;
  for (const std::string& line : lines) {
    const std::vector<std::string> w = kmx_words(line);
    if (w.size() >= 2 && key(w[0]) == key(instance) && key(w[1]) == kIdirProduct) continue;
    out += line + "\n";
  }
  struct stat st;
  if (::stat(idir.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  bool ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), idir.c_str()) != 0) ::unlink(tmp.c_str());
}

// Whether kmxidir holds a line of the instance for this product.
bool recordedInIdir(const std::string& idir, const std::string& instance) {
  std::vector<std::string> lines;
  if (!kmx_read_lines(idir, kLineMax, &lines)) return false;
  for (const std::string& line : lines) {
    const std::vector<std::string> w = kmx_words(line);
    if (w.size() >= 2 && key(w[0]) == key(instance) && key(w[1]) == kIdirProduct) return true;
  }
  return false;
}

std::vector<std::string> namesIn(int fd) {
  std::vector<std::string> names;
  const int own = ::dup(fd);
  if (own < 0) return names;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return names;
  }
  ::rewinddir(d);
  while (struct dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

// Removes everything below the directory open as fd, following no link.
void removeBelow(int fd) {
  for (const std::string& name : namesIn(fd)) {
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        removeBelow(sub);
        ::close(sub);
      }
      ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(fd, name.c_str(), 0);
    }
  }
}

// Runs work in a child process as the account that owns path (this process's own when it is
// not root, or when path is root's), and waits for it.
template <typename Work>
void asOwnerOf(const std::string& path, Work work) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    if (::geteuid() == 0 && st.st_uid != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0))
      _exit(1);
    work();
    std::fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Removes below the directory dir, open without following a link, as its owner.
void removeContents(const std::string& dir) {
  asOwnerOf(dir, [&] {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    removeBelow(fd);
    ::close(fd);
  });
}

// Removes the empty directory dir: as the owner of its parent directory.
void removeEmptyDirectory(const std::string& dir) {
  const std::string parent = dir.substr(0, dir.find_last_of('/'));
  if (parent.empty() || !exists(dir)) return;
  asOwnerOf(parent, [&] { ::rmdir(dir.c_str()); });
}

// Names a directory that stays with what it still holds.
void nameWhatStays(const std::string& dir) {
  if (!exists(dir)) return;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::vector<std::string> names = fd >= 0 ? namesIn(fd) : std::vector<std::string>();
  if (fd >= 0) ::close(fd);
  std::string held;
  for (size_t i = 0; i < names.size() && i < 5; ++i) held += (i ? ", " : "") + ("'" + names[i] + "'");
  if (names.size() > 5) held += ", ...";
  std::fprintf(stderr, "kmxidrop: the directory '%s' was left: it holds %s, which kmxidrop did not make\n",
               dir.c_str(), held.empty() ? "what this account may not remove" : held.c_str());
}

// The node numbers of the instance's node file (node 0 when there is none to read).
std::vector<long> nodeNumbers(const std::string& nodeFile) {
  std::vector<long> nodes;
  std::vector<std::string> lines;
  if (!nodeFile.empty() && kmx_read_lines(nodeFile, kNodeLineMax, &lines))
    for (const std::string& line : lines) {
      const std::vector<std::string> w = kmx_words(line);
      if (!w.empty() && kmx_is_node_number(w[0])) nodes.push_back(std::atol(w[0].c_str()));
    }
  if (nodes.empty()) nodes.push_back(0);
  return nodes;
}

// What the instance's supervisors and servers made in its data path: each node's directory
// "NODEnnnn" (image query catalogs, the request servers' logs and traces) and the supervisor's
// log "kmxsnnnn.log", for every node of the node file. Each goes when it is the instance owner's
// (ownerUid; unknown: -1), following no link: a node directory is emptied as its owner, then it
// and the log are removed from the data path as the data path's owner. Anything else, and what
// could not be removed, stays and is named, so that nothing of the dropped owner's account is
// left unsaid for the next account the system gives that number.
void removeDataPathFiles(const std::string& dataPath, uid_t ownerUid, const std::vector<long>& nodes) {
  struct stat top;
  if (dataPath.empty() || dataPath[0] != '/' || ::lstat(dataPath.c_str(), &top) != 0 || !S_ISDIR(top.st_mode))
    return;
  const bool ownerKnown = ownerUid != static_cast<uid_t>(-1) && ownerUid != 0;
  std::vector<std::string> names;
  for (long node : nodes) {
    const std::string digits = kmx_format("%04ld", node);
    names.push_back("NODE" + digits);
    names.push_back("kmxs" + digits + ".log");
  }
  if (ownerKnown) {
    for (const std::string& name : names) {
      const std::string path = dataPath + "/" + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ownerUid)
        removeContents(path);
    }
    asOwnerOf(dataPath, [&] {
      const int fd = ::open(dataPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return;
      for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ownerUid) continue;
        if (S_ISDIR(st.st_mode))
          ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        else if (S_ISREG(st.st_mode))
          ::unlinkat(fd, name.c_str(), 0);
      }
      ::close(fd);
    });
  }
  std::string left;
  for (const std::string& name : names) {
    struct stat st;
    if (::lstat((dataPath + "/" + name).c_str(), &st) == 0) left += (left.empty() ? "'" : ", '") + name + "'";
  }
  if (!left.empty())
    std::fprintf(stderr,
                 "kmxidrop: the data path '%s' keeps %s of the instance, which kmxidrop could not remove: "
                 "remove %s by hand\n",
                 dataPath.c_str(), left.c_str(), left.find(',') == std::string::npos ? "it" : "them");
}

void removeInstance(const std::string& instance, const Paths& p, bool verbose) {
  const std::string records = p.idir.substr(0, p.idir.find_last_of('/') + 1) + instance;
  if (!exists(p.kmxInstDir) && !exists(records) && !recordedInIdir(p.idir, instance)) {
    kmx_message(stderr, 242, KMX0242W_msg, instance.c_str());
    return;
  }
  kmx_message(stderr, 245, KMX0245I_msg);
  auto step = [&](const char* line) {
    if (verbose) std::printf("%s\n", line), std::fflush(stdout);
  };
  step("removing kmxidir entry");
  removeIdirLines(p.idir, instance);
  // What the instance's runs wrote there (logs, catalogs, traces) goes with its directory.
  for (const auto& [line, dir] : {std::pair<const char*, std::string>{"removing TRACE directory", p.traceDir},
                                  {"removing VEXO directory", p.vexoDir},
                                  {"removing REDIST directory", p.redistDir}}) {
    step(line);
    if (dir.empty()) continue;
    removeContents(dir);
    removeEmptyDirectory(dir);
  }
  step("removing KMX directory");
  if (!p.kmxInstDir.empty()) removeEmptyDirectory(p.kmxInstDir);
  // The supervisor's records: a new instance of the name starts no request server of this one.
  step("removing the supervisor's records");
  removeContents(records);
  removeEmptyDirectory(records);
  // What its supervisors and servers wrote in the data path, as the instance owner's account.
  step("removing the nodes' directories and the supervisor's logs in the data path");
  struct stat owner;
  const bool ownerKnown = !p.rqlInstDir.empty() && ::lstat((p.rqlInstDir + "/data").c_str(), &owner) == 0;
  removeDataPathFiles(p.dataPath, ownerKnown ? owner.st_uid : static_cast<uid_t>(-1),
                      nodeNumbers(p.nodeFile));
  nameWhatStays(p.kmxInstDir);
  nameWhatStays(records);
  kmx_message(stderr, 246, KMX0246I_msg, instance.c_str());
}

// True when a supervisor of the instance answers on this machine: on the instance's control
// pipe or on the pipe of a node of its node file.
bool supervisorAnswers(const std::string& instance, const std::string& nodeFile) {
  _bestSetInstanceName(instance.c_str());  // the pipes' names are the instance's
  std::vector<std::string> pipes = {"SSDSERV"};
  std::vector<std::string> lines;
  if (!nodeFile.empty() && kmx_read_lines(nodeFile, kNodeLineMax, &lines))
    for (const std::string& line : lines) {
      const std::vector<std::string> w = kmx_words(line);
      if (!w.empty() && kmx_is_node_number(w[0]))
        pipes.push_back(kmx_format("NODE%04d/SSDSERV", std::atoi(w[0].c_str())));
    }
  for (const std::string& name : pipes)
    if (Connection::exists(IString(name.c_str()))) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::string instance;
  if (argc == 2 && kmx_help_word(argv[1])) {
    kmx_message(stderr, 423, KMX0423I_msg);
    return 0;
  }
  if (argc == 2) {
    instance = argv[1];
  } else if (argc > 2 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    verbose = true;
    instance = argv[2];  // further arguments are ignored
  } else {
    kmx_message(stderr, 423, KMX0423I_msg);
    return 0;
  }
  // The name becomes paths and a registry key: nothing is touched for another.
  if (!kmx_valid_instance(instance)) {
    kmx_message(stderr, 423, KMX0423I_msg);
    return kBadName;
  }
  if (!kmx_isadmin()) {
    kmx_message(stderr, 417, KMX0417E_msg);
    return kNotAdmin;
  }
  if (verbose) std::printf("instance name = %s\n", instance.c_str());
  std::string compName, rqlPath;
  if (kmx_compname(&compName) != 0) {
    kmx_message(stderr, 414, KMX0414E_msg);
    return kNoCompName;
  }
  kmx_rqlinfo(&rqlPath, nullptr);
  Paths p;
  p.idir = kmx_idir_path();
  if (p.idir.empty()) {
    kmx_message(stderr, 413, KMX0413E_msg);
    return kNoKmxPath;
  }
  instance = kmx_instance_key(instance);
  std::string profDir, nodeFile, owner;
  const int info = kmx_rqlinstinfo(instance, &profDir, &nodeFile, &owner);
  // Without the instance's profile the directories are looked for below the RQL installation
  // path; when that is unknown too there is no directory to remove (never one below "/").
  const std::string base = info == 0 ? profDir : rqlPath;
  if (!base.empty()) {
    p.rqlInstDir = base + "/" + instance;
    p.nodeFile = p.rqlInstDir + "/rqlnodes.cfg";
    p.kmxInstDir = p.rqlInstDir + "/kmx";
    p.redistDir = p.kmxInstDir + "/redist";
    p.vexoDir = p.kmxInstDir + "/vexo";
    p.traceDir = p.kmxInstDir + "/trace";
  }
  {
    KmxKey key;
    if (kmx_open_key(kmx_profile_key(instance), &key) == 0) {
      if (kmx_get_key_value_sz(key, kRqlMmDataPath, &p.dataPath) != 0) p.dataPath.clear();
      kmx_close_key(&key);
    }
  }
  if (verbose) {
    std::printf("compname      = %s\n", compName.c_str());
    std::printf("rqlinstdir    = %s\n", p.rqlInstDir.c_str());
    std::printf("kmxinstdir    = %s\n", p.kmxInstDir.c_str());
    std::printf("redistdir     = %s\n", p.redistDir.c_str());
    std::printf("vexodir       = %s\n", p.vexoDir.c_str());
    std::printf("tracedir      = %s\n", p.traceDir.c_str());
    std::printf("datapath      = %s\n", p.dataPath.c_str());
    std::printf("sampdir       = %s\n", "");
    std::printf("rqlpath       = %s\n", rqlPath.c_str());
    std::printf("rqlinstdef    = %s\n", "");
    std::fflush(stdout);
  }
  // A running instance is stopped first: its supervisor and request servers would run on
  // without their directories and profile.
  if (supervisorAnswers(instance, p.nodeFile)) {
    std::fprintf(stderr,
                 "kmxidrop: the supervisor of instance '%s' is running; stop it with kmxstop first, nothing "
                 "was removed\n",
                 instance.c_str());
    return kRunning;
  }
  removeInstance(instance, p, verbose);
  const int rc = delete_registry(p.nodeFile, instance);
  if (rc != 0) {
    std::printf("unable to delete registry keys on all nodes for instance %s", instance.c_str());
    std::fflush(stdout);
  }
  return rc;
}
