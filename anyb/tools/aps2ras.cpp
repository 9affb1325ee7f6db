// aps2ras.cpp: rasterises a PostScript file into a raster file the library reads.
//
//   aps2ras [-color] [-type keyword] [-cpu seconds] psfile outfile
//
// Ghostscript renders psfile at 200 dpi into a TIFF file (24-bit colour with -color, else
// Group 4 bilevel) under a CPU-time limit; every page of it is then written into outfile
// by the library's writer of the registry row named by -type (default "cra"). Exit status
// 0 only when outfile is complete; outfile is removed otherwise.
//
// A page is a program: Ghostscript runs it in a sandbox. The conversion makes a directory
// of its own (mode 0700) under $TMPDIR (or /tmp); Ghostscript runs in it with TMPDIR, TMP,
// TEMP and HOME pointing into it, with no other setting of the caller's environment (none
// of its GS_ variables), and with file access limited to that directory (besides psfile,
// which it reads, and its own resources). Ghostscript dies with this program; SIGTERM and
// SIGINT end Ghostscript, remove the directory with everything in it and outfile, then
// end this program by the same signal.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velloran.h"

namespace {

// The longest Ghostscript may compute on one file, in CPU seconds.
constexpr long kAps2rasCpuSeconds = 300;

// What the stop signals' handler cleans up, set before the handler is installed: the
// conversion's directory, the output file and the running Ghostscript (0 when none).
char g_workDir[PATH_MAX];
char g_outFile[PATH_MAX];
volatile sig_atomic_t g_ghostscript = 0;

const int kStopSignals[] = {SIGTERM, SIGINT};

// The usage line: on standard output and 0 when asked for, else on standard error and 2.
int usage(bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "usage: aps2ras [-color] [-type keyword] [-cpu seconds] psfile outfile\n");
  return asked ? 0 : 2;
}

std::string absolute(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return "";
  return std::string(cwd) + "/" + name;
}

// Removes dir and every entry in it (one level: a page makes files, never directories; a
// directory found is removed when empty). Uses async-signal-safe calls only, so that the
// stop signals' handler can call it. A few passes, in case a file system does not list
// every entry while others are removed.
void removeTree(const char* dir) {
  if (dir[0] == '\0') return;
  for (int pass = 0; pass < 4; ++pass) {
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buf[4096];
    long n;
    while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
      for (long at = 0; at < n;) {
        // The kernel's record: inode (8), offset (8), record length (2), type (1), name.
        unsigned short length = 0;
        std::memcpy(&length, buf + at + 16, sizeof length);
        const char* name = buf + at + 19;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && unlinkat(fd, name, 0) != 0)
          unlinkat(fd, name, AT_REMOVEDIR);
        at += length;
      }
    }
    close(fd);
    if (rmdir(dir) == 0 || errno != ENOTEMPTY) return;
  }
}

