// image_attrs.cpp: the byte-order conversion of the image attribute record.
#include "image_attrs.h"

#include <cstring>
#include <initializer_list>

extern "C" KMX_ATTRS_API void DBiPrepareAttrs(TAVOImageAttrs* attrs) noexcept {
  if (attrs == nullptr) return;
  const uint16_t probe = 12;
  unsigned char bytes[2];
  std::memcpy(bytes, &probe, 2);
  if (bytes[1] == 12) return;  // big-endian: already in order
  for (int32_t* v : {&attrs->width, &attrs->height, &attrs->numColors}) {
    unsigned char b[4];
    std::memcpy(b, v, 4);
    unsigned char r[4] = {b[3], b[2], b[1], b[0]};
    std::memcpy(v, r, 4);
  }
}
