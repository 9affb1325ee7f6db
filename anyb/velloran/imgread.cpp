// imgread.cpp: the reader API and the read-side pipeline across planes.
//
// A reader is opened by a format (or over memory or a callback), positioned on a page
// (which computes each plane's target description) and read plane by plane; the first
// read after a positioning builds the filter stacks: a colour-model recipe whose passes
// run the per-plane steps of pipeline.cpp.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "image_limits.h"
#include "imgread_int.h"
#include "pixelrows_int.h"

namespace {

// The marker passed to each Iutprintf call in this file.
const module_marker kMarker = {__FILE__, "", __DATE__};

// position writes this into both initial.model and initials[0].model before calling the format's
// filepos, so afterwards it can tell which of the two the callback filled in.
constexpr int32_t kSentinel = -99;

// All nine fields become -1, which PreCalcFilters and IrdModifyTransform read as "not asked, keep
// what is stored".
void clear(image_transform& t) { t = image_transform{-1, -1, -1, -1, -1, -1, -1, -1, -1}; }

// True when any one of the nine fields is still -1, meaning a position callback left it unset.
bool anyUnset(const image_transform& t) {
  return t.model == -1 || t.format == -1 || t.bitsPerSample == -1 || t.width == -1 || t.height == -1 ||
         t.hres == -1 || t.vres == -1 || t.photometric == -1 || t.orient == -1;
}

// A topfilter of -1 means the plane has no filter at all, so there is no stream to read.
F_FILE* topOf(public_imageread* pi, int32_t plane) {
  const int32_t t = pi->topfilter[plane];
  return t >= 0 ? pi->filters[plane][t] : nullptr;
}

// Level 0 of each plane holds the base filter that IrdCompleteOpen installs on the reader itself;
// every filter above reads through it.
bool isBase(F_FILE* f) { return f != nullptr && f->rtns == &VelLoranFilter; }

// The count is clamped into 0 to IMAGE_MAX_PLANES, so loops bounded by it never index past the
// per-plane arrays.
int32_t storedPlanes(public_imageread* pi) {
  const int32_t n = pi->modelnplanes[0];
  return n < 0 ? 0 : n > IMAGE_MAX_PLANES ? IMAGE_MAX_PLANES : n;
}

// One plane from `from` to `to`.
int32_t step(public_imageread* pi, int32_t plane, image_transform from, const image_transform& to) {
  // from is passed by value, so OpenPlaneFilters works on a copy and the caller's description
  // cannot change through it.
  return OpenPlaneFilters(pi, plane, &from, &to);
}

// A plane's stored description made raster (and 8 bits per sample when bits8).
image_transform rasterOf(const image_transform& t, bool bits8) {
  // Only the format (and, with bits8, the sample size) changes, so size, resolution, photometric
  // and orientation stay as stored and no scaling happens in this step.
  image_transform r = t;
  r.format = IMAGE_COMPRESS_NONE;
  if (bits8) r.bitsPerSample = 8;
  return r;
}

// ---- Model recipes ------------------------------------------------------------------------

int32_t convsamemodel(public_imageread* pi) {
  // Each stored plane goes straight from its stored description to its final one, and the first
  // failing plane ends the build with its code.
  for (int32_t i = 0; i < storedPlanes(pi); ++i) {
    const int32_t rc = step(pi, i, pi->userpage.initials[i], pi->userpage.finals[i]);
    if (rc < 0) return rc;
  }
  return 0;
}

// Initial pass: every stored plane (up to n) to its own raster description.
int32_t rasterPass(public_imageread* pi, int32_t n, bool bits8, image_transform* inter) {
  // n only caps the loop. rasterPass(pi, 3, ...) on a page with a single stored plane converts
  // plane 0 alone, and only the converted entries of inter are set.
  for (int32_t i = 0; i < n && i < storedPlanes(pi); ++i) {
    inter[i] = rasterOf(pi->userpage.initials[i], bits8);
    const int32_t rc = step(pi, i, pi->userpage.initials[i], inter[i]);
    if (rc < 0) return rc;
  }
  return 0;
}

// The colour filter is pushed on plane 0 and reads the other planes through the streams in parms.
// A one-plane gray stage follows, and plane 0 is then taken to its final description.
int32_t toGray(public_imageread* pi, filter* desc, void* parms, const char* name, image_transform from) {
  if (AddFilterToTop(pi, 0, desc, parms, name) != 0) return -1;
  if (AddModelToTop(pi, 1, IMAGE_MODEL_GRAY) != 0) return -1;
  return step(pi, 0, from, pi->userpage.finals[0]);
}

int32_t convrgb2gray(public_imageread* pi) {
  image_transform inter[IMAGE_MAX_PLANES];
  int32_t rc = rasterPass(pi, 3, true, inter);
  if (rc < 0) return rc;
  // The tops are read before the filter is added, so the filter gets the raster planes' streams.
  // The 8 matches the 8-bit pass above.
  clr2bwflt_param p{8, topOf(pi, 0), topOf(pi, 1), topOf(pi, 2)};
  image_transform from = inter[0];
  // The filter's gray output is described with photometric 1 whatever the stored page used.
  from.photometric = 1;
  from.model = IMAGE_MODEL_GRAY;
  return toGray(pi, &VelrClr2bwFilter, &p, "clr2bw", from);
}

int32_t convcmyk2gray(public_imageread* pi) {
  image_transform inter[IMAGE_MAX_PLANES];
  int32_t rc = rasterPass(pi, 4, true, inter);
  if (rc < 0) return rc;
  cmyk2bwflt_param p{8, topOf(pi, 0), topOf(pi, 1), topOf(pi, 2), topOf(pi, 3)};
  image_transform from = inter[0];
  from.photometric = 1;
  from.model = IMAGE_MODEL_GRAY;
  return toGray(pi, &VelrCmyk2bwFilter, &p, "CMYK2BW", from);
}

int32_t convlut2gray(public_imageread* pi) {
  image_transform inter[IMAGE_MAX_PLANES];
  int32_t rc = rasterPass(pi, 2, false, inter);
  if (rc < 0) return rc;
  // The pass was run without bits8, so the filter is told the stored sample size of the index
  // plane.
  lut2bwflt_param p{inter[0].bitsPerSample, topOf(pi, 0), topOf(pi, 1)};
  image_transform from = inter[0];
  from.model = IMAGE_MODEL_GRAY;
  // Unlike the RGB and CMYK recipes, the stored photometric of the index plane is kept.
  from.photometric = pi->userpage.initials[0].photometric;
  return toGray(pi, &VelrLut2bwFilter, &p, "LUT2BW", from);
}

// LUT2RGB on planes 0 to 2 from the index image on plane 0 and the table on plane 1.
int32_t lut2rgbStage(public_imageread* pi, const image_transform& base) {
  F_FILE* image = topOf(pi, 0);
  // The table is passed only when the page has a second stored plane and the current stage is
  // RGBLUT. A gray page gets a null table.
  F_FILE* lut =
      storedPlanes(pi) > 1 && pi->model[pi->topmodel] == IMAGE_MODEL_RGBLUT ? topOf(pi, 1) : nullptr;
  F_FILE* first = nullptr;
  for (int32_t p = 0; p < 3; ++p) {
    // Each of the three colour planes gets its own LUT2RGB instance numbered p. first is null for
    // plane 0 and then holds plane 0's new filter, which is given to the instances for planes 1
    // and 2.
    lut2rgbflt_param l{base.bitsPerSample, first, base.width, base.height, p, image, lut};
    if (AddFilterToTop(pi, p, &VelrLut2rgbFilter, &l, "LUT2RGB") != 0) return -1;
    if (p == 0) first = topOf(pi, 0);
  }
  // A three-plane RGB stage is pushed on top of the stored stage.
  return AddModelToTop(pi, 3, IMAGE_MODEL_RGB);
}

int32_t convlut2rgb(public_imageread* pi) {
  image_transform inter[IMAGE_MAX_PLANES];
  int32_t rc = rasterPass(pi, 2, false, inter);
  if (rc < 0) return rc;
  // A gray page has no table: LUT2RGB takes a 1-bit sample of 1 as black and an 8-bit
  // sample as its gray level, so a page stored the other way round is flipped first.
  if (pi->userpage.initials[0].model != IMAGE_MODEL_RGBLUT) {
    image_transform flipped = inter[0];
    // For a 1-bit page stored with photometric 1 the target is 0, so one extra step inverts it. An
    // 8-bit page stored with photometric 1 already matches and needs none.
    flipped.photometric = static_cast<int16_t>(inter[0].bitsPerSample == 1 ? 0 : 1);
    if (flipped.photometric != inter[0].photometric) {
      if ((rc = step(pi, 0, inter[0], flipped)) < 0) return rc;
      inter[0] = flipped;
    }
  }
  if ((rc = lut2rgbStage(pi, inter[0])) < 0) return rc;
  image_transform from = inter[0];
  from.model = IMAGE_MODEL_RGB;
  from.photometric = 1;
  // All three planes leave LUT2RGB with the same description, taken from the index plane.
  for (int32_t i = 0; i < 3; ++i)
    if ((rc = step(pi, i, from, pi->userpage.finals[i])) < 0) return rc;
  return 0;
}

// All four planes are made raster at their stored sample size. Then each of planes 0 to 2 gets a
// BLACK filter that combines that colour plane with the black plane 3.
int32_t cmyk2rgbStage(public_imageread* pi, image_transform* inter) {
  int32_t rc = rasterPass(pi, 4, false, inter);
  if (rc < 0) return rc;
  F_FILE* black = topOf(pi, 3);
  F_FILE* colour[3] = {topOf(pi, 0), topOf(pi, 1), topOf(pi, 2)};
  for (int32_t i = 0; i < 3; ++i) {
    // A height of 0 or less is passed as -1, which gives the filter no row count.
    blackflt_param b{inter[i].bitsPerSample, inter[i].width, inter[i].height > 0 ? inter[i].height : -1,
                     colour[i], black};
    if (AddFilterToTop(pi, i, &VelrBlackFilter, &b, "BLACK") != 0) return -1;
    inter[i].model = IMAGE_MODEL_RGB;
    // The photometric is reduced to 0 or 1 for the RGB output of each colour plane.
    inter[i].photometric = static_cast<int16_t>(inter[i].photometric != 0 ? 1 : 0);
  }
  // Only three planes enter the RGB stage, so the black plane is no longer delivered.
  return AddModelToTop(pi, 3, IMAGE_MODEL_RGB);
}

int32_t convcmyk2rgb(public_imageread* pi) {
  image_transform inter[IMAGE_MAX_PLANES];
  int32_t rc = cmyk2rgbStage(pi, inter);
  if (rc < 0) return rc;
  for (int32_t i = 0; i < 3; ++i) {
    image_transform from = inter[i];
    from.photometric = 1;
    if ((rc = step(pi, i, from, pi->userpage.finals[i])) < 0) return rc;
  }
  return 0;
}

// RGB2LUT on planes 0 and 1 from colour planes 0 to 2 described by colour.
int32_t rgb2lutStage(public_imageread* pi, const image_transform& colour) {
  // The three colour streams are read before plane 0's new filter covers its stack, so r still
  // names the colour plane.
  F_FILE* r = topOf(pi, 0);
  F_FILE* g = topOf(pi, 1);
  F_FILE* b = topOf(pi, 2);
  F_FILE* first = nullptr;
  for (int32_t p = 0; p < 2; ++p) {
    // The instance for plane 0 gets a null first, and the instance for plane 1 gets plane 0's
    // RGB2LUT filter.
    rgb2lutflt_param l{8, r, g, b, first, p, colour.width, colour.height};
    if (AddFilterToTop(pi, p, &VelrRgb2lutFilter, &l, "rgb2lut") != 0) return -1;
    if (p == 0) first = topOf(pi, 0);
  }
  // The RGBLUT stage has two planes, the index image and the colour table.
  return AddModelToTop(pi, 2, IMAGE_MODEL_RGBLUT);
}

int32_t lutFinish(public_imageread* pi, image_transform from) {
  // Only plane 0, the index image, is stepped. The table plane is left as the filter makes it, and
  // position has already described it as 3 x 256.
  from.model = IMAGE_MODEL_RGBLUT;
  return step(pi, 0, from, pi->userpage.finals[0]);
}

int32_t convrgb2lut(public_imageread* pi) {
  // The intermediate takes the final's size and resolution, but as 8-bit uncompressed RGB with
  // photometric 1. Scaling therefore happens on the colour planes before the palette is built.
  image_transform inter = pi->userpage.finals[0];
  inter.model = IMAGE_MODEL_RGB;
  inter.format = IMAGE_COMPRESS_NONE;
  inter.bitsPerSample = 8;
  inter.photometric = 1;
  for (int32_t i = 0; i < 3; ++i) {
    const int32_t rc = step(pi, i, pi->userpage.initials[i], inter);
    if (rc < 0) return rc;
  }
  const int32_t rc = rgb2lutStage(pi, inter);
  return rc < 0 ? rc : lutFinish(pi, inter);
}

int32_t convgray2lut(public_imageread* pi) {
  image_transform inter[IMAGE_MAX_PLANES];
  int32_t rc = rasterPass(pi, 1, true, inter);
  if (rc < 0) return rc;
  // This is reported at level 0.
  Iutprintf(kMarker, 0, "%s: Using GRAY to RGBLUT transform\n", "OpenReadFilters");
  F_FILE* image = topOf(pi, 0);
  F_FILE* first = nullptr;
  for (int32_t p = 0; p < 2; ++p) {
    // As with the other two-plane stages, the table plane's instance is given plane 0's instance
    // through first.
    bw2lutflt_param b{inter[0].bitsPerSample, first, inter[0].width, inter[0].height, p,
                      inter[0].photometric,   image};
    if (AddFilterToTop(pi, p, &VelrBw2lutFilter, &b, "BW2LUT") != 0) return -1;
    if (p == 0) first = topOf(pi, 0);
  }
  if ((rc = AddModelToTop(pi, 2, IMAGE_MODEL_RGBLUT)) < 0) return rc;
  image_transform from = inter[0];
  from.photometric = 1;
  return lutFinish(pi, from);
}

int32_t convcmyk2lut(public_imageread* pi) {
  image_transform inter[IMAGE_MAX_PLANES];
  int32_t rc = cmyk2rgbStage(pi, inter);
  if (rc < 0) return rc;
  // The colour planes are taken to the final's size and resolution as 8-bit raster RGB before the
  // table is built.
  image_transform target = pi->userpage.finals[0];
  target.model = IMAGE_MODEL_RGB;
  target.format = IMAGE_COMPRESS_NONE;
  target.bitsPerSample = 8;
  for (int32_t i = 0; i < 3; ++i)
    if ((rc = step(pi, i, inter[i], target)) < 0) return rc;
  if ((rc = rgb2lutStage(pi, target)) < 0) return rc;
  return lutFinish(pi, target);
}

// When resolution, photometric and sample size all match, the planes are stepped directly and the
// table is kept. Any difference, such as 200 dpi stored and 100 wanted, expands the page to RGB,
// converts it, and builds a new table.
int32_t convlut2lut(public_imageread* pi) {
  const image_transform& t = pi->userpage.initials[0];
  const image_transform& f = pi->userpage.finals[0];
  if (f.hres == t.hres && f.vres == t.vres && f.photometric == t.photometric &&
      f.bitsPerSample == t.bitsPerSample)
    return convsamemodel(pi);
  image_transform inter[IMAGE_MAX_PLANES];
  int32_t rc = rasterPass(pi, 2, true, inter);
  if (rc < 0) return rc;
  if ((rc = lut2rgbStage(pi, inter[0])) < 0) return rc;
  image_transform from = inter[0];
  from.model = IMAGE_MODEL_RGB;
  image_transform target = f;
  target.model = IMAGE_MODEL_RGB;
  target.format = IMAGE_COMPRESS_NONE;
  target.bitsPerSample = 8;
  for (int32_t i = 0; i < 3; ++i)
    if ((rc = step(pi, i, from, target)) < 0) return rc;
  if ((rc = rgb2lutStage(pi, target)) < 0) return rc;
  return lutFinish(pi, target);
}

}  // namespace

