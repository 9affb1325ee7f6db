// faxcount_int.h: the end-of-line counter of the raw fax readers, kept apart so that the
// fax board readers can use the same zero-bit tables.
#ifndef FAXCOUNT_INT_H
#define FAXCOUNT_INT_H

#include <cstdint>

namespace kmx::velloran {

// Zero bits of a byte before its first one bit from the most significant end (8 for 0).
int leading_zeros(unsigned char b) noexcept;
// Zero bits after its last one bit (8 for 0).
int trailing_zeros(unsigned char b) noexcept;

// CountLines: counts end-of-line codes (at least 11 zero bits, then a one bit) over
// bytes fed in order, across calls.
struct FaxLineCounter {
  long zeros = 0;
  long lines = 0;
  void feed(const unsigned char* p, long n) noexcept {
    for (long i = 0; i < n; ++i) {
      const unsigned char b = p[i];
      zeros += leading_zeros(b);
      if (b != 0) {
        if (zeros > 10) ++lines;
        zeros = trailing_zeros(b);
      }
    }
  }
};

}  // namespace kmx::velloran

#endif
