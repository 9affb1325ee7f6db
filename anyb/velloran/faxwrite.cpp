// faxwrite.cpp: the raw Group 3 writer (row "g3").
//
// Each page is asked of the source in the coding wanted (one-dimensional Group 3 unless
// the caller wants another) and its coded bytes are copied to the file. Pages follow
// one another without separation.

#include <cstdlib>
#include <cstring>
#include <new>

#include "formats_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct rasdata {
  public_imagewrite pi;
};

bool knownFormat(int32_t f) {
  return f == IMAGE_COMPRESS_KTXMMR || f == IMAGE_COMPRESS_GROUP4 ||
         (f >= IMAGE_COMPRESS_NONE && f <= IMAGE_COMPRESS_ZBYTE) ||
         (f >= IMAGE_COMPRESS_TIFF_LZW && f <= IMAGE_COMPRESS_JBIG) || f == IMAGE_COMPRESS_INVALID;
}

// ras_imgfilewr: one page.
int32_t ras_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  pw->pagecount++;
  image_transform t{};
  IrdClearTransform(pi, &t);
  IwrSetTransform(&t, &pw->wrwant);
  if (IrdPosition(pi, page) == nullptr) return -6;
  const image_transform& ww = pw->wrwant;
  t.model = ww.model != -1 ? ww.model : IMAGE_MODEL_BILEVEL;
  t.bitsPerSample = static_cast<int16_t>(ww.bitsPerSample != -1 ? ww.bitsPerSample : 1);
  t.photometric = static_cast<int16_t>(ww.photometric != -1 ? ww.photometric : 0);
  const int32_t f = ww.format;
  if (f == IMAGE_COMPRESS_GROUP31D || f == IMAGE_COMPRESS_GROUP32D2 || f == IMAGE_COMPRESS_GROUP32D4 ||
      f == IMAGE_COMPRESS_TIFF2) {
    t.format = f;
  } else if (f == -1) {
    t.format = IMAGE_COMPRESS_GROUP31D;
    Iutprintf(kMarker, 0, "Format defaults to GROUP31D\n");
  } else if (knownFormat(f)) {
    t.format = f;
    Iutprintf(kMarker, 4, "G3 writer will comply with request for non-G3 output format(=%d).\n", f);
  } else {
    t.format = f;
    Iutprintf(kMarker, 4, "Format (%d) unknown.  Problems possible.\n", f);
  }
  IrdReplaceTransform(pi, &t);
  if (IrdPosition(pi, page) == nullptr) return -6;
  unsigned char buf[1000];
  for (;;) {
    const int32_t got = IrdRead(pi, buf, sizeof buf);
    if (got < 0) return got;
    if (got == 0) return 0;
    if (F_fwrite(buf, 1, got, pw->file) != got) return -5;
  }
}

int32_t ras_imgclose(public_imagewrite* pw) {
  IwrFreePublic(pw);
  delete reinterpret_cast<rasdata*>(pw);
  return 0;
}

}  // namespace

// wrimg_initg3: a raw Group 3 file on a stream, or on the named file.
extern "C" KMX_API public_imagewrite* wrimg_initg3(const image_table* it, F_FILE* file,
                                                   const char* filename) noexcept {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  auto* d = new (std::nothrow) rasdata{};
  if (d == nullptr) {
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&d->pi, it);
  d->pi.fromfilewr = ras_imgfilewr;
  d->pi.fileend = ras_imgclose;
  d->pi.file = file;
  if (opened != nullptr) {
    const size_t n = std::strlen(filename) + 1;
    d->pi.filename = static_cast<char*>(std::malloc(n));  // the head closes the stream it names
    if (d->pi.filename == nullptr) {
      F_fclose(opened);
      IwrFreePublic(&d->pi);
      delete d;
      return nullptr;
    }
    std::memcpy(d->pi.filename, filename, n);
  }
  return &d->pi;
}