// ---- Pipeline entry points ------------------------------------------------------------------

extern "C" int32_t AddModelToTop(public_imageread* pi, int32_t nplanes, int32_t model) noexcept {
  // Stage 0 is the stored model, so at most IMAGE_MAX_MODELS - 1 stages can be added on it.
  if (pi->topmodel + 1 >= IMAGE_MAX_MODELS) {
    Iutprintf(kMarker, 8, "%s: more than %d model stages.\n", "AddModelToTop", IMAGE_MAX_MODELS);
    return -1;
  }
  const int32_t stage = pi->topmodel + 1;
  for (int32_t i = 0; i < nplanes && i < IMAGE_MAX_PLANES; ++i) {
    // The stage records, for each plane, the index of its current top filter, which is where that
    // plane's data enters this model.
    pi->modeltops[i][stage] = pi->topfilter[i];
    pi->modelplanes[i][stage] = i;
  }
  pi->topmodel = stage;
  pi->modelnplanes[stage] = nplanes;
  pi->model[stage] = model;
  pi->modelplanes[0][stage] = 0;
  return 0;
}

namespace {

// A page whose side at the resolution asked is no int is a plane above the library's limit:
// refused as such (the refusal noted for the caller), -6.
int32_t refuseScaledSide(const image_transform& stored, const image_transform& f) {
  // The side is scaled in double and its magnitude capped at 4e18, so the conversion to int64
  // stays in range. A resolution of 0 or less leaves the side unscaled.
  const auto at = [](int32_t side, int32_t wanted, int32_t res) {
    const double v = res > 0 ? static_cast<double>(side) * wanted / res : side;
    return static_cast<int64_t>(std::min(std::fabs(v), 4.0e18));
  };
  // This is called only after ScaledSide failed, so one side is at least 2^31, above the per-side
  // plane limit. VelrPlaneOk therefore reports it and notes VELR_REFUSED_PLANE, and its result is
  // not needed.
  VelrPlaneOk("PreCalcFilters", std::max<int64_t>(1, at(stored.width, f.hres, stored.hres)),
              std::max<int64_t>(1, at(stored.height, f.vres, stored.vres)), 1);
  return -6;
}

}  // namespace

