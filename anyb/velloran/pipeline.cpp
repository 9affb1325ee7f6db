// pipeline.cpp: the per-plane conversion steps and the read-side transform pipeline.
//
// A plane is taken from its running description cur to a wanted description by
// stacking one filter at a time on its top stream: crop, rotation, resolution, size,
// bits per sample, photometric, compression. The model recipes run these steps for
// every plane before and after a colour-model filter that spans planes.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "image_limits.h"
#include "imgread_int.h"
#include "iutprintf_int.h"
#include "registry_int.h"
#include "scaling_int.h"
#include "velrfilt.h"

namespace {

// Builds, for one plane of an image being read, a stack of stream filters that carries the plane
// from its running description cur to a wanted description want. AddFilterToTop stacks each filter
// on the plane's current top stream in pi->filters and pi->topfilter; each Insert step picks a
// filter, installs it and then rewrites cur to describe the new top stream, so later steps build
// on it. OpenPlaneFilters repeats passes that try the crop step, then take the first remaining
// difference (orientation, resolution, size, bits per sample, photometric, format) until nothing
// differs. Many steps first call ChkDecodeFilter to bring the stream to raster or run ends. The
// crop origin is process-wide state, set by IrdSetCropOrigin or read from the X_ORIGIN and
// Y_ORIGIN environment values.
const module_marker kMarker = {__FILE__, "", __DATE__};

// The crop origin shared by every reader of the process (IrdSetCropOrigin).
int32_t global_x_origin = 0;
// A zero here counts as unset: InsertCropFilter then loads the environment value into it, and that
// value is kept for later crops.
int32_t global_y_origin = 0;

// Indexed [running orientation][wanted orientation] and read only through quarterTurn; the
// diagonal is 0, so matching orientations give no turn.
constexpr int kQuarterTurns[4][4] = {{0, 1, 2, 3}, {2, 0, 3, 1}, {1, 3, 0, 2}, {3, 2, 1, 0}};

// These formats go to the CCR decode and encode filters; coderAlg hands the format number on as
// the algorithm, except ABIC, which becomes -1.
bool isCoderFormat(int32_t f) { return (f >= 0 && f <= 4) || f == 6 || f == IMAGE_COMPRESS_ABIC; }
int16_t coderAlg(int32_t f) { return static_cast<int16_t>(f == IMAGE_COMPRESS_ABIC ? -1 : f); }
// Photometric 0 becomes 1 and any other value becomes 0; used where a filter's output is recorded
// with the opposite photometric.
int16_t inverted(int16_t photometric) { return static_cast<int16_t>(photometric == 0 ? 1 : 0); }

// A decimal environment value, 0 when unset.
int32_t envNumber(const char* name) {
  const char* v = std::getenv(name);
  // A missing or non-numeric value gives 0; the result is cut to 16 bits before widening, so for
  // example 70000 comes back as 4464.
  return v != nullptr ? static_cast<int16_t>(std::atoi(v)) : 0;
}

// Returns null when the stack is empty (topfilter below 0), so the first filter gets no source
// stream.
F_FILE* topOf(public_imageread* pi, int32_t plane) {
  const int32_t t = pi->topfilter[plane];
  return t >= 0 ? pi->filters[plane][t] : nullptr;
}

// Origin fitting: an origin that would make the output both cropped and padded is
// pulled back so that the output lies inside the input (or the input inside it).
void fitOrigin(int32_t wi, int32_t hi, int32_t wo, int32_t ho, int32_t& x, int32_t& y) {
  const int32_t x0 = x;
  const int32_t y0 = y;
  // Example: hi 100, ho 150, y 80 gives an output that is both padded and cropped, since 150 <
  // 180, so y becomes 50. The width checks below work the same way.
  if (ho > hi && ho < hi + y) y = ho - hi;
  if (ho < hi && hi < ho + y) y = hi - ho;
  if (wo > wi && wo < wi + x) x = wo - wi;
  if (wo < wi && wi < wo + x) x = wi - wo;
  // Logs only when an origin was actually moved.
  if (x != x0 || y != y0)
    Iutprintf(kMarker, 4, "Can't do crop AND pad - origin adjusted to (%d,%d).\n", x, y);
}

// True when pred holds for any of the nine description fields; OpenPlaneFilters uses it to reject
// an unset (-1) field in cur.
bool hasField(const image_transform& t, bool (*pred)(int64_t)) {
  return pred(t.model) || pred(t.format) || pred(t.bitsPerSample) || pred(t.width) || pred(t.height) ||
         pred(t.hres) || pred(t.vres) || pred(t.photometric) || pred(t.orient);
}

}  // namespace

