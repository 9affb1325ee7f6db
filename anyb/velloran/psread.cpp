// psread.cpp: the PostScript reader (row "cps"), through an outside rasterising program.
//
// Opening a file runs the program named by PS_FILT (default "aps2ras") on it; the
// program writes a raster file of the format named by PS_CONV_EXT (default "cra") into a
// private temporary file, which an inner reader then serves page by page. The temporary
// file is removed at close and on every failed open.
//
// The program is started from an argument vector, never through a command interpreter:
// PS_FILT is split at blanks into the program and its own options, then "-color" (for
// this row), the PostScript file name and the temporary name follow, each one argument,
// so that no file name can change what runs. A program name without a '/' is looked up
// along PATH, then in $KMXPATH/bin.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "formats_int.h"

extern char** environ;

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct psreaddata {
  public_imageread pi;
  public_imageread* irdhandle;
  int32_t totalbytes[3];
  int32_t currentplane;
  char tmpname[4096];
};

psreaddata* dataOf(public_imageread* pi) { return reinterpret_cast<psreaddata*>(pi); }

bool isProgram(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: a name with a '/' as it stands, else along PATH, then $KMXPATH/bin.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::vector<std::string> dirs;
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t colon = p.find(':', start);
    dirs.push_back(p.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  const char* kmx = std::getenv("KMXPATH");
  if (kmx != nullptr && *kmx != '\0') dirs.push_back(std::string(kmx) + "/bin");
  for (const auto& d : dirs) {
    const std::string cand = (d.empty() ? std::string(".") : d) + "/" + name;
    if (isProgram(cand)) return cand;
  }
  return "";
}

// Runs argv[0] (found at path) and waits; its exit status, or -1 when it could not run.
// The program gets SIGTERM when the calling thread ends, so that a conversion whose
// caller was killed stops and cleans up instead of running on.
int runProgram(const std::string& path, const std::vector<std::string>& args) {
  // Everything the child needs is prepared before the fork: after it, in a process with
  // several threads, only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The caller may have ended before the line above took effect.
    if (::getppid() != parent) _exit(127);
    // The caller's handlers and ignored signals are not the program's, and a stop signal
    // the calling thread blocks must still reach it.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), environ);
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

image_page* position_ps(public_imageread* pi, int32_t page) {
  psreaddata* d = dataOf(pi);
  if (d->irdhandle == nullptr) {
    Iutprintf(kMarker, 8, "Something horribly wrong has happened\n");
    return nullptr;
  }
  image_page* in = IrdPosition(d->irdhandle, page);
  if (in == nullptr) return nullptr;
  image_page& up = d->pi.userpage;
  up.type = in->type;
  up.subtype = in->subtype;
  up.plane = in->plane;
  up.color = in->color;
  up.nplanes = in->nplanes;
  for (int i = 0; i < in->nplanes && i < IMAGE_MAX_PLANES; ++i) up.initials[i] = in->initials[i];
  d->currentplane = 0;
  for (auto& t : d->totalbytes) t = 0;
  IrdSetPlane(d->irdhandle, 0);
  return &up;
}

int32_t rasterread_ps(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  psreaddata* d = dataOf(pi);
  if (d->irdhandle == nullptr || plane < 0 || plane > 2) return 0;
  if (plane != d->currentplane) {
    if (IrdSetPlane(d->irdhandle, plane) == nullptr) return 0;
    d->currentplane = plane;
  }
  const int32_t got = IrdRead(d->irdhandle, buffer, count);
  if (got < 0) return got;
  d->totalbytes[plane] += got;
  if (got < count) Iutprintf(kMarker, 0, "EOF plane %d at %d\n", plane, d->totalbytes[plane]);
  return got;
}

int32_t close_ps(public_imageread* pi) {
  psreaddata* d = dataOf(pi);
  if (d->irdhandle != nullptr) IrdClose(d->irdhandle);
  if (d->tmpname[0] != '\0' && ::unlink(d->tmpname) != 0 && errno != ENOENT)
    Iutprintf(kMarker, 4, "Removal of temporary file %s failed in %s\n", d->tmpname, "close_ps");
  IrdFreePublic(pi);
  delete d;
  return 0;
}

const char* setting(const char* name, const char* fallback, const char* what) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') {
    Iutprintf(kMarker, 0, "Found %s = %s\n", name, v);
    return v;
  }
  Iutprintf(kMarker, 0, what, name, fallback);
  return fallback;
}

}  // namespace