extern "C" int32_t PreCalcFilters(public_imageread* pi, const image_transform* stored, image_transform* f,
                                  const image_transform* w) noexcept {
  // The work is on a copy of the stored description, so a quarter turn can swap its sides without
  // changing the page's initials.
  image_transform t = *stored;
  if (w->orient == -1 || w->orient == t.orient) {
    f->orient = t.orient;
  } else {
    f->orient = w->orient;
    const int32_t r = kmx::velloran::quarterTurn(t.orient, w->orient);
    // After a quarter turn, the sizes and resolutions are swapped before deriving the final. A
    // page of 1700 x 2200 at 200 x 100 dpi becomes 2200 x 1700 at 100 x 200.
    if (r == LEFT_NINETY || r == RIGHT_NINETY) {
      std::swap(t.width, t.height);
      std::swap(t.hres, t.vres);
    }
  }
  f->model = w->model != -1 ? w->model : t.model;
  f->format = w->format != -1 ? w->format : t.format;
  f->bitsPerSample = w->bitsPerSample != -1 ? w->bitsPerSample : t.bitsPerSample;
  // Asking for a fax or run-ends format forces 1 bit per sample. A change of sample size alone,
  // with the format unasked or unchanged, forces uncompressed output.
  if (w->format != -1 && w->format != t.format) {
    if (w->format == IMAGE_COMPRESS_GROUP31D || w->format == IMAGE_COMPRESS_GROUP32D2 ||
        w->format == IMAGE_COMPRESS_GROUP32D4 || w->format == IMAGE_COMPRESS_GROUP4 ||
        w->format == IMAGE_COMPRESS_RUNENDS)
      f->bitsPerSample = 1;
  } else if (w->bitsPerSample != -1 && w->bitsPerSample != t.bitsPerSample) {
    f->format = IMAGE_COMPRESS_NONE;
  }
  f->hres = w->hres != -1 ? w->hres : t.hres;
  f->vres = w->vres != -1 ? w->vres : t.vres;
  f->photometric = w->photometric != -1 ? w->photometric : t.photometric;
  // An exact size set for this reader at the wanted resolution takes precedence over scaling by
  // ratio, but not over an explicit width or height.
  const int32_t exactW = kmx::velloran::ExactWidth(pi, w);
  const int32_t exactH = kmx::velloran::ExactHeight(pi, w);
  if (w->width != -1) {
    f->width = w->width;
  } else if (exactW != -1) {
    f->width = exactW;
  } else if (!kmx::velloran::ScaledSide(t.width, f->hres, t.hres, &f->width)) {
    return refuseScaledSide(t, *f);
  } else if (t.bitsPerSample == 1 && f->bitsPerSample == 1 && w->hres != -1 && w->hres != t.hres) {
    // This applies only to bilevel pages rescaled horizontally. For 850, 850 % 8 is 2, so the
    // width becomes 852.
    f->width += f->width % 8;
  }
  if (w->height != -1) {
    f->height = w->height;
  } else if (exactH != -1) {
    f->height = exactH;
  } else if (!kmx::velloran::ScaledSide(t.height, f->vres, t.vres, &f->height)) {
    return refuseScaledSide(t, *f);
  }
  return 0;
}