// The targets the format step can encode to. RLE8, ZBYTE and interlaced GIF LZW can be decoded but
// are not listed here, so encoding to them is refused. NONE is listed because the format step only
// has to decode run ends to reach it.
bool kmx::velloran::ReadEncodes(int32_t format) noexcept {
  return isCoderFormat(format) || format == IMAGE_COMPRESS_RUNENDS || format == IMAGE_COMPRESS_GIFLZW ||
         format == IMAGE_COMPRESS_TIFF_LZW || format == IMAGE_COMPRESS_LZW ||
         format == IMAGE_COMPRESS_PSRLE || format == IMAGE_COMPRESS_RLE8X || format == IMAGE_COMPRESS_JBIG ||
         format == IMAGE_COMPRESS_NONE;
}

int32_t kmx::velloran::quarterTurn(int32_t cur, int32_t want) noexcept {
  // An unset (-1) or out-of-range orientation gives 0, meaning no turn.
  if (cur < 0 || cur > 3 || want < 0 || want > 3) return 0;
  return kQuarterTurns[cur][want];
}

// The reader argument is ignored and the origin applies to every reader. It takes effect at the
// next crop step; a zero coordinate makes that step fall back to the environment.
extern "C" KMX_API int32_t IrdSetCropOrigin(public_imageread* /*ird*/, int32_t x, int32_t y) noexcept {
  global_x_origin = x;
  global_y_origin = y;
  return 0;
}

// ---- Filter install -----------------------------------------------------------------------

extern "C" int32_t AddFilterToTop(public_imageread* pi, int32_t plane, filter* desc, void* parms,
                                  const char* name) noexcept {
  // A null desc is also refused, below, without touching the stack.
  if (pi == nullptr || plane < 0 || plane >= IMAGE_MAX_PLANES) return -1;
  const int32_t top = pi->topfilter[plane];
  // topfilter is the index of the top filter, -1 for an empty stack; slots run from 0 to
  // IMAGE_MAX_FILTERS-1, so a top at the last slot leaves no room.
  if (top >= IMAGE_MAX_FILTERS - 1) {
    // The stack is full: refuse rather than overwrite or drop a filter.
    Iutprintf(kMarker, 8, "%s: plane %d already holds %d filters.\n", "AddFilterToTop", plane,
              IMAGE_MAX_FILTERS);
    Iutprintf(kMarker, 8, "%s filter install failed.\n", name);
    return -1;
  }
  Iutprintf(kMarker, 0, "Installing %s filter for plane %d filter %d\n", name, plane, top + 1);
  // The new filter reads from the current top stream, which then sits beneath it.
  F_FILE* f = desc != nullptr ? F_ffilter(topOf(pi, plane), desc, parms) : nullptr;
  if (f == nullptr) {
    Iutprintf(kMarker, 8, "%s filter install failed.\n", name);
    return -1;
  }
  // Slot and index advance only after a successful install, so a failure leaves the stack as it
  // was.
  pi->filters[plane][top + 1] = f;
  pi->topfilter[plane] = top + 1;
  return 0;
}

// ---- The steps ------------------------------------------------------------------------------

