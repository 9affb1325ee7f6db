// jpeg_int.h: what the JPEG reader tells of the decoded rows it holds.
//
// The reader decodes whole rows, the samples of a pixel side by side, and hands each plane
// its samples; a row is held until every plane has read it. Planes read far apart make it
// hold many rows.
#ifndef KMX_VELLORAN_JPEG_INT_H
#define KMX_VELLORAN_JPEG_INT_H

#include <cstdint>

#include "velloran.h"

namespace kmx::velloran {

// The most decoded rows the JPEG reader held at once since its page was positioned; -1 for
// a reader of another format.
int64_t JpegWindowPeak(public_imageread* pi) noexcept;

}  // namespace kmx::velloran

#endif
