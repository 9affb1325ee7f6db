// tiffwrite.cpp: the TIFF writer (row "tiff").
//
// Each page of the source becomes one page of a multi-page TIFF file: the writer picks
// the colour model, compression and layout, asks the source reader for the page in that
// form and writes it through the file layer (tiffpage.cpp). Bilevel, grey and palette
// pages are pulled strip by strip while they are written, RGB pages with their three
// planes side by side.
// A page whose stored coding is the one wanted is copied as one strip, undecoded. At
// close the file is reopened and every page's PageNumber gets the page total.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "image_limits.h"
#include "tiff_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

// The writer record: the common head comes first, so a public_imagewrite pointer handed out by
// wrimg_inittiff can be cast back to tiffdata, as the page writer and tiff_imgclose do.
struct tiffdata {
  public_imagewrite pi;
  int writepending;
};

// Tag number, type and count of each directory entry of a non-palette page; the values are left
// empty here. Tag 297 carries two shorts: the page index and the page total.
TIFFXIFD basic_ifd[14] = {
    {256, TIFF_LONG, 1, {}},  {257, TIFF_LONG, 1, {}},     {258, TIFF_SHORT, 1, {}},
    {259, TIFF_SHORT, 1, {}}, {262, TIFF_SHORT, 1, {}},    {266, TIFF_SHORT, 1, {}},
    {273, TIFF_LONG, 1, {}},  {277, TIFF_SHORT, 1, {}},    {278, TIFF_LONG, 1, {}},
    {279, TIFF_LONG, 1, {}},  {282, TIFF_RATIONAL, 1, {}}, {283, TIFF_RATIONAL, 1, {}},
    {292, TIFF_LONG, 1, {}},  {297, TIFF_SHORT, 2, {}},
};

// The same entries plus tag 320, whose 768 shorts hold the three 256-entry colour runs built in
// cmap.
TIFFXIFD colormap_ifd[15] = {
    {256, TIFF_LONG, 1, {}},  {257, TIFF_LONG, 1, {}},     {258, TIFF_SHORT, 1, {}},
    {259, TIFF_SHORT, 1, {}}, {262, TIFF_SHORT, 1, {}},    {266, TIFF_SHORT, 1, {}},
    {273, TIFF_LONG, 1, {}},  {277, TIFF_SHORT, 1, {}},    {278, TIFF_LONG, 1, {}},
    {279, TIFF_LONG, 1, {}},  {282, TIFF_RATIONAL, 1, {}}, {283, TIFF_RATIONAL, 1, {}},
    {292, TIFF_LONG, 1, {}},  {297, TIFF_SHORT, 2, {}},    {320, TIFF_SHORT, 768, {}},
};

// Reads up to n bytes of the reader's current plane.
long readAll(public_imageread* pi, unsigned char* buf, long n) {
  long done = 0;
  while (done < n) {
    // Each IrdRead call asks for at most 1 << 20 bytes so the count fits its int32 parameter. A
    // negative result is returned at once, and 0 means the plane has ended.
    const int32_t want = static_cast<int32_t>(std::min<long>(n - done, 1 << 20));
    const int32_t got = IrdRead(pi, buf + done, want);
    if (got < 0) return got;
    if (got == 0) break;
    done += got;
  }
  return done;
}

// The compression code given to the file layer for a compression_code, and back.
long tiffCode(int32_t format) {
  switch (format) {
    case IMAGE_COMPRESS_NONE:
      return 1;
    case IMAGE_COMPRESS_TIFF2:
      return 2;
    case IMAGE_COMPRESS_GROUP31D:
      return 31;
    case IMAGE_COMPRESS_GROUP32D2:
      return 322;
    case IMAGE_COMPRESS_GROUP32D4:
      return 324;
    case IMAGE_COMPRESS_GROUP4:
      return 4;
    case IMAGE_COMPRESS_TIFF_LZW:
      return 5;
    case IMAGE_COMPRESS_PACKBITS:
      return 32773;
    case IMAGE_COMPRESS_JBIG:
      return 34661;
    default:
      return -1;
  }
}

