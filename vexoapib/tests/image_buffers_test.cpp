// Tests of the image buffer records and the raster helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "kmxvexo.h"

namespace {

struct AllocCase {
  const char* name;
  Imppelc x, y;
  Imptype kind;
  int64_t bytes;  // -1: no record
};

// Each case gives the byte size expected for its kind, or -1 where no record is made; rc is 0 in
// both cases.
class Impalloc : public ::testing::TestWithParam<AllocCase> {};

TEST_P(Impalloc, StorageByKind) {
  const AllocCase& c = GetParam();
  // rc starts at 99 so the test can see that impalloc writes it.
  Impretc rc = 99;
  impvaru* image = impalloc(&rc, c.x, c.y, c.kind, "test");
  EXPECT_EQ(rc, 0);
  if (c.bytes < 0) {
    EXPECT_EQ(image, nullptr);
    return;
  }
  ASSERT_NE(image, nullptr);
  // The sizes scale with kind: 3 x 4 pels take 12 bytes for kinds 1 and 10, 24 for kind 2, 48 for
  // kinds 3 and 6, 96 for kinds 4 and 7, and 192 for kind 8.
  EXPECT_EQ(image->stgsize, c.bytes);
  EXPECT_EQ(image->type, c.kind);
  EXPECT_EQ(image->hdrsize, static_cast<Impstge>(sizeof(impvaru)));
  EXPECT_EQ(image->numpels, c.x * c.y);
  // Touching every byte of stgsize lets the address sanitizer catch a block smaller than reported.
  std::memset(image->datptr, 1, static_cast<size_t>(c.bytes));  // the sanitizer checks the size
  rc = 99;
  impmarkf(&rc, image);
  EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Impalloc,
    ::testing::Values(
        AllocCase{"ZeroWidth", 0, 5, 1, -1}, AllocCase{"NegativeHeight", 5, -1, 1, -1},
        AllocCase{"BitRows", 17, 2, 0, 8}, AllocCase{"Bytes", 3, 4, 1, 12}, AllocCase{"Kind10", 3, 4, 10, 12},
        AllocCase{"Shorts", 3, 4, 2, 24}, AllocCase{"Kind3", 3, 4, 3, 48}, AllocCase{"Kind6", 3, 4, 6, 48},
        AllocCase{"Kind4", 3, 4, 4, 96}, AllocCase{"Kind7", 3, 4, 7, 96}, AllocCase{"Kind8", 3, 4, 8, 192},
        AllocCase{"BitColumns", 2, 17, 5, 8}, AllocCase{"Kind9", 3, 4, 9, -1},
        AllocCase{"Kind11", 3, 4, 11, -1}, AllocCase{"NegativeKind", 3, 4, -1, -1},
        // 65536 x 65536 x 16 bytes wraps to 0 in 32 bits; refused, not under-allocated
        AllocCase{"Overflowing", 65536, 65536, 8, -1}, AllocCase{"AbovePlaneLimit", 20000, 20000, 1, -1},
        AllocCase{"AboveAllocLimit", 16384, 16384, 8, -1}),
    [](const ::testing::TestParamInfo<AllocCase>& info) { return std::string(info.param.name); });

// Freeing null and calling impgc both set rc to 0; the test only calls impomt.
TEST(ImpallocOther, FreeingNothingAndTheEmptyHooks) {
  Impretc rc = 5;
  impmarkf(&rc, nullptr);
  EXPECT_EQ(rc, 0);
  rc = 5;
  impgc(&rc, 3);
  EXPECT_EQ(rc, 0);
  impomt(&rc);
}

struct ImageDeleter {
  // Frees through impmarkf and ignores rc, so Image can hold impalloc's records.
  void operator()(impvaru* image) const {
    Impretc rc;
    impmarkf(&rc, image);
  }
};
using Image = std::unique_ptr<impvaru, ImageDeleter>;

Image numbered(int32_t w, int32_t h) {
  Impretc rc;
  Image image(impalloc(&rc, w, h, 1, "test"));
  // Pel i holds i modulo 256, so a pel's value shows where in the source it came from.
  for (int32_t i = 0; i < w * h; ++i) image->datptr[i] = static_cast<unsigned char>(i);
  return image;
}

TEST(RasterHelpers, MaskTakesSourcePelsWhereSet) {
  Image source = numbered(6, 5);
  Impretc rc;
  Image mask(impalloc(&rc, 2, 2, 1, "test"));
  const unsigned char bits[] = {1, 0, 0, 9};
  std::memcpy(mask->datptr, bits, 4);
  // The 2 x 2 mask is placed at (3, 2) in the 6 x 5 source: nonzero mask pels take the source pel,
  // such as 2 * 6 + 3 = 15, and zero pels take the fill 77.
  Image out(ZvMaskImg(source.get(), mask.get(), 3, 2, 77));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->xsize, 2);
  EXPECT_EQ(out->datptr[0], 2 * 6 + 3);
  EXPECT_EQ(out->datptr[1], 77);
  EXPECT_EQ(out->datptr[2], 77);
  EXPECT_EQ(out->datptr[3], 3 * 6 + 4);
  // A mask that leaves the source gives none instead of reading outside it.
  EXPECT_EQ(ZvMaskImg(source.get(), mask.get(), 5, 0, 0), nullptr);
  EXPECT_EQ(ZvMaskImg(source.get(), mask.get(), 0, 4, 0), nullptr);
  EXPECT_EQ(ZvMaskImg(source.get(), mask.get(), -1, 0, 0), nullptr);
}

TEST(RasterHelpers, RectCopyAndSceneMask) {
  Image source = numbered(5, 4);
  unsigned char dest[6 * 3];
  std::memset(dest, 0, sizeof dest);
  // Copies 3 x 2 pels from (2, 1) of the 5-wide source to (1, 1) of the 6-wide destination, so
  // source row 1 gives 7, 8, 9 and row 2 gives 12, 13, 14.
  ZvRectCopy(dest, 6, 1, 1, source->datptr, 5, 2, 1, 3, 2);
  const unsigned char want[6 * 3] = {0, 0, 0, 0, 0, 0, 0, 7, 8, 9, 0, 0, 0, 12, 13, 14, 0, 0};
  EXPECT_EQ(std::memcmp(dest, want, sizeof dest), 0);

  Image mask(ZvBuildSceneMask(3, 2));
  ASSERT_NE(mask, nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mask->datptr[i], 0xFF);
  EXPECT_EQ(ZvBuildSceneMask(0, 2), nullptr);
}

TEST(RasterHelpers, MkGrayMatchesTheWeightsForEveryEntry) {
  std::mt19937 gen(11);
  unsigned char lut[768];
  for (auto& b : lut) b = static_cast<unsigned char>(gen());
  unsigned char pels[256];
  for (int i = 0; i < 256; ++i) pels[i] = static_cast<unsigned char>(i);
  // Turns each pel into grey in place, using the lut's three 256-entry planes.
  ZvMkGray(pels, 256, lut);
  for (int i = 0; i < 256; ++i) {
    // The expected value is the weighted sum of red, green and blue, rounded by adding 0.5 before
    // truncation.
    const int want = static_cast<int>(0.299 * lut[i] + 0.587 * lut[256 + i] + 0.114 * lut[512 + i] + 0.5);
    EXPECT_EQ(pels[i], want) << i;
  }
}

}  // namespace
