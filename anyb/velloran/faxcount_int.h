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
// bytes fed in order, across calls. `lines` counts every code; `codedRows()` the rows
// of data between them: end-of-line codes with no data before them (the one that opens
// a page, the six that close it) add no row.
struct FaxLineCounter {
  long zeros = 0;
  long lines = 0;
  long rows = 0;      // end-of-line codes that closed a row of data
  bool data = false;  // one bits other than end-of-line codes since the last one
  void feed(const unsigned char* p, long n) noexcept {
    for (long i = 0; i < n; ++i) {
      const unsigned char b = p[i];
      zeros += leading_zeros(b);
      if (b != 0) {
        if (zeros > 10) {
          ++lines;
          if (data) ++rows;
          data = false;
        } else {
          data = true;
        }
        // Any one bit after the first is data.
        if ((b & (b - 1)) != 0) data = true;
        zeros = trailing_zeros(b);
      }
    }
  }
  // The rows of the bytes fed so far, a last row without its end-of-line code included.
  long codedRows() const noexcept { return rows + (data ? 1 : 0); }
};

}  // namespace kmx::velloran

#endif