// first is 1 from IrdPosition, which keeps each base filter, and 0 from IrdClose, which closes
// them too.
extern "C" int32_t CloseReadFilters(public_imageread* pi, int32_t first) noexcept {
  if (pi == nullptr) return -1;
  for (int32_t plane = IMAGE_MAX_PLANES - 1; plane >= 0; --plane) {
    int32_t& top = pi->topfilter[plane];
    // A plane without a base filter had its filters opened on no stream: all go.
    const int32_t lowest = top >= 0 && !isBase(pi->filters[plane][0]) ? 0 : first;
    // Nothing lies at or above lowest here, for example a plane holding only its base while first
    // is 1.
    if (top < lowest) continue;
    for (int32_t i = top; i >= lowest; --i) {
      if (pi->filters[plane][i] != nullptr) F_fclose(pi->filters[plane][i]);
      pi->filters[plane][i] = nullptr;
    }
    // The top ends at -1 after a full close and at 0 when the base remains.
    top = lowest - 1;
  }
  return 0;
}

extern "C" void PrintReadFilters(public_imageread* pi) noexcept {
  // Only the first three planes are shown, and addresses are cut to unsigned for display.
  Iutprintf(kMarker, 0, "Configuration of filters %d models\n", pi->topmodel + 1);
  Iutprintf(kMarker, 0, "Lvl: Model Planes (0   1   2)\n");
  for (int32_t s = 0; s <= pi->topmodel; ++s)
    Iutprintf(kMarker, 0, "%5d: %5d %5d (%5d %5d %5d)\n", s, pi->model[s], pi->modelnplanes[s],
              pi->modeltops[0][s], pi->modeltops[1][s], pi->modeltops[2][s]);
  int32_t levels = 0;
  // The number of rows printed is the deepest of the three stacks.
  for (int32_t p = 0; p < 3; ++p) levels = std::max(levels, pi->topfilter[p] + 1);
  for (int32_t l = 0; l < levels; ++l) {
    const char* names[3];
    unsigned addr[3];
    for (int32_t p = 0; p < 3; ++p) {
      F_FILE* f = l <= pi->topfilter[p] ? pi->filters[p][l] : nullptr;
      names[p] = f != nullptr ? GetFilterName(f) : "<None>";
      addr[p] = static_cast<unsigned>(reinterpret_cast<uintptr_t>(f));
    }
    Iutprintf(kMarker, 0, "     %5d %s (%09x) %5d %s (%09x) %5d %s (%09x)\n", l, names[0], addr[0], l,
              names[1], addr[1], l, names[2], addr[2]);
  }
}

