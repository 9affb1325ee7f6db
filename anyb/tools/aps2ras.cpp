// aps2ras.cpp: rasterises a PostScript file into a raster file the library reads.
//
//   aps2ras [-color] [-type keyword] [-cpu seconds] psfile outfile
//
// Ghostscript renders psfile at 200 dpi into a private TIFF file (24-bit colour with
// -color, else Group 4 bilevel) under a CPU-time limit; every page of it is then written
// into outfile by the library's writer of the registry row named by -type (default
// "cra"). Exit status 0 only when outfile is complete; the TIFF is always removed.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs gs from an argument vector under the CPU limit; its exit status, or -1.
int runGhostscript(const std::vector<std::string>& args, long cpu) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    rlimit lim{static_cast<rlim_t>(cpu), static_cast<rlim_t>(cpu)};
    setrlimit(RLIMIT_CPU, &lim);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "aps2ras: gs stopped by signal %d\n", WTERMSIG(status));
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  const std::string outfile = argv[i + 1];
  const int32_t out = IwrTypeIndex(nullptr, type.c_str());
  const int32_t tiff = IrdTypeIndex(nullptr, "tiff");
  if (psfile.empty() || out < 0 || tiff < 0) {
    std::fprintf(stderr, "aps2ras: no writer for %s\n", type.c_str());
    return 1;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/aps2rasXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return 1;
  close(fd);
  const std::string tif(name.data());
  const int gs =
      runGhostscript({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-r200",
                      color ? "-sDEVICE=tiff24nc" : "-sDEVICE=tiffg4", "-sOutputFile=" + tif, psfile},
                     cpu);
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
  unlink(tif.c_str());
  if (rc != 0) unlink(outfile.c_str());
  return rc;
}
