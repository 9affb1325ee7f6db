// scale_factor.cpp: the scaling factor as written and the sizes it makes (scale_factor.h).
//
// A side is floor(side x digits x 10^exponent x mul / div): the digits are multiplied as a
// decimal string by the whole numbers, the power of ten cuts digits off (or appends zeros),
// and the rest is divided by div, digit by digit. Factors have a few digits and sides at most
// ten, so the strings stay short.

#include "scale_factor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

namespace kmx::velloran {

namespace {

constexpr int64_t kIntMax = 2147483647;
// An exponent beyond this (either way) makes every side 0 or more than any page has: it is
// kept at this bound, which changes no size.
constexpr int64_t kExponentBound = 1000000;
// The largest side, mul or div ScaledSide takes: a digit times it and a carry fit 64 bits.
constexpr int64_t kOperandMax = int64_t{1} << 40;

// digits x m, m in [0, kOperandMax].
void multiply(std::string* digits, uint64_t m) {
  uint64_t carry = 0;
  for (size_t i = digits->size(); i-- > 0;) {
    const uint64_t v = static_cast<uint64_t>((*digits)[i] - '0') * m + carry;
    (*digits)[i] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  std::string head;
  for (; carry > 0; carry /= 10) head.insert(head.begin(), static_cast<char>('0' + carry % 10));
  digits->insert(0, head);
}

// floor(digits / d), d in [1, kOperandMax]; *exact cleared when something is left over.
std::string divide(const std::string& digits, uint64_t d, bool* exact) {
  std::string q;
  uint64_t rest = 0;
  for (char c : digits) {
    rest = rest * 10 + static_cast<uint64_t>(c - '0');
    q += static_cast<char>('0' + rest / d);
    rest %= d;
  }
  if (rest != 0) *exact = false;
  return q;
}

// The value of a digit string, at most kIntMax.
int64_t valueOf(const std::string& digits) {
  int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > kIntMax) return kIntMax;
  }
  return v;
}

bool isOne(const ScaleFactor& f) { return f.digits == "1" && f.exponent == 0; }

}  // namespace

bool ParseScaleFactor(std::string_view text, ScaleFactor* out) noexcept {
  try {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
    ScaleFactor f;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) f.negative = text[at++] == '-';
    std::string digits;
    int64_t fraction = 0;  // digits after the point
    bool point = false;
    for (; at < text.size(); ++at) {
      const char c = text[at];
      if (c == '.' && !point) {
        point = true;
      } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
        digits += c;
        if (point) ++fraction;
      } else {
        break;
      }
    }
    if (digits.empty()) return false;
    int64_t exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
      ++at;
      bool minus = false;
      if (at < text.size() && (text[at] == '+' || text[at] == '-')) minus = text[at++] == '-';
      const size_t first = at;
      for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0; ++at)
        exponent = std::min(exponent * 10 + (text[at] - '0'), kExponentBound * 10);
      if (at == first) return false;
      if (minus) exponent = -exponent;
    }
    if (at != text.size()) return false;
    exponent -= fraction;
    const size_t lead = digits.find_first_not_of('0');
    if (lead == std::string::npos) {
      *out = ScaleFactor{};  // zero
      return true;
    }
    digits.erase(0, lead);
    while (digits.back() == '0') {
      digits.pop_back();
      ++exponent;
    }
    f.digits = std::move(digits);
    f.exponent = static_cast<int32_t>(std::clamp(exponent, -kExponentBound, kExponentBound));
    *out = std::move(f);
    return true;
  } catch (...) {
    return false;  // no memory for the digits
  }
}

int64_t ScaledSide(const ScaleFactor& f, int64_t side, int64_t mul, int64_t div, bool* whole) noexcept {
  bool exact = true;
  int64_t result = 0;
  if (side < 0 || mul < 0 || div < 1 || side > kOperandMax || mul > kOperandMax || div > kOperandMax) {
    exact = false;
  } else if (!f.digits.empty() && side != 0 && mul != 0) {
    try {
      // digits x side x mul has at most 26 digits more than the factor: an exponent that
      // puts it beyond 40 digits makes more than any side.
      if (f.exponent > 0 && static_cast<int64_t>(f.digits.size()) + f.exponent > 40) {
        result = kIntMax;
        exact = false;
      } else {
        std::string n = f.digits;
        multiply(&n, static_cast<uint64_t>(side));
        multiply(&n, static_cast<uint64_t>(mul));
        if (f.exponent >= 0) {
          n.append(static_cast<size_t>(f.exponent), '0');
        } else {
          const auto cut = static_cast<size_t>(std::min<int64_t>(-int64_t{f.exponent}, n.size()));
          if (n.find_first_not_of('0', n.size() - cut) != std::string::npos) exact = false;
          n.erase(n.size() - cut);
        }
        result = valueOf(divide(n, static_cast<uint64_t>(div), &exact));
        if (result == kIntMax) exact = false;
      }
    } catch (...) {
      result = kIntMax;  // no memory: more than any side, which the caller refuses
      exact = false;
    }
  }
  if (whole != nullptr) *whole = exact;
  return result;
}