extern "C" int32_t OpenReadFilters(public_imageread* pi) noexcept {
  // The recipe depends on the stored model (stage 0) and the wanted model. An unasked model keeps
  // the stored one.
  const int32_t stored = pi->model[0];
  const int32_t wanted = pi->usrwant.model != -1 ? pi->usrwant.model : stored;
  auto storedIs = [&](int32_t m) { return stored == m; };
  int32_t rc = 0;
  // A stored model outside 0 to 3 gets no model conversion, only the per-plane steps.
  if (wanted == stored || stored < 0 || stored > 3) {
    // RGBLUT to RGBLUT has its own recipe because a change of resolution or bits has to rebuild
    // the table.
    rc = storedIs(IMAGE_MODEL_RGBLUT) && wanted == stored ? convlut2lut(pi) : convsamemodel(pi);
  } else if (wanted == IMAGE_MODEL_GRAY) {
    // The last branch takes the remaining stored model here, RGBLUT.
    rc = storedIs(IMAGE_MODEL_RGB)    ? convrgb2gray(pi)
         : storedIs(IMAGE_MODEL_CMYK) ? convcmyk2gray(pi)
                                      : convlut2gray(pi);
  } else if (wanted == IMAGE_MODEL_RGB) {
    rc = storedIs(IMAGE_MODEL_CMYK) ? convcmyk2rgb(pi) : convlut2rgb(pi);  // gray or RGBLUT
  } else if (wanted == IMAGE_MODEL_CMYK) {
    // Conversions to CMYK are not built: the stored planes are delivered as they are.
    if (storedIs(IMAGE_MODEL_GRAY))
      Iutprintf(kMarker, 4, "%s: Ignoring GRAY to CMYK model transform\n", "OpenReadFilters");
    else if (storedIs(IMAGE_MODEL_RGB))
      Iutprintf(kMarker, 4, "%s: Ignoring RGB to CMYK  model transform\n", "OpenReadFilters");
    else
      Iutprintf(kMarker, 4, "%s: Ignoring RGBLUT to CMYK model transform\n", "OpenReadFilters");
    // This returns before the configuration is printed. No filter is stacked above the bases, so
    // each plane reads as stored.
    return 0;
  } else if (wanted == IMAGE_MODEL_RGBLUT) {
    // The last branch takes the remaining stored model here, CMYK.
    rc = storedIs(IMAGE_MODEL_GRAY)  ? convgray2lut(pi)
         : storedIs(IMAGE_MODEL_RGB) ? convrgb2lut(pi)
                                     : convcmyk2lut(pi);
  } else {
    rc = convsamemodel(pi);
  }
  if (rc < 0) return rc;
  // The configuration is printed only at verbosity 0 or below.
  if (IutGetVerbosity() <= 0) PrintReadFilters(pi);
  return 0;
}

// ---- Reader API -------------------------------------------------------------------------------

extern "C" void IrdCompleteOpen(public_imageread* pi) noexcept {
  // Each plane up to the reader's maxplanes gets a base filter reading plane `plane` of pi. The
  // first failed install stops the loop, and later planes get none.
  for (int32_t plane = 0; plane < pi->maxplanes && plane < IMAGE_MAX_PLANES; ++plane) {
    velrflt_param p{plane, pi};
    F_FILE* f = F_ffilter(nullptr, &VelLoranFilter, &p);
    if (f == nullptr) {
      Iutprintf(kMarker, 8, "Velloran base filter install failed.\n");
      break;
    }
    pi->filters[plane][0] = f;
    pi->topfilter[plane] = 0;
  }
  // Clearing the wants makes the first positioning deliver the page as stored unless a transform
  // is given before it.
  clear(pi->usrwant);
}

extern "C" KMX_API public_imageread* IrdOpen(const char* filename, int32_t index) noexcept {
  // An index past the table is refused like a negative one rather than read past it.
  if ((index < 0 && index != -4) || index >= IMAGETABLE_ROWS) return nullptr;
  public_imageread* pi = nullptr;
  // An index of -4, or a format whose open returned null, falls through to detection by content.
  if (index != -4 && imagetable[index].image_index != nullptr)
    pi = imagetable[index].image_index(&imagetable[index], filename);
  if (pi == nullptr) {
    // Detection gives null when no sniffer, or more than one, recognises the file.
    const char* ext = IrdFileFormat(filename);
    if (ext == nullptr) return nullptr;
    Iutprintf(kMarker, 4, "Openning %s as a %s file.\n", filename, ext);
    // The detected name is looked up like an explicit type, and a detected format without a reader
    // open ends the attempt.
    const int32_t found = IrdTypeIndex(nullptr, ext);
    if (found < 0 || imagetable[found].image_index == nullptr) return nullptr;
    pi = imagetable[found].image_index(&imagetable[found], filename);
    if (pi == nullptr) return nullptr;
  }
  IrdCompleteOpen(pi);
  return pi;
}

