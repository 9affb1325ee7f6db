// jbig_roundtrip_fuzz.cpp: fuzz target that codes a page made from the input with a JBIG
// or ABIC code and decodes it again; any difference aborts. The first byte chooses the
// code (ABIC or one of the twelve JBIG codes), the next two the width (1 to 600); the rest
// are the pels, row after row.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "jbig_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const uint16_t kCodes[] = {0xFFFF, 0xFFFE, 0xFFFD, 0xFFFC, 0xFFFB, 0xFFFA, 0xFFF9,
                                    0xFFF8, 0xFFF7, 0xFFF6, 0xFFF5, 0xFFF4, 0xFFF3};
  const uint16_t alg = kCodes[data[0] % 13];
  const unsigned w = 1 + ((unsigned{data[1]} << 8 | data[2]) % 600);
  const unsigned bpl = (w + 7) / 8;
  const unsigned h = static_cast<unsigned>((size - 3) / bpl);
  if (h == 0 || h > 2000) return 0;
  jbigtest::Bitmap img = jbigtest::blank(w, h);
  for (size_t i = 0; i < img.bits.size(); ++i) img.bits[i] = data[3 + i];
  const jbigtest::Coded c = jbigtest::encodePage(img, alg);
  if (c.rc != CCR_END) abort();
  jbigtest::DecodeOptions opt;
  opt.maxRows = h;
  const jbigtest::Decoded d = jbigtest::decodePage(c.data, w, alg, opt);
  if (d.lines != h || !d.image.samePels(img)) abort();
  return 0;
}
