// filter_stubs.cpp: stand-ins for the decode, encode, run-end and LZW filter descriptors
// that the registry names but that are not built yet. Each refuses every open (-1), so
// that installing one fails cleanly. A filter that is built deletes its line here and
// defines its descriptor in its own file.

#include "velrfilt.h"

namespace {
int refuseOpen(F_FILE*, void*) noexcept { return -1; }
}  // namespace

#define VELR_STUB_FILTER(name) \
  KMX_API filter name = {refuseOpen, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

VELR_STUB_FILTER(VelrDecodeFilter)
VELR_STUB_FILTER(VelrDzbyteFilter)
VELR_STUB_FILTER(VelrDrle8Filter)
VELR_STUB_FILTER(VelrEncodeFilter)
VELR_STUB_FILTER(VelrPsrleFilter)
VELR_STUB_FILTER(VelrEnclzwFilter)
VELR_STUB_FILTER(VelrDeclzwFilter)
VELR_STUB_FILTER(VelrRunDecodeFilter)
VELR_STUB_FILTER(VelrRunEncodeFilter)
VELR_STUB_FILTER(VelrRunScaleFilter)
VELR_STUB_FILTER(VelrEncGifFilter)
VELR_STUB_FILTER(VelrRunToGrayFilter)
VELR_STUB_FILTER(VelrRunCropFilter)
VELR_STUB_FILTER(VelrRunRotateFilter)
// The JBIG filters refuse every open for good; the others until they are built.
VELR_STUB_FILTER(VelrDecJbigFilter)
VELR_STUB_FILTER(VelrEncJbigFilter)