// Negotiates the page with the reader in rounds of IrdReplaceTransform followed by IrdPosition,
// each round tightening the request: model, then bits and class, then coding. It then has the file
// layer pull the data. Returns -6 when positioning fails or the size is empty, -2 when the size is
// refused, the reader's own negative error, or -1 when the file layer reports a nonzero status.
int32_t tiff_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  pw->pagecount++;
  const int32_t pageIndex = pw->pagecount - 1;
  reinterpret_cast<tiffdata*>(pw)->writepending = 1;
  // tiff_ird is set only for the length of the TIFF_B_write call below and cleared again straight
  // after it.
  tiff_ird = nullptr;
  image_transform want;
  // The request starts with every field at -1, takes the writer's wrwant, and is installed so the
  // first positioning reports the page under that request.
  IrdClearTransform(pi, &want);
  IwrSetTransform(&want, &pw->wrwant);
  IrdReplaceTransform(pi, &want);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  const image_transform init = pg->initials[0];

  int32_t model = want.model;
  // With no model requested, the stored one decides. For example, a stored CMYK page becomes RGB,
  // and any model other than RGB, CMYK or RGBLUT becomes bilevel.
  if (model == -1) {
    if (init.model == IMAGE_MODEL_RGB || init.model == IMAGE_MODEL_CMYK) {
      model = IMAGE_MODEL_RGB;
      Iutprintf(kMarker, 0, "model set to RGB as default\n");
    } else if (init.model == IMAGE_MODEL_RGBLUT) {
      model = IMAGE_MODEL_RGBLUT;
      Iutprintf(kMarker, 0, "model set to RGB LUT as default\n");
    } else {
      model = IMAGE_MODEL_BILEVEL;
      Iutprintf(kMarker, 0, "model set to B&W/gray as default\n");
    }
  } else if (model == IMAGE_MODEL_CMYK) {
    Iutprintf(kMarker, 4, "CMYK not supported..going to RGB\n");
    model = IMAGE_MODEL_RGB;
  }
  long comp = 0;
  if (want.format == -1) {
    // G4 is the default only for a bilevel model whose requested bits, or stored bits when none
    // were requested, are not 8. An 8-bit grey page therefore defaults to LZW.
    if (model == IMAGE_MODEL_BILEVEL &&
        !(want.bitsPerSample == 8 || (want.bitsPerSample == -1 && init.bitsPerSample == 8))) {
      comp = 4;
      want.format = IMAGE_COMPRESS_GROUP4;
      Iutprintf(kMarker, 0, "Compression format defaults to G4.\n");
    } else {
      comp = 5;
      want.format = IMAGE_COMPRESS_TIFF_LZW;
      Iutprintf(kMarker, 0, "Compression format defaults to LZW.\n");
    }
  } else {
    comp = tiffCode(want.format);
    if (comp == 34661) {
      // Every later TIFF page of the process is written as one strip.
      static char single[] = "TIFF_SINGLESTRIP=true";
      // putenv keeps the given string as part of the environment, so the string needs static
      // storage; the setting stays for the rest of the process.
      putenv(single);
    } else if (comp < 0) {
      Iutprintf(kMarker, 4, "Compression type %d not supported under TIFF. Using PACKBITS\n", want.format);
      comp = 32773;
      want.format = IMAGE_COMPRESS_PACKBITS;
    }
  }
  want.model = model;
  const int32_t coded = want.format;
  // RGB planes are always read raw; the file layer applies comp to them itself.
  if (model == IMAGE_MODEL_RGB) want.format = IMAGE_COMPRESS_NONE;
  IrdReplaceTransform(pi, &want);
  pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;

  // Class 0 is 1-bit bilevel, 1 is 8-bit grey, 2 is 8-bit palette and 3 is 8-bit RGB. Any other
  // depth is forced to 1 bit.
  int cls = 0;
  const int bits = pg->finals[0].bitsPerSample;
  if (bits == 1) {
    cls = 0;
  } else if (bits == 8) {
    cls = model == IMAGE_MODEL_RGBLUT ? 2 : model == IMAGE_MODEL_RGB ? 3 : 1;
  } else {
    Iutprintf(kMarker, 4, "BitsPerSample of %d not supported.  Using 1 BPS\n", bits);
    cls = 0;
    want.bitsPerSample = 1;
  }
  if (cls == 0 && model != IMAGE_MODEL_BILEVEL) {
    // A 1-bit colour page is written as a bilevel page.
    model = IMAGE_MODEL_BILEVEL;
    want.model = model;
  }
  // The photometric of the class: files say what 0 means, and inverting is the caller's.
  want.photometric = static_cast<int16_t>(cls == 0 ? 0 : 1);
  // RGB keeps only none, LZW or PackBits. Every other code, JBIG included, becomes LZW; for
  // example, a G4 request (4) for an RGB page gives 5.
  if (cls == 3) comp = comp == 34661 || (comp != 1 && comp != 5 && comp != 32773) ? 5 : comp;
  IrdReplaceTransform(pi, &want);
  pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  const image_transform& fin = pg->finals[0];
  const image_transform& ini = pg->initials[0];
  bool precompressed = false;
  if (cls != 3 && comp == 34661) {
    precompressed = true;
    want.format = IMAGE_COMPRESS_JBIG;
  } else if (cls != 3 && ini.format != IMAGE_COMPRESS_NONE && coded == ini.format) {
    image_transform asStored = want;
    asStored.format = ini.format;
    IrdReplaceTransform(pi, &asStored);
    pg = IrdPosition(pi, page);
    if (pg == nullptr) return -6;
    if (IsEqualTransform(&pg->finals[0], &pg->initials[0]) != 0) {
      precompressed = true;
      want.format = ini.format;
      Iutprintf(kMarker, 0, "Buffer is precompressed.  Writing single strip.\n");
    } else {
      want.format = IMAGE_COMPRESS_NONE;
    }
  } else if (cls != 3) {
    want.format = IMAGE_COMPRESS_NONE;
  }
  (void)fin;
  Iutprintf(kMarker, 0, "Precompress == <%d> format == <%d>\n", precompressed ? 1 : 0, want.format);
  IrdReplaceTransform(pi, &want);
  pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  const image_transform out = pg->finals[0];
  if (out.width <= 0 || out.height <= 0) return -6;
  // Bilevel rows are padded to whole bytes; for example, width 1700 and height 2200 give 213 *
  // 2200 = 468600 bytes. The other classes use one byte per sample of a plane.
  const int64_t planeBytes =
      cls == 0 ? (int64_t{out.width} + 7) / 8 * out.height : int64_t{out.width} * out.height;
  // A nonzero answer ends the page with -2 before anything is written.
  if (VelrAllocOk("tiff_imgfilewr", planeBytes) != 0) return -2;

  // The image data pointer stays null, because the pixels come through tiff_ird while writing.
  Tifimg img{nullptr, out.width, out.height, out.vres, out.hres};
  Tifimg img2{};
  Tifimg img3{};
  unsigned char cmap[768] = {};
  if (cls == 3) {
    // The file layer pulls the three planes side by side, a strip at a time.
    tiff_ird = pi;
    img2 = Tifimg{nullptr, out.width, out.height, out.vres, out.hres};
    img3 = Tifimg{nullptr, out.width, out.height, out.vres, out.hres};
  } else {
    if (cls == 2) {
      unsigned char lut[768] = {};
      // Plane 1 of an RGBLUT page is the colour table: 256 rows of 3 bytes. When it reads short,
      // the rest of the table stays zero.
      if (IrdSetPlane(pi, 1) != nullptr) {
        const long got = readAll(pi, lut, 768);
        if (got < 0) return static_cast<int32_t>(got);
        if (got < 768)
          Iutprintf(kMarker, 4, "Read %d, asked for %d during write\n", static_cast<int>(got), 768);
      }
      // Returns to plane 0, so the file layer reads the indices.
      IrdSetPlane(pi, 0);
      // Reorders interleaved RGB into three 256-entry runs; for example, the green of entry 5,
      // lut[16], goes to cmap[261].
      for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c) cmap[c * 256 + i] = lut[3 * i + c];
      img2 = Tifimg{cmap, 256, 3, 0, 0};
    }
    tiff_ird = pi;
  }
  // The page total is 0 here; tiff_imgclose fills it in once every page is written.
  uint16_t pageinfo[2] = {static_cast<uint16_t>(pageIndex), 0};
  Impretc st = 0;
  // Cleared so that only an error recorded by the pull during this write is seen below. Such a
  // source error takes precedence over st.
  tiff_ird_error = 0;
  if (cls == 2)
    TIFF_B_write(&st, pw->file, colormap_ifd, 15, cls, comp, &img, &img2, nullptr, pageinfo,
                 precompressed ? static_cast<long>(planeBytes) : 0);
  else
    TIFF_B_write(&st, pw->file, basic_ifd, 14, cls, comp, &img, &img2, &img3, pageinfo,
                 precompressed ? static_cast<long>(planeBytes) : 0);
  tiff_ird = nullptr;
  if (const int32_t sourceError = tiff_ird_error; sourceError < 0) {
    tiff_ird_error = 0;
    return sourceError;
  }
  if (st != 0) {
    Iutprintf(kMarker, 8, "TIFF page %d not written (status %ld).\n", static_cast<int>(pageIndex), st);
    return -1;
  }
  return 0;
}