void onStopSignal(int sig) {
  const pid_t gs = g_ghostscript;
  if (gs > 0) {
    kill(gs, SIGKILL);
    while (waitpid(gs, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  removeTree(g_workDir);
  if (g_outFile[0] != '\0') unlink(g_outFile);
  // Ended by the signal itself, so the caller sees what stopped the conversion.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  raise(sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + sig);
}

void stopSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  sigprocmask(how, &set, nullptr);
}

// The path of gs along $PATH (the system's default path without it), or "".
std::string findGhostscript() {
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr && *env != '\0' ? env : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(':', start);
    const std::string dir =
        path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string cand = (dir.empty() ? std::string(".") : dir) + "/gs";
    if (access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

// Runs Ghostscript (at path) with args in dir, with the environment env, under the CPU
// limit; its exit status, or -1. Ghostscript gets SIGKILL when this program ends.
int runGhostscript(const std::string& path, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& dir, long cpu) {
  // Everything the child needs is prepared before the fork.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const rlimit lim{static_cast<rlim_t>(cpu), static_cast<rlim_t>(cpu)};
  const pid_t parent = getpid();
  // The stop signals wait until the child's id is known to their handler.
  stopSignals(SIG_BLOCK);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // This program may have ended before the line above took effect.
    if (getppid() != parent) _exit(127);
    // The handler is the conversion's, not Ghostscript's: a stop signal before exec ends it.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : kStopSignals) sigaction(sig, &dfl, nullptr);
    stopSignals(SIG_UNBLOCK);
    if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_CPU, &lim) != 0) _exit(127);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) {
    stopSignals(SIG_UNBLOCK);
    return -1;
  }
  g_ghostscript = pid;
  stopSignals(SIG_UNBLOCK);
  // Waited for without reaping, so that the handler never signals an id already reused.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  stopSignals(SIG_BLOCK);
  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  g_ghostscript = 0;
  stopSignals(SIG_UNBLOCK);
  if (reaped != pid) {
    std::fprintf(stderr, "aps2ras: cannot learn how gs ended\n");
    return -1;
  }
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "aps2ras: gs stopped by signal %d\n", WTERMSIG(status));
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ghostscript reads '%' in an output file name as a page number format: written "%%".
std::string outputFileArgument(const std::string& name) {
  std::string out = "-sOutputFile=";
  for (char c : name) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool color = false;
  std::string type = "cra";
  long cpu = kAps2rasCpuSeconds;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    const std::string opt = argv[i];
    if (opt == "-h" || opt == "-?" || opt == "--help") return usage(true);
    if (opt == "-color") {
      color = true;
    } else if (opt == "-type" && i + 1 < argc) {
      type = argv[++i];
    } else if (opt == "-cpu" && i + 1 < argc) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 1 || v > kAps2rasCpuSeconds) return usage();
      cpu = v;
    } else {
      return usage();
    }
  }
  if (argc - i != 2) return usage();
  const std::string psfile = absolute(argv[i]);
  const std::string outfile = absolute(argv[i + 1]);
  const int32_t out = IwrTypeIndex(nullptr, type.c_str());
  const int32_t tiff = IrdTypeIndex(nullptr, "tiff");
  if (psfile.empty() || outfile.empty() || outfile.size() >= sizeof g_outFile || out < 0 || tiff < 0) {
    std::fprintf(stderr, "aps2ras: no writer for %s\n", type.c_str());
    return 1;
  }
  const std::string gsPath = findGhostscript();
  if (gsPath.empty()) {
    std::fprintf(stderr, "aps2ras: gs not found along PATH\n");
    unlink(outfile.c_str());
    return 1;
  }
  // Only an absolute $TMPDIR is taken: the directory's name becomes part of Ghostscript's
  // arguments and permissions.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp") + "/aps2rasXXXXXX";
  if (tmpl.size() >= sizeof g_workDir) {
    std::fprintf(stderr, "aps2ras: TMPDIR too long\n");
    unlink(outfile.c_str());
    return 1;
  }
  std::memcpy(g_outFile, outfile.c_str(), outfile.size() + 1);
  // Ghostscript's end must be learnt: a caller's ignored SIGCHLD (it survives exec) would
  // have it reaped unseen.
  struct sigaction dflChild {};
  dflChild.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dflChild, nullptr);
  stopSignals(SIG_BLOCK);
  std::memcpy(g_workDir, tmpl.c_str(), tmpl.size() + 1);
  if (mkdtemp(g_workDir) == nullptr) {
    const int saved = errno;
    g_workDir[0] = '\0';
    std::fprintf(stderr, "aps2ras: cannot make a directory in %s: %s\n", tmpl.c_str(), std::strerror(saved));
    unlink(outfile.c_str());
    return 1;
  }
  struct sigaction act {};
  act.sa_handler = onStopSignal;
  sigemptyset(&act.sa_mask);
  for (int sig : kStopSignals) sigaddset(&act.sa_mask, sig);
  for (int sig : kStopSignals) sigaction(sig, &act, nullptr);
  stopSignals(SIG_UNBLOCK);

  const std::string dir(g_workDir);
  const std::string tif = dir + "/page.tif";
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TMPDIR=" + dir, "TMP=" + dir, "TEMP=" + dir,
                                        "HOME=" + dir};
  const int gs = runGhostscript(gsPath,
                                {"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-r200",
                                 color ? "-sDEVICE=tiff24nc" : "-sDEVICE=tiffg4",
                                 "--permit-file-all=" + dir + "/", outputFileArgument(tif), "-f", psfile},
                                env, dir, cpu);
  int rc = 1;
  if (gs == 0) {
    public_imageread* r = IrdOpen(tif.c_str(), tiff);
    public_imagewrite* w = r != nullptr ? IwrOpenFile(outfile.c_str(), out) : nullptr;
    if (r != nullptr && w != nullptr) {
      rc = 0;
      for (int32_t p = 0; p < r->pagecount && rc == 0; ++p)
        if (IwrWriteFromFile(w, r, p) != 0) rc = 1;
    }
    if (w != nullptr && IwrClose(w) != 0) rc = 1;
    if (r != nullptr) IrdClose(r);
    if (r == nullptr || w == nullptr)
      std::fprintf(stderr, "aps2ras: cannot convert the rendered pages to %s\n", type.c_str());
  } else {
    std::fprintf(stderr, "aps2ras: gs failed (%d)\n", gs);
  }
  // The directory goes with everything the page left in it; the handler has nothing more
  // to clean once it is gone.
  stopSignals(SIG_BLOCK);
  removeTree(g_workDir);
  g_workDir[0] = '\0';
  if (rc != 0) unlink(outfile.c_str());
  g_outFile[0] = '\0';
  stopSignals(SIG_UNBLOCK);
  return rc;
}
