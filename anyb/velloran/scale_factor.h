// scale_factor.h: the scaling factor of a conversion (any2any's -s) as its decimal text
// gives it, and the sizes it makes of a page.
//
// The factor is kept exactly as written (its digits and a power of ten), never as a binary
// fraction: 0.01 is not a float, and 4000 x 0.01f is 39.9999991, one pixel short once
// truncated. Every side is floor(side x factor) computed on the digits, so the size is the
// same for every caller: the conversion command (and ANYMAIN through it) and the image UDFs,
// which check the size a conversion will make before they run it.
#ifndef KMX_VELLORAN_SCALE_FACTOR_H
#define KMX_VELLORAN_SCALE_FACTOR_H

#include <cstdint>
#include <string>
#include <string_view>

#include "kmxapi.h"

namespace kmx::velloran {

// A decimal number: (-1 if negative) x digits x 10^exponent. digits holds no leading zero
// and no trailing zero (they go into the exponent); zero is the empty digits.
struct ScaleFactor {
  bool negative = false;
  std::string digits;
  int32_t exponent = 0;
};

// The largest factor (in magnitude) a conversion takes: a page scaled further would pass any
// size the library accepts.
constexpr int64_t kMaxScaleFactor = 64;

// Parses `text`: an optional sign, digits with at most one point (at least one digit), and
// an optional exponent (e or E, an optional sign, digits); blanks before it are skipped,
// nothing may follow it. False for anything else (a hexadecimal or infinite value of strtod
// included), with *out unchanged.
KMX_API bool ParseScaleFactor(std::string_view text, ScaleFactor* out) noexcept;

// Whether a conversion takes the factor: not zero and at most kMaxScaleFactor in magnitude.
KMX_API bool ScaleFactorInRange(const ScaleFactor& f) noexcept;

// The factor as a double, for what only needs it approximately (a resolution to record).
KMX_API double ScaleFactorValue(const ScaleFactor& f) noexcept;

// floor(side x |f| x mul / div) for side, mul >= 0 and div >= 1, exactly; at most INT32_MAX.
// *whole (when given) tells whether nothing was cut off.
KMX_API int64_t ScaledSide(const ScaleFactor& f, int64_t side, int64_t mul = 1, int64_t div = 1,
                           bool* whole = nullptr) noexcept;

// What a conversion makes of a stored page of storedWidth x storedHeight (in the orientation
// written) when it is asked for wantWidth x wantHeight (-1 where not asked) and, when
// `factor` is given, scaled by it. A negative factor scales the asked sizes (or, for a side
// not asked, the stored side) by its magnitude; a factor of 0 or more scales the stored page,
// which is then cut or padded to the asked sizes. With only one size asked (and no factor of
// 0 or more), the other side keeps the page's proportion: stored other side x asked / stored.
struct ScaledPage {
  int32_t scaledWidth = -1;   // the picture is scaled to this width; -1: the width stays
  int32_t scaledHeight = -1;  // likewise the height
  int32_t width = -1;         // the page written: the asked or derived width; -1: as scaled
  int32_t height = -1;        // likewise the height
  double xScale = 1.0;        // the scales applied, for the resolutions to record
  double yScale = 1.0;
};
KMX_API ScaledPage ScalePage(int32_t storedWidth, int32_t storedHeight, int32_t wantWidth, int32_t wantHeight,
                             const ScaleFactor* factor) noexcept;

// The pictures a conversion makes of a stored page of storedWidth x storedHeight (in the
// orientation written) that ScalePage scaled as `page` says: the scaled picture, and the page
// written (the scaled picture cut or padded to the asked or derived sizes). The conversion
// command makes these; the image UDFs check them against their limits before they run it.
struct ConvertedSides {
  int64_t scaledWidth = 0;
  int64_t scaledHeight = 0;
  int64_t width = 0;
  int64_t height = 0;
};
KMX_API ConvertedSides ConvertedSize(const ScaledPage& page, int32_t storedWidth,
                                     int32_t storedHeight) noexcept;

}  // namespace kmx::velloran

#endif
