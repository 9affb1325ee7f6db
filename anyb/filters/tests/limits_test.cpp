// limits_test.cpp: every filter open refuses sizes that are empty, negative or above
// the library's limits, before it allocates anything.
#include <gtest/gtest.h>

#include <functional>

#include "filters_testutil.h"
#include "image_limits.h"

namespace {

// Just above the limits: one row more than the largest plane holds.
constexpr int32_t kWide = 1 << 14;
// kWide x kWide is exactly the 2^28 pixel limit. One more row, 2^28 + 2^14 pixels, is over it.
constexpr int32_t kTooHigh = (1 << 14) + 1;

// One refusal to check: a label, the filter, and a call that runs its open on the record built for
// the case.
struct OpenCase {
  const char* what;
  filter* desc;
  std::function<int(filter*, F_FILE*)> open;  // calls the open with the case's record
};

// The lambda keeps its own copy of the record and is mutable, so the open gets a non-const pointer
// to it. An open that writes the record changes only that copy.
template <typename P>
std::function<int(filter*, F_FILE*)> with(P parms) {
  return [parms](filter* d, F_FILE* f) mutable { return d->FilterOpen(f, &parms); };
}

TEST(Limits, DefaultsAsDocumented) {
  EXPECT_EQ(VELR_MAX_PLANE_PIXELS, int64_t{1} << 28);
  EXPECT_EQ(VELR_MAX_ALLOC, int64_t{1} << 30);
  // 16384 x 16384 at 1 byte a pixel is exactly the plane limit and passes. VelrPlaneOk returns 0
  // to accept and -1 to refuse.
  EXPECT_EQ(VelrPlaneOk("t", kWide, kWide, 1), 0);
  EXPECT_EQ(VelrPlaneOk("t", kWide, kTooHigh, 1), -1);
  // 2^28 pixels at 4 bytes make 2^30, exactly the allocation limit.
  EXPECT_EQ(VelrPlaneOk("t", 1 << 28, 1, 4), 0);
  EXPECT_EQ(VelrPlaneOk("t", 1 << 28, 1, 5), -1);  // 5 bytes a pixel pass the allocation limit
  // A zero-byte allocation is refused as well.
  EXPECT_EQ(VelrAllocOk("t", 0), -1);
}

// Base record for the decode-family opens: it sets only width, height, 8 bits per sample and alg
// 4, and leaves the rest zero.
decodeflt_param decoded(int32_t w, int32_t h) {
  decodeflt_param p{};
  p.width = w;
  p.height = h;
  p.bitsPerSample = 8;
  p.alg = 4;
  return p;
}
// The decoded record with is_gif set, for the LZW decode open.
decodeflt_param gif(int32_t w, int32_t h) {
  decodeflt_param p = decoded(w, h);
  p.is_gif = 1;
  return p;
}
// The decoded record with x and y reductions of 1, for the run-to-gray open.
decodeflt_param reduced(int32_t w, int32_t h) {
  decodeflt_param p = decoded(w, h);
  p.xreduction = p.yreduction = 1;
  return p;
}

class BadSizes : public filtsys_test::StreamTest {};

TEST_F(BadSizes, EveryOpenRefuses) {
  // Each open must refuse on its sizes alone, so one stream serves every record that needs one,
  // including the three planes of rgb2lut.
  F_FILE* s = filtsys_test::memoryStream("data");
  F_FILE* planes[3] = {s, s, s};
  // Sizes are tried at zero, negative or just above the plane limit. Other cases try widths of
  // 70000, above 16 bits, a rotate function of 4 and a scale line of (1 << 29) + 1 bytes.
  const std::vector<OpenCase> cases = {
      {"gray width 0", &VelrGrayFilter, with(grayflt_param{10, 0, 0, 2})},
      {"gray height -1", &VelrGrayFilter, with(grayflt_param{-1, 16, 8, 2})},
      {"gray above", &VelrGrayFilter, with(grayflt_param{kTooHigh, kWide, kWide / 2, 2})},
      {"gray narrower than a block", &VelrGrayFilter, with(grayflt_param{4, 3, 0, 4})},
      {"black height 0", &VelrBlackFilter, with(blackflt_param{1, 8, 0, s, s})},
      {"black above", &VelrBlackFilter, with(blackflt_param{1, kWide, kTooHigh, s, s})},
      {"lut2rgb width -5", &VelrLut2rgbFilter, with(lut2rgbflt_param{8, nullptr, -5, 4, 0, s, nullptr})},
      {"lut2rgb above", &VelrLut2rgbFilter,
       with(lut2rgbflt_param{8, nullptr, kWide, kTooHigh, 0, s, nullptr})},
      {"rgb2lut height 0", &VelrRgb2lutFilter,
       with(rgb2lutflt_param{8, planes[0], planes[1], planes[2], nullptr, 0, 4, 0})},
      {"rgb2lut above", &VelrRgb2lutFilter,
       with(rgb2lutflt_param{8, planes[0], planes[1], planes[2], nullptr, 0, kWide, kTooHigh})},
      {"bw2lut width 0", &VelrBw2lutFilter, with(bw2lutflt_param{8, nullptr, 0, 4, 0, 1, s})},
      {"bw2lut above", &VelrBw2lutFilter, with(bw2lutflt_param{8, nullptr, kTooHigh, kWide, 0, 1, s})},
      {"crop output width 0", &VelrCropFilter, with(cropflt_param{4, 4, 4, 0, 0, 0, 8, 0, 0})},
      {"crop input height -2", &VelrCropFilter, with(cropflt_param{-2, 4, 4, 4, 0, 0, 8, 0, 0})},
      {"crop above", &VelrCropFilter, with(cropflt_param{4, 4, kTooHigh, kWide, 0, 0, 8, 0, 0})},
      {"rotate width 0", &VelrRotateFilter, with(rotateflt_param{0, 4, 1})},
      {"rotate above", &VelrRotateFilter, with(rotateflt_param{kWide, kTooHigh, 2})},
      {"rotate function 4", &VelrRotateFilter, with(rotateflt_param{4, 4, 4})},
      {"scaling new height 0", &VelrScalingFilter, with(scalingflt_param{4, 4, 4, 0})},
      {"scaling old width -1", &VelrScalingFilter, with(scalingflt_param{-1, 4, 4, 4})},
      {"scaling above", &VelrScalingFilter, with(scalingflt_param{4, 4, kWide, kTooHigh})},
      {"scaling input above", &VelrScalingFilter, with(scalingflt_param{kTooHigh, kWide, 4, 4})},
      {"dither height -7", &VelrDitherFilter, with(ditherflt_param{8, -7, 8})},
      {"scale 0 bytes", &VelrScaleFilter, with(scaleflt_param{0, 0})},
      {"scale above", &VelrScaleFilter, with(scaleflt_param{(1 << 29) + 1, 0})},
      {"dither width 0", &VelrDitherFilter, with(ditherflt_param{0, 4, 8})},
      {"dither above", &VelrDitherFilter, with(ditherflt_param{kWide, kTooHigh, 8})},
      {"halftone output above", &VelrHalftoneFilter, with(ht_parms{4, 4, 0, 0, 0, 0, 1, kTooHigh, kWide})},
      {"halftone input above", &VelrHalftoneFilter, with(ht_parms{kTooHigh, kWide, 0, 0, 0, 0, 1, 0, 0})},
      {"drle8 height 0", &VelrDrle8Filter, with(decoded(8, 0))},
      {"drle8 above", &VelrDrle8xFilter, with(decoded(kWide, kTooHigh))},
      {"decode width 0", &VelrDecodeFilter, with(decoded(0, 8))},
      {"decode width above 16 bits", &VelrDecodeFilter, with(decoded(70000, 8))},
      {"decode above", &VelrDecodeFilter, with(decoded(kWide, kTooHigh))},
      {"encode width 0", &VelrEncodeFilter, with(encodeflt_param{0, 8, 4, 0})},
      {"gif decode above", &VelrDeclzwFilter, with(gif(kWide, kTooHigh))},
      {"gif decode height -1", &VelrDeclzwFilter, with(gif(8, -1))},
      {"gif encode width 0", &VelrEncGifFilter, with(encodeflt_param{0, 8, 0, 0})},
      {"run decode width 0", &VelrRunDecodeFilter, with(decoded(0, 8))},
      {"run gray above", &VelrRunToGrayFilter, with(reduced(kWide, kTooHigh))},
      {"run scale new height 0", &VelrRunScaleFilter, with(scalingflt_param{8, 8, 8, 0})},
      {"run crop width above 16 bits", &VelrRunCropFilter,
       with(cropflt_param{4, 70000, 4, 4, 0, 0, 1, 0, 0})},
      {"run rotate above", &VelrRunRotateFilter, with(runrotateparam{kWide, kTooHigh, 0, 2, 0})},
      {"run flip width -3", &VelrRunFlipFilter, with(runflipparam{-3, 4})},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh zeroed record with only fd set to the stream, so state left by one
    // open cannot show in the next.
    F_FILE probe{};
    probe.fd = s;
    // A refusal is any negative return. envP still being null shows that the open attached nothing
    // to the record.
    EXPECT_LT(c.open(c.desc, &probe), 0) << c.what;
    EXPECT_EQ(probe.envP, nullptr) << c.what;
  }
  F_fclose(s);
}

}  // namespace