extern "C" KMX_API public_imageread* IrdOpenMemory(unsigned char* buf, int32_t cnt,
                                                   image_transform* pgtrans) noexcept {
  if (buf == nullptr || pgtrans == nullptr) return nullptr;
  // The shared memory entry stands for the format. cnt is passed on without a check here.
  public_imageread* pi = index_memfile(&memory_imagetableentry, buf, cnt, pgtrans);
  if (pi != nullptr) IrdCompleteOpen(pi);
  return pi;
}

extern "C" KMX_API public_imageread* IrdOpenCallback(velr_readcallback ReadCallback, void* env,
                                                     image_transform* pgtrans) noexcept {
  if (ReadCallback == nullptr || pgtrans == nullptr) return nullptr;
  public_imageread* pi = index_callfile(&memory_imagetableentry, ReadCallback, env, pgtrans);
  if (pi != nullptr) IrdCompleteOpen(pi);
  return pi;
}

extern "C" KMX_API int32_t IrdReplaceTransform(public_imageread* ipdata, image_transform* itdata) noexcept {
  if (ipdata == nullptr || itdata == nullptr) return -11;
  // The whole want is replaced, so its -1 fields mean "keep as stored". The finals are derived
  // from it at the next IrdPosition.
  ipdata->usrwant = *itdata;
  return 0;
}

extern "C" KMX_API int32_t IrdModifyTransform(public_imageread* ipdata, image_transform* itdata) noexcept {
  if (ipdata == nullptr || itdata == nullptr) return -11;
  image_transform& u = ipdata->usrwant;
  const image_transform& t = *itdata;
  // Only fields given as something other than -1 change, so this call cannot set a want back to
  // -1; IrdReplaceTransform can.
  if (t.model != -1) u.model = t.model;
  if (t.format != -1) u.format = t.format;
  if (t.bitsPerSample != -1) u.bitsPerSample = t.bitsPerSample;
  if (t.width != -1) u.width = t.width;
  if (t.height != -1) u.height = t.height;
  if (t.hres != -1) u.hres = t.hres;
  if (t.vres != -1) u.vres = t.vres;
  if (t.photometric != -1) u.photometric = t.photometric;
  if (t.orient != -1) u.orient = t.orient;
  return 0;
}

namespace {

image_page* position(public_imageread* pi, int32_t page) {
  image_page& up = pi->userpage;
  // All per-page state is reset before the format's callback runs, so nothing from the previous
  // page leaks into this one.
  pi->page = page;
  pi->plane = 0;
  up.nplanes = 1;
  up.plane = 0;
  for (int i = 0; i < IMAGE_MAX_PLANES; ++i) {
    clear(up.initials[i]);
    clear(up.finals[i]);
  }
  clear(up.initial);
  clear(up.final);
  up.initial.model = kSentinel;
  up.initials[0].model = kSentinel;
  // firstread stays 0 until the end, so any failure below leaves no filter build pending.
  pi->firstread = 0;
  if (pi->filepos == nullptr) return nullptr;
  image_page* result = pi->filepos(pi, page);
  if (result == nullptr) return nullptr;
  // Equal models mean the callback set neither of the two (both still kSentinel) or set both to
  // the same value. Both cases are refused.
  if (up.initial.model == up.initials[0].model) {
    Iutprintf(kMarker, 8, "imgread: Invalid update of initials (%d,%d) by position.\n", up.initial.model,
              up.initials[0].model);
    return nullptr;
  }
  // Whichever of the two the callback set is copied to the other.
  if (up.initial.model == kSentinel)
    up.initial = up.initials[0];
  else
    up.initials[0] = up.initial;
  if (up.nplanes < 1 || up.nplanes > IMAGE_MAX_PLANES) {
    Iutprintf(kMarker, 8, "%s: page of %d planes.\n", "IrdPosition", up.nplanes);
    return nullptr;
  }
  // Unset fields are only reported, and the page goes on.
  for (int32_t i = 0; i < up.nplanes; ++i)
    if (anyUnset(up.initials[i]))
      Iutprintf(kMarker, 8, "Datatype position callback did not set all initials.\n");

  // The model stack starts over with the stored model.
  pi->topmodel = 0;
  // The model stack starts again at stage 0 with the stored model, and no filter is yet part of
  // any stage.
  pi->model[0] = up.initials[0].model;
  pi->modelnplanes[0] = up.nplanes;
  for (int32_t i = 0; i < IMAGE_MAX_PLANES; ++i) {
    pi->modelplanes[i][0] = i;
    pi->modeltops[i][0] = 0;
  }
  const int32_t storedModel = up.initials[0].model;
  const int32_t stored = up.nplanes;
  // The finals are derived for each stored plane from its own initial and the shared want.
  for (int32_t i = 0; i < stored; ++i)
    if (PreCalcFilters(pi, &up.initials[i], &up.finals[i], &pi->usrwant) != 0) return nullptr;
  up.final = up.finals[0];

  // Each base stream is flushed, its error cleared and restarted, so the new page is read from its
  // own start.
  for (int32_t i = 0; i < IMAGE_MAX_PLANES; ++i) {
    if (pi->topfilter[i] < 0 || !isBase(pi->filters[i][0])) continue;
    F_FILE* base = pi->filters[i][0];
    F_fflush(base);
    F_clearerr(base);
    VelrRestart(base);
  }

  const int32_t target = up.finals[0].model;
  // The delivered plane count follows the final model. For RGB from a gray or table page, the
  // green and blue planes take the red plane's final description.
  if (target == IMAGE_MODEL_RGB) {
    up.nplanes = 3;
    if (storedModel == IMAGE_MODEL_GRAY || storedModel == IMAGE_MODEL_RGBLUT)
      up.finals[1] = up.finals[2] = up.finals[0];
  } else if (target == IMAGE_MODEL_CMYK) {
    up.nplanes = 6;
  } else if (target == IMAGE_MODEL_RGBLUT) {
    up.nplanes = 2;
    // The table plane is 3 samples wide and 256 rows, 8-bit uncompressed, with no rotation.
    up.finals[1] = up.finals[0];
    up.finals[1].format = IMAGE_COMPRESS_NONE;
    up.finals[1].width = 3;
    up.finals[1].height = 256;
    up.finals[1].bitsPerSample = 8;
    up.finals[1].orient = ZERO_ROTATION;
  } else {
    up.nplanes = 1;
  }

  // The page's sizes come from a file: refuse, before anything is allocated for them,
  // a page whose planes or the buffers they imply exceed the library's limits.
  for (int32_t i = 0; i < IMAGE_MAX_PLANES; ++i) {
    for (const image_transform* t : {&up.initials[i], &up.finals[i]}) {
      // Initials are checked only for stored planes and finals only for delivered planes, and a
      // plane whose two sides are both -1 is skipped.
      if ((i >= stored && t == &up.initials[i]) || (i >= up.nplanes && t == &up.finals[i])) continue;
      if (t->width == -1 && t->height == -1) continue;
      // Samples above 8 bits round up to whole bytes, so 12 or 16 bits give 2 bytes and up to 8
      // bits give 1.
      const int64_t bytes = t->bitsPerSample > 8 ? (t->bitsPerSample + 7) / 8 : 1;
      // A height of 0 or less is checked as 1, so only the width can refuse such a plane.
      if (VelrPlaneOk("IrdPosition", t->width, t->height > 0 ? t->height : 1, bytes) != 0) return nullptr;
    }
  }
  // The filters are built lazily, by the first read after this successful positioning.
  pi->firstread = 1;
  return result;
}

}  // namespace

