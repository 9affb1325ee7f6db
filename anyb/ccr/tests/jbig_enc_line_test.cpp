// jbig_enc_line_test.cpp: the encoder's block line loop (contexts of 64 pels built at once,
// white runs found by masks) against the pel-by-pel walk: the coded values of every pel
// equal jbigContext, and both line coders write the same bytes and leave the same context
// states, for every template and adaptive pel, at widths around the block size, on pages
// whose white runs start and end at every place around the blocks.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "arith_jbig.h"
#include "arith_qm.h"
#include "jbig_enc_line.h"

namespace {

using namespace kmx::ccr;

struct VecSink {
  std::vector<uint8_t> out;
  void put(uint8_t b) { out.push_back(b); }
};

// A page as packed rows (rowWords(w) words a line).
struct Page {
  unsigned w = 0, h = 0;
  std::vector<std::vector<uint64_t>> rows;
};

void setPel(std::vector<uint64_t>& row, unsigned x) { row[1 + x / 64] |= (uint64_t{1} << 63) >> (x % 64); }

Page makePage(unsigned w, unsigned h, int kind, std::mt19937& rng) {
  Page p;
  p.w = w;
  p.h = h;
  p.rows.assign(h, std::vector<uint64_t>(rowWords(w), 0));
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      bool black;
      switch (kind) {
        case 0:  // noise
          black = rng() & 1;
          break;
        case 1:  // sparse dots: long white runs, context 0 most of the time
          black = rng() % 53 == 0;
          break;
        case 2:  // ordered dither of a ramp
          black = ((x * 7 + y * 3) % 16) < (x * 16 / w);
          break;
        case 3:  // black bars whose white gaps grow by one pel (runs of every length)
        {
          const unsigned period = 3 + (y % 19);
          black = (x + y) % period == 0;
          break;
        }
        default:  // all white with a black pel at the last place of some lines
          black = x + 1 == w && y % 3 == 0;
          break;
      }
      if (black) setPel(p.rows[y], x);
    }
  }
  return p;
}

struct Coded {
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> word;
  std::vector<uint8_t> index;
};

// Codes the page with one of the line coders, then flushes.
template <bool Block>
Coded codePage(const Page& p, const JbigTemplate& t) {
  Coded r;
  r.word.assign(kJbigContexts, 0);
  r.index.assign(kJbigContexts, 0);
  const QmContexts st{r.word.data(), r.index.data()};
  st.reset(kJbigContexts);
  VecSink sink;
  QmEncRegs regs;
  QmEncoder<VecSink> enc(regs, sink);
  const std::vector<uint64_t> white(rowWords(p.w), 0);
  for (unsigned y = 0; y < p.h; ++y) {
    const uint64_t* up1 = y >= 1 ? p.rows[y - 1].data() : white.data();
    const uint64_t* up2 = y >= 2 ? p.rows[y - 2].data() : white.data();
    if (Block)
      jbigEncodeRow(enc, st, t, p.rows[y].data(), up1, up2, p.w);
    else
      jbigEncodeLine(enc, st, t, p.rows[y].data(), up1, up2, p.w);
  }
  enc.flush();
  r.bytes = sink.out;
  return r;
}

const JbigTemplate kTemplates[] = {{false, 0}, {false, 5}, {false, 8}, {true, 0}, {true, 3}, {true, 8}};

TEST(JbigEncLine, BlockValuesAreTheContextsOfEveryPel) {
  std::mt19937 rng(7);
  for (const unsigned w : {64u, 130u, 200u}) {
    const Page p = makePage(w, 3, 0, rng);
    const detail::JbigRows rows{{p.rows[2].data(), p.rows[1].data(), p.rows[0].data()}};
    for (const JbigTemplate& t : kTemplates) {
      for (unsigned x0 = 0; x0 < w; x0 += 64) {
        alignas(16) uint16_t v[64];
        uint16_t want[64];
        for (unsigned j = 0; j < 64; ++j) {
          const int x = static_cast<int>(x0 + j);
          // The current line up to x-1 in bit 0 and the windows as the walk keeps them.
          uint64_t h1 = 0;
          for (int k = 0; k < 64; ++k) h1 |= (rowWindow(rows.row[0], x - 1 - k) >> 63) << k;
          const uint64_t w1 = rowWindow(rows.row[1], x - (t.threeLine ? 2 : 3));
          const uint64_t w2 = rowWindow(rows.row[2], x - 1);
          unsigned cx;
          if (t.threeLine)
            cx = t.at ? detail::jbigContext<true, true>(h1, w1, w2, t.at)
                      : detail::jbigContext<true, false>(h1, w1, w2, 0);
          else
            cx = t.at ? detail::jbigContext<false, true>(h1, w1, w2, t.at)
                      : detail::jbigContext<false, false>(h1, w1, w2, 0);
          want[j] = static_cast<uint16_t>((cx << 1) | (rowWindow(rows.row[0], x) >> 63));
        }
        if (t.threeLine) {
          if (t.at)
            detail::jbigBlockValues<true, true>(rows, detail::jbigFields<true, true>(t.at), x0, v);
          else
            detail::jbigBlockValues<true, false>(rows, detail::jbigFields<true, false>(0), x0, v);
        } else {
          if (t.at)
            detail::jbigBlockValues<false, true>(rows, detail::jbigFields<false, true>(t.at), x0, v);
          else
            detail::jbigBlockValues<false, false>(rows, detail::jbigFields<false, false>(0), x0, v);
        }
        for (unsigned j = 0; j < 64 && x0 + j < w; ++j)
          ASSERT_EQ(v[j], want[j]) << "w " << w << " three " << t.threeLine << " at " << t.at << " pel "
                                   << x0 + j;
      }
    }
  }
}

TEST(JbigEncLine, BlockCoderWritesTheWalksStream) {
  std::mt19937 rng(11);
  for (const unsigned w : {1u, 7u, 63u, 64u, 65u, 127u, 129u, 200u, 1000u}) {
    for (int kind = 0; kind < 5; ++kind) {
      const Page p = makePage(w, 24, kind, rng);
      for (const JbigTemplate& t : kTemplates) {
        const Coded walk = codePage<false>(p, t);
        const Coded block = codePage<true>(p, t);
        ASSERT_EQ(block.bytes, walk.bytes)
            << "w " << w << " kind " << kind << " three " << t.threeLine << " at " << t.at;
        ASSERT_EQ(block.word, walk.word);
        ASSERT_EQ(block.index, walk.index);
      }
    }
  }
}

}  // namespace
