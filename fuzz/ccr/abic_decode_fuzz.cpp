// abic_decode_fuzz.cpp: fuzz target of the ABIC decoder (decline with algorithm code -1).
// The first two input bytes give the line width (big-endian, 1 to 4096), the rest is the
// coded data; decoding stops when the data runs out or after a bounded number of lines.
#include <stdint.h>

#include "decode_in_pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned width = 1 + ((unsigned{data[0]} << 8 | data[1]) % kmxfuzz::kMaxWidth);
  kmxfuzz::decodeInPieces(0xFFFF, width, data + 2, size - 2, 61);
  return 0;
}