extern "C" int32_t InsertFormatFilter(public_imageread* pi, int32_t plane, image_transform* cur,
                                      int32_t F) noexcept {
  // 1. Decode what is neither raster nor run ends.
  if (cur->format != IMAGE_COMPRESS_NONE && cur->format != IMAGE_COMPRESS_RUNENDS) {
    // Zero-initialised so that the fields no branch sets (reductions, LZW flags, yscale) start at
    // 0.
    decodeflt_param p{};
    p.width = cur->width;
    p.height = cur->height;
    p.bitsPerSample = cur->bitsPerSample;
    p.photometric = cur->photometric;
    p.what = kmx::velloran::ReaderKeyword(pi);
    filter* desc = nullptr;
    const char* name = nullptr;
    int32_t next = IMAGE_COMPRESS_NONE;
    const int32_t fmt = cur->format;
    if (isCoderFormat(fmt)) {
      p.alg = coderAlg(fmt);
      // When the final target is not raster the CCR decoder emits run ends directly. This serves
      // both a run-ends target and a re-encode, which the CCR encoder can take from run ends.
      p.wantrunends = F == IMAGE_COMPRESS_NONE ? 0 : 1;
      desc = &VelrDecodeFilter;
      name = p.wantrunends != 0 ? "CCR decode(runends-out)" : "CCR decode(raster-out)";
      next = p.wantrunends != 0 ? IMAGE_COMPRESS_RUNENDS : IMAGE_COMPRESS_NONE;
    } else if (fmt == IMAGE_COMPRESS_TIFF_LZW || fmt == IMAGE_COMPRESS_LZW || fmt == IMAGE_COMPRESS_GIFLZW ||
               fmt == IMAGE_COMPRESS_GIF_INTERLACED_LZW) {
      p.is_tiff = fmt == IMAGE_COMPRESS_TIFF_LZW ? 1 : 0;
      p.is_gif = fmt == IMAGE_COMPRESS_GIFLZW || fmt == IMAGE_COMPRESS_GIF_INTERLACED_LZW ? 1 : 0;
      p.is_interlaced = fmt == IMAGE_COMPRESS_GIF_INTERLACED_LZW ? 1 : 0;
      desc = &VelrDeclzwFilter;
      name = "lzw decode";
    } else if (fmt == IMAGE_COMPRESS_RLE8X) {
      desc = &VelrDrle8xFilter;
      name = "RLE8X decode";
    } else if (fmt == IMAGE_COMPRESS_RLE8) {
      desc = &VelrDrle8Filter;
      name = "RLE8 decode";
    } else if (fmt == IMAGE_COMPRESS_ZBYTE) {
      desc = &VelrDzbyteFilter;
      name = "zbyte decode";
    } else if (fmt == IMAGE_COMPRESS_JBIG) {
      desc = &VelrDecJbigFilter;
      name = "jbig decode";
    } else {
      Iutprintf(kMarker, 8, "Format %d decoding not supported.\n", fmt);
      return -1;
    }
    // On failure cur is left unchanged and the whole step fails.
    if (AddFilterToTop(pi, plane, desc, &p, name) != 0) {
      if (desc == &VelrDecJbigFilter)
        kmx::velloran::tellUser(8, "JBIG data is not decoded; the page is read only as its stored bytes.");
      return -1;
    }
    cur->format = next;
    // yscale started at 0, so only a value the decoder itself stored can trigger this. Example:
    // yscale 2 turns height 1100 at vres 100 into 2200 at 200.
    if (desc == &VelrDecodeFilter && p.yscale > 1) {
      cur->height *= p.yscale;
      cur->vres = static_cast<int16_t>(cur->vres * p.yscale);
    }
  }
  // 2. Encode to F.
  if (F != cur->format) {
    if (isCoderFormat(F)) {
      // The last field tells the CCR encoder whether its input is run ends (1) or raster (0).
      encodeflt_param e{cur->width, cur->height, coderAlg(F),
                        static_cast<int16_t>(cur->format == IMAGE_COMPRESS_RUNENDS ? 1 : 0)};
      const char* name = e.userunends != 0 ? "CCR encode(runends-in)" : "CCR encode(raster-in)";
      if (AddFilterToTop(pi, plane, &VelrEncodeFilter, &e, name) != 0) return -1;
    } else {
      if (!kmx::velloran::ReadEncodes(F)) {
        Iutprintf(kMarker, 8, "Format %d encoding not supported.\n", F);
        return -1;
      }
      // The other encoders are fed raster, so run ends are first expanded to 1-bit raster.
      if (cur->format == IMAGE_COMPRESS_RUNENDS) {
        decodeflt_param d{};
        d.width = cur->width;
        d.height = cur->height;
        d.bitsPerSample = 1;
        if (AddFilterToTop(pi, plane, &VelrRunDecodeFilter, &d, "Runends decode") != 0) return -1;
        cur->format = IMAGE_COMPRESS_NONE;
      }
      encodeflt_param e{cur->width, cur->height, 0, 0};
      // Example: width 1700 gives 213 bytes at 1 bit and 5100 at 24 bits. Below 8 bits (other than
      // 1) the factor is clamped to 1, so 4 bits gives 1700. Only the GIF encoder is handed this
      // row width.
      const int32_t bytesPerRow = cur->bitsPerSample == 1
                                      ? (cur->width + 7) / 8
                                      : cur->width * std::max<int32_t>(1, cur->bitsPerSample / 8);
      encodeflt_param g{bytesPerRow, cur->height, 0, 0};
      static psrle_param psrle{0};
      int rc = 0;
      switch (F) {
        case IMAGE_COMPRESS_RUNENDS:
          rc = AddFilterToTop(pi, plane, &VelrRunEncodeFilter, &e, "Runends encode");
          break;
        case IMAGE_COMPRESS_GIFLZW:
          rc = AddFilterToTop(pi, plane, &VelrEncGifFilter, &g, "Gif lzw encode");
          break;
        case IMAGE_COMPRESS_TIFF_LZW:
        case IMAGE_COMPRESS_LZW:
          rc = AddFilterToTop(pi, plane, &VelrEnclzwFilter, nullptr, "lzw encode");
          break;
        case IMAGE_COMPRESS_PSRLE:
          // The run-length encoder keeps a pointer to its record: it must outlive it.
          rc = AddFilterToTop(pi, plane, &VelrPsrleFilter, &psrle, "psrle encode");
          break;
        case IMAGE_COMPRESS_RLE8X:
          rc = AddFilterToTop(pi, plane, &VelrErle8xFilter, nullptr, "rle8x encode");
          break;
        case IMAGE_COMPRESS_JBIG:
          rc = AddFilterToTop(pi, plane, &VelrEncJbigFilter, nullptr, "jbig encode");
          if (rc != 0)
            kmx::velloran::tellUser(8, "JBIG compression is not written; ask for another compression.");
          break;
        // NONE lands here: the run ends, if any, were already decoded, so raster needs no filter.
        default:
          break;
      }
      if (rc != 0) return -1;
    }
    // cur->format becomes F only once every install above has succeeded.
    cur->format = F;
  }
  return 0;
}

