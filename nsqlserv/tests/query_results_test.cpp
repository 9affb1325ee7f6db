// Tests of the example images (byte for byte) and of the list and row forms.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "packet.h"
#include "query_results.h"

namespace {

using kmx::qry::ExampleImage;

// colourImage builds one pixel at lut index 0 with the three numbers in the red, green and blue
// planes at 0, 256 and 512; each value is kept modulo 256 (513 gives 1), a non-numeric or missing
// word gives 0, and words after the third are ignored.
TEST(ExampleImages, ColourTextGivesOnePixel) {
  const struct {
    const char* text;
    unsigned char r, g, b;
  } cases[] = {{"255 0 0", 255, 0, 0}, {"256 1 513", 0, 1, 1}, {"12", 12, 0, 0},
               {"x 7y 9", 0, 7, 9},    {"", 0, 0, 0},          {"  1\t2\n3 4", 1, 2, 3}};
  for (const auto& c : cases) {
    ExampleImage im;
    kmx::qry::colourImage(c.text, im);
    EXPECT_EQ(im.width, 1u);
    EXPECT_EQ(im.height, 1u);
    ASSERT_EQ(im.lut.size(), 768u);
    EXPECT_EQ(im.index, std::vector<unsigned char>{0});
    EXPECT_EQ(im.mask, std::vector<unsigned char>{0xFF});
    EXPECT_EQ(im.lut[0], c.r) << c.text;
    EXPECT_EQ(im.lut[256], c.g) << c.text;
    EXPECT_EQ(im.lut[512], c.b) << c.text;
    // Apart from the three colour slots, all 768 entries must stay zero.
    size_t nonzero = 0;
    for (size_t i = 0; i < 768; ++i)
      if (i % 256 != 0 && im.lut[i]) ++nonzero;
    EXPECT_EQ(nonzero, 0u);
  }
}

// The expected pixels as runs of (count, index, mask).
struct PixelRun {
  int count;
  unsigned char index, mask;
};

// Spells the runs out pixel by pixel, taking either the index or the mask byte of each run.
std::vector<unsigned char> expand(const std::vector<PixelRun>& runs, bool mask) {
  std::vector<unsigned char> v;
  for (const auto& r : runs) v.insert(v.end(), r.count, mask ? r.mask : r.index);
  return v;
}

// Each group of four numbers is a percent and a colour; a positive percent gives that many pixels
// with the group position as index and mask 0xFF, and the rest of the 100 pixels keep index 0 and
// mask 0. A 0% group still uses position 0, so the 40% red group lands at index 1; an incomplete
// trailing group is ignored.
TEST(ExampleImages, HistogramTextGivesOnePixelPerPercent) {
  const struct {
    const char* text;
    std::vector<PixelRun> pixels;
    std::vector<std::pair<int, std::array<unsigned char, 3>>> colours;  // lut entries set
  } cases[] = {
      {"30 1 2 3 70 4 5 6", {{30, 0, 0xFF}, {70, 1, 0xFF}}, {{0, {1, 2, 3}}, {1, {4, 5, 6}}}},
      {"0 9 9 9 40 255 0 0", {{40, 1, 0xFF}, {60, 0, 0}}, {{1, {255, 0, 0}}}},
      {"-5 9 9 9 10 1 1 1", {{10, 1, 0xFF}, {90, 0, 0}}, {{1, {1, 1, 1}}}},
      {"100 256 0 0", {{100, 0, 0xFF}}, {}},                               // 256 is stored as 0
      {"50 1 1 1 50 2 2", {{50, 0, 0xFF}, {50, 0, 0}}, {{0, {1, 1, 1}}}},  // incomplete group
      {"", {{100, 0, 0}}, {}},
  };
  for (const auto& c : cases) {
    ExampleImage im;
    ASSERT_EQ(kmx::qry::histogramImage(c.text, im), 0) << c.text;
    EXPECT_EQ(im.width, 100u);
    EXPECT_EQ(im.height, 1u);
    EXPECT_EQ(im.index, expand(c.pixels, false)) << c.text;
    EXPECT_EQ(im.mask, expand(c.pixels, true)) << c.text;
    std::vector<unsigned char> lut(768, 0);
    for (const auto& [i, rgb] : c.colours)
      for (int k = 0; k < 3; ++k) lut[k * 256 + i] = rgb[k];
    EXPECT_EQ(im.lut, lut) << c.text;
  }
}

// 64 groups of 1% use lut positions 0 to 63; the 65th group is dropped although the total would be
// only 94, so pixel 64 and lut entry 64 stay empty.
TEST(ExampleImages, SixtyFourGroupsUseEveryEntryAndNoMore) {
  std::string text;
  for (int i = 0; i < 64; ++i) text += "1 " + std::to_string(i + 1) + " 0 0 ";
  text += "30 200 200 200";  // a 65th group: ignored
  ExampleImage im;
  ASSERT_EQ(kmx::qry::histogramImage(text.c_str(), im), 0);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(im.index[i], i);
    EXPECT_EQ(im.lut[i], i + 1);
  }
  EXPECT_EQ(im.mask[63], 0xFF);
  EXPECT_EQ(im.mask[64], 0);
  EXPECT_EQ(im.lut[64], 0);
}

