// faxcount.cpp: the zero-bit tables of the fax line counters.
#include "faxcount_int.h"

namespace kmx::velloran {

int leading_zeros(unsigned char b) noexcept {
  int n = 0;
  for (int bit = 7; bit >= 0 && (b & (1U << bit)) == 0; --bit) ++n;
  return n;
}

int trailing_zeros(unsigned char b) noexcept {
  int n = 0;
  for (int bit = 0; bit <= 7 && (b & (1U << bit)) == 0; ++bit) ++n;
  return n;
}

}  // namespace kmx::velloran