extern "C" int32_t ChkDecodeFilter(public_imageread* pi, int32_t plane, image_transform* cur,
                                   int32_t format) noexcept {
  // No-op when the stream is already in the asked format; otherwise the full format step runs with
  // that format as its target.
  if (cur->format == format) return 0;
  return InsertFormatFilter(pi, plane, cur, format);
}

extern "C" int32_t InsertBPSFilter(public_imageread* pi, int32_t plane, image_transform* cur,
                                   const image_transform* want) noexcept {
  const int32_t b = cur->bitsPerSample;
  const int32_t B = want->bitsPerSample;
  if (b == B) return 0;
  // 8-bit to bilevel goes through the halftone filter, whose output is recorded with the opposite
  // photometric. Other depths above 1 are dithered instead.
  if (b == 8 && B == 1) {
    ht_parms h{cur->height, cur->width, 0, 255, 0, 0, 0, cur->height, cur->width};
    if (AddFilterToTop(pi, plane, &VelrHalftoneFilter, &h, "Halftone") != 0) return -1;
    cur->photometric = inverted(cur->photometric);
  } else if (b > 1 && B == 1) {
    ditherflt_param d{cur->width, cur->height, static_cast<int16_t>(b)};
    if (AddFilterToTop(pi, plane, &VelrDitherFilter, &d, "Dither") != 0) return -1;
    cur->photometric = inverted(cur->photometric);
  } else if (b == 1 && B == 8) {
    // The reduction is the rounded ratio of running to wanted resolution. Example: cur 400, want
    // 200 gives (100+400)/200 = 2; cur 300, want 300 gives 1; an unset want gives 1.
    int32_t r = want->hres == -1 || want->hres <= 0 ? 1 : (want->hres / 2 + cur->hres) / want->hres;
    if (r < 1) r = 1;  // a wanted resolution above twice the running one: no reduction here
    Iutprintf(kMarker, 4, "Graying. scalefactor=%d.\n", r);
    grayflt_param g{cur->height, cur->width, cur->width / r, static_cast<int16_t>(r)};
    if (AddFilterToTop(pi, plane, &VelrGrayFilter, &g, "Graying") != 0) return -1;
    // Integer division drops a remainder: width 1701 with r 2 becomes 850.
    cur->width /= r;
    cur->height /= r;
    cur->hres = static_cast<int16_t>(cur->hres / r);
    cur->vres = static_cast<int16_t>(cur->vres / r);
  } else {
    // No filter changes samples between these sizes; delivering the stored samples
    // under a description that says otherwise would hand the caller wrong bytes.
    Iutprintf(kMarker, 8, "%s: no conversion from %d to %d bits per sample.\n", "InsertBPSFilter", b, B);
    return -1;
  }
  cur->bitsPerSample = static_cast<int16_t>(B);
  return 0;
}

extern "C" int32_t ChkBPS8Filter(public_imageread* pi, int32_t plane, image_transform* cur) noexcept {
  if (cur->bitsPerSample == 8) return 0;
  // hres -1 makes InsertBPSFilter gray with no reduction (r = 1). Only a 1-bit plane can be
  // brought to 8 here; any other depth fails in InsertBPSFilter.
  image_transform w = *cur;
  w.bitsPerSample = 8;
  w.hres = -1;
  return InsertBPSFilter(pi, plane, cur, &w);
}

extern "C" int32_t InsertPhotoFilter(public_imageread* pi, int32_t plane, image_transform* cur,
                                     const image_transform* want) noexcept {
  // The index plane of an RGBLUT gets no flip filter; only its description takes the wanted
  // photometric.
  if (cur->model == IMAGE_MODEL_RGBLUT && plane == 0) {
    Iutprintf(kMarker, 4, "%s: Skipped photo request for index plane(=0) of RGBLUT.\n", "InsertPhotoFilter");
    cur->photometric = want->photometric;
    return 0;
  }
  // The flip filter works on raster, so the plane is decoded first.
  if (ChkDecodeFilter(pi, plane, cur, IMAGE_COMPRESS_NONE) != 0) return -1;
  flipflt_param f{cur->width, cur->height, cur->bitsPerSample, want->photometric};
  if (AddFilterToTop(pi, plane, &VelrFlipFilter, &f, "Flip") != 0) return -1;
  cur->photometric = want->photometric;
  return 0;
}

