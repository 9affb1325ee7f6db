// irawwrite.cpp: the writer of interleaved raw RGB files, reached through the exported
// `wrimg_initiraw` (the "iraw" row names no writer). Every page appends its pixels as
// red, green, blue and writes its size file: ROOT.size for page 1, ROOT.pN.size from page
// 2 on, ROOT being the name without its last extension as the reader takes it.
//
// Results: -6 when the source cannot be positioned, -7 when the size file cannot be
// opened, -5 when a data write fails, -8 when the source ends early, the value of a
// failed source read, else 0.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "iraw.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct irawdata {
  public_imagewrite pw;
  std::string irawroot;  // empty: a stream without a name writes no size file
  bool named;
};

irawdata* dataOf(public_imagewrite* pw) { return reinterpret_cast<irawdata*>(pw); }

int32_t iraw_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  irawdata* d = dataOf(pw);
  image_transform t{};
  IrdClearTransform(pi, &t);
  t.format = IMAGE_COMPRESS_NONE;
  t.bitsPerSample = 8;
  t.photometric = 1;
  t.width = pw->wrwant.width >= 1 ? pw->wrwant.width : -1;
  t.height = pw->wrwant.height >= 1 ? pw->wrwant.height : -1;
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  if (pg->final.model != IMAGE_MODEL_GRAY && pg->final.model != IMAGE_MODEL_RGB) {
    t.model = IMAGE_MODEL_RGB;
    IrdReplaceTransform(pi, &t);
    pg = IrdPosition(pi, page);
    if (pg == nullptr) return -6;
  }
  const bool rgb = pg->final.model == IMAGE_MODEL_RGB;
  const int64_t w = pg->final.width;
  const int64_t h = pg->final.height;
  if (VelrAllocOk("iraw_imgfilewr", 3 * w) != 0) return -2;
  std::vector<unsigned char> planes[3];
  for (auto& p : planes) p.resize(static_cast<size_t>(w));
  std::vector<unsigned char> out(static_cast<size_t>(3 * w));
  int32_t rc = 0;
  for (int64_t y = 0; y < h && rc == 0; ++y) {
    for (int p = 0; p < (rgb ? 3 : 1); ++p) {
      if (rgb) IrdSetPlane(pi, p);
      const int64_t got = kmx::velloran::ReadFully(pi, planes[p].data(), w);
      if (got < 0) return static_cast<int32_t>(got);
      if (got < w) rc = -8;
    }
    if (rc != 0) break;
    for (int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        out[static_cast<size_t>(3 * x + c)] = planes[rgb ? c : 0][static_cast<size_t>(x)];
    if (F_fwrite(out.data(), 1, static_cast<int>(3 * w), pw->file) != 3 * w) return -5;
  }
  if (rgb) IrdSetPlane(pi, 0);
  pw->pagecount++;
  if (d->named) {
    std::string name = d->irawroot;
    if (pw->pagecount > 1) name += ".p" + std::to_string(pw->pagecount);
    name += ".size";
    F_FILE* sf = F_fopen(name.c_str(), "w");
    if (sf == nullptr) {
      Iutprintf(kMarker, 8, "OPEN failed on file %s\n", name.c_str());
      return -7;
    }
    const int wrc = F_fprintf(sf, "%ld %ld\n", static_cast<long>(w), static_cast<long>(h));
    if (F_fclose(sf) != 0 || wrc < 0) return -5;
  }
  return rc;
}

int32_t iraw_imgclose(public_imagewrite* pw) {
  IwrFreePublic(pw);
  delete dataOf(pw);
  return 0;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initiraw(const image_table* it, F_FILE* file,
                                                     const char* filename) noexcept {
  if (it == nullptr) {
    const int32_t i = findtype("iraw");
    it = i >= 0 ? &imagetable[i] : nullptr;
  }
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  auto* d = new (std::nothrow) irawdata{};
  if (d == nullptr) {
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&d->pw, it);
  d->pw.fromfilewr = iraw_imgfilewr;
  d->pw.fileend = iraw_imgclose;
  d->pw.file = file;
  d->named = filename != nullptr;
  if (filename != nullptr) d->irawroot = IrawRoot(filename);
  if (opened != nullptr) {
    // Opened here by name: the head owns the name and closes the stream at the end.
    d->pw.filename = static_cast<char*>(std::malloc(std::strlen(filename) + 1));
    if (d->pw.filename != nullptr) std::strcpy(d->pw.filename, filename);
  }
  return &d->pw;
}
