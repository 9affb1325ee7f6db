// base_test.cpp: the base filter over a format reader, the registry filterlist, filter
// names, the bit-pad descriptor and the descriptors that refuse every open.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filters_testutil.h"
#include "iutprintf_int.h"

namespace {

using filters_test::Bytes;

// A reader whose plane data end after `limit` bytes.
struct TestReader {
  // head must stay the first member: testRead casts the public_imageread pointer it is handed back
  // to the whole TestReader, so the struct's other fields ride along with the reader.
  public_imageread head;
  Bytes data;
  size_t pos = 0;
  // The count of bytes of data the reader will ever hand out; it must not exceed data.size(),
  // since testRead copies from data up to this offset.
  size_t limit = 0;
  // Holds the plane argument of the latest read, and stays -1 if the filter never reads.
  int32_t lastPlane = -1;
};

// Copies the next min(count, limit - pos) bytes and advances pos, so with limit 100 a request of
// 512 returns 100 and every later request returns 0.
int32_t testRead(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  auto* r = reinterpret_cast<TestReader*>(pi);
  r->lastPlane = plane;
  // pos only grows by what was copied and never passes limit, so the subtraction cannot wrap.
  const size_t n = std::min<size_t>(static_cast<size_t>(count), r->limit - r->pos);
  std::memcpy(buffer, r->data.data() + r->pos, n);
  r->pos += n;
  return static_cast<int32_t>(n);
}

class BaseFilter : public filtsys_test::StreamTest {};

TEST_F(BaseFilter, ShortReadEndsTheStream) {
  TestReader reader{};
  IrdInitPublic(&reader.head, &memory_imagetableentry);
  // Set after IrdInitPublic so this callback replaces whatever row reader the init installed.
  reader.head.fileread = testRead;
  reader.data = filters_test::testPlane(512, 1);
  reader.limit = 100;
  velrflt_param parms{2, &reader.head};
  kmx::velloran::DiagnosticCapture diag;
  F_FILE* f = F_ffilter(nullptr, &VelLoranFilter, &parms);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(GetFilterName(f), "VelLoranFilter");
  Bytes got(512);
  // Asking for the whole 512-byte plane yields just the 100 bytes the reader allows.
  EXPECT_EQ(F_fread(got.data(), 1, 512, f), 100);
  EXPECT_EQ(F_feof(f), 0x80);
  // The plane number given in velrflt_param reaches the reader's callback unchanged.
  EXPECT_EQ(reader.lastPlane, 2);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, reader.data.begin()));
  EXPECT_TRUE(diag.has(0, "Velrfilt: EOF set for plane 2\n"));
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(BaseFilter, RefusesAReaderWithoutRowCallback) {
  public_imageread head{};
  velrflt_param parms{0, &head};
  // A zero-initialised reader has no read callback, and a null reader is refused as well.
  EXPECT_EQ(F_ffilter(nullptr, &VelLoranFilter, &parms), nullptr);
  parms.pi = nullptr;
  EXPECT_EQ(F_ffilter(nullptr, &VelLoranFilter, &parms), nullptr);
}