extern "C" int32_t InsertRotateFilter(public_imageread* pi, int32_t plane, image_transform* cur,
                                      const image_transform* want) noexcept {
  // No filter is installed for plane 1 of an RGBLUT, yet the description below still takes the
  // wanted orientation.
  if (plane == 1 && cur->model == IMAGE_MODEL_RGBLUT) {
    Iutprintf(kMarker, 8, "Attempt to rotate non-zero plane of RGBLUT ignored.\n");
  } else if (cur->bitsPerSample == 1) {
    // Bilevel planes are rotated as run ends, and the filter is given both orientations. Deeper
    // planes are turned as 8-bit raster by the quarterTurn count.
    if (ChkDecodeFilter(pi, plane, cur, IMAGE_COMPRESS_RUNENDS) != 0) return -1;
    runrotateparam r{cur->width, cur->height, cur->orient, want->orient, 0};
    if (AddFilterToTop(pi, plane, &VelrRunRotateFilter, &r, "RunRotate") != 0) return -1;
  } else {
    if (ChkDecodeFilter(pi, plane, cur, IMAGE_COMPRESS_NONE) != 0) return -1;
    if (ChkBPS8Filter(pi, plane, cur) != 0) return -1;
    // The turn from the running orientation to the wanted one (for a page stored at
    // ZERO_ROTATION this is the wanted orientation itself).
    rotateflt_param r{cur->width, cur->height, kmx::velloran::quarterTurn(cur->orient, want->orient)};
    if (AddFilterToTop(pi, plane, &VelrRotateFilter, &r, "Rotate") != 0) return -1;
  }
  // Maps each orientation to quarter turns. An odd sum means exactly one side is turned a quarter,
  // so the sides swap: ZERO to RIGHT_NINETY gives 0+1, a swap; LEFT_NINETY to RIGHT_NINETY gives
  // 3+1, none.
  auto q = [](int32_t o) {
    return o == LEFT_NINETY ? 3 : o == RIGHT_NINETY ? 1 : o == ONE_HUNDRED_EIGHTY ? 2 : 0;
  };
  if ((q(cur->orient) + q(want->orient)) % 2 == 1) {
    std::swap(cur->width, cur->height);
    std::swap(cur->hres, cur->vres);
  }
  cur->orient = want->orient;
  return 0;
}

