// jbig_enc_line.h: the line loop of the JBIG template encoder. Every pel of a line is known
// before it is coded, so the contexts of 64 pels at a time are built in bulk from the
// packed rows (eight pels per 16-bit vector with SSE2), and the per-pel loop is left with
// the QM coding step alone. Stretches where the whole template and the pel are white are
// coded as white runs in context 0.
//
// The coded stream is that of jbigEncodeLine (arith_jbig.h): the same pels in the same
// contexts in the same order; only the work to find the contexts differs.
#ifndef ANYB_CCR_JBIG_ENC_LINE_H
#define ANYB_CCR_JBIG_ENC_LINE_H

#include <stdint.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "arith_jbig.h"
#include "arith_qm.h"
#include "arith_runs.h"

namespace kmx::ccr {
namespace detail {

// One field of a coded value: `f` pels of a row from pel x + d on (x the pel being coded),
// the first in the highest of bits p + f - 1 .. p.
struct JbigField {
  int row;  // 0: the line being coded, 1: the line above, 2: the line two above
  int d;
  unsigned f;
  unsigned p;
};

// The fields of the coded value (context << 1) | pel of each template, the last field of
// each ending with the pel itself (bit 0). The context numbers are those of jbigContext:
//   two-line:   line above x-3 .. x+2 (with a moved adaptive pel x-3 .. x+1, then the
//               adaptive pel), current line x-4 .. x-1;
//   three-line: two lines above x-1 .. x+1, line above x-2 .. x+2 (x-2 .. x+1, then the
//               adaptive pel), current line x-2, x-1.
template <bool Three, bool At>
struct JbigFields {
  static constexpr unsigned kCount = At ? 3 + Three : 2 + Three;
  JbigField field[kCount];
};

template <bool Three, bool At>
constexpr JbigFields<Three, At> jbigFields(unsigned at) {
  const int a = -static_cast<int>(at);
  if constexpr (Three) {
    if constexpr (At)
      return {{{2, -1, 3, 8}, {1, -2, 4, 4}, {0, a, 1, 3}, {0, -2, 3, 0}}};
    else
      return {{{2, -1, 3, 8}, {1, -2, 5, 3}, {0, -2, 3, 0}}};
  } else {
    if constexpr (At)
      return {{{1, -3, 5, 6}, {0, a, 1, 5}, {0, -4, 5, 0}}};
    else
      return {{{1, -3, 6, 5}, {0, -4, 5, 0}}};
  }
}

// The rows of a line being coded: the line itself and the lines above it.
struct JbigRows {
  const uint64_t* row[3];
};

// The pels of a block of 64 (from x0 on) whose template and the pel itself are all white,
// one bit each, pel x0 in bit 63.
template <bool Three, bool At>
KMX_CCR_PEL uint64_t jbigWhiteMask(const JbigRows& rows, const JbigFields<Three, At>& fs, unsigned x0) {
  uint64_t any = 0;
  for (const JbigField& f : fs.field) {
    const uint64_t* row = rows.row[f.row];
    const int pos = static_cast<int>(x0) + f.d;
    const uint64_t a = rowWindow(row, pos);
    const uint64_t b = rowWindow(row, pos + 64);
    any |= a;
    for (unsigned e = 1; e < f.f; ++e) any |= (a << e) | (b >> (64 - e));
  }
  return ~any;
}

// Writes the coded values of pels x0 .. x0+63 to v[0 .. 63].
template <bool Three, bool At>
KMX_CCR_PEL void jbigBlockValues(const JbigRows& rows, const JbigFields<Three, At>& fs, unsigned x0,
                                 uint16_t* v) {
#if defined(__SSE2__)
  // Vector k holds the values of pels x0 + 8g + k in lane g: each field is read as eight
  // 16-bit lanes, lane g holding the field's row from pel x0 + d + 8g on in bit 15 down,
  // and vector k shifts all lanes by k.
  __m128i src[JbigFields<Three, At>::kCount];
  for (unsigned i = 0; i < JbigFields<Three, At>::kCount; ++i) {
    const JbigField& f = fs.field[i];
    const uint64_t* row = rows.row[f.row];
    const int pos = static_cast<int>(x0) + f.d;
    // Pels pos .. pos+71 as bytes, pel pos in bit 7 of byte 0.
    const uint64_t lo = __builtin_bswap64(rowWindow(row, pos));
    const uint64_t hi = rowWindow(row, pos + 64) >> 56;
    const __m128i bytes = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
    src[i] = _mm_unpacklo_epi8(_mm_srli_si128(bytes, 1), bytes);
  }
  __m128i r[8];
  for (int k = 0; k < 8; ++k) {
    __m128i acc = _mm_setzero_si128();
    for (unsigned i = 0; i < JbigFields<Three, At>::kCount; ++i) {
      const JbigField& f = fs.field[i];
      const __m128i t = _mm_srli_epi16(_mm_slli_epi16(src[i], k), static_cast<int>(16 - f.f));
      acc = _mm_or_si128(acc, _mm_slli_epi16(t, static_cast<int>(f.p)));
    }
    r[k] = acc;
  }
  // Transpose: lane k of output vector g is pel x0 + 8g + k.
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  __m128i* out = reinterpret_cast<__m128i*>(v);
  _mm_storeu_si128(out + 0, _mm_unpacklo_epi64(b0, b4));
  _mm_storeu_si128(out + 1, _mm_unpackhi_epi64(b0, b4));
  _mm_storeu_si128(out + 2, _mm_unpacklo_epi64(b1, b5));
  _mm_storeu_si128(out + 3, _mm_unpackhi_epi64(b1, b5));
  _mm_storeu_si128(out + 4, _mm_unpacklo_epi64(b2, b6));
  _mm_storeu_si128(out + 5, _mm_unpackhi_epi64(b2, b6));
  _mm_storeu_si128(out + 6, _mm_unpacklo_epi64(b3, b7));
  _mm_storeu_si128(out + 7, _mm_unpackhi_epi64(b3, b7));
#else
  for (unsigned j = 0; j < 64; ++j) {
    unsigned val = 0;
    for (const JbigField& f : fs.field)
      val |= static_cast<unsigned>(rowWindow(rows.row[f.row], static_cast<int>(x0 + j) + f.d) >> (64 - f.f))
             << f.p;
    v[j] = static_cast<uint16_t>(val);
  }
#endif
}

// White runs shorter than this inside a block are coded pel by pel.
inline constexpr unsigned kWhiteRunMin = 8;

// Pels of `m` (pel 0 in bit 63) from which kWhiteRunMin or more set bits follow.
inline uint64_t longRunStarts(uint64_t m) {
  uint64_t q = m & (m << 1);
  q &= q << 2;
  q &= q << 4;
  return q;
}

// Codes `n` white pels in context 0.
template <class Sink>
KMX_CCR_PEL void jbigWhitePels(QmEncoder<Sink>& enc, const QmContexts& st, unsigned n) {
  if (enc.encodeWhiteRun(st, n)) return;
  for (unsigned i = 0; i < n; ++i) enc.encode(st, 0, 0);
}

template <bool Three, bool At, class Sink>
void jbigEncodeRow(QmEncoder<Sink>& encoder, const QmContexts& st, const JbigRows& rows, unsigned w,
                   unsigned at) {
  static_assert(kWhiteRunMin == 8, "longRunStarts finds runs of 8");
  const JbigFields<Three, At> fs = jbigFields<Three, At>(at);
  // A local copy of the coder whose address is never taken: its registers can stay in
  // machine registers for the whole line.
  QmEncoder<Sink> enc = encoder;
  alignas(16) uint16_t val[64];
  unsigned pending = 0;  // white pels in context 0 still to code
  // Where a block has many LPSs, the outcomes of the next one are hard to predict and
  // its pels are coded without a branch on them.
  bool flat = false;
  for (unsigned x0 = 0; x0 < w; x0 += 64) {
    const unsigned n = w - x0 < 64 ? w - x0 : 64;
    // The rows' words of the block and of its neighbours all white: so is every template
    // (the usual case on text pages, found without building the mask).
    const unsigned wi = x0 / 64;
    uint64_t near = rows.row[0][wi] | rows.row[0][wi + 1] | rows.row[0][wi + 2] | rows.row[1][wi] |
                    rows.row[1][wi + 1] | rows.row[1][wi + 2];
    if constexpr (Three) near |= rows.row[2][wi] | rows.row[2][wi + 1] | rows.row[2][wi + 2];
    if (near == 0) {
      pending += n;
      continue;
    }
    uint64_t white = jbigWhiteMask<Three, At>(rows, fs, x0);
    if (n < 64) white |= ~uint64_t{0} >> n;  // past the line: never coded
    if (white == ~uint64_t{0}) {
      pending += n;
      continue;
    }
    // Pels from which a white run to the end of the block, or one of kWhiteRunMin or more,
    // starts (runs that end at the block's end go on into the next block).
    const uint64_t tail = white & ~(white + 1);
    const uint64_t runs = longRunStarts(white) | tail;
    jbigBlockValues<Three, At>(rows, fs, x0, val);
    unsigned lps = 0;
    unsigned j = 0;
    while (j < n) {
      const uint64_t bit = (uint64_t{1} << 63) >> j;
      if (runs & bit) {
        if (tail & bit) {
          pending += n - j;
          break;
        }
        const unsigned k = static_cast<unsigned>(__builtin_clzll(~(white << j)));
        pending += k;
        j += k;
        continue;
      }
      if (pending) {
        jbigWhitePels(enc, st, pending);
        pending = 0;
      }
      const uint64_t next = runs & (~uint64_t{0} >> j);
      unsigned e = next ? static_cast<unsigned>(__builtin_clzll(next)) : 64;
      if (e > n) e = n;
      if (flat) {
        for (; j < e; ++j) {
          const unsigned v = val[j];
          lps += enc.encodeFlat(st, v >> 1, v & 1);
        }
      } else {
        for (; j < e; ++j) {
          const unsigned v = val[j];
          enc.encode(st, v >> 1, v & 1, lps);
        }
      }
    }
    flat = lps >= kFlatLps;
  }
  if (pending) jbigWhitePels(enc, st, pending);
  encoder = enc;
}

}  // namespace detail

// Codes the line of `w` pels in the packed row `cur` below the packed rows up1 (and up2),
// as jbigEncodeLine does.
template <class Sink>
void jbigEncodeRow(QmEncoder<Sink>& enc, const QmContexts& st, const JbigTemplate& t, const uint64_t* cur,
                   const uint64_t* up1, const uint64_t* up2, unsigned w) {
  const detail::JbigRows rows{{cur, up1, up2}};
  if (t.threeLine) {
    if (t.at)
      detail::jbigEncodeRow<true, true>(enc, st, rows, w, t.at);
    else
      detail::jbigEncodeRow<true, false>(enc, st, rows, w, 0);
  } else {
    if (t.at)
      detail::jbigEncodeRow<false, true>(enc, st, rows, w, t.at);
    else
      detail::jbigEncodeRow<false, false>(enc, st, rows, w, 0);
  }
}

}  // namespace kmx::ccr

#endif  // ANYB_CCR_JBIG_ENC_LINE_H
