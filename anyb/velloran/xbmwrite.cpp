// xbmwrite.cpp: the writer of X11 bitmaps (row "xbm"). Every page appends one block of
// C source to the file: the width and height defines and the byte array, eight pixels a
// byte, leftmost pixel in the least significant bit, 1 bits black.
//
// The identifier comes from the file name and the page number; a writer made on a
// stream has no name and uses "image". A source that ends before the page is complete
// is padded with zero bytes so that the array matches its defines, and the page ends
// with -8.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "formats_int.h"
#include "image_limits.h"
#include "xbm_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct xbmdata {
  public_imagewrite pw;
  char* idname;     // the name given at init (null: a stream)
  long totalbytes;  // bytes printed in the current block
  int starting;     // 1 until the first byte of a block
  unsigned char swbit[256];
};

xbmdata* dataOf(public_imagewrite* pw) { return reinterpret_cast<xbmdata*>(pw); }

// Prints bytes as "0x%02x" with the array's separators, bit order reversed.
int OutputCArrayBytes(xbmdata* d, F_FILE* fp, const unsigned char* buf, int64_t cnt) {
  for (int64_t i = 0; i < cnt; ++i) {
    const char* sep = d->starting != 0 ? "\n " : (d->totalbytes % 15 == 0 ? ",\n" : ", ");
    d->starting = 0;
    if (F_fprintf(fp, "%s0x%02x", sep, d->swbit[buf[i]]) < 0) return -5;
    ++d->totalbytes;
  }
  return 0;
}

int32_t xbm_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  xbmdata* d = dataOf(pw);
  pw->pagecount++;
  image_transform t{};
  IrdClearTransform(pi, &t);
  IrdReplaceTransform(pi, &t);
  if (IrdPosition(pi, page) == nullptr) return -6;
  const image_transform& ww = pw->wrwant;
  t.model = IMAGE_MODEL_BILEVEL;
  t.format = IMAGE_COMPRESS_NONE;
  t.bitsPerSample = 1;
  t.width = ww.width;
  t.height = ww.height;
  t.orient = ww.orient;
  // The array holds 1 bits black.
  t.photometric = 0;
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  const int64_t w = pg->final.width;
  const int64_t h = pg->final.height;
  const int64_t b = (w + 7) / 8;
  if (VelrAllocOk("xbm_imgfilewr", 8 * b) != 0) return -2;
  std::vector<unsigned char> chunk(static_cast<size_t>(8 * b));

  const std::string id = XbmIdentifier(d->idname, pw->pagecount);
  if (F_fprintf(pw->file, "#define %s_width %ld\n#define %s_height %ld\nstatic unsigned char %s_bits[] = {",
                id.c_str(), static_cast<long>(w), id.c_str(), static_cast<long>(h), id.c_str()) < 0)
    return -5;
  d->totalbytes = 0;
  d->starting = 1;

  const int64_t total = b * h;
  int64_t done = 0;
  int32_t rc = 0;
  while (done < total) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(8 * b, total - done));
    int32_t got = 0;
    while (got < want) {
      const int32_t n = IrdRead(pi, chunk.data() + got, want - got);
      if (n < 0 && n != -8) return n;
      if (n <= 0) break;  // the source ended (-8: a file cut short): padded below
      got += n;
    }
    if (got < want) {
      Iutprintf(kMarker, 0, "Only got %d bytes of row %d.  Image will be padded.\n", static_cast<int>(got),
                static_cast<int>(done / b));
      std::memset(chunk.data() + got, 0, static_cast<size_t>(want - got));
      rc = -8;
    }
    if (OutputCArrayBytes(d, pw->file, chunk.data(), want) != 0) return -5;
    done += want;
    if (rc != 0) {
      // The rest of the array is zeros, so that it matches its defines.
      std::fill(chunk.begin(), chunk.end(), 0);
      while (done < total) {
        const int64_t n = std::min<int64_t>(8 * b, total - done);
        if (OutputCArrayBytes(d, pw->file, chunk.data(), n) != 0) return -5;
        done += n;
      }
    }
  }
  if (F_fprintf(pw->file, " };\n\n") < 0) return -5;
  return rc;
}

int32_t xbm_imgclose(public_imagewrite* pw) {
  xbmdata* d = dataOf(pw);
  IwrFreePublic(pw);
  std::free(d->idname);
  delete d;
  return 0;
}

}  // namespace

// The identifier of page `page` of file `name`: the name and the page number, every
// character after the first that is not a letter or digit made '_', the last 15
// characters kept, a first character that is not a letter made '_'.
std::string XbmIdentifier(const char* name, int32_t page) {
  std::string s = std::string(name != nullptr ? name : "image") + std::to_string(page);
  for (size_t i = 1; i < s.size(); ++i)
    if (std::isalnum(static_cast<unsigned char>(s[i])) == 0) s[i] = '_';
  if (s.size() > 15) s = s.substr(s.size() - 15);
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0])) == 0) s[0] = '_';
  return s;
}

extern "C" KMX_API public_imagewrite* wrimg_initxbm(const image_table* it, F_FILE* file,
                                                    const char* filename) noexcept {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  auto* d = new (std::nothrow) xbmdata{};
  char* id = filename != nullptr ? static_cast<char*>(std::malloc(std::strlen(filename) + 1)) : nullptr;
  if (d == nullptr || (filename != nullptr && id == nullptr)) {
    Iutprintf(kMarker, 8, "Out of memory\n");
    delete d;
    std::free(id);
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  if (id != nullptr) std::strcpy(id, filename);
  IwrInitPublic(&d->pw, it);
  d->idname = id;
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int bit = 0; bit < 8; ++bit)
      if ((i & (1 << bit)) != 0) r |= 0x80 >> bit;
    d->swbit[i] = static_cast<unsigned char>(r);
  }
  d->pw.fromfilewr = xbm_imgfilewr;
  d->pw.fileend = xbm_imgclose;
  d->pw.file = file;
  if (opened != nullptr) {
    // Opened here by name: the head owns the name and closes the stream at the end.
    d->pw.filename = static_cast<char*>(std::malloc(std::strlen(filename) + 1));
    if (d->pw.filename != nullptr) std::strcpy(d->pw.filename, filename);
  }
  return &d->pw;
}
