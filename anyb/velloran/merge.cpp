// merge.cpp: merged images: a reader that overlays image2 on image1 at an origin,
// combining the bytes of the overlaid area by a merge rule (IrdMergeImages).
//
// image1 is read as raw raster data, image2 in image1's model, bits per sample and
// photometric, at image1's resolution, clipped to the part of image1 beyond the origin.
// A caller asks for pad_to_fit (image1 made taller so that image2 fits below the origin)
// by adding MERGE_PAD_TO_FIT to the mode.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "formats_int.h"
#include "image_limits.h"
#include "imgread_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

// Per-plane state for one page. position_merge zeroes and fills it. read_merge counts down the
// three bands of image1 bytes (before, inside and after the overlay rows) and keeps the
// combined-row buffers here.
struct plane_env {
  int64_t bytesbeforeoverlay;
  int64_t bytesinoverlay;
  int64_t bytesafteroverlay;
  // Bytes of the last combined row in row_buf1 that no caller has received yet. read_merge hands
  // these out first on its next call for the plane.
  int32_t bytesleftinrow_buf1;
  int32_t current_row;
  int32_t current_col;
  unsigned char* row_buf1;
  unsigned char* row_buf2;
};

struct merge_env {
  public_imageread* image1;
  public_imageread* image2;
  int32_t xorigin;
  int32_t yorigin;
  int32_t bytesperrow1;
  int32_t bytesperrow2;
  // Bytes of each image2 row that are combined into image1's row. The cap keeps the overlay from
  // running past the end of image1's row.
  int32_t bytestocopy2;
  int32_t mode;
  int32_t pad_to_fit;
  int32_t fc;
  // 255 when image2's photometric is 0, otherwise 0. MERGE_INK writes this value and MERGE_NOINK
  // writes its complement.
  unsigned char ink_value;
  int32_t nplanes;
  int16_t bits;
  int32_t width2;  // image2's width as read
  plane_env penv[IMAGE_MAX_PLANES];
};

struct filedata {
  public_imageread pi;
  merge_env me;
  // True when the page is delivered straight from image1 with nothing overlaid.
  bool skipmerge;
};

// The cast holds because pi is the first member of filedata, so the pointer merge_open returns is
// the start of the allocation.
filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

void freeRows(plane_env& p) {
  std::free(p.row_buf1);
  std::free(p.row_buf2);
  p.row_buf1 = nullptr;
  p.row_buf2 = nullptr;
}

// All nine fields are set to -1. position_merge starts from this and sets only format before
// replacing image1's transform.
image_transform cleared() { return image_transform{-1, -1, -1, -1, -1, -1, -1, -1, -1}; }

// Copies the plane count and the final plane descriptions of image1's page into the user page as
// its initial ones, and sets initial.model to -99.
image_page* passThrough(filedata* d, const image_page* p1) {
  image_page& up = d->pi.userpage;
  up.nplanes = p1->nplanes;
  for (int i = 0; i < IMAGE_MAX_PLANES; ++i) up.initials[i] = p1->finals[i];
  up.initial.model = -99;
  return &up;
}