TEST(Registry, NamesInOrder) {
  const char* const names[] = {
      "VelLoranFilter",      "VelrGrayFilter",     "VelrCropFilter",      "VelrDecodeFilter",
      "VelrDzbyteFilter",    "VelrDrle8Filter",    "VelrEncodeFilter",    "VelrDitherFilter",
      "VelrHalftoneFilter",  "VelrScaleFilter",    "VelrScalingFilter",   "VelrClr2bwFilter",
      "VelrRgb2lutFilter",   "VelrCmyk2bwFilter",  "VelrLut2bwFilter",    "VelrLut2rgbFilter",
      "VelrBlackFilter",     "VelrFlipFilter",     "VelrBitpadFilter",    "VelrRotateFilter",
      "VelrPsrleFilter",     "VelrEnclzwFilter",   "VelrDeclzwFilter",    "VelrRunDecodeFilter",
      "VelrRunEncodeFilter", "VelrRunScaleFilter", "VelrEncGifFilter",    "VelrBw2lutFilter",
      "VelrRunToGrayFilter", "VelrRunCropFilter",  "VelrRunRotateFilter", "VelrDecJbigFilter",
      "VelrEncJbigFilter"};
  const filter* const descriptors[] = {
      &VelLoranFilter,      &VelrGrayFilter,     &VelrCropFilter,      &VelrDecodeFilter,
      &VelrDzbyteFilter,    &VelrDrle8Filter,    &VelrEncodeFilter,    &VelrDitherFilter,
      &VelrHalftoneFilter,  &VelrScaleFilter,    &VelrScalingFilter,   &VelrClr2bwFilter,
      &VelrRgb2lutFilter,   &VelrCmyk2bwFilter,  &VelrLut2bwFilter,    &VelrLut2rgbFilter,
      &VelrBlackFilter,     &VelrFlipFilter,     &VelrBitpadFilter,    &VelrRotateFilter,
      &VelrPsrleFilter,     &VelrEnclzwFilter,   &VelrDeclzwFilter,    &VelrRunDecodeFilter,
      &VelrRunEncodeFilter, &VelrRunScaleFilter, &VelrEncGifFilter,    &VelrBw2lutFilter,
      &VelrRunToGrayFilter, &VelrRunCropFilter,  &VelrRunRotateFilter, &VelrDecJbigFilter,
      &VelrEncJbigFilter};
  // Checks all 33 descriptors in table order, and that the list ends with a null entry right after
  // them.
  for (size_t i = 0; i < 33; ++i) {
    ASSERT_NE(filterlist[i], nullptr) << i;
    EXPECT_STREQ(filterlist[i]->name, names[i]);
    EXPECT_EQ(filterlist[i]->flP, descriptors[i]) << names[i];
    EXPECT_EQ(filterlist[i]->nparms, 0);
  }
  EXPECT_EQ(filterlist[33], nullptr);
}

class Names : public filtsys_test::StreamTest {
 protected:
  filtsys_test::ScratchDir dir_;
};

TEST_F(Names, OfStreams) {
  const std::string path = dir_.file("plain.bin");
  filtsys_test::writeFile(path, "abcdef");
  F_FILE* file = F_fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_STREQ(GetFilterName(file), "UnknownFilter");
  // The expected output shows the effect: abcdef as two rows of three bytes, abc and def, comes
  // back as cf, be, ad.
  rotateflt_param rot{3, 2, 1};
  F_FILE* rotated = F_ffilter(file, &VelrRotateFilter, &rot);
  ASSERT_NE(rotated, nullptr);
  EXPECT_STREQ(GetFilterName(rotated), "VelrRotateFilter");
  EXPECT_EQ(filters_test::drainBytes(rotated), filters_test::asBytes("cfbead"));
  F_fclose(rotated);
  F_fclose(file);
  // A null stream gets the same fallback name as a plain file stream.
  EXPECT_STREQ(GetFilterName(nullptr), "UnknownFilter");
}

TEST_F(Names, BitpadDeliversNothing) {
  // The bit-pad filter opens without any input or parameters, and its first read returns 0 bytes.
  F_FILE* f = F_ffilter(nullptr, &VelrBitpadFilter, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(GetFilterName(f), "VelrBitpadFilter");
  char c = 0;
  EXPECT_EQ(F_fread(&c, 1, 1, f), 0);
  F_fclose(f);
}

TEST_F(Names, JbigPlaceholdersRefuseEveryOpen) {
  // One input stream serves every refused open below and is closed only once, at the end.
  F_FILE* in = filtsys_test::memoryStream("data");
  decodeflt_param dp{};
  dp.width = 8;
  dp.height = 1;
  dp.alg = -2;
  encodeflt_param ep{8, 1, -2, 0};
  // Each JBIG descriptor is refused with no parameters, with decode parameters and with encode
  // parameters.
  for (filter* d : {&VelrDecJbigFilter, &VelrEncJbigFilter}) {
    EXPECT_EQ(F_ffilter(in, d, nullptr), nullptr);
    EXPECT_EQ(F_ffilter(in, d, &dp), nullptr);
    EXPECT_EQ(F_ffilter(in, d, &ep), nullptr);
  }
  // The bilevel filters drive only the T.4/T.6 family and ABIC: JBIG codes are refused.
  EXPECT_EQ(F_ffilter(in, &VelrDecodeFilter, &dp), nullptr);
  EXPECT_EQ(F_ffilter(in, &VelrEncodeFilter, &ep), nullptr);
  F_fclose(in);
}

}  // namespace
