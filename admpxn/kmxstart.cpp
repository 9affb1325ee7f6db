// kmxstart.cpp: starts the supervisor kmxssd on every node of the current RQL instance, or on
// the one selected node, through the all-partitions command rql_all, and waits until each
// started supervisor answers on its node's pipe, and, when it started node 0's (which keeps the
// request servers), until the request server of every database it serves answers.
//
//   kmxstart [NODENUM n] [-b] [-e] [-f] [-t]
//
// The options after the node are passed on through kmxssd to the request servers it starts
// (buffered trace, echo, trace file, trace on). -h, -? and --help print the usage and end with
// 0; any other word is refused with the usage before anything is started.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "istring.h"
#include "kmxenv.h"
#include "kmxihelp.h"
#include "kmxitree.h"
#include "kmxmsg.h"
#include "kmxpath.h"
#include "process.h"
#include "udf_sql_wait.h"
#include "userfile.h"

namespace {

namespace admin = kmx::admin;
namespace os = kmx::os;

constexpr int kUsage = 1, kNoNodeFile = 3, kNoSuchNode = 4, kNodeFailed = 5;
// Nothing to start: the node file, or the extender instance, is not there.
constexpr int kNoInstance = kNoNodeFile;
// How long the supervisors get, all together, to answer on their pipes: far more than a
// start takes on a busy machine. A supervisor that ends is seen at once.
constexpr std::chrono::seconds kAnswerBound(300);
// How long no supervisor process of a node that does not answer must be seen before the start
// counts as failed.
constexpr std::chrono::seconds kGoneFor(2);

// The options of the request servers that kmxstart passes on.
bool serverOption(const std::string& word) {
  return word == "-b" || word == "-e" || word == "-f" || word == "-t";
}

// The usage: the message, then the options passed on to the request servers.
void usage() {
  kmx_message(stdout, 451, KMX0451I_msg);
  std::fputs(
      "          kmxstart [nodenum #] [-b] [-e] [-f] [-t]\n"
      "          -b -e -f -t: passed on to the request servers kmxssd starts (buffered trace,\n"
      "          trace echoed on standard error, trace written to a file, trace on)\n",
      stdout);
  std::fflush(stdout);
}

// The bytes of a file of /proc: read with read(2), as a process may end while it is read.
std::string procText(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// The program file a process runs; empty when it cannot be told.
std::string processProgram(const std::string& pid) {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}

// The kmxssd that rql_all runs (found on PATH), with its links resolved; empty when unknown.
std::string supervisorProgram() {
  const std::string found = kmx::os::searchPath("kmxssd", "", X_OK);
  char real[PATH_MAX];
  return !found.empty() && ::realpath(found.c_str(), real) ? std::string(real) : std::string();
}

std::vector<std::string> nulWords(const std::string& text) {
  std::vector<std::string> words;
  for (size_t p = 0, z; (z = text.find('\0', p)) != std::string::npos; p = z + 1)
    words.push_back(text.substr(p, z - p));
  return words;
}

// Whether a supervisor process of node (pass two, or pass one about to become it) of instance
// runs on this machine: a kmxssd whose arguments hold -2 and then the node and the instance,
// running program (when both can be told: another installation's are not this one's).
bool supervisorRuns(const std::string& node, const std::string& instance, const std::string& program) {
  DIR* d = ::opendir("/proc");
  if (!d) return true;  // cannot be told: the pipe alone decides, within the bound
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    if (found) break;
    if (std::atoi(e->d_name) <= 0) continue;
    const std::vector<std::string> a = nulWords(procText(std::string("/proc/") + e->d_name + "/cmdline"));
    if (a.size() < 4) continue;
    const std::string runs = processProgram(e->d_name);
    if (!program.empty() && !runs.empty() && runs != program) continue;
    const std::string& program = a[0];
    const size_t slash = program.find_last_of('/');
    if (program.substr(slash == std::string::npos ? 0 : slash + 1) != "kmxssd") continue;
    bool passTwo = false;
    for (size_t i = 1; i + 1 < a.size(); ++i) {
      if (a[i] == "-2") passTwo = true;
      if (passTwo && a[i] == node && a[i + 1] == instance) found = true;
    }
  }
  ::closedir(d);
  return found;
}

struct Started {
  std::string node;
  std::string log;       // the node's supervisor log, empty when the data path is unknown
  off_t from;            // its size before the start: what follows is this start's
  bool fresh = false;    // no supervisor answered on the node's pipe before the start
  bool serving = false;  // its supervisor answered on the node's pipe after the start
};

IString nodePipe(const std::string& node) {
  return IString(kmx_format("NODE%04d/SSDSERV", std::atoi(node.c_str())).c_str());
}

off_t fileSize(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

std::string nodeLog(const std::string& node) {
  std::string path;
  if (char* log = kmxGetNodeLogFile("kmxssd", std::atol(node.c_str()))) {  // ours: freed here
    if (std::strchr(log + 1, '/')) path = log;
    std::free(log);
  }
  return path;
}

// What the supervisor wrote to its log since the start, read by the account that owns the
// instance directory (the supervisor's own account), which opens it without following a link:
// a link the account put in the log's place reaches nothing of root's. 0 with the text, or an
// error number.
int readLog(const std::string& instDir, const Started& s, std::string* said) {
  const os::Fd dir = admin::openDirectory(instDir);
  admin::Account owner;
  if (!dir || !admin::ownerOf(dir.get(), &owner)) return errno ? errno : EACCES;
  std::string out;
  const int rc = admin::runAs(
      owner,
      [&](int to) {
        const int fd = os::openRegularFile(s.log, O_RDONLY);
        if (fd < 0) return errno > 0 && errno < 125 ? errno : EIO;
        const os::Fd log(fd);
        if (::lseek(fd, s.from, SEEK_SET) < 0) return EIO;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 || !os::writeAll(to, buf, static_cast<size_t>(n))) return EIO;
        }
        return 0;
      },
      &out);
  if (rc != 0) return rc == 125 || rc < 0 ? EACCES : rc;
  *said = std::move(out);
  return 0;
}