image_page* position_merge(public_imageread* pi, int32_t page) {
  filedata* d = dataOf(pi);
  merge_env& m = d->me;
  image_page& up = d->pi.userpage;
  up.type = 2000;
  up.subtype = -1;
  up.plane = 0;
  up.color = 1;
  // Releases the previous page's row buffers and zeroes every counter, so a plane read never
  // resumes state left from another page.
  for (auto& p : m.penv) {
    freeRows(p);
    p = plane_env{};
  }
  image_page* p1 = IrdPosition(m.image1, page);
  if (p1 == nullptr) return nullptr;
  // The merge is skipped when there is no image2, or when the origin lies on or past image1's
  // right or bottom edge. For example, width 100 with xorigin 100 leaves nothing to overlay.
  d->skipmerge = m.image2 == nullptr || p1->final.width <= m.xorigin || p1->final.height <= m.yorigin;
  if (d->skipmerge) return passThrough(d, p1);
  int32_t page2 = page;
  // When image2 has fewer pages than image1, its page 0 is overlaid on image1's later pages.
  if (page >= m.image2->pagecount) {
    Iutprintf(kMarker, 0, "Using page0 of image2 for overlay\n");
    page2 = 0;
  }
  image_page* p2 = IrdPosition(m.image2, page2);
  if (p2 == nullptr) return nullptr;
  int32_t x = m.xorigin;
  int32_t y = m.yorigin;
  if (x < 0) {
    Iutprintf(kMarker, 4, "xorigin<0 not handled.  Using xorigin=0\n");
    x = 0;
  }
  if (y < 0) {
    Iutprintf(kMarker, 4, "yorigin<0 not handled.  Using yorigin=0\n");
    y = 0;
  }
  // For bilevel image1 the x origin is rounded down to a multiple of 8, so the overlay starts on a
  // byte boundary. For example, 13 becomes 8.
  if (p1->final.bitsPerSample == 1) x -= x % 8;
  m.xorigin = x;
  m.yorigin = y;
  image_transform t1 = cleared();
  t1.format = IMAGE_COMPRESS_NONE;
  // image1 is re-positioned with uncompressed output, so read_merge can address its rows byte by
  // byte.
  IrdReplaceTransform(m.image1, &t1);
  if ((p1 = IrdPosition(m.image1, page)) == nullptr) return nullptr;
  const image_transform f1 = p1->final;
  image_transform t2 = p2->final;
  t2.format = IMAGE_COMPRESS_NONE;
  // image2 is converted to image1's model, depth and photometric so their bytes can be combined
  // one for one. A resolution is requested only where the two differ; otherwise it is left at -1.
  t2.model = f1.model;
  t2.bitsPerSample = f1.bitsPerSample;
  t2.photometric = f1.photometric;
  t2.hres = static_cast<int16_t>(f1.hres != p2->final.hres ? f1.hres : -1);
  t2.vres = static_cast<int16_t>(f1.vres != p2->final.vres ? f1.vres : -1);
  t2.width = -1;
  t2.height = -1;
  t2.orient = -1;
  IrdReplaceTransform(m.image2, &t2);
  if ((p2 = IrdPosition(m.image2, page2)) == nullptr) return nullptr;
  // An image2 wider than the space right of the origin is re-read cut to fit. For example, image1
  // width 1000 with x at 800 cuts a 300-wide image2 to 200.
  if (p2->final.width > f1.width - x) {
    t2.width = f1.width - x;
    IrdReplaceTransform(m.image2, &t2);
    if ((p2 = IrdPosition(m.image2, page2)) == nullptr) return nullptr;
  }
  // With pad_to_fit, image1's height is raised to y plus image2's height. Without it, image2 is
  // cut to image1's height below y.
  if (m.pad_to_fit) {
    if (p2->final.height > f1.height - y) {
      t1 = f1;
      t1.height = y + p2->final.height;
      IrdReplaceTransform(m.image1, &t1);
      if ((p1 = IrdPosition(m.image1, page)) == nullptr) return nullptr;
    }
  } else if (p2->final.height > f1.height - y) {
    t2.height = f1.height - y;
    IrdReplaceTransform(m.image2, &t2);
    if ((p2 = IrdPosition(m.image2, page2)) == nullptr) return nullptr;
  }
  const image_transform a = p1->final;
  const image_transform b = p2->final;
  m.bits = a.bitsPerSample;
  m.width2 = b.width;
  // Rows round up to whole bytes. For example, a 1-bit row of width 13 takes 2 bytes.
  m.bytesperrow1 = static_cast<int32_t>((int64_t{a.bitsPerSample} * a.width + 7) / 8);
  m.bytesperrow2 = static_cast<int32_t>((int64_t{b.bitsPerSample} * b.width + 7) / 8);
  // Byte offset of the overlay within image1's row. For example, 8 bits at x 10 gives 10, and 1
  // bit at x 16 gives 2.
  const int32_t from = static_cast<int32_t>((int64_t{a.bitsPerSample} * x) / 8);
  // Falls to 0 when the offset reaches beyond the end of image1's row.
  m.bytestocopy2 = std::max(0, std::min(m.bytesperrow2, m.bytesperrow1 - from));
  m.ink_value = static_cast<unsigned char>(b.photometric == 0 ? 255 : 0);
  m.nplanes = p1->nplanes;
  const int32_t h2 = std::min(b.height, a.height - y);
  for (int p = 0; p < m.nplanes && p < IMAGE_MAX_PLANES; ++p) {
    plane_env& e = m.penv[p];
    // Each plane's byte stream is split into three counts. For example, y 10, h2 20, height 50 and
    // 100-byte rows give 1000, 2000 and 2000.
    e.bytesbeforeoverlay = int64_t{y} * m.bytesperrow1;
    e.bytesinoverlay = int64_t{h2} * m.bytesperrow1;
    e.bytesafteroverlay = int64_t{a.height - y - h2} * m.bytesperrow1;
    // For the RGBLUT model, plane 1 is delivered as 768 bytes in the before band, with nothing
    // overlaid on it.
    if (a.model == IMAGE_MODEL_RGBLUT && p == 1) {
      e.bytesbeforeoverlay = 768;
      e.bytesinoverlay = 0;
      e.bytesafteroverlay = 0;
    }
  }
  return passThrough(d, p1);
}

