// ioca_int.h: what the IOCA segment file reader shares with the readers of image objects
// that carry IOCA segments inside other formats (internal to the library).
#ifndef KMX_VELLORAN_IOCA_INT_H
#define KMX_VELLORAN_IOCA_INT_H

#include <cstdint>

namespace kmx::velloran {

// The compression_code of an Image Encoding parameter's compression identifier: KTX MMR,
// none, ABIC, Group 3 1-D, Group 3 2-D (K = 4) or Group 4; IMAGE_COMPRESS_INVALID after a
// diagnostic for any other identifier, so that such a page fails at positioning instead of
// being read as raster rows.
int16_t IocaReadingFormat(int id);

}  // namespace kmx::velloran

#endif  // KMX_VELLORAN_IOCA_INT_H