// A writer that owns its file name closes the file and reopens it in update mode to patch the page
// totals. A writer on a caller's stream only flushes it. IwrFreePublic then frees the file name,
// and the cast delete relies on the head being first.
int32_t tiff_imgclose(public_imagewrite* pw) {
  if (pw->filename != nullptr && pw->file != nullptr) {
    F_fclose(pw->file);
    pw->file = F_fopen(pw->filename, "r+b");
    if (pw->file != nullptr) TIFF_UpdatePageCount(pw->file, pw->pagecount);
  } else if (pw->file != nullptr) {
    F_fflush(pw->file);
  }
  const int32_t rc = IwrFreePublic(pw);
  delete reinterpret_cast<tiffdata*>(pw);
  return rc;
}

}  // namespace

extern "C" KMX_API int IsEqualTransform(const image_transform* a, const image_transform* b) noexcept {
  // -1 on either side matches anything, and orient is not compared. For example, models 0 and -1
  // are equal.
  auto same = [](int32_t x, int32_t y) { return x == -1 || y == -1 || x == y; };
  return same(a->model, b->model) && same(a->format, b->format) && same(a->bitsPerSample, b->bitsPerSample) &&
                 same(a->width, b->width) && same(a->height, b->height) && same(a->hres, b->hres) &&
                 same(a->vres, b->vres) && same(a->photometric, b->photometric)
             ? 1
             : 0;
}

