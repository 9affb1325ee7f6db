// video_attrs.cpp: the byte-order conversion of the video attribute record.
#include "video_attrs.h"

#include <cstring>
#include <utility>

extern "C" {

KMX_ATTRS_API void _conv2bytes(unsigned char* p) noexcept { std::swap(p[0], p[1]); }

KMX_ATTRS_API void _conv4bytes(unsigned char* p) noexcept {
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}

KMX_ATTRS_API void DBvPrepareAttrs(PTAVOVideoAttrs attrs) noexcept {
  if (attrs == nullptr) return;
  const uint16_t probe = 12;
  unsigned char bytes[2];
  std::memcpy(bytes, &probe, 2);
  if (bytes[1] == 12) return;  // big-endian host: the exchange form is host order
  auto* r = reinterpret_cast<unsigned char*>(attrs);
  for (int off : {0, 4, 28}) _conv4bytes(r + off);
  for (int off : {32, 34}) _conv2bytes(r + off);
  for (int off : {36, 40}) _conv4bytes(r + off);
  for (int off : {44, 46}) _conv2bytes(r + off);
  _conv4bytes(r + 48);
  for (int off : {52, 54, 56}) _conv2bytes(r + off);
}

}  // extern "C"