// Totals above 100 are refused, including a percent too large for a machine integer and a sum that
// would overflow, and the image gets no pixels.
TEST(ExampleImages, HistogramOverOneHundredIsRefused) {
  for (const char* text : {"100 1 1 1 1 2 2 2", "90 0 0 0 90 0 0 0 90 0 0 0", "101 0 0 0",
                           "99999999999999999999999 0 0 0", "1 0 0 0 9223372036854775807 0 0 0"}) {
    ExampleImage im;
    EXPECT_EQ(kmx::qry::histogramImage(text, im), kmx::qry::kRcHistogramOver100) << text;
    EXPECT_TRUE(im.index.empty());
  }
}

TEST(ResultForms, ListAndRowForms) {
  IString hits, distances;
  kmx::qry::appendListRow(hits, distances, "K1", 0.5f);
  kmx::qry::appendListRow(hits, distances, "K2", 0.0f);
  kmx::qry::appendListRow(hits, distances, "K3", 12.25f);
  // Each key is followed by '?' and each distance by a blank, so both strings grow row by row in
  // step.
  EXPECT_EQ(hits, "K1?K2?K3?");
  EXPECT_EQ(distances, "0.5 0 12.25 ");

  const char key[] = "ABC";  // with its NUL
  // keyText stops at the first zero byte or at the given length, whichever comes first.
  EXPECT_EQ(kmx::qry::keyText(key, sizeof key), "ABC");
  EXPECT_EQ(kmx::qry::keyText(key, 3), "ABC");
  EXPECT_EQ(kmx::qry::keyText(nullptr, 0), "");
  const float d = 0.25f;
  EXPECT_EQ(kmx::qry::rowDistance(&d, 4), 0.25f);
  // rowDistance reads the float from a four-byte field; a three-byte field gives -2 instead.
  EXPECT_EQ(kmx::qry::rowDistance(&d, 3), -2.0f);

  CommPacket p(RETURN_CODE, kCommBlockSize);
  kmx::qry::appendRowForm(p, {{"A", 0.5f}, {"BB", 1.0f}});
  p.reset();
  // The row form starts with a 32-bit row count, then key and distance text for each row; reading
  // one word more than was written sets readPastEnd.
  EXPECT_EQ(p.next32(), 2);
  EXPECT_EQ(p.nextString(), "A");
  EXPECT_EQ(p.nextString(), "0.5");
  EXPECT_EQ(p.nextString(), "BB");
  EXPECT_EQ(p.nextString(), "1");
  EXPECT_FALSE(p.readPastEnd());
  p.next32();
  EXPECT_TRUE(p.readPastEnd());
}

}  // namespace
