// pctwrite.cpp: the writer of NIST IHEAD image files (row "pct"): one bilevel Group 4
// image. The compressed length field holds the raw size until the writer is closed,
// which writes the count of coded bytes actually written.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "format_common_int.h"
#include "formats_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct pctdata {
  public_imagewrite pw;
  int32_t newpage;
  int32_t writepending;
  F_FILE* pctfile;
  char pctfilename[80];
  int64_t complen;
};

pctdata* dataOf(public_imagewrite* pw) { return reinterpret_cast<pctdata*>(pw); }

// Writes text into the field of `width` bytes at off, the rest NUL.
void putField(unsigned char* head, size_t off, size_t width, const char* text) {
  std::memset(head + off, 0, width);
  const size_t n = std::strlen(text);
  std::memcpy(head + off, text, n < width ? n : width - 1);
}

void putNumber(unsigned char* head, size_t off, long long v) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", v);
  putField(head, off, 8, text);
}

int32_t pct_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  pctdata* d = dataOf(pw);
  if (d->newpage > 0) {
    Iutprintf(kMarker, 8, "PCT: Multipage save not yet supported.\n");
    return -6;
  }
  d->newpage++;
  image_transform t = pw->wrwant;
  t.model = IMAGE_MODEL_BILEVEL;
  t.format = IMAGE_COMPRESS_GROUP4;
  t.bitsPerSample = 1;
  t.photometric = 0;
  const int16_t res = t.hres > t.vres ? t.hres : t.vres;
  t.hres = res;
  t.vres = res;
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  pw->pagecount++;
  const image_transform& fin = pg->final;

  unsigned char head[296];
  std::memset(head, 0, sizeof head);
  putField(head, 0, 8, "288");
  putField(head, 8, 80, d->pctfilename);
  char created[32] = "";
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr && asctime_r(&local, created) != nullptr)
    putField(head, 88, 26, created);
  putNumber(head, 114, fin.width);
  putNumber(head, 122, fin.height);
  putNumber(head, 130, 1);
  putNumber(head, 138, fin.hres);
  putNumber(head, 146, 2);
  putNumber(head, 154, (int64_t{fin.width} + 7) / 8 * fin.height);
  putNumber(head, 162, 16);
  putNumber(head, 170, 16);
  head[178] = '0';
  head[179] = '0';
  putNumber(head, 180, 0);
  putNumber(head, 188, fin.photometric);
  head[196] = head[197] = head[198] = head[199] = '0';
  putNumber(head, 280, 0);
  putNumber(head, 288, 0);
  if (F_fwrite(head, 1, 296, d->pctfile) != 296) return -5;

  // All of the coded data: coded pages may be larger than their raw rows.
  unsigned char buf[1000];
  for (;;) {
    const int32_t got = IrdRead(pi, buf, static_cast<int32_t>(sizeof buf));
    if (got < 0) return got;
    if (got == 0) break;
    if (F_fwrite(buf, 1, got, d->pctfile) != got) return -5;
    d->complen += got;
  }
  return 0;
}

int32_t pct_imgclose(public_imagewrite* pw) {
  pctdata* d = dataOf(pw);
  int32_t rc = 0;
  if (d->newpage > 0) {
    unsigned char field[8];
    putNumber(field, 0, d->complen);
    if (F_fflush(d->pctfile) != 0 || F_fseek(d->pctfile, 154, 0) != 0 ||
        F_fwrite(field, 1, 8, d->pctfile) != 8 || F_fflush(d->pctfile) != 0) {
      Iutprintf(kMarker, 4, "PCT: Failed output file operation.\n");
      rc = -5;
    }
  }
  // The head holds the same stream: it is closed once, there, when the writer owns it.
  const int32_t rc2 = IwrFreePublic(pw);
  delete d;
  return rc != 0 ? rc : (rc2 != 0 ? -5 : 0);
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initpct(const image_table* it, F_FILE* file,
                                                    const char* filename) noexcept {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  auto* d = kmx::velloran::NewWriter<pctdata>(it, file, filename);
  if (d == nullptr) return nullptr;
  d->pw.fromfilewr = pct_imgfilewr;
  d->pw.fileend = pct_imgclose;
  d->pctfile = d->pw.file;
  if (filename != nullptr) std::snprintf(d->pctfilename, sizeof d->pctfilename, "%.79s", filename);
  d->complen = 0;
  return &d->pw;
}