// Applies the merge rule in place over n bytes of to. NOT1 reads only to, NOT2 reads only from,
// and INK and NOINK read neither. Unknown modes fall back to overwrite.
void combine(merge_env& m, unsigned char* to, const unsigned char* from, int32_t n) {
  switch (m.mode) {
    case MERGE_OVERWRITE:
      std::memcpy(to, from, static_cast<size_t>(n));
      break;
    case MERGE_OR:
      for (int32_t i = 0; i < n; ++i) to[i] |= from[i];
      break;
    case MERGE_AND:
      for (int32_t i = 0; i < n; ++i) to[i] &= from[i];
      break;
    case MERGE_NOT1:
      for (int32_t i = 0; i < n; ++i) to[i] = static_cast<unsigned char>(~to[i]);
      break;
    case MERGE_NOT2:
      for (int32_t i = 0; i < n; ++i) to[i] = static_cast<unsigned char>(~from[i]);
      break;
    case MERGE_INK:
      std::memset(to, m.ink_value, static_cast<size_t>(n));
      break;
    case MERGE_NOINK:
      std::memset(to, static_cast<unsigned char>(~m.ink_value), static_cast<size_t>(n));
      break;
    default:
      Iutprintf(kMarker, 8, "Merge mode %d not yet handled.  Usinged MERGE_OVERWRITE\n", m.mode);
      std::memcpy(to, from, static_cast<size_t>(n));
      break;
  }
}