bool ScaleFactorInRange(const ScaleFactor& f) noexcept {
  if (f.digits.empty()) return false;
  bool whole = false;
  const int64_t n = ScaledSide(f, 1, 1, 1, &whole);
  return n < kMaxScaleFactor || (n == kMaxScaleFactor && whole);
}

double ScaleFactorValue(const ScaleFactor& f) noexcept {
  if (f.digits.empty()) return 0;
  try {
    const double v = std::strtod((f.digits + "e" + std::to_string(f.exponent)).c_str(), nullptr);
    return f.negative ? -v : v;
  } catch (...) {
    return 0;
  }
}

ScaledPage ScalePage(int32_t storedWidth, int32_t storedHeight, int32_t wantWidth, int32_t wantHeight,
                     const ScaleFactor* factor) noexcept {
  static const ScaleFactor kOne{false, "1", 0};
  // No factor, or -1, which the command takes for none: the asked sizes themselves.
  const bool none = factor == nullptr || (factor->negative && isOne(*factor));
  const ScaleFactor& f = none ? kOne : *factor;
  const int64_t sw = std::max(storedWidth, 1);
  const int64_t sh = std::max(storedHeight, 1);
  ScaledPage page;
  // Each direction's scale is |f| x mul / div.
  int64_t xmul = 1, xdiv = 1, ymul = 1, ydiv = 1;
  if (none || f.negative) {
    if (wantWidth != -1) {
      xmul = wantWidth;
      xdiv = sw;
    }
    if (wantHeight != -1) {
      ymul = wantHeight;
      ydiv = sh;
    }
    // One size asked: the other side follows its scale.
    if (wantWidth != -1 && wantHeight == -1) {
      ymul = xmul;
      ydiv = xdiv;
    } else if (wantHeight != -1 && wantWidth == -1) {
      xmul = ymul;
      xdiv = ydiv;
    }
    const auto side = [&f](int64_t stored, int64_t mul, int64_t div) {
      return static_cast<int32_t>(std::max<int64_t>(1, ScaledSide(f, stored, mul, div)));
    };
    page.width = wantWidth != -1 ? wantWidth : wantHeight != -1 ? side(sw, xmul, xdiv) : -1;
    page.height = wantHeight != -1 ? wantHeight : wantWidth != -1 ? side(sh, ymul, ydiv) : -1;
  } else {
    page.width = wantWidth;
    page.height = wantHeight;
  }
  bool unit = false;
  if (ScaledSide(f, 1, xmul, xdiv, &unit) != 1 || !unit) {
    page.scaledWidth = static_cast<int32_t>(std::max<int64_t>(1, ScaledSide(f, sw, xmul, xdiv)));
    page.xScale = std::abs(ScaleFactorValue(f)) * static_cast<double>(xmul) / static_cast<double>(xdiv);
  }
  if (ScaledSide(f, 1, ymul, ydiv, &unit) != 1 || !unit) {
    page.scaledHeight = static_cast<int32_t>(std::max<int64_t>(1, ScaledSide(f, sh, ymul, ydiv)));
    page.yScale = std::abs(ScaleFactorValue(f)) * static_cast<double>(ymul) / static_cast<double>(ydiv);
  }
  return page;
}

ConvertedSides ConvertedSize(const ScaledPage& page, int32_t storedWidth, int32_t storedHeight) noexcept {
  ConvertedSides sides;
  sides.scaledWidth = page.scaledWidth != -1 ? page.scaledWidth : storedWidth;
  sides.scaledHeight = page.scaledHeight != -1 ? page.scaledHeight : storedHeight;
  sides.width = page.width != -1 ? page.width : sides.scaledWidth;
  sides.height = page.height != -1 ? page.height : sides.scaledHeight;
  return sides;
}

}  // namespace kmx::velloran