extern "C" int32_t InsertScaleFilter(public_imageread* pi, int32_t plane, image_transform* cur,
                                     const image_transform* want) noexcept {
  // A size set for the wanted resolution is reached exactly; otherwise the size follows
  // the ratio of the resolutions.
  const int32_t exactW = kmx::velloran::ExactWidth(pi, want);
  const int32_t exactH = kmx::velloran::ExactHeight(pi, want);
  // A side takes part only with an exact size, or with a wanted resolution and a known running
  // one, so the ratio never divides by zero.
  const bool hset = exactW != -1 || (want->hres != -1 && cur->hres > 0);
  const bool vset = exactH != -1 || (want->vres != -1 && cur->vres > 0);
  // Example: exact 850 over width 1700 gives 0.5; wanted hres 200 over running 300 gives about
  // 0.667.
  auto ratio = [](int32_t exact, int32_t have, int32_t wantRes, int32_t haveRes) {
    return exact != -1 ? static_cast<float>(exact) / static_cast<float>(std::max(1, have))
                       : static_cast<float>(wantRes) / static_cast<float>(haveRes);
  };
  float h = hset ? ratio(exactW, cur->width, want->hres, cur->hres) : 0.0F;
  float v = vset ? ratio(exactH, cur->height, want->vres, cur->vres) : 0.0F;
  // 1. Bilevel to gray with reduction.
  if (cur->bitsPerSample == 1 && want->bitsPerSample == 8 && (hset || vset)) {
    if (!hset) h = v;
    if (!vset) v = h;
    // A wanted resolution above twice the stored one gives no reduction (k = 1); the
    // scaling below then enlarges the gray plane.
    const auto k = std::max(1, static_cast<int>(1.0F / std::max(h, v) + 0.5F));
    if (ChkDecodeFilter(pi, plane, cur, IMAGE_COMPRESS_RUNENDS) != 0) return -1;
    decodeflt_param p{};
    p.width = cur->width;
    p.height = cur->height;
    p.bitsPerSample = 1;
    p.xreduction = static_cast<int16_t>(k);
    p.yreduction = static_cast<int16_t>(k);
    // The wanted photometric if one is set, else the opposite of the running one.
    p.photometric = want->photometric != -1 ? want->photometric : inverted(cur->photometric);
    if (AddFilterToTop(pi, plane, &VelrRunToGrayFilter, &p, "RunToGray") != 0) return -1;
    cur->format = IMAGE_COMPRESS_NONE;
    cur->bitsPerSample = 8;
    // Sizes round up: width 1701 with k 2 gives 851, while the resolutions divide down.
    cur->width = (cur->width + k - 1) / k;
    cur->height = (cur->height + k - 1) / k;
    cur->hres = static_cast<int16_t>(cur->hres / k);
    cur->vres = static_cast<int16_t>(cur->vres / k);
    cur->photometric = p.photometric;
  }
  // 2. Scaling when a wanted resolution (or the size set for it) still differs.
  const bool hdiff = (want->hres != -1 && want->hres != cur->hres) || (exactW != -1 && exactW != cur->width);
  const bool vdiff = (want->vres != -1 && want->vres != cur->vres) || (exactH != -1 && exactH != cur->height);
  if (!hdiff && !vdiff) return 0;
  const bool runends = cur->bitsPerSample == 1;
  if (runends) {
    if (ChkDecodeFilter(pi, plane, cur, IMAGE_COMPRESS_RUNENDS) != 0) return -1;
  } else {
    if (ChkDecodeFilter(pi, plane, cur, IMAGE_COMPRESS_NONE) != 0) return -1;
    if (ChkBPS8Filter(pi, plane, cur) != 0) return -1;
  }
  const int32_t oldW = cur->width;
  const int32_t oldH = cur->height;
  int32_t newW = oldW;
  int32_t newH = oldH;
  // A side beyond an int (refused when the page was positioned) is no plane to scale to.
  if (want->hres != -1) {
    if (exactW != -1)
      newW = exactW;
    else if (!kmx::velloran::ScaledSide(oldW, want->hres, cur->hres, &newW))
      return -1;
    // cur takes the wanted resolution even when an exact size sets the width.
    cur->hres = want->hres;
  }
  if (want->vres != -1) {
    if (exactH != -1)
      newH = exactH;
    else if (!kmx::velloran::ScaledSide(oldH, want->vres, cur->vres, &newH))
      return -1;
    cur->vres = want->vres;
  }
  if (newW != oldW) Iutprintf(kMarker, 4, "Scaling width from %d to %d.\n", oldW, newW);
  if (newH != oldH) Iutprintf(kMarker, 4, "Scaling height from %d to %d.\n", oldH, newH);
  // Both sides already at size: no filter, though the resolutions were updated above.
  if (newW == oldW && newH == oldH) return 0;
  int rc = 0;
  if (runends) {
    scalingflt_param s{oldW, oldH, newW, newH};
    rc = AddFilterToTop(pi, plane, &VelrRunScaleFilter, &s, "Run ends scaling");
  } else if (cur->bitsPerSample == 8 && want->bitsPerSample == 1) {
    ht_parms hp{oldH, oldW, 0, 255, 0, 0, 0, newH, newW};
    rc = AddFilterToTop(pi, plane, &VelrHalftoneFilter, &hp, "Halftone");
    if (rc == 0) {
      cur->bitsPerSample = 1;
      cur->photometric = inverted(cur->photometric);
    }
  } else if (pi->topfilter[plane] == 0 && pi->filters[plane][0] != nullptr &&
             pi->filters[plane][0]->rtns == &VelLoranFilter && pi->modelnplanes[0] > 1 &&
             plane < pi->modelnplanes[0] && int64_t{newW} * newH <= int64_t{oldW} * oldH) {
    // A stored plane shrunk as it is read: the page's planes are shrunk together, so that
    // a reader of whole pixels holds a few rows for them however far apart the planes are
    // read (the rows held are output rows, no more than the output planes).
    kmx::filters::planescaling_param s{{oldW, oldH, newW, newH}, pi, plane};
    rc = AddFilterToTop(pi, plane, &kmx::filters::PlaneScalingFilter, &s, "Grayscale scaling");
  } else {
    scalingflt_param s{oldW, oldH, newW, newH};
    rc = AddFilterToTop(pi, plane, &VelrScalingFilter, &s, "Grayscale scaling");
  }
  // cur keeps its old sizes when the install fails.
  if (rc != 0) {
    Iutprintf(kMarker, 4, "Problem with scaling filter.\n");
    return -1;
  }
  cur->width = newW;
  cur->height = newH;
  return 0;
}

