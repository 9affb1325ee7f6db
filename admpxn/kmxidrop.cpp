// kmxidrop.cpp: removes the extender instance that kmxicrt made.
//
//   kmxidrop [-v|-V] instance
//
// Deletes the instance's lines from $KMXPATH/INSTANCE/kmxidir, removes the extender directories
// below the RQL instance directory when they are empty, and deletes the extender profile on every
// host of the instance's node file.
#include <fcntl.h>
#include <sys/stat.h>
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

void removeInstance(const std::string& instance, const Paths& p, bool verbose) {
  if (!exists(p.kmxInstDir)) {
    kmx_message(stderr, 242, KMX0242W_msg, instance.c_str());
    return;
  }
  kmx_message(stderr, 245, KMX0245I_msg);
  auto step = [&](const char* line) {
    if (verbose) std::printf("%s\n", line), std::fflush(stdout);
  };
  step("removing kmxidir entry");
  removeIdirLines(p.idir, instance);
  step("removing TRACE directory");
  kmx_rmdir(p.traceDir);
  step("removing VEXO directory");
  kmx_rmdir(p.vexoDir);
  step("removing REDIST directory");
  kmx_rmdir(p.redistDir);
  step("removing KMX directory");
  kmx_rmdir(p.kmxInstDir);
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
  if (verbose) {
    std::printf("compname      = %s\n", compName.c_str());
    std::printf("rqlinstdir    = %s\n", p.rqlInstDir.c_str());
    std::printf("kmxinstdir    = %s\n", p.kmxInstDir.c_str());
    std::printf("redistdir     = %s\n", p.redistDir.c_str());
    std::printf("vexodir       = %s\n", p.vexoDir.c_str());
    std::printf("tracedir      = %s\n", p.traceDir.c_str());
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