// Fills buffer with up to cnt bytes of the plane, in four steps. First the rest of the last
// combined row, then raw image1 bytes before the overlay, then combined rows, then raw bytes after
// it. Returns the bytes given, 0 at the end, or a negative error.
int32_t read_merge(public_imageread* pi, unsigned char* buffer, int32_t cnt, int32_t plane) {
  filedata* d = dataOf(pi);
  merge_env& m = d->me;
  IrdSetPlane(m.image1, plane);
  if (d->skipmerge) return IrdRead(m.image1, buffer, cnt);
  if (m.image2 != nullptr) IrdSetPlane(m.image2, plane);
  // A plane outside the per-plane table returns 0; both inputs have already been switched to that
  // plane.
  if (plane < 0 || plane >= IMAGE_MAX_PLANES) return 0;
  plane_env& e = m.penv[plane];
  int32_t done = 0;
  const int32_t row = m.bytesperrow1;
  // 1. The rest of the last combined row.
  if (e.bytesleftinrow_buf1 > 0 && e.row_buf1 != nullptr) {
    const int32_t n = std::min(cnt, e.bytesleftinrow_buf1);
    std::memcpy(buffer, e.row_buf1 + (row - e.bytesleftinrow_buf1), static_cast<size_t>(n));
    e.bytesleftinrow_buf1 -= n;
    done += n;
  }
  // 2. Rows before the overlay.
  while (done < cnt && e.bytesbeforeoverlay > 0) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(cnt - done, e.bytesbeforeoverlay));
    const int32_t got = IrdRead(m.image1, buffer + done, want);
    // A read error is returned only when nothing has been delivered yet. Otherwise the partial
    // count is returned.
    if (got <= 0) return done > 0 ? done : got;
    e.bytesbeforeoverlay -= got;
    done += got;
  }
  // 3. Overlaid rows, one combined row at a time.
  if (m.mode != MERGE_IGNORE) {
    const int32_t from = (m.bits * m.xorigin) / 8;
    while (done < cnt && e.bytesinoverlay > 0) {
      // Both row buffers are allocated on the first overlay row and kept until the page changes.
      // If either allocation fails, the call returns -2.
      if (e.row_buf1 == nullptr)
        e.row_buf1 = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(row), 1));
      if (e.row_buf2 == nullptr)
        e.row_buf2 =
            static_cast<unsigned char*>(std::calloc(static_cast<size_t>(std::max(1, m.bytesperrow2)), 1));
      if (e.row_buf1 == nullptr || e.row_buf2 == nullptr) {
        freeRows(e);
        return -2;
      }
      // Both images advance one row in step: image1 by a full row and image2 by bytesperrow2.
      const int32_t got1 = IrdRead(m.image1, e.row_buf1, row);
      const int32_t got2 = IrdRead(m.image2, e.row_buf2, m.bytesperrow2);
      if (got1 < 0 || got2 < 0) {
        freeRows(e);
        return got1 < 0 ? got1 : got2;
      }
      bool last = false;
      // A short row is padded with zeros and marks the end. The remaining overlay and
      // after-overlay bytes are then dropped.
      if (got1 < row) {
        Iutprintf(kMarker, 8, "Ran out of image1 data.  Tried to read %d bytes but got %d\n", row, got1);
        std::memset(e.row_buf1 + got1, 0, static_cast<size_t>(row - got1));
        last = true;
      }
      if (got2 < m.bytesperrow2) {
        Iutprintf(kMarker, 8, "Ran out of image2 data.  Tried to read %d bytes but got %d\n", m.bytesperrow2,
                  got2);
        std::memset(e.row_buf2 + got2, 0, static_cast<size_t>(m.bytesperrow2 - got2));
        last = true;
      }
      // The pad bits that end a bilevel overlay row are not pixels: image1 keeps its own.
      const int32_t n2 = m.bytestocopy2;
      // For example, 1-bit width2 13 gives rem 5 and mask 0xF8. The top five bits of the last byte
      // come from the combined result, and the low three keep image1's bits.
      const int rem = static_cast<int>((int64_t{m.bits} * m.width2) % 8);
      const bool partial = m.bits == 1 && rem != 0 && n2 == m.bytesperrow2 && n2 > 0;
      const unsigned char keep = partial ? e.row_buf1[from + n2 - 1] : 0;
      combine(m, e.row_buf1 + from, e.row_buf2, n2);
      if (partial) {
        const auto mask = static_cast<unsigned char>(0xFF << (8 - rem));
        e.row_buf1[from + n2 - 1] =
            static_cast<unsigned char>((e.row_buf1[from + n2 - 1] & mask) | (keep & ~mask));
      }
      // When cnt ends inside the row, the rest stays in row_buf1 for step 1 of the next call. For
      // example, a 100-byte row with 30 bytes of room left sets the leftover count to 70.
      const int32_t n = std::min(cnt - done, row);
      std::memcpy(buffer + done, e.row_buf1, static_cast<size_t>(n));
      done += n;
      e.bytesleftinrow_buf1 = row - n;
      // The whole row is subtracted even when only part of it was copied, because
      // bytesleftinrow_buf1 tracks the remainder.
      e.bytesinoverlay -= row;
      ++e.current_row;
      if (last) {
        e.bytesinoverlay = 0;
        e.bytesafteroverlay = 0;
        return done;
      }
    }
  } else if (e.bytesinoverlay > 0) {
    // Under MERGE_IGNORE the overlay rows join the after band, so image1's rows are read
    // unchanged.
    e.bytesafteroverlay += e.bytesinoverlay;
    e.bytesinoverlay = 0;
  }
  // 4. Rows after the overlay.
  while (done < cnt && e.bytesafteroverlay > 0) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(cnt - done, e.bytesafteroverlay));
    const int32_t got = IrdRead(m.image1, buffer + done, want);
    if (got < 0) {
      freeRows(e);
      return got;
    }
    // The end of image1's data stops the loop, and the bytes delivered so far are returned.
    if (got == 0) break;
    e.bytesafteroverlay -= got;
    done += got;
  }
  return done;
}