extern "C" KMX_API image_page* IrdPosition(public_imageread* pi, int32_t page) noexcept {
  if (pi == nullptr) return nullptr;
  // Every filter above the base filters goes, so the new page's recipe starts from the bare
  // planes.
  CloseReadFilters(pi, 1);
  // A failed read of the last page is not the new page's.
  for (int32_t plane = 0; plane < IMAGE_MAX_PLANES; ++plane)
    if (isBase(pi->filters[plane][0])) F_fseterror(pi->filters[plane][0], 0);
  // A page outside 0 to pagecount - 1 is refused after the filters are already closed.
  if (page < 0 || page >= pi->pagecount) return nullptr;
  image_page* result = position(pi, page);
  // A page that failed to position is not read: reading waits for a good positioning.
  if (result == nullptr) pi->page = -1;
  return result;
}

extern "C" KMX_API image_page* IrdSetPlane(public_imageread* pi, int32_t plane) noexcept {
  if (pi == nullptr) return nullptr;
  image_page& up = pi->userpage;
  // Planes are counted among those delivered, such as 0 to 2 for RGB, not among those stored.
  if (plane < 0 || plane >= up.nplanes) return nullptr;
  pi->plane = plane;
  up.plane = static_cast<int16_t>(plane);
  // initial and final mirror the chosen plane's entries for callers that read the single-plane
  // fields.
  up.initial = up.initials[plane];
  up.final = up.finals[plane];
  return &up;
}

extern "C" KMX_API int32_t IrdApplyTransform(public_imageread* ipdata, image_transform* /*itdata*/) noexcept {
  if (ipdata == nullptr) return -11;
  // The filters are already built, or no positioning is pending; nothing is rebuilt here, and a
  // new want needs a new IrdPosition.
  if (ipdata->firstread == 0) return 0;
  ipdata->firstread = 0;
  return OpenReadFilters(ipdata);
}

extern "C" KMX_API int32_t IrdRead(public_imageread* ipdata, unsigned char* startbuf,
                                   int32_t maxcnt) noexcept {
  if (ipdata == nullptr) return -11;
  // A failed positioning leaves page at -1.
  if (ipdata->page < 0) {
    Iutprintf(kMarker, 8, "%s: the reader is not positioned.\n", "IrdRead");
    return -1;
  }
  // firstread is cleared before building, so the build is attempted once per positioning.
  if (ipdata->firstread != 0) {
    ipdata->firstread = 0;
    const int32_t rc = OpenReadFilters(ipdata);
    if (rc < 0) return rc;
  }
  // A null or empty buffer still triggers the build above, then reads nothing.
  if (startbuf == nullptr || maxcnt <= 0) return 0;
  const int32_t plane = ipdata->plane;
  F_FILE* top = plane >= 0 && plane < IMAGE_MAX_PLANES ? topOf(ipdata, plane) : nullptr;
  if (top == nullptr) {
    // A plane the page names but no stream serves (CMYK asked of an RGB page): empty.
    Iutprintf(kMarker, 4, "%s: plane %d has no data.\n", "IrdRead", plane);
    return 0;
  }
  const int32_t got = F_fread(startbuf, 1, maxcnt, top);
  // A base stream that delivered data is trusted as is. Errors are looked for when nothing came,
  // or when the data came through filters.
  if (got == 0 || !isBase(top)) {
    // Data that ended early because the format reader failed (a file cut short, -8; damaged
    // data): the reader's failure, which a base stream holds. Read through filters it is
    // reported as soon as it is known, as is a filter's own failure on its data (an invalid
    // code of a decoding filter): a filter above may take it for the end of its data, or make
    // up what it could not read (the scaling filters pad the rows they miss), and deliver a
    // whole plane. A filter may read other planes than its own (a palette made of three), so
    // every plane's stack is asked, the reader's failure first.
    for (int32_t p = 0; p < IMAGE_MAX_PLANES; ++p) {
      F_FILE* base = ipdata->filters[p][0];
      if (!isBase(base)) continue;
      const int code = F_ferror(base);
      // Positive error codes become -1, and negative ones such as -8 are returned unchanged.
      if (code != 0) return code < 0 ? code : -1;
    }
    for (int32_t p = 0; p < IMAGE_MAX_PLANES; ++p) {
      if (!isBase(ipdata->filters[p][0])) continue;
      F_FILE* t = topOf(ipdata, p);
      const int code = t != nullptr ? F_ferror(t) : 0;
      if (code != 0) return code < 0 ? code : -1;
    }
  }
  return got;
}