// Says why the supervisor of a node is not serving: what it wrote to its log since the start.
void reportNotServing(const std::string& instDir, const Started& s) {
  std::fprintf(stderr, "kmxstart: the supervisor of node %s ended without serving its pipe\n",
               s.node.c_str());
  if (s.log.empty()) {
    std::fprintf(stderr, "kmxstart: the instance has no data path, so the supervisor kept no log\n");
    return;
  }
  std::string said;
  if (const int err = readLog(instDir, s, &said)) {
    std::fprintf(stderr, "kmxstart: its log \"%s\" says why (it cannot be read: %s)\n", s.log.c_str(),
                 std::strerror(err));
    return;
  }
  if (said.empty()) {
    std::fprintf(stderr, "kmxstart: its log \"%s\" says nothing more\n", s.log.c_str());
    return;
  }
  if (said.back() != '\n') said += '\n';
  std::fprintf(stderr, "kmxstart: its log \"%s\" says:\n%s", s.log.c_str(), said.c_str());
}

// Waits until the supervisor of every started node answers on its pipe (and marks it
// serving); false, after saying why, for each that ended first or did not answer within the
// bound.
bool waitForSupervisors(const std::string& instance, const std::string& instDir,
                        std::vector<Started>& started) {
  const auto end = std::chrono::steady_clock::now() + kAnswerBound;
  const std::string program = supervisorProgram();
  bool all = true;
  for (Started& s : started) {
    const IString pipe = nodePipe(s.node);
    // When no supervisor of the node was seen since (a walk of /proc may miss the moment pass
    // one hands over to pass two on a loaded machine); none for kGoneFor is a failure.
    bool absent = false;
    std::chrono::steady_clock::time_point absentSince = std::chrono::steady_clock::now();
    for (;;) {
      if (Connection::exists(pipe)) {
        s.serving = true;
        break;
      }
      // The process is looked for after the pipe: one that served and ended since is a failure.
      if (supervisorRuns(s.node, instance, program)) {
        absent = false;
      } else if (!absent) {
        absent = true;
        absentSince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - absentSince >= kGoneFor) {
        if (Connection::exists(pipe)) {
          s.serving = true;
          break;
        }
        reportNotServing(instDir, s);
        all = false;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) {
        std::fprintf(stderr, "kmxstart: the supervisor of node %s runs but does not answer on its pipe\n",
                     s.node.c_str());
        all = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return all;
}

// After node 0's supervisor started by this run answers on its node pipe: waits until it
// answers on the instance's control pipe, where it reports the databases it serves, and the
// request server of each of them answers, so that an enable or a media statement right after
// kmxstart finds it (the supervisor starts the recorded databases' servers, which connect to
// their databases before they listen). Bounded as kmxc enable is; false, after saying why, when
// a server did not answer within the bound or the supervisor stopped answering.
bool waitForDatabases(const Started& node0) {
  using kmx::udfsql::kServerWaitBound;
  const auto end = std::chrono::steady_clock::now() + kServerWaitBound;
  auto saySeeLog = [&] {
    if (!node0.log.empty())
      std::fprintf(stderr, "kmxstart: the supervisor's log \"%s\" says more\n", node0.log.c_str());
  };
  // The control pipe follows the node pipe at once.
  const IString control("SSDSERV");
  while (!Connection::exists(control)) {
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr,
                   "kmxstart: the supervisor of node 0 does not answer on the control pipe SSDSERV\n");
      saySeeLog();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  std::vector<std::string> starting;
  if (!kmx::udfsql::waitUntilAllServing(std::max(left, std::chrono::milliseconds(0)), &starting)) {
    std::fprintf(stderr,
                 "kmxstart: the supervisor of node 0 stopped answering before the request servers of its "
                 "databases answered\n");
    saySeeLog();
    return false;
  }
  for (const std::string& database : starting)
    std::fprintf(stderr, "kmxstart: %s\n",
                 kmx::udfsql::stillStartingText(database, kServerWaitBound).c_str());
  if (!starting.empty()) saySeeLog();
  return starting.empty();
}

}  // namespace

int main(int argc, char** argv) {
  bool selected = false;
  std::string node, extra;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "NODENUM") == 0 || std::strcmp(argv[i], "nodenum") == 0) {
      if (i + 1 >= argc) {
        usage();
        return kUsage;
      }
      selected = true;
      node = argv[++i];
    } else if (kmx_help_word(argv[i])) {
      usage();
      return 0;
    } else if (serverOption(argv[i])) {
      extra += std::string(argv[i]) + " ";
    } else {
      std::fprintf(stderr, "kmxstart: '%s' is no argument of kmxstart; nothing was started\n", argv[i]);
      usage();
      return kUsage;
    }
  }
  std::string instance, nodeFile;
  kmx_node_lookup(&instance, &nodeFile);
  // The instance name goes into every node's command: another is refused before anything runs.
  if (!instance.empty() && !kmx_valid_instance(instance)) {
    usage();
    return kUsage;
  }
  if (nodeFile.empty()) {
    kmx_message(stderr, 424, KMX0424E_msg);
    return kNoNodeFile;
  }
  std::vector<std::string> lines;
  if (!kmx_read_lines(nodeFile, kNodeLineMax, &lines)) {
    kmx_message(stderr, 421, KMX0421E_msg, "rqlnodes.cfg", std::to_string(errno).c_str());
    return kNoNodeFile;
  }
  // A supervisor needs the extender instance: without its profile (no data path) say how to make
  // it, and start nothing.
  {
    KmxKey key;
    if (kmx_open_key(kmx_profile_key(instance), &key) != 0) {
      std::fprintf(stderr,
                   "kmxstart: the RQL instance '%s' has no extender instance: create it with kmxicrt %s "
                   "-q:datapath -r:base_port,end_port; nothing was started\n",
                   instance.c_str(), instance.c_str());
      return kNoInstance;
    }
    kmx_close_key(&key);
  }
  // The pipes and logs looked at below are the instance's.
  _bestSetInstanceName(instance.c_str());
  const std::string owner = lines.empty() ? std::string() : kmx_owner_of(kmx_words(lines[0]));
  bool matched = false, failed = false;
  std::vector<Started> started;
  for (const std::string& line : lines) {
    const std::vector<std::string> w = kmx_words(line);
    if (w.empty()) continue;
    if (selected && w[0] != node) continue;
    matched = true;
    if (!kmx_is_node_number(w[0])) {
      std::fprintf(stderr, "kmxstart: '%s' in rqlnodes.cfg is no node number\n", w[0].c_str());
      failed = true;
      continue;
    }
    Started s{w[0], nodeLog(w[0]), 0};
    s.from = fileSize(s.log);
    // A supervisor that served before is not this run's: the request servers it keeps (or was
    // told to stop) are not waited for.
    s.fresh = !Connection::exists(nodePipe(w[0]));
    const std::string text = "kmxssd -1 " + w[0] + " " + instance + " " + owner + " " + extra;
    const int rc = kmx_run_on_node(w[0], text);
    if (rc != 0) {
      std::fprintf(stderr, "system failed (2), rc = %d\n", rc);
      failed = true;
    } else {
      started.push_back(s);
    }
  }
  if (selected && !matched) {
    kmx_message(stderr, 452, KMX0452E_msg, node.c_str());
    return kNoSuchNode;
  }
  if (!waitForSupervisors(instance, nodeFile.substr(0, nodeFile.find_last_of('/')), started)) failed = true;
  // Node 0's supervisor keeps every database's request server.
  const auto node0 = std::find_if(started.begin(), started.end(),
                                  [](const Started& s) { return std::atoi(s.node.c_str()) == 0; });
  if (node0 != started.end() && node0->fresh && node0->serving && !waitForDatabases(*node0)) failed = true;
  return failed ? kNodeFailed : 0;
}