// Frees the public part and every row buffer. Each input is closed only when its FREE_IMAGE flag
// is set in fc, and then the reader is deleted.
int32_t close_merge(public_imageread* pi) {
  filedata* d = dataOf(pi);
  IrdFreePublic(pi);
  for (auto& p : d->me.penv) freeRows(p);
  if ((d->me.fc & FREE_IMAGE1) != 0 && d->me.image1 != nullptr) IrdClose(d->me.image1);
  if ((d->me.fc & FREE_IMAGE2) != 0 && d->me.image2 != nullptr) IrdClose(d->me.image2);
  delete d;
  return 0;
}

}  // namespace

extern "C" {

// Only stores the settings; sizes are computed when a page is positioned. The page count and plane
// count are image1's. Returns null when image1 is null or memory is short. A null image2 makes
// every page pass through unchanged.
public_imageread* merge_open(public_imageread* image1, public_imageread* image2, int32_t origin_x,
                             int32_t origin_y, int32_t mode, int32_t fc) noexcept {
  if (image1 == nullptr) return nullptr;
  auto* d = new (std::nothrow) filedata{};
  if (d == nullptr) return nullptr;
  IrdInitPublic(&d->pi, &merge_imagetableentry);
  d->pi.fileread = read_merge;
  d->pi.filepos = position_merge;
  d->pi.fileend = close_merge;
  d->me.image1 = image1;
  d->me.image2 = image2;
  d->me.xorigin = origin_x;
  d->me.yorigin = origin_y;
  // MERGE_PAD_TO_FIT is split off so that mode holds only the rule that combine switches on.
  d->me.pad_to_fit = (mode & MERGE_PAD_TO_FIT) != 0 ? 1 : 0;
  d->me.mode = mode & ~MERGE_PAD_TO_FIT;
  d->me.fc = fc;
  d->pi.pagecount = image1->pagecount;
  d->pi.maxplanes = image1->maxplanes;
  IrdCompleteOpen(&d->pi);
  return &d->pi;
}

public_imageread* merge_get_image1(public_imageread* ird) noexcept {
  // Recognizes a merge reader by its filepos function. Returns null for any other reader.
  return ird != nullptr && ird->filepos == position_merge ? dataOf(ird)->me.image1 : nullptr;
}

public_imageread* MergeImage1(public_imageread* ird) noexcept { return merge_get_image1(ird); }

KMX_API public_imageread* IrdMergeImages(public_imageread* image1, public_imageread* image2, int32_t origin_x,
                                         int32_t origin_y, int32_t mode, int32_t fc) noexcept {
  return merge_open(image1, image2, origin_x, origin_y, mode, fc);
}

}  // extern "C"
