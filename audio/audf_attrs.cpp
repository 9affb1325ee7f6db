// audf_attrs.cpp: the byte-order conversion of the audio attribute record between the
// exchange form a user supplies (numbers big-endian) and host order.
#include <cstdint>

#include "audio_attrs.h"

namespace {

// Reverse the 2 or 4 bytes at p in place.
void _conv2bytes(void* p) {
  auto* b = static_cast<unsigned char*>(p);
  const unsigned char t = b[0];
  b[0] = b[1];
  b[1] = t;
}

void _conv4bytes(void* p) {
  auto* b = static_cast<unsigned char*>(p);
  unsigned char t = b[0];
  b[0] = b[3];
  b[3] = t;
  t = b[1];
  b[1] = b[2];
  b[2] = t;
}

// The host's order, decided at each call: the byte at the higher address of a 16-bit 12.
bool bigEndianHost() {
  const uint16_t probe = 12;
  return reinterpret_cast<const unsigned char*>(&probe)[1] == 12;
}

}  // namespace

extern "C" KMX_ATTRS_API void DBaPrepareAttrs(PTAVOAudioAttrs attrs) noexcept {
  if (attrs == nullptr || bigEndianHost()) return;
  // In record order; the fields are unaligned inside the packed record, so each is reversed
  // through its bytes.
  _conv2bytes(&attrs->usAlignValue);
  _conv2bytes(&attrs->usBitsPerSample);
  _conv2bytes(&attrs->usNumChannels);
  _conv2bytes(&attrs->usNumTracks);
  _conv2bytes(&attrs->usTicksPerSec);
  _conv2bytes(&attrs->usTicksPerQNote);
  _conv4bytes(&attrs->ulBytesPerSec);
  _conv4bytes(&attrs->ulDuration);
  _conv4bytes(&attrs->ulSamplingRate);
}
