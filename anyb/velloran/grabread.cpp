// grabread.cpp: the screen grab reader (row "grab"). At its first positioning it captures
// the screen with the X window dump program ("xwd -root -silent -out FILE", started
// through the process layer from an argument vector, no shell) into a private temporary
// file (mkstemps in TMPDIR, else /tmp, suffix ".xwd"), opens that dump with the window
// dump reader and then reads the capture through it until it is closed; close removes
// the file. Without an X display or without the program the capture yields no dump and
// positioning fails with a diagnostic.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "kmxproc.h"
#include "x11formats.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct grabdata {
  public_imageread pi;
  public_imageread* irdhandle;  // the reader of the capture
  int64_t totalbytes[3];
  int currentplane;
  std::string capture;  // the capture's file name, empty before the capture
};

grabdata* dataOf(public_imageread* pi) { return reinterpret_cast<grabdata*>(pi); }

// Captures the screen into a new temporary file: its name, or empty on failure.
std::string capture() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/kmxgrabXXXXXX.xwd";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = mkstemps(name.data(), 4);
  if (fd < 0) {
    Iutprintf(kMarker, 8, "Cannot make a temporary file for the screen capture in %s\n", tmpl.c_str());
    return "";
  }
  close(fd);
  const std::string file(name.data());
  char a0[] = "-root";
  char a1[] = "-silent";
  char a2[] = "-out";
  char* args[] = {a0, a1, a2, name.data()};
  const KmxPid pid = _bestStartProgram("xwd", 4, args, 0);
  if (pid <= 0) {
    Iutprintf(kMarker, 8, "Cannot run the screen capture program %s\n", "xwd");
    unlink(file.c_str());
    return "";
  }
  _bestWaitProgram(pid);
  return file;
}

int32_t rasterread_grab(public_imageread* pi, unsigned char* buf, int32_t cnt, int32_t plane) {
  grabdata* d = dataOf(pi);
  if (d->irdhandle == nullptr || plane < 0 || plane > 2) return 0;
  if (plane != d->currentplane) {
    if (IrdSetPlane(d->irdhandle, plane) == nullptr) return 0;
    d->currentplane = plane;
  }
  const int32_t got = IrdRead(d->irdhandle, buf, cnt);
  if (got < 0) return got;
  d->totalbytes[plane] += got;
  if (got < cnt)
    Iutprintf(kMarker, 4, "EOF plane %d at %d\n", static_cast<int>(plane),
              static_cast<int>(d->totalbytes[plane]));
  return got;
}

image_page* position_grab(public_imageread* pi, int32_t page) {
  grabdata* d = dataOf(pi);
  if (d->irdhandle == nullptr) {
    d->capture = capture();
    if (d->capture.empty()) return nullptr;
    d->irdhandle = index_xwdfile(nullptr, d->capture.c_str());
    if (d->irdhandle == nullptr) {
      Iutprintf(kMarker, 8, "The screen capture gave no window dump (is an X display open?)\n");
      unlink(d->capture.c_str());
      d->capture.clear();
      return nullptr;
    }
    char* name = kmx::velloran::CopyName(d->capture.c_str());
    if (name != nullptr) {
      std::free(d->pi.filename);
      d->pi.filename = name;
    }
  }
  // The capture is read as it is stored, decoded.
  image_transform t{};
  IrdClearTransform(d->irdhandle, &t);
  t.format = IMAGE_COMPRESS_NONE;
  IrdReplaceTransform(d->irdhandle, &t);
  image_page* in = IrdPosition(d->irdhandle, page);
  if (in == nullptr || in->nplanes > 3) return nullptr;
  image_page& up = d->pi.userpage;
  up.type = in->type;
  up.subtype = in->subtype;
  up.nplanes = in->nplanes;
  up.plane = in->plane;
  up.color = in->color;
  up.length = 0;
  for (int p = 0; p < in->nplanes; ++p) up.initials[p] = in->finals[p];
  d->currentplane = 0;
  IrdSetPlane(d->irdhandle, 0);
  for (int64_t& n : d->totalbytes) n = 0;
  return &up;
}

int32_t close_grab(public_imageread* pi) {
  grabdata* d = dataOf(pi);
  if (d->irdhandle != nullptr) IrdClose(d->irdhandle);
  if (!d->capture.empty()) unlink(d->capture.c_str());
  IrdFreePublic(pi);
  delete d;
  return 0;
}

}  // namespace

extern "C" KMX_API public_imageread* index_grabfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr) return nullptr;
  auto* d = new (std::nothrow) grabdata{};
  if (d == nullptr) return nullptr;
  IrdInitPublic(&d->pi, it);
  d->pi.fileread = rasterread_grab;
  d->pi.filepos = position_grab;
  d->pi.fileend = close_grab;
  d->pi.pagecount = 1;
  d->pi.maxplanes = 3;
  d->pi.filename = kmx::velloran::CopyName(filename != nullptr ? filename : "");  // freed by IrdFreePublic
  if (d->pi.filename == nullptr) {
    close_grab(&d->pi);
    return nullptr;
  }
  return &d->pi;
}
