// velrfilt.cpp: the base filter that reads a plane from a format reader, the bit-pad
// descriptor, the name registry filterlist and GetFilterName, and the shared flush.

#include "velrfilt.h"

#include "iutprintf_int.h"
#include "registry_int.h"
#include "scaling_int.h"
#include "velrfilt_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

// The base filter's state: the open reader and the plane it delivers; the bytes of the plane
// delivered since the page was positioned, and what had been told to the person converting
// by then.
struct env {
  public_imageread* pi;
  int32_t plane;
  int64_t delivered;
  uint64_t toldAtStart;
};

// The bytes of the base's plane as the page stores it, when it is raster data whose size its
// description gives (uncompressed, not a colour table) read from a file; -1 otherwise. The
// memory and callback readers deliver what their caller gives, and a merged reader what its
// two readers deliver (each of which checks its own file).
int64_t storedBytes(const env* e) {
  const public_imageread* pi = e->pi;
  if (pi->image_code == memory_imagetableentry.image_code ||
      pi->image_code == merge_imagetableentry.image_code)
    return -1;
  if (e->plane < 0 || e->plane >= pi->modelnplanes[0] || e->plane >= IMAGE_MAX_PLANES) return -1;
  const image_transform& t = pi->userpage.initials[e->plane];
  if (pi->userpage.initials[0].model == IMAGE_MODEL_RGBLUT && e->plane == 1) return -1;
  if (t.format != IMAGE_COMPRESS_NONE || t.width <= 0 || t.height <= 0 || t.bitsPerSample <= 0) return -1;
  return (int64_t{t.width} * t.bitsPerSample + 7) / 8 * t.height;
}

// Whether the base's plane holds coded data (0: not coded) and, if so, whether a decoding
// filter reads them that fails a plane of known height whose data end early (1), or nothing
// does: they go out as stored, or to the zero-run decoder, which fills the rest with zeros (2).
int codedPlane(const env* e) {
  const public_imageread* pi = e->pi;
  if (e->plane < 0 || e->plane >= IMAGE_MAX_PLANES) return 0;
  const image_transform& t = pi->userpage.initials[e->plane];
  if (t.format == IMAGE_COMPRESS_NONE || t.format == IMAGE_COMPRESS_RUNENDS) return 0;
  const bool judged = pi->topfilter[e->plane] > 0 && t.format != IMAGE_COMPRESS_ZBYTE && t.height > 0;
  return judged ? 1 : 2;
}

// A plane whose reader ended it before the rows its page declares (a file cut short) ends with
// -8 on the stream, and the person converting is told the row where the data end, unless the
// reader told something about the page itself; a reader's failure (got < 0) stays on the
// stream. Coded data a reader fails with -8 (the file ends inside them) end there for the
// decoder above, which finds the row they end before and fails the plane; where none does,
// they fail with -8 and the person converting is told. False when the stream ends without a
// failure.
bool endsEarly(F_FILE* f, env* e, int32_t got) {
  const int64_t whole = storedBytes(e);
  const bool cut = whole >= 0 && e->delivered < whole && (got == 0 || got == -8);
  if (got >= 0 && !cut) return false;
  const int coded = got == -8 ? codedPlane(e) : 0;
  if (coded == 1) return false;
  if (!kmx::velloran::toldSince(e->toldAtStart)) {
    if (cut) {
      const image_transform& t = e->pi->userpage.initials[e->plane];
      const int64_t rowBytes = (int64_t{t.width} * t.bitsPerSample + 7) / 8;
      kmx::velloran::tellDataEnd(kmx::velloran::ReaderKeyword(e->pi), e->delivered / rowBytes + 1,
                                 e->delivered % rowBytes != 0, nullptr, nullptr);
    } else if (coded == 2) {
      kmx::velloran::tellUser(8, "%s: the file ends inside the page's coded data, after %lld bytes of them",
                              kmx::velloran::formatName(kmx::velloran::ReaderKeyword(e->pi)).c_str(),
                              static_cast<long long>(e->delivered));
    }
  }
  F_fseterror(f, got < 0 ? got : -8);
  return true;
}

}  // namespace

int kmx::filters::drainFlush(F_FILE* f) noexcept {
  if ((f->flags & F_S_EOF) != 0 || (f->oflags & F_O_READ) == 0 || f->fd == nullptr) return 0;
  unsigned char sink[4096];
  while (F_fread(sink, 1, sizeof sink, f->fd) > 0) {
  }
  return 0;
}

// ---- Base filter ------------------------------------------------------------------------

extern "C" int VelrOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const velrflt_param*>(parms);
  if (p == nullptr || p->pi == nullptr || p->pi->fileread == nullptr) {
    Iutprintf(kMarker, 8, "%s: NULL parameter.\n", "VelrOpen");
    return -1;
  }
  auto* e = new (std::nothrow) env{p->pi, p->plane, 0, kmx::velloran::toldSerial()};
  if (e == nullptr) return -1;
  f->envP = e;
  return 0;
}

