// packed_row_test.cpp: the packed rows the JBIG coders keep of the lines they code: packing
// a run-end line (and refusing a malformed one), reading windows and the next black pel,
// building a row from pieces of decoded pels and turning it back into the run-end line
// RunWriter makes, at widths around the word size and at the widest line; and whole pages
// wide enough to use hundreds of words a row.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "arith_runs.h"
#include "ccr_families.h"
#include "jbig_harness.h"

namespace {

using kmx::ccr::kNoBlack;
using kmx::ccr::RunWriter;

// A line as pels (1 black) and its run-end form made by RunWriter, pel by pel.
struct Line {
  std::vector<uint8_t> pels;
  std::vector<uint16_t> runEnds;
};

Line makeLine(unsigned w, std::mt19937& rng, int kind) {
  Line l;
  l.pels.resize(w);
  for (unsigned x = 0; x < w; ++x) {
    switch (kind) {
      case 0:  // noise
        l.pels[x] = rng() & 1;
        break;
      case 1:  // black from the middle to the end: a run that reaches the width
        l.pels[x] = x >= w / 2;
        break;
      case 2:  // all black
        l.pels[x] = 1;
        break;
      case 3:  // all white
        l.pels[x] = 0;
        break;
      default:  // sparse black pels: long white runs across words
        l.pels[x] = rng() % 97 == 0;
        break;
    }
  }
  l.runEnds.resize(kmx::ccr::runLineBytes(w) / 2);
  RunWriter wr;
  wr.start(l.runEnds.data());
  for (unsigned x = 0; x < w; ++x) wr.pel(x, l.pels[x]);
  wr.finish(w);
  return l;
}

unsigned pelAt(const Line& l, long pos) {
  return pos >= 0 && pos < static_cast<long>(l.pels.size()) ? l.pels[static_cast<size_t>(pos)] : 0;
}

const unsigned kWidths[] = {1, 2, 3, 63, 64, 65, 127, 128, 129, 200, 1728, 65535};

TEST(PackedRow, PackReadAndUnpackAgreeWithThePels) {
  std::mt19937 rng(11);
  std::vector<uint64_t> row(CCR_JBIG_ROW_WORDS);
  for (unsigned w : kWidths) {
    for (int kind = 0; kind < 5; ++kind) {
      SCOPED_TRACE(::testing::Message() << "width " << w << " kind " << kind);
      const Line l = makeLine(w, rng, kind);
      std::fill(row.begin(), row.end(), ~uint64_t{0});  // no reliance on a cleared row
      ASSERT_TRUE(kmx::ccr::packRunEnds(l.runEnds.data(), w, l.runEnds.size(), row.data()));

      // Windows from before the first pel to past the width: white outside the line.
      const int step = w > 300 ? 61 : 1;
      for (int pos = -64; pos <= static_cast<int>(w) + 1; pos += step) {
        const uint64_t win = kmx::ccr::rowWindow(row.data(), pos);
        for (int j = 0; j < 64; ++j)
          ASSERT_EQ((win >> (63 - j)) & 1, pelAt(l, pos + j)) << "window at " << pos << " pel " << j;
      }
      // The next black pel from every position.
      unsigned want = kNoBlack;
      for (long pos = static_cast<long>(w) + 2; pos >= 0; --pos) {
        if (pelAt(l, pos)) want = static_cast<unsigned>(pos);
        if (static_cast<unsigned>(pos) % (w > 300 ? 37 : 1) == 0) {
          ASSERT_EQ(kmx::ccr::rowNextBlack(row.data(), static_cast<unsigned>(pos), w), want)
              << "from " << pos;
        }
      }

      // The row back into a run-end line: the same words RunWriter wrote.
      std::vector<uint16_t> back(l.runEnds.size(), 0xABCD);
      kmx::ccr::runEndsOfRow(row.data(), w, back.data());
      ASSERT_EQ(back[0], l.runEnds[0]);
      EXPECT_EQ(std::vector<uint16_t>(back.begin(), back.begin() + back[0] / 2),
                std::vector<uint16_t>(l.runEnds.begin(), l.runEnds.begin() + l.runEnds[0] / 2));
    }
  }
}

// A raster line (pad bits set, reverse video or not) packs into the row its run-end line
// makes; the raster is read from a buffer that ends with the line's last pel, so a read
// past it shows under the address sanitizer.
TEST(PackedRow, RasterLinesPackLikeTheirRunEnds) {
  std::mt19937 rng(23);
  for (unsigned w : kWidths) {
    for (int kind = 0; kind < 5; ++kind) {
      for (bool reverse : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "width " << w << " kind " << kind << " reverse " << reverse);
        const Line l = makeLine(w, rng, kind);
        std::vector<uint8_t> raster((w + 7) / 8, 0);
        for (unsigned x = 0; x < w; ++x)
          if (l.pels[x] ^ reverse) raster[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        if (w % 8) raster.back() |= static_cast<uint8_t>(0xFF >> (w % 8));  // pad bits beyond the width
        std::vector<uint64_t> want(CCR_JBIG_ROW_WORDS), got(CCR_JBIG_ROW_WORDS, ~uint64_t{0});
        ASSERT_TRUE(kmx::ccr::packRunEnds(l.runEnds.data(), w, l.runEnds.size(), want.data()));
        const std::vector<uint8_t> exact(raster);  // no slack after the last byte
        kmx::ccr::packRaster(exact.data(), w, reverse ? ~uint64_t{0} : 0, got.data());
        const unsigned words = kmx::ccr::rowWords(w);
        EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.begin() + words),
                  std::vector<uint64_t>(want.begin(), want.begin() + words));
      }
    }
  }
}

