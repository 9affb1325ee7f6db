// xpmwrite.cpp: the writer of X11 pixmaps (row "xpm"). Every page appends one C array:
// the values line, one line per colour (a code of one or two characters and the colour),
// then one string per pixel row made of the codes of its pixels.
//
// Gray pages take a table of their own (two entries for 1 bit, 2^b for b bits, 256 for
// 8 bits); other pages are asked for the colour-table model and write the source's table
// of 256 entries, never scaled. Rows are sized by the page within the library's limits.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "xbm_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct xpmdata {
  public_imagewrite pw;
  unsigned char lut[768];  // red, green, blue of each colour
};

// The values line.
struct xpmheader {
  long xsize;
  long ysize;
  long ncolors;
  long cpp;
  long x_hot;
  long y_hot;
};

xpmdata* dataOf(public_imagewrite* pw) { return reinterpret_cast<xpmdata*>(pw); }

std::string repeatTo256(const std::string& s) {
  std::string r;
  while (r.size() < 256) r += s;
  r.resize(256);
  return r;
}

const std::string& charList1() {
  static const std::string s =
      repeatTo256(std::string("~!@#$%^&*()_+") + "`" +
                  "1234567890-=qwertyuiop[]asdfghjkl;zxcvbnm,./ QWERTYUIOP{}|ASDFGHJKL:ZXCVBNM<>?");
  return s;
}

const std::string& charList2() {
  static const std::string s =
      std::string("m,./ QWERTYUIOP{}op[]asdfghjkl;zxcvbn1234567890-=qwertyuiBNM<>?~!@#$%^&*()_+") + "`" +
      "OP{}|ASDFGHJKL:ZXCV;zxcvbnm,./ QWERTYUIwertyuiop[]asdfghjkl&*()_+" + "`" +
      "1234567890-=qL:ZXCVBNM<>?~!@#$%^WERTYUIOP{}|ASDFGHJKdfghjkl;zxcvbnm,./ "
      "Q7890-=qwertyuiop[]as~!@#$%^&*()_+" +
      "`" + "1234567";
  return s;
}

// The code of colour i with cpp characters.
std::string codeOf(int i, long cpp) {
  std::string c(1, charList1()[static_cast<size_t>(i) & 255]);
  if (cpp == 2) c += charList2()[static_cast<size_t>(i) & 255];
  return c;
}

int32_t readFully(public_imageread* pi, unsigned char* buf, int64_t n) {
  return static_cast<int32_t>(kmx::velloran::ReadFully(pi, buf, n));
}