extern "C" int VelrRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* e = kmx::filters::workOf<env>(f);
  int32_t got = e->pi->fileread(e->pi, dest, count, e->plane);
  // A short read is asked again: a reader delivers what a file cut short holds, and only
  // the next read reports the failure.
  while (got > 0 && got < count) {
    const int32_t more = e->pi->fileread(e->pi, dest + got, count - got, e->plane);
    if (more < 0) {
      e->delivered += got;
      endsEarly(f, e, more);
      F_fseteof(f);
      return got;
    }
    if (more == 0) break;
    got += more;
  }
  if (got > 0) e->delivered += got;
  if (got < count) {
    Iutprintf(kMarker, 0, "Velrfilt: EOF set for plane %d\n", e->plane);
    F_fseteof(f);
    // The reader's own code stays on the stream: a filter above that takes a failed read for
    // the end of its data still lets IrdRead report it; so does a plane that ends before
    // its rows.
    if (!endsEarly(f, e, got < 0 ? got : 0) && got < 0) return 0;  // coded data a decoder ends
  }
  return got;  // a negative result reaches the caller of F_fread as an error
}

extern "C" void VelrRestart(F_FILE* f) noexcept {
  auto* e = f != nullptr && f->rtns == &VelLoranFilter ? kmx::filters::workOf<env>(f) : nullptr;
  if (e == nullptr) return;
  e->delivered = 0;
  e->toldAtStart = kmx::velloran::toldSerial();
}

extern "C" int VelrClose(F_FILE* f) noexcept {
  if (f->envP != nullptr) return kmx::filters::closeWork<env>(f);
  return 0;
}

KMX_API filter VelLoranFilter = {VelrOpen, VelrRead, nullptr,   nullptr, nullptr,
                                 nullptr,  nullptr,  VelrClose, nullptr};

KMX_API filter VelrBitpadFilter = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr};

// ---- Registry ---------------------------------------------------------------------------

namespace {

// Every entry takes no parameters by name; its name is the name of its descriptor.
namedfilter entries[VELR_FILTER_COUNT] = {
    {&VelLoranFilter, 0, "VelLoranFilter"},           {&VelrGrayFilter, 0, "VelrGrayFilter"},
    {&VelrCropFilter, 0, "VelrCropFilter"},           {&VelrDecodeFilter, 0, "VelrDecodeFilter"},
    {&VelrDzbyteFilter, 0, "VelrDzbyteFilter"},       {&VelrDrle8Filter, 0, "VelrDrle8Filter"},
    {&VelrEncodeFilter, 0, "VelrEncodeFilter"},       {&VelrDitherFilter, 0, "VelrDitherFilter"},
    {&VelrHalftoneFilter, 0, "VelrHalftoneFilter"},   {&VelrScaleFilter, 0, "VelrScaleFilter"},
    {&VelrScalingFilter, 0, "VelrScalingFilter"},     {&VelrClr2bwFilter, 0, "VelrClr2bwFilter"},
    {&VelrRgb2lutFilter, 0, "VelrRgb2lutFilter"},     {&VelrCmyk2bwFilter, 0, "VelrCmyk2bwFilter"},
    {&VelrLut2bwFilter, 0, "VelrLut2bwFilter"},       {&VelrLut2rgbFilter, 0, "VelrLut2rgbFilter"},
    {&VelrBlackFilter, 0, "VelrBlackFilter"},         {&VelrFlipFilter, 0, "VelrFlipFilter"},
    {&VelrBitpadFilter, 0, "VelrBitpadFilter"},       {&VelrRotateFilter, 0, "VelrRotateFilter"},
    {&VelrPsrleFilter, 0, "VelrPsrleFilter"},         {&VelrEnclzwFilter, 0, "VelrEnclzwFilter"},
    {&VelrDeclzwFilter, 0, "VelrDeclzwFilter"},       {&VelrRunDecodeFilter, 0, "VelrRunDecodeFilter"},
    {&VelrRunEncodeFilter, 0, "VelrRunEncodeFilter"}, {&VelrRunScaleFilter, 0, "VelrRunScaleFilter"},
    {&VelrEncGifFilter, 0, "VelrEncGifFilter"},       {&VelrBw2lutFilter, 0, "VelrBw2lutFilter"},
    {&VelrRunToGrayFilter, 0, "VelrRunToGrayFilter"}, {&VelrRunCropFilter, 0, "VelrRunCropFilter"},
    {&VelrRunRotateFilter, 0, "VelrRunRotateFilter"}, {&VelrDecJbigFilter, 0, "VelrDecJbigFilter"},
    {&VelrEncJbigFilter, 0, "VelrEncJbigFilter"},
};

}  // namespace

KMX_API namedfilter* filterlist[VELR_FILTER_COUNT + 1] = {
    &entries[0],  &entries[1],  &entries[2],  &entries[3],  &entries[4],  &entries[5],  &entries[6],
    &entries[7],  &entries[8],  &entries[9],  &entries[10], &entries[11], &entries[12], &entries[13],
    &entries[14], &entries[15], &entries[16], &entries[17], &entries[18], &entries[19], &entries[20],
    &entries[21], &entries[22], &entries[23], &entries[24], &entries[25], &entries[26], &entries[27],
    &entries[28], &entries[29], &entries[30], &entries[31], &entries[32], nullptr};

extern "C" KMX_API const char* GetFilterName(F_FILE* f) noexcept {
  // The planes of a page resized together are resized as VelrScalingFilter resizes one.
  if (f != nullptr && f->rtns == &kmx::filters::PlaneScalingFilter) return "VelrScalingFilter";
  if (f != nullptr) {
    for (namedfilter** e = filterlist; *e != nullptr; ++e)
      if ((*e)->flP == f->rtns) return (*e)->name;
  }
  return "UnknownFilter";
}