// Scans the directory at diroffset: a 2-byte entry count, then 12-byte entries with sw selecting
// byte order. Returns the file offset of the first entry with this tag; for example, the entry at
// index 3 of a directory at offset 8 is at 46. Returns -1 when the tag is absent, and -1 with st
// set on a read error.
extern "C" KMX_API long TIFF_getoffsetfortag(Impretc* st, F_FILE* f, int sw, unsigned tag, long diroffset,
                                             TIFFXIFD* entry) noexcept {
  uint16_t n = 0;
  if (F_fseek(f, diroffset, 0) != 0 || TIFF_getshort(f, sw, 1, &n) != 1) {
    TIFF_err(st, TIFF_ST_IO, "", "TIFF_getoffsetfortag");
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    TIFFXIFD e{};
    if (TIFF_getshort(f, sw, 1, &e.tag) != 1 || TIFF_getshort(f, sw, 1, &e.type) != 1 ||
        TIFF_getlong(f, sw, 1, &e.length) != 1) {
      TIFF_err(st, TIFF_ST_IO, "", "TIFF_getoffsetfortag");
      return -1;
    }
    const long size = TIFF_tagsize(&e);
    bool ok = true;
    // The 4-byte value field is read as a long for wide or long values, as two shorts for short
    // types, and as raw bytes otherwise. This keeps the file position on the next entry.
    if (size > 4 || size < 0 || e.type == TIFF_LONG || e.type == TIFF_SLONG)
      ok = TIFF_getlong(f, sw, 1, &e.val.l) == 1;
    else if (e.type == TIFF_SHORT || e.type == TIFF_SSHORT)
      ok = TIFF_getshort(f, sw, 2, e.val.s) == 2;
    else
      ok = F_fread(e.val.c, 1, 4, f) == 4;
    if (!ok) {
      TIFF_err(st, TIFF_ST_IO, "", "TIFF_getoffsetfortag");
      return -1;
    }
    if (e.tag == tag) {
      // A value wider than 4 bytes holds an offset rather than the data itself.
      if (size > 4) Iutprintf(kMarker, 4, "Offset field may be mishandled.\n");
      *entry = e;
      return diroffset + 2 + 12L * i;
    }
  }
  return -1;
}