int32_t xpm_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  xpmdata* d = dataOf(pw);
  pw->pagecount++;
  const image_transform& ww = pw->wrwant;
  const bool gray = ww.model == IMAGE_MODEL_GRAY;
  image_transform t{};
  IrdClearTransform(pi, &t);
  t.model = gray ? IMAGE_MODEL_GRAY : IMAGE_MODEL_RGBLUT;
  t.format = IMAGE_COMPRESS_NONE;
  t.width = ww.width;
  t.height = ww.height;
  t.hres = ww.hres;
  t.vres = ww.vres;
  t.orient = ww.orient;
  t.bitsPerSample = gray ? ww.bitsPerSample : int16_t{8};
  t.photometric = gray ? static_cast<int16_t>(ww.photometric != -1 ? ww.photometric : 0) : int16_t{1};
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;

  // An unset wanted bits per sample takes the page's own.
  int b = pg->final.bitsPerSample;
  bool scaled = false;
  if (gray && b != 8 && b != 1) {
    scaled = true;
    b = std::max(1, std::min(8, static_cast<int>(b)));
    t.bitsPerSample = 8;
    IrdReplaceTransform(pi, &t);
    pg = IrdPosition(pi, page);
    if (pg == nullptr) return -6;
  }
  const int64_t w = pg->final.width;
  const int64_t h = pg->final.height;

  int ncolors = 0;
  if (gray) {
    if (b == 1) {
      const unsigned char two[6] = {255, 255, 255, 0, 0, 0};
      std::memcpy(d->lut, two, 6);
      ncolors = 2;
    } else {
      ncolors = 1 << b;
      for (int i = 0; i < ncolors; ++i) {
        const int v = 255 - (i << (8 - b));
        d->lut[3 * i] = d->lut[3 * i + 1] = d->lut[3 * i + 2] = static_cast<unsigned char>(std::max(v, 0));
      }
    }
  } else {
    if (IrdSetPlane(pi, 1) == nullptr) {
      Iutprintf(kMarker, 8, "SetPlane failed getting LUT.\n");
      return -6;
    }
    const int32_t got = readFully(pi, d->lut, 768);
    if (got < 0) return got;
    Iutprintf(kMarker, 0, "Read %d LUT entries\n", static_cast<int>(got));
    ncolors = got / 3;
  }
  const xpmheader xh{static_cast<long>(w), static_cast<long>(h), ncolors, ncolors < 104 ? 1L : 2L, 0, 0};

  if (F_fprintf(pw->file, "/* XPM */\nstatic char *%s_xpm[]={\n", "xpm_struct") < 0) return -5;
  if (F_fprintf(pw->file, "\"%ld %ld %ld %ld %ld %ld\",\n", xh.xsize, xh.ysize, xh.ncolors, xh.cpp, xh.x_hot,
                xh.y_hot) < 0)
    return -5;
  for (int i = 0; i < ncolors; ++i) {
    if (F_fprintf(pw->file, "\"%s\tc #%04X%04X%04X\tm black\ts color_%d \",\n", codeOf(i, xh.cpp).c_str(),
                  d->lut[3 * i] * 257U, d->lut[3 * i + 1] * 257U, d->lut[3 * i + 2] * 257U, i) < 0)
      return -5;
  }

  if (IrdSetPlane(pi, 0) == nullptr) {
    Iutprintf(kMarker, 8, "SetPlane failed getting image data.\n");
    return -6;
  }
  const int64_t r = b == 1 && gray ? (w + 7) / 8 : w;
  if (VelrAllocOk("xpm_imgfilewr", r) != 0 || VelrAllocOk("xpm_imgfilewr", r * xh.cpp * 8 + 4) != 0)
    return -2;
  std::vector<unsigned char> row(static_cast<size_t>(r));
  std::string line;
  line.reserve(static_cast<size_t>(w * xh.cpp + 4));
  for (int64_t y = 0; y < h; ++y) {
    const int32_t got = readFully(pi, row.data(), r);
    if (got < 0) return got;
    if (got == 0) break;
    line.assign(1, '"');
    if (gray && b == 1) {
      for (int64_t x = 0; x < w; ++x) {
        const int bit = (row[static_cast<size_t>(x / 8)] >> (7 - x % 8)) & 1;
        line += codeOf(bit, xh.cpp);
      }
    } else {
      for (int64_t x = 0; x < w; ++x) {
        int v = row[static_cast<size_t>(x)];
        if (scaled) v >>= 8 - b;
        line += codeOf(v, xh.cpp);
      }
    }
    line += y + 1 < h ? "\",\n" : "\"\n";
    if (F_fputs(line.c_str(), pw->file) < 0) return -5;
  }
  if (F_fprintf(pw->file, "};\n") < 0) return -5;
  return 0;
}

int32_t xpm_imgclose(public_imagewrite* pw) {
  IwrFreePublic(pw);
  delete dataOf(pw);
  return 0;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initxpm(const image_table* it, F_FILE* file,
                                                    const char* filename) noexcept {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  auto* d = new (std::nothrow) xpmdata{};
  if (d == nullptr) {
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&d->pw, it);
  d->pw.fromfilewr = xpm_imgfilewr;
  d->pw.fileend = xpm_imgclose;
  d->pw.file = file;
  if (opened != nullptr) {
    // Opened here by name: the head owns the name and closes the stream at the end.
    d->pw.filename = static_cast<char*>(std::malloc(std::strlen(filename) + 1));
    if (d->pw.filename != nullptr) std::strcpy(d->pw.filename, filename);
  }
  return &d->pw;
}

// The two code tables, for the library's tests.
const std::string& XpmCharList1() { return charList1(); }
const std::string& XpmCharList2() { return charList2(); }