// A decoded line arrives in pieces of 0 to 64 pels at any position; or-ed into a cleared
// row they give the packed line.
TEST(PackedRow, PiecesMakeTheSameRow) {
  std::mt19937 rng(5);
  for (unsigned w : kWidths) {
    SCOPED_TRACE(::testing::Message() << "width " << w);
    const Line l = makeLine(w, rng, 0);
    std::vector<uint64_t> want(CCR_JBIG_ROW_WORDS), got(CCR_JBIG_ROW_WORDS, 0);
    ASSERT_TRUE(kmx::ccr::packRunEnds(l.runEnds.data(), w, l.runEnds.size(), want.data()));
    for (unsigned x = 0; x < w;) {
      unsigned n = rng() % 65;
      if (n > w - x) n = w - x;
      if (n == 0) continue;
      uint64_t bits = 0;
      for (unsigned j = 0; j < n; ++j) bits = (bits << 1) | l.pels[x + j];
      kmx::ccr::rowPut(got.data(), x, n, bits);
      x += n;
    }
    const unsigned words = kmx::ccr::rowWords(w);
    EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.begin() + words),
              std::vector<uint64_t>(want.begin(), want.begin() + words));
  }
}

TEST(PackedRow, MalformedLinesAreRefused) {
  std::vector<uint64_t> row(CCR_JBIG_ROW_WORDS);
  struct Case {
    const char* what;
    std::vector<uint16_t> line;
    size_t maxWords;
  };
  const Case cases[] = {
      {"descending run ends", {20, 0, 0, 0, 9, 5, 100, 100, 100, 100}, 10},
      {"no run end reaches the width", {20, 0, 0, 0, 3, 5, 7, 9, 11, 13}, 10},
      {"the width only past the words allowed", {20, 0, 0, 0, 3, 5, 100, 100, 100, 100}, 6},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(kmx::ccr::packRunEnds(c.line.data(), 100, c.maxWords, row.data())) << c.what;
  const std::vector<uint16_t> good = {20, 0, 0, 0, 3, 5, 100, 100, 100, 100};
  EXPECT_TRUE(kmx::ccr::packRunEnds(good.data(), 100, 7, row.data()));
}

// Pages wide enough for rows of hundreds of words, with every template: halftone-like
// noise above white stretches and black lines ending at the width.
TEST(PackedRow, WidePagesRoundTrip) {
  const unsigned w = 32000, h = 12;
  jbigtest::Bitmap img = jbigtest::blank(w, h);
  std::mt19937 rng(3);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      const bool noise = (x / 1000) % 2 == 0 && (rng() & 1);
      const bool edge = y % 4 == 1 && x >= w - 70;
      if (noise || edge) img.set(x, y);
    }
  for (uint16_t alg : {uint16_t{0xFFFE}, uint16_t{0xFFFD}, uint16_t{0xFFF9}, uint16_t{0xFFF3}}) {
    SCOPED_TRACE(alg);
    const jbigtest::Coded c = jbigtest::encodePage(img, alg);
    ASSERT_EQ(c.rc, CCR_END);
    jbigtest::DecodeOptions opt;
    opt.maxRows = h;
    const jbigtest::Decoded d = jbigtest::decodePage(c.data, w, alg, opt);
    EXPECT_EQ(d.lines, h);
    EXPECT_TRUE(d.image.samePels(img));
  }
}

}  // namespace