// Walks the directory chain from the header, stopping at a zero next offset, at a read failure, or
// after total + 1 directories. In each directory it rewrites the second PageNumber short with
// total and leaves the page index unchanged.
extern "C" KMX_API void TIFF_UpdatePageCount(F_FILE* f, long total) noexcept {
  Impretc st = 0;
  TIFFHDR hdr{};
  int sw = 0;
  TIFF_gethdr(&st, f, &hdr, &sw);
  if (st != 0) return;
  long dir = static_cast<long>(hdr.ifdOffset);
  for (long page = 0; dir != 0 && page <= total; ++page) {
    TIFFXIFD e{};
    const long at = TIFF_getoffsetfortag(&st, f, sw, 297, dir, &e);
    if (at < 0) {
      Iutprintf(kMarker, 4, "No PageNumber tag found for page %ld\n", page);
    } else if (TIFF_tagsize(&e) <= 4) {
      e.val.s[1] = static_cast<uint16_t>(total);
      if (F_fseek(f, at, 0) == 0) TIFF_putifdentry(f, &e, sw);
    }
    uint16_t n = 0;
    uint32_t next = 0;
    // The next directory's offset follows the n entries; for example, with n = 14 at dir 8 it is
    // read from offset 178.
    if (F_fseek(f, dir, 0) != 0 || TIFF_getshort(f, sw, 1, &n) != 1 ||
        F_fseek(f, dir + 2 + 12L * n, 0) != 0 || TIFF_getlong(f, sw, 1, &next) != 1)
      break;
    dir = static_cast<long>(next);
  }
}

extern "C" KMX_API public_imagewrite* wrimg_inittiff(const image_table* it, F_FILE* file,
                                                     const char* filename) noexcept {
  // Returns null with no row, or with neither a stream nor a name.
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  auto* d = new (std::nothrow) tiffdata{};
  if (d == nullptr) {
    Iutprintf(kMarker, 8, "malloc failed in wrimg_inittiff!\n");
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&d->pi, it);
  d->pi.fromfilewr = tiff_imgfilewr;
  d->pi.fileend = tiff_imgclose;
  d->pi.file = file;
  // The name is copied only for a file opened here; tiff_imgclose uses its presence to choose
  // between patching page counts and only flushing.
  if (opened != nullptr) {
    const size_t n = std::strlen(filename) + 1;
    d->pi.filename = static_cast<char*>(std::malloc(n));
    if (d->pi.filename != nullptr) std::memcpy(d->pi.filename, filename, n);
  }
  return &d->pi;
}