extern "C" KMX_API int32_t IrdClose(public_imageread* pi) noexcept {
  if (pi == nullptr) return -11;
  // The exact-size map is keyed by the reader's address, so this reader's entry is reset before it
  // closes.
  kmx::velloran::SetScaledSize(pi, kmx::velloran::ScaledSize{});
  CloseReadFilters(pi, 0);
  // The result is the format's end callback's result, or 0 when it has none.
  return pi->fileend != nullptr ? pi->fileend(pi) : 0;
}

// ---- Exact sizes ---------------------------------------------------------------------------------

namespace {

// The exact sizes set, by reader: few readers at a time have one (a conversion's input).
std::mutex scaledLock;
std::unordered_map<const public_imageread*, kmx::velloran::ScaledSize>& scaledSizes() {
  // The map is allocated once and never deleted, so it stays usable for calls made during static
  // destruction.
  static auto* sizes = new std::unordered_map<const public_imageread*, kmx::velloran::ScaledSize>();
  return *sizes;
}

}  // namespace

namespace kmx::velloran {

void SetScaledSize(const public_imageread* pi, const ScaledSize& size) noexcept {
  if (pi == nullptr) return;
  const std::lock_guard<std::mutex> hold(scaledLock);
  auto& sizes = scaledSizes();
  // A size counts only with its resolution set and a side of at least 1. Both pairs unusable erase
  // the entry, for example hres -1 together with height 0.
  const bool none = (size.hres == -1 || size.width < 1) && (size.vres == -1 || size.height < 1);
  if (none) {
    sizes.erase(pi);
    return;
  }
  try {
    // operator[] may allocate and throw bad_alloc, which must not leave this noexcept function.
    sizes[pi] = size;
  } catch (...) {
    // No memory for the entry: the page is scaled by the ratio of the resolutions.
    Iutprintf(kMarker, 8, "%s: out of memory.\n", "SetScaledSize");
  }
}

ScaledSize ScaledSizeOf(const public_imageread* pi) noexcept {
  const std::lock_guard<std::mutex> hold(scaledLock);
  const auto& sizes = scaledSizes();
  const auto it = sizes.find(pi);
  // An absent entry gives a default ScaledSize.
  return it != sizes.end() ? it->second : ScaledSize{};
}

bool ScaledSide(int32_t side, int32_t wanted, int32_t stored, int32_t* out) noexcept {
  // A stored resolution of 0 or less leaves the side unscaled.
  const float ratio = stored > 0 ? static_cast<float>(wanted) / static_cast<float>(stored) : 1.0F;
  // The product is truncated toward zero later: 1700 at ratio 0.5 gives 850, and 1701 gives 850 as
  // well.
  const float v = static_cast<float>(side) * ratio;
  // -2^31 and 2^31 are exact in single precision: every float from the one below the other fits.
  if (!(v >= -2147483648.0F && v < 2147483648.0F)) return false;
  *out = static_cast<int32_t>(v);
  // NaN fails the range test too, because every comparison with it is false.
  return true;
}

int32_t ExactWidth(const public_imageread* pi, const image_transform* want) noexcept {
  if (want == nullptr || want->hres == -1) return -1;
  const ScaledSize s = ScaledSizeOf(pi);
  // The exact width applies only when it was set for the same hres that is wanted now.
  return s.hres == want->hres && s.width >= 1 ? s.width : -1;
}

int32_t ExactHeight(const public_imageread* pi, const image_transform* want) noexcept {
  if (want == nullptr || want->vres == -1) return -1;
  const ScaledSize s = ScaledSizeOf(pi);
  return s.vres == want->vres && s.height >= 1 ? s.height : -1;
}

}  // namespace kmx::velloran

// ---- Whole pixels -------------------------------------------------------------------------------

namespace kmx::velloran {

PixelRead PixelSource(public_imageread* pi, int32_t samples) noexcept {
  static const PixelOffer kOffers[] = {PnmPixelOffer, JpegPixelOffer, TiffPixelOffer};
  // Only an already positioned reader qualifies, and only for 1 or 3 samples per pixel.
  if (pi == nullptr || pi->page < 0 || (samples != 1 && samples != 3)) return nullptr;
  // The format first: a reader that offers nothing is left exactly as it was.
  PixelRead read = nullptr;
  // The offers are tried in order (PNM, JPEG, TIFF), and the first non-null reader function wins.
  for (PixelOffer offer : kOffers)
    if ((read = offer(pi, samples)) != nullptr) break;
  if (read == nullptr) return nullptr;
  if (pi->firstread != 0) {
    pi->firstread = 0;
    // On failure the half-built stacks are removed and the build is made pending again.
    if (OpenReadFilters(pi) < 0) {
      // Left for the first IrdRead to build again, which reports the failure.
      CloseReadFilters(pi, 1);
      pi->topmodel = 0;
      pi->firstread = 1;
      return nullptr;
    }
  }
  const image_page& up = pi->userpage;
  // Any added model stage, or a delivered plane count other than samples, means the page needs
  // conversion, so no direct pixel source is given.
  if (pi->topmodel != 0 || up.nplanes != samples) return nullptr;
  for (int32_t p = 0; p < samples; ++p) {
    // Only the base stream: the plane is delivered as stored.
    if (pi->topfilter[p] != 0 || !isBase(pi->filters[p][0])) return nullptr;
    const image_transform& t = up.initials[p];
    // Each stored plane must be uncompressed 8-bit for its pixels to be handed over as stored.
    if (t.bitsPerSample != 8 || t.format != IMAGE_COMPRESS_NONE) return nullptr;
  }
  return read;
}

}  // namespace kmx::velloran
