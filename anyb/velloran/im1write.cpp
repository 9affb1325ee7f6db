// im1write.cpp: the writer of IM1 8-bit image files (row "im1").
//
// A gray page is one file; an RGB page is three files whose names carry R, G and B
// before ".im1" (photoR.im1, photoG.im1, photoB.im1); pages after the first add "_p<n>"
// (photoR_p2.im1). A writer made on a stream without a name writes the planes one after
// the other to that stream. Each plane is held until it has ended, so that its header
// carries the rows actually written; short planes are padded with 0 to whole rows and to
// the rows of the tallest plane.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "formats_int.h"
#include "image_limits.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct im1data {
  public_imagewrite pw;
  std::string im1root;       // the output name without a trailing ".im1"; empty on a stream
  std::string im1_filename;  // the name of the plane file being written
  F_FILE* im1file[3];
  bool byName;
};

im1data* dataOf(public_imagewrite* pw) { return reinterpret_cast<im1data*>(pw); }

void putBigEndian32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Reads the selected plane to its end into out: 0, a negative read result, or -2 when the
// plane is larger than the library holds.
int32_t readPlane(public_imageread* pi, std::vector<unsigned char>& out) {
  unsigned char buf[1024];
  for (;;) {
    const int32_t got = IrdRead(pi, buf, static_cast<int32_t>(sizeof buf));
    if (got < 0) return got;
    if (got == 0) return 0;
    if (VelrAllocOk("im1_imgfilewr", static_cast<int64_t>(out.size()) + got) != 0) return -2;
    out.insert(out.end(), buf, buf + got);
  }
}

// Closes the plane files this page opened.
void closePlanes(im1data* d) {
  for (F_FILE*& f : d->im1file) {
    if (f != nullptr && d->byName) F_fclose(f);
    f = nullptr;
  }
}

int32_t writePage(im1data* d, public_imageread* pi, int32_t page) {
  public_imagewrite* pw = &d->pw;
  image_transform t = pw->wrwant;
  t.format = IMAGE_COMPRESS_NONE;
  t.bitsPerSample = 8;
  t.photometric = 1;
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  const int32_t model = pg->initials[0].model;
  if (t.model == -1 && model != IMAGE_MODEL_GRAY && model != IMAGE_MODEL_RGB) {
    t.model = model == IMAGE_MODEL_CMYK || model == IMAGE_MODEL_RGBLUT ? IMAGE_MODEL_RGB : IMAGE_MODEL_GRAY;
    IrdReplaceTransform(pi, &t);
    pg = IrdPosition(pi, page);
    if (pg == nullptr) return -6;
  }
  const bool rgb = pg->final.model == IMAGE_MODEL_RGB;
  if (rgb) Iutprintf(kMarker, 0, "RGB color image.\n");
  const int planes = rgb ? 3 : 1;
  const long width = pg->final.width;
  const long height = pg->final.height;
  if (width <= 0) return -6;

  std::vector<unsigned char> data[3];
  long rows[3] = {0, 0, 0};
  long tallest = 0;
  for (int p = 0; p < planes; ++p) {
    IrdSetPlane(pi, p);
    const int32_t rc = readPlane(pi, data[p]);
    if (rc < 0) return rc;
    const long count = static_cast<long>(data[p].size());
    if (height > 0 && count == width * height) {
      rows[p] = height;
    } else {
      rows[p] = (count + width - 1) / width;
      if (height > 0) {
        Iutprintf(kMarker, 4, "Expected height %ld and width %ld\n", height, width);
        Iutprintf(kMarker, 4, "Found height %ld\n", rows[p]);
      } else {
        Iutprintf(kMarker, 0, "Found height %ld for width %ld\n", rows[p], width);
      }
      if (rows[p] * width > count)
        Iutprintf(kMarker, 4, "Last row padded with %ld bytes.\n", rows[p] * width - count);
    }
    if (rows[p] > tallest) tallest = rows[p];
  }
  IrdSetPlane(pi, 0);

  char suffix[32] = "";
  if (pw->pagecount > 0) std::snprintf(suffix, sizeof suffix, "_p%d", static_cast<int>(pw->pagecount + 1));
  if (d->byName) {
    for (int p = 0; p < planes; ++p) {
      d->im1_filename = d->im1root;
      if (planes > 1) d->im1_filename += "RGB"[p];
      d->im1_filename += suffix;
      d->im1_filename += ".im1";
      d->im1file[p] = F_fopen(d->im1_filename.c_str(), "wb");
      if (d->im1file[p] == nullptr) {
        Iutprintf(kMarker, 8, "OPEN failed on file %s\n", d->im1_filename.c_str());
        closePlanes(d);
        return -7;
      }
    }
  } else {
    for (int p = 0; p < planes; ++p) d->im1file[p] = pw->file;
  }

  int32_t result = 0;
  for (int p = 0; p < planes && result == 0; ++p) {
    if (rows[p] < tallest && rows[p] * width == static_cast<long>(data[p].size()))
      Iutprintf(kMarker, 4, "Last row padded with %ld bytes.\n", (tallest - rows[p]) * width);
    unsigned char head[32] = {'D', 'F', 'I', 'M', 'A', 'G', '1', '0'};
    putBigEndian32(head + 8, 32);
    putBigEndian32(head + 12, static_cast<uint32_t>(width));
    putBigEndian32(head + 16, static_cast<uint32_t>(tallest));
    putBigEndian32(head + 20, 1);
    F_FILE* f = d->im1file[p];
    const int64_t total = int64_t{width} * tallest;
    data[p].resize(static_cast<size_t>(total), 0);
    if (F_fwrite(head, 1, 32, f) != 32) result = -5;
    for (int64_t at = 0; result == 0 && at < total; at += 65536) {
      const auto n = static_cast<int>(total - at < 65536 ? total - at : 65536);
      if (F_fwrite(data[p].data() + at, 1, n, f) != n) result = -5;
    }
    if (result == 0 && F_fflush(f) != 0) result = -5;
  }
  if (d->byName) {
    for (F_FILE*& f : d->im1file) {
      if (f != nullptr && F_fclose(f) != 0 && result == 0) result = -5;
      f = nullptr;
    }
  }
  closePlanes(d);
  pw->pagecount++;
  return result;
}

int32_t im1_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  try {
    return writePage(dataOf(pw), pi, page);
  } catch (...) {
    closePlanes(dataOf(pw));
    return -2;
  }
}

int32_t im1_imgclose(public_imagewrite* pw) {
  im1data* d = dataOf(pw);
  // The file made under the writer's name stays empty when the planes went to files of
  // their own (photoR.im1 ... beside photo.im1): it is removed, not left unreadable.
  std::string empty;
  if (d->byName && pw->filename != nullptr && pw->file != nullptr) empty = pw->filename;
  const int32_t rc = IwrFreePublic(pw);
  struct stat st {};
  if (!empty.empty() && stat(empty.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    unlink(empty.c_str());
  delete d;
  return rc;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initim1(const image_table* it, F_FILE* file,
                                                    const char* filename) noexcept {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  im1data* d = nullptr;
  try {
    d = new im1data{};
    if (filename != nullptr) {
      d->im1root = filename;
      const size_t n = d->im1root.size();
      if (n >= 4 && d->im1root.compare(n - 4, 4, ".im1") == 0) d->im1root.resize(n - 4);
      d->byName = true;
    }
  } catch (...) {
    delete d;
    return nullptr;
  }
  IwrInitPublic(&d->pw, it);
  d->pw.fromfilewr = im1_imgfilewr;
  d->pw.fileend = im1_imgclose;
  d->pw.file = file;
  return &d->pw;
}