extern "C" int32_t InsertCropFilter(public_imageread* pi, int32_t plane, image_transform* cur,
                                    const image_transform* want) noexcept {
  if (want->width == -1 && want->height == -1) return 0;
  // A turn count of 1 or 2 makes the wanted sizes compare against the swapped sides and
  // resolutions; the results are swapped back after.
  const int32_t r = want->orient != -1 ? kmx::velloran::quarterTurn(cur->orient, want->orient) : 0;
  const bool exch = want->orient != -1 && (r == 1 || r == 2);
  int32_t cw = cur->width;
  int32_t ch = cur->height;
  int32_t chres = cur->hres;
  int32_t cvres = cur->vres;
  if (exch) {
    std::swap(cw, ch);
    std::swap(chres, cvres);
  }
  int32_t cropW = -1;
  int32_t cropH = -1;
  int32_t scaledW = cw;
  int32_t scaledH = ch;
  bool scaled = false;
  auto one = [&](int32_t wanted, int32_t have, int32_t wantRes, int32_t haveRes, int32_t exact, int32_t& crop,
                 int32_t& scaledSize) {
    // No crop when the side is unset or not smaller. At the running resolution, and with no other
    // exact size, the crop is the wanted size itself.
    if (wanted == -1 || wanted >= have) return;
    if (wantRes == haveRes && (exact == -1 || exact == have)) {
      crop = wanted;
      return;
    }
    // A plane scaled to an exact size is cut to the wanted size after the scaling.
    if (exact != -1 || haveRes <= 0) return;
    const float ratio = static_cast<float>(wantRes) / static_cast<float>(haveRes);
    if (!kmx::velloran::ScaledSide(have, wantRes, haveRes, &scaledSize)) return;
    // Crops, in stored pixels, the part that scales to the wanted size. Example: have 3400 at 400,
    // want 200, so ratio 0.5; if the scaled side exceeds 1000, the crop for 1000 is ceil(1000/0.5)
    // = 2000.
    if (ratio > 0 && wanted < scaledSize) {
      crop = static_cast<int32_t>(std::ceil(static_cast<float>(wanted) / ratio));
      // Marks that a bilevel plane must be cropped as run ends before it is scaled.
      scaled = true;
    }
  };
  one(want->height, ch, want->vres, cvres, kmx::velloran::ExactHeight(pi, want), cropH, scaledH);
  one(want->width, cw, want->hres, chres, kmx::velloran::ExactWidth(pi, want), cropW, scaledW);
  if (exch) {
    std::swap(cropW, cropH);
    std::swap(scaledW, scaledH);
  }
  if (cropW == -1 && cropH == -1) return 0;

  // Loaded once and kept in the globals; a zero environment value leaves them 0, so the next crop
  // reads it again.
  if (global_x_origin == 0) global_x_origin = envNumber("X_ORIGIN");
  if (global_y_origin == 0) global_y_origin = envNumber("Y_ORIGIN");
  const int32_t x0 = global_x_origin;
  const int32_t y0 = global_y_origin;
  int32_t x = x0;
  int32_t y = y0;
  // The origin is given in output orientation and is remapped by the turn count. Example for case
  // 3: scaledW 1700, wanted width 1000, x0 100 gives x = 600.
  if (want->orient != -1) {
    switch (r) {
      case 1:
        x = scaledW - want->height - y0;
        y = x0;
        break;
      case 2:
        x = y0;
        y = scaledH - want->width - x0;
        break;
      case 3:
        x = scaledW - want->width - x0;
        y = scaledH - want->height - y0;
        break;
      default:
        break;
    }
  }
  // A negative origin, from a large origin or a wanted size beyond the scaled one, is clamped to
  // 0.
  x = std::max(x, 0);
  y = std::max(y, 0);
  if (x != 0 || y != 0) {
    Iutprintf(kMarker, 0, "Setting crop origin to (%d,%d).\n", x, y);
    // The origin in stored pixels; one beyond an int lies beyond the plane: at its edge.
    const auto stored = [](int32_t at, int32_t wanted, int32_t have, int32_t edge) {
      // Output pixels back to stored pixels: x 100 with wanted 200 and running 400 gives 100 / 0.5
      // = 200.
      const float v = static_cast<float>(at) / (static_cast<float>(wanted) / static_cast<float>(have));
      return v < 2147483648.0F ? static_cast<int32_t>(v) : edge;
    };
    if (want->hres != -1 && cur->hres > 0 && want->hres > 0) x = stored(x, want->hres, cur->hres, cur->width);
    if (want->vres != -1 && cur->vres > 0 && want->vres > 0)
      y = stored(y, want->vres, cur->vres, cur->height);
  }
  const int32_t outW = cropW != -1 ? cropW : cur->width;
  const int32_t outH = cropH != -1 ? cropH : cur->height;
  // Cropping uses the running sizes, not the swapped ones, since cropW and cropH were swapped
  // back.
  fitOrigin(cur->width, cur->height, outW, outH, x, y);
  cropflt_param c{cur->height,
                  cur->width,
                  outH,
                  outW,
                  y,
                  x,
                  cur->bitsPerSample,
                  static_cast<int16_t>(cur->photometric != 0 ? 255 : 0),
                  0};
  // Run-end input, or a bilevel plane that is still to be scaled, is cut as run ends, and that
  // filter takes the origin negated.
  if (cur->format == IMAGE_COMPRESS_RUNENDS || (cur->bitsPerSample == 1 && scaled)) {
    if (ChkDecodeFilter(pi, plane, cur, IMAGE_COMPRESS_RUNENDS) != 0) return -1;
    c.x_origin = -x;
    c.y_origin = -y;
    if (AddFilterToTop(pi, plane, &VelrRunCropFilter, &c, "RunendCrop") != 0) return -1;
  } else {
    if (ChkDecodeFilter(pi, plane, cur, IMAGE_COMPRESS_NONE) != 0) return -1;
    if (AddFilterToTop(pi, plane, &VelrCropFilter, &c, "Crop/Pad") != 0) return -1;
  }
  Iutprintf(kMarker, 0, "Cropping from (%d,%d) to (%d,%d), origin=(%d,%d).\n", cur->width, cur->height, outW,
            outH, x, y);
  // cur now holds the crop size; its resolutions and format are unchanged apart from any decode.
  cur->width = outW;
  cur->height = outH;
  return 0;
}

