// kmxidrop.cpp: removes the extender instance that kmxicrt made.
//
//   kmxidrop [-v|-V] instance
//
// Deletes the instance's lines from $KMXPATH/INSTANCE/kmxidir, removes the extender directories
// below the RQL instance directory with what the instance's runs wrote into its trace, image
// query and redistribution directories, removes the supervisor's records of the instance
// ($KMXPATH/INSTANCE/<instance>: the enabled databases, the servers' files), and deletes the
// extender profile on every host of the instance's node file; in the data path it removes what
// the instance's supervisors and servers made there (the supervisor's logs, the nodes' directories
// with their logs and traces) but for the image query catalogs the databases hold, which stay
// and are named. What it did not make (a file directly in the extender directory) stays, and the
// tool names what it left.
//
// Those directories belong to the instance's owner: each is reached by descriptor below a
// directory opened without following a link, and the removal below them runs in a child process
// as the account that owns them (kmxitree.h), so that root never follows that account's link or
// writes into its directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "connection.h"
#include "filelock.h"
#include "istring.h"
#include "kmxenv.h"
#include "kmxihelp.h"
#include "kmxitree.h"
#include "kmxmsg.h"
#include "userfile.h"

namespace {

namespace admin = kmx::admin;
namespace os = kmx::os;

constexpr int kNoKmxPath = -30, kNoCompName = -31, kNotAdmin = -37, kBadName = 1, kRunning = 2;
// Lines of kmxidir are read up to this many characters, their words compared up to 255.
constexpr size_t kLineMax = 999, kWordMax = 255;
// A node's image query directory, and the lock file the engine keeps in a catalog directory.
constexpr char kVexoDirName[] = "VEXO";
constexpr char kCatalogLockName[] = "catalog.lock";

struct Paths {
  std::string rqlInstDir, idir, nodeFile, kmxInstDir, redistDir, vexoDir, traceDir;
  std::string dataPath;  // the extender profile's RQLMMDATAPATH, read before the profile goes
};

bool exists(const std::string& p) {
  struct stat st;
  return !p.empty() && ::lstat(p.c_str(), &st) == 0;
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

// Removes, as kmxidrop removes what the instance made, the entry name of the directory dirFd: a
// directory with all it holds, a link (in place of the directory) by its name; anything else stays.
bool removeMadeEntry(int dirFd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
  return admin::removeEntry(dirFd, name);
}

// Names a directory that stays with what it still holds: the directory name of parentFd.
void nameWhatStays(int parentFd, const std::string& name, const std::string& path) {
  const os::Fd fd = admin::openDirectoryAt(parentFd, name);
  if (!fd) return;
  const std::string held = admin::quotedNames(admin::namesIn(fd.get()));
  std::fprintf(stderr, "kmxidrop: the directory '%s' was left: it holds %s, which kmxidrop did not make\n",
               path.c_str(), held.empty() ? "what this account may not remove" : held.c_str());
}

// The extender directory <instance directory>/kmx with its trace, image query and
// redistribution directories (and what the instance's runs wrote in them, its logs): each
// reached below the instance directory, opened once without following a link, and removed by
// the account that owns that directory. A link in the place of one of them is removed, never
// followed; a file the tool did not make (directly in the extender directory) stays, named.
void removeExtenderDirectories(const Paths& p, const std::function<void(const char*)>& step) {
  const os::Fd inst = p.rqlInstDir.empty() ? os::Fd() : admin::openDirectory(p.rqlInstDir);
  admin::Account owner;
  const bool open = inst && admin::ownerOf(inst.get(), &owner);
  for (const auto& [line, name] : {std::pair<const char*, const char*>{"removing TRACE directory", "trace"},
                                   {"removing VEXO directory", "vexo"},
                                   {"removing REDIST directory", "redist"}}) {
    step(line);
    if (!open) continue;
    admin::runAs(owner, [&, name = name](int) {
      const os::Fd kmx = admin::openDirectoryAt(inst.get(), "kmx");
      return !kmx || removeMadeEntry(kmx.get(), name) ? 0 : 1;
    });
  }
  step("removing KMX directory");
  if (!open) return;
  admin::runAs(owner, [&](int) {
    struct stat st;
    if (::fstatat(inst.get(), "kmx", &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (S_ISLNK(st.st_mode)) return ::unlinkat(inst.get(), "kmx", 0) == 0 ? 0 : 1;
    return S_ISDIR(st.st_mode) && ::unlinkat(inst.get(), "kmx", AT_REMOVEDIR) == 0 ? 0 : 1;
  });
  nameWhatStays(inst.get(), "kmx", p.kmxInstDir);
}

// The supervisor's records of the instance, $KMXPATH/INSTANCE/<instance> (the enabled
// databases, the servers' files): emptied by the account that owns it, then removed from
// INSTANCE/ by the account that owns that.
void removeRecords(const std::string& idir, const std::string& instance) {
  const os::Fd top = admin::openDirectory(idir.substr(0, idir.find_last_of('/')));
  admin::Account topOwner;
  if (!top || !admin::ownerOf(top.get(), &topOwner)) return;
  struct stat st;
  if (::fstatat(top.get(), instance.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    const os::Fd records = admin::openDirectoryAt(top.get(), instance);
    admin::Account owner;
    if (!records || !admin::ownerOf(records.get(), &owner)) return;
    admin::runAs(owner, [&](int) { return admin::emptyDirectory(records.get()) ? 0 : 1; });
  } else if (!S_ISLNK(st.st_mode)) {
    return;
  }
  admin::runAs(topOwner, [&](int) { return removeMadeEntry(top.get(), instance) ? 0 : 1; });
  nameWhatStays(top.get(), instance, idir.substr(0, idir.find_last_of('/') + 1) + instance);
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

// Whether the catalog directory name of the image query directory vexoFd holds a catalog: any
// file but the lock the engine and the request server take on it.
bool holdsCatalog(int vexoFd, const std::string& name) {
  const os::Fd dir = admin::openDirectoryAt(vexoFd, name);
  if (!dir) return false;
  for (const std::string& file : admin::namesIn(dir.get()))
    if (file != kCatalogLockName) return true;
  return false;
}

// Empties a node's directory NODEnnnn (open as nodeFd) of what the instance's runs made there
// (the request servers' logs and traces) but for the image query catalogs the databases hold in
// VEXO/<database>: those stay. Writes a line "keep NODEnnnn/VEXO/<database>" to out for each
// catalog directory kept, and "stays NODEnnnn" when anything else could not be removed.
void cleanNodeDirectory(int nodeFd, const std::string& node, int out) {
  bool stays = false;
  std::string kept;
  for (const std::string& name : admin::namesIn(nodeFd)) {
    struct stat st;
    if (name != kVexoDirName || ::fstatat(nodeFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      if (!admin::removeEntry(nodeFd, name)) stays = true;
      continue;
    }
    const os::Fd vexo = admin::openDirectoryAt(nodeFd, name);
    if (!vexo) {
      stays = true;
      continue;
    }
    for (const std::string& db : admin::namesIn(vexo.get())) {
      if (holdsCatalog(vexo.get(), db)) {
        kept += "keep " + node + "/" + name + "/" + db + "\n";
        continue;
      }
      if (!admin::removeEntry(vexo.get(), db)) stays = true;
    }
    ::unlinkat(nodeFd, name.c_str(), AT_REMOVEDIR);  // stays while it holds a catalog
  }
  if (stays) kept += "stays " + node + "\n";
  os::writeAll(out, kept.data(), kept.size());
}

// What the instance's supervisors and servers made in its data path: each node's directory
// "NODEnnnn" (the request servers' logs and traces, the image query catalogs) and the
// supervisor's log "kmxsnnnn.log", for every node of the node file. Each is the instance owner's
// (ownerUid; unknown: -1) or is left. A node's directory is emptied as that owner, following no
// link, but for the catalog directories of the databases, which hold what users catalogued and
// which the databases still list: they stay, named, so that an instance created again with this
// data path finds every catalogued image. What is then left of the node's directory and the logs
// go from the data path as the data path's owner. Anything else, and what could not be removed,
// stays and is named, so that nothing of the dropped owner's account is left unsaid for the next
// account the system gives that number.
void removeDataPathFiles(const std::string& dataPath, uid_t ownerUid, const std::vector<long>& nodes) {
  if (dataPath.empty() || dataPath[0] != '/') return;
  const os::Fd data = admin::openDirectory(dataPath);
  admin::Account dataOwner;
  if (!data || !admin::ownerOf(data.get(), &dataOwner)) return;
  const bool ownerKnown = ownerUid != static_cast<uid_t>(-1) && ownerUid != 0;
  std::vector<std::string> names, nodeDirs;
  for (long node : nodes) {
    const std::string digits = kmx_format("%04ld", node);
    nodeDirs.push_back("NODE" + digits);
    names.push_back(nodeDirs.back());
    names.push_back("kmxs" + digits + ".log");
  }
  // The entry name of the data path, when it is the instance owner's.
  auto owners = [&](const std::string& name, struct stat* st) {
    return ::fstatat(data.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && st->st_uid == ownerUid;
  };
  std::string report;
  if (ownerKnown) {
    struct stat st;
    for (const std::string& node : nodeDirs) {
      if (!owners(node, &st) || !S_ISDIR(st.st_mode)) continue;
      const os::Fd nodeFd = admin::openDirectoryAt(data.get(), node);
      if (!nodeFd) continue;
      std::string said;
      admin::runAs(
          admin::Account{ownerUid, st.st_gid},
          [&](int out) {
            cleanNodeDirectory(nodeFd.get(), node, out);
            return 0;
          },
          &said);
      report += said;
    }
    admin::runAs(dataOwner, [&](int) {
      for (const std::string& name : names) {
        struct stat entry;
        if (!owners(name, &entry)) continue;
        if (S_ISDIR(entry.st_mode))
          ::unlinkat(data.get(), name.c_str(), AT_REMOVEDIR);  // stays while it holds a catalog
        else if (S_ISREG(entry.st_mode) || S_ISLNK(entry.st_mode))
          ::unlinkat(data.get(), name.c_str(), 0);
      }
      return 0;
    });
  }
  // What stays: the catalog directories kept, and anything else of the instance.
  std::vector<std::string> kept, keptNodes, left;
  for (size_t at = 0, end; (end = report.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = report.substr(at, end - at);
    if (line.rfind("keep ", 0) == 0) {
      kept.push_back(line.substr(5));
      keptNodes.push_back(kept.back().substr(0, kept.back().find('/')));
    }
    if (line.rfind("stays ", 0) == 0) left.push_back(line.substr(6));
  }
  for (const std::string& name : names) {
    struct stat st;
    const bool onlyCatalogs = std::find(keptNodes.begin(), keptNodes.end(), name) != keptNodes.end();
    if (::fstatat(data.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !onlyCatalogs &&
        std::find(left.begin(), left.end(), name) == left.end())
      left.push_back(name);
  }
  std::sort(left.begin(), left.end());
  if (!kept.empty())
    std::fprintf(stderr,
                 "kmxidrop: the data path '%s' keeps the image query catalogs of the databases in %s: an "
                 "instance created again with this data path uses them; to remove them, delete each catalog "
                 "(DELETE VEXO CATALOG of rqlext) before kmxidrop, or remove these directories by hand\n",
                 dataPath.c_str(), admin::quotedNames(kept).c_str());
  if (!left.empty())
    std::fprintf(stderr,
                 "kmxidrop: the data path '%s' keeps %s of the instance, which kmxidrop could not remove: "
                 "remove %s by hand\n",
                 dataPath.c_str(), admin::quotedNames(left).c_str(), left.size() == 1 ? "it" : "them");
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
  // What the instance's runs wrote there (logs, traces) goes with its directories.
  removeExtenderDirectories(p, step);
  // The supervisor's records: a new instance of the name starts no request server of this one.
  step("removing the supervisor's records");
  removeRecords(p.idir, instance);
  // What its supervisors and servers wrote in the data path, as the instance owner's account.
  step("removing the nodes' directories and the supervisor's logs in the data path");
  struct stat owner;
  const bool ownerKnown = !p.rqlInstDir.empty() && ::lstat((p.rqlInstDir + "/data").c_str(), &owner) == 0;
  removeDataPathFiles(p.dataPath, ownerKnown ? owner.st_uid : static_cast<uid_t>(-1),
                      nodeNumbers(p.nodeFile));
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