extern "C" KMX_API public_imageread* index_psfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  auto* d = new (std::nothrow) psreaddata{};
  if (d == nullptr) {
    Iutprintf(kMarker, 8, "%s: Malloc failed.\n", "index_psfile");
    return nullptr;
  }
  IrdInitPublic(&d->pi, it);
  d->pi.fileread = rasterread_ps;
  d->pi.filepos = position_ps;
  d->pi.fileend = close_ps;
  const size_t n = std::strlen(filename) + 1;
  d->pi.filename = static_cast<char*>(std::malloc(n));
  if (d->pi.filename == nullptr) {
    close_ps(&d->pi);
    return nullptr;
  }
  std::memcpy(d->pi.filename, filename, n);

  const std::string command = setting("PS_FILT", "aps2ras", "%s not set.  Using default filter %s\n");
  const char* ext = setting("PS_CONV_EXT", "cra", "%s not set.  Using default extension %s\n");
  const int32_t index = IrdTypeIndex(nullptr, ext);
  if (index < 0) {
    Iutprintf(kMarker, 8, "Invalid file extension %s = %s\n", "PS_CONV_EXT", ext);
    close_ps(&d->pi);
    return nullptr;
  }
  std::vector<std::string> args;
  std::istringstream words(command);
  for (std::string w; words >> w;) args.push_back(w);
  if (args.empty()) {
    Iutprintf(kMarker, 8, "PS_FILT names no command\n");
    close_ps(&d->pi);
    return nullptr;
  }
  const std::string program = findProgram(args[0]);
  if (program.empty() || !isProgram(program)) {
    Iutprintf(kMarker, 8, "Command %s not found\n", args[0].c_str());
    close_ps(&d->pi);
    return nullptr;
  }

  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/kmxpsXXXXXX";
  if (tmpl.size() >= sizeof d->tmpname) {
    close_ps(&d->pi);
    return nullptr;
  }
  std::memcpy(d->tmpname, tmpl.c_str(), tmpl.size() + 1);
  const int fd = ::mkstemp(d->tmpname);
  if (fd < 0) {
    d->tmpname[0] = '\0';
    Iutprintf(kMarker, 8, "Cannot make a temporary file in %s\n", tmpl.c_str());
    close_ps(&d->pi);
    return nullptr;
  }
  ::close(fd);

  if (std::strcmp(it->image_type_long, "cps") == 0) args.emplace_back("-color");
  // A name that starts with '-' is never taken for an option of the program.
  args.emplace_back(filename[0] == '-' ? std::string("./") + filename : std::string(filename));
  args.emplace_back(d->tmpname);
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  Iutprintf(kMarker, 0, "Invoking command: \"%s\"\n", line.c_str());
  const int status = runProgram(program, args);
  if (status != 0) {
    Iutprintf(kMarker, 8, "Command \"%s\" failed (status %d)\n", line.c_str(), status);
    close_ps(&d->pi);
    return nullptr;
  }
  d->irdhandle = IrdOpen(d->tmpname, index);
  if (d->irdhandle == nullptr) {
    Iutprintf(kMarker, 8, "Cannot read the output of \"%s\" as %s\n", line.c_str(), ext);
    close_ps(&d->pi);
    return nullptr;
  }
  image_transform t{};
  IrdClearTransform(d->irdhandle, &t);
  IrdReplaceTransform(d->irdhandle, &t);
  d->pi.pagecount = d->irdhandle->pagecount;
  d->pi.maxplanes = 3;
  return &d->pi;
}