extern "C" int32_t InsertPadFilter(public_imageread* pi, int32_t plane, image_transform* cur,
                                   const image_transform* want) noexcept {
  const int32_t outW = want->width != -1 ? want->width : cur->width;
  const int32_t outH = want->height != -1 ? want->height : cur->height;
  // Reads the environment directly, not the process-wide crop origin.
  int32_t x = envNumber("X_ORIGIN");
  int32_t y = envNumber("Y_ORIGIN");
  fitOrigin(cur->width, cur->height, outW, outH, x, y);
  if (ChkDecodeFilter(pi, plane, cur, IMAGE_COMPRESS_NONE) != 0) return -1;
  cropflt_param c{cur->height,
                  cur->width,
                  outH,
                  outW,
                  y,
                  x,
                  cur->bitsPerSample,
                  static_cast<int16_t>(cur->photometric != 0 ? 255 : 0),
                  static_cast<int16_t>(outW - cur->width < 8 ? 1 : 0)};
  if (AddFilterToTop(pi, plane, &VelrCropFilter, &c, "Pad/Crop") != 0) return -1;
  Iutprintf(kMarker, 0, "Pad/Cropping from (%d,%d) to (%d,%d).\n", cur->width, cur->height, outW, outH);
  cur->width = outW;
  cur->height = outH;
  return 0;
}

extern "C" int32_t OpenPlaneFilters(public_imageread* pi, int32_t plane, image_transform* cur,
                                    const image_transform* want) noexcept {
  if (pi == nullptr || cur == nullptr || want == nullptr) {
    Iutprintf(kMarker, 8, "%s: NULL parameter.\n", "OpenPlaneFilters");
    return -1;
  }
  // Only plane 0 of an RGBLUT is converted; the other planes get no filters.
  if (cur->model == IMAGE_MODEL_RGBLUT && plane != 0) return 0;  // the colour table stays as it is
  // The running description must be complete; only want may hold -1 (unset) fields.
  if (hasField(*cur, [](int64_t v) { return v == -1; })) {
    Iutprintf(kMarker, 8, "%s: NO_IMAGE_TRANSFORM in initial not allowed.\n", "OpenPlaneFilters");
    return -1;
  }
  // Every pass changes cur towards want or installs a filter, and a plane holds at most
  // ten filters, so the passes end; the bound only guards against a step that neither.
  for (int pass = 0; pass < 4 * IMAGE_MAX_FILTERS; ++pass) {
    int32_t rc = 0;
    // Runs on every pass but installs nothing once the plane is no larger than the wanted size.
    if (want->width != -1 || want->height != -1) {
      rc = InsertCropFilter(pi, plane, cur, want);
      if (rc < 0) return rc;
    }
    if (want->orient != -1 && want->orient != cur->orient) {
      rc = InsertRotateFilter(pi, plane, cur, want);
    } else if ((want->hres != -1 && want->hres != cur->hres) ||
               (want->vres != -1 && want->vres != cur->vres)) {
      // The resolution step scales to the exact size set for the wanted resolution, if any:
      // once cur has that resolution the plane is scaled, and the size step cuts it.
      rc = InsertScaleFilter(pi, plane, cur, want);
    } else if ((want->width != -1 && want->width != cur->width) ||
               (want->height != -1 && want->height != cur->height)) {
      rc = InsertPadFilter(pi, plane, cur, want);
    } else if (want->bitsPerSample != -1 && want->bitsPerSample != cur->bitsPerSample) {
      // Depth changes work on raster, so the plane is decoded first.
      rc = ChkDecodeFilter(pi, plane, cur, IMAGE_COMPRESS_NONE);
      if (rc == 0) rc = InsertBPSFilter(pi, plane, cur, want);
    } else if (want->photometric != -1 && want->photometric != cur->photometric) {
      rc = InsertPhotoFilter(pi, plane, cur, want);
    } else if (want->format != -1 && want->format != cur->format) {
      rc = InsertFormatFilter(pi, plane, cur, want->format);
    } else {
      // Every set field of want now matches cur.
      return 0;
    }
    if (rc < 0) return rc;
  }
  // Reached when the passes run out without matching, for example when a step keeps succeeding
  // without changing cur.
  Iutprintf(kMarker, 8, "%s: plane %d does not reach its wanted description.\n", "OpenPlaneFilters", plane);
  return -1;
}
