// jbig_decode_fuzz.cpp: fuzz target of the JBIG template decoder (decline with a JBIG
// algorithm code). The input is a coded stream; the line width is taken from its header
// so that most inputs get past the width check, and decoding stops after a bounded number
// of lines, as a caller would.
#include <stdint.h>

#include "decode_in_pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned width = 64;
  if (size >= 8) width = (unsigned{data[6]} << 8) | data[7];
  if (width == 0 || width > kmxfuzz::kMaxWidth) width = 64;
  kmxfuzz::decodeInPieces(0xFFFE, width, data, size, 97);
  return 0;
}
