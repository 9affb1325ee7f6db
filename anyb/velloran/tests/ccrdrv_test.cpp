// ccrdrv_test.cpp: the coder drivers and the strip functions: strips to and from
// streams, strip lengths known and unknown, bit order, buffers too small, codes without
// an end code, and line-at-a-time driving as the decode and encode filters do it.
#include <gtest/gtest.h>

#include "ccr_testutil.h"
#include "ccrdrv.h"

using namespace ccrtest;

namespace {

// Every code the image core's decode and encode filters drive through these functions.
const uint16_t kStripAlgs[] = {CCR_ALG_G3_1D, CCR_ALG_G3_2D_K2,   CCR_ALG_G3_2D_K4,
                               CCR_ALG_G4,    CCR_ALG_MH_ALIGNED, CCR_ALG_ABIC};

// The code a reader decodes a strip of alg with: the TIFF reader decodes two-dimensional
// Group 3 and Group 4 strips with code 0.
uint16_t readAlg(uint16_t alg) {
  return alg == CCR_ALG_G3_2D_K2 || alg == CCR_ALG_G3_2D_K4 || alg == CCR_ALG_G4 ? CCR_ALG_KTXMMR : alg;
}

// Codes without an end code: their page ends where the coded data ends (0x8008).
bool endsAtTheEndOfTheData(uint16_t alg) { return alg == CCR_ALG_MH_ALIGNED || alg == CCR_ALG_ABIC; }

std::vector<uint8_t> encodeToFile(const Page& p, uint16_t alg, int swap, int* rc) {
  const std::string path = tempDir() + "/strip.bin";
  F_FILE* f = F_fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  auto raster = p.bits;
  *rc =
      encode_tofile(f, raster.data(), static_cast<long>(raster.size()), static_cast<int>(p.width), alg, swap);
  EXPECT_EQ(raster, p.bits);  // the strip is only read
  F_fclose(f);
  return readFile(path);
}

// Decodes a strip from a file that holds it followed by `tail` other bytes.
Page decodeFromFile(const std::vector<uint8_t>& strip, const Page& like, uint16_t alg, long cbytes,
                    int fillorder, long* posAfter = nullptr, size_t bufBytes = 0,
                    std::vector<uint8_t>* rawOut = nullptr) {
  const std::string path = tempDir() + "/strip_in.bin";
  std::vector<uint8_t> file = strip;
  file.insert(file.end(), 100, 0xFF);  // bytes after the strip that must not be read
  writeFile(path, file);
  F_FILE* f = F_fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  const size_t size = bufBytes ? bufBytes : like.bits.size();
  std::vector<uint8_t> buf(size + 64, 0xAB);
  decode_fromfile(f, cbytes, buf.data(), static_cast<long>(size), static_cast<int>(like.width),
                  static_cast<int>(like.rows), alg, fillorder);
  if (posAfter) *posAfter = F_ftell(f);
  F_fclose(f);
  for (size_t i = size; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xAB) << "written past the buffer at " << i;
  if (rawOut) *rawOut = buf;
  Page out = blankPage(like.width, like.rows);
  std::memcpy(out.bits.data(), buf.data(), std::min(size, out.bits.size()));
  return out;
}

TEST(StripFunctions, EncodeThenDecodeEveryStripCode) {
  const Page pages[] = {noisePage(203, 37, 21, 15), blankPage(1728, 9), blankPage(61, 5, true)};
  for (uint16_t alg : kStripAlgs) {
    for (const Page& p : pages) {
      SCOPED_TRACE(::testing::Message() << "alg " << alg << " width " << p.width);
      int rc = -1;
      const auto strip = encodeToFile(p, alg, 0, &rc);
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(strip, encodePage(alg, p));  // the same stream as the coder on its own
      long pos = 0;
      EXPECT_EQ(decodeFromFile(strip, p, readAlg(alg), static_cast<long>(strip.size()), 1, &pos).bits,
                p.bits);
      EXPECT_EQ(pos, static_cast<long>(strip.size()));                       // never read past the strip
      EXPECT_EQ(decodeFromFile(strip, p, readAlg(alg), 0, 1).bits, p.bits);  // length not known
    }
  }
}

TEST(StripFunctions, BitOrderIsReversedBothWays) {
  const Page p = noisePage(100, 20, 22, 20);
  int rc = -1;
  const auto plain = encodeToFile(p, CCR_ALG_G4, 0, &rc);
  const auto swapped = encodeToFile(p, CCR_ALG_G4, 1, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(swapped, reverseBits(plain));
  EXPECT_EQ(decodeFromFile(swapped, p, CCR_ALG_G4, static_cast<long>(swapped.size()), 2).bits, p.bits);
}

TEST(StripFunctions, EmptyStripReportsNothingToCode) {
  const std::string path = tempDir() + "/empty.bin";
  F_FILE* f = F_fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  uint8_t none = 0;
  EXPECT_EQ(encode_tofile(f, &none, 0, 64, CCR_ALG_G4, 0), CCR_T4_SHORT);
  F_fclose(f);
}

TEST(StripFunctions, SmallBufferTakesTheFirstRowsOnly) {
  const Page p = noisePage(80, 40, 23, 30);
  int rc = -1;
  const auto strip = encodeToFile(p, CCR_ALG_G4, 0, &rc);
  std::vector<uint8_t> raw;
  decodeFromFile(strip, p, CCR_ALG_G4, static_cast<long>(strip.size()), 1, nullptr, 10 * 10 + 3, &raw);
  EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 103, p.bits.begin()));
}

TEST(StripFunctions, BadSetupCodesNothing) {
  uint8_t row[4] = {0};
  EXPECT_NE(encode_tofile(nullptr, row, 4, 0, CCR_ALG_G4, 0), 0);
  EXPECT_EQ(ccresetup(CCR_ALG_G4, 70000, 0, 0, nullptr, nullptr, nullptr), nullptr);
  decode_fromfile(nullptr, 4, row, 4, -5, 1, CCR_ALG_G4, 1);  // no block: nothing happens
}

// ---- block drivers with memory functions ----
struct Mem {
  std::vector<uint8_t> in;
  size_t at = 0;
  size_t chunk = 7;
  std::vector<uint8_t> out;
  int takeLimit = 1 << 30;
};

int memRead(void* env, uint8_t* dest, int room) {
  auto* m = static_cast<Mem*>(env);
  const size_t n = std::min({static_cast<size_t>(room), m->in.size() - m->at, m->chunk});
  std::memcpy(dest, m->in.data() + m->at, n);
  m->at += n;
  return static_cast<int>(n);
}
int memWrite(void* env, uint8_t* bytes, int n) {
  auto* m = static_cast<Mem*>(env);
  const int k = std::min(n, m->takeLimit);
  m->out.insert(m->out.end(), bytes, bytes + k);
  return k;
}
int memEncRead(void* env, uint8_t** buf, uint32_t, uint32_t) {
  auto* m = static_cast<Mem*>(env);
  const size_t n = std::min(m->in.size() - m->at, m->chunk);
  *buf = m->in.data() + m->at;
  m->at += n;
  return static_cast<int>(n);
}

// The block drivers over every code: a whole page decodes to its rows; where the data runs
// out, a code without an end code has ended its page (0), the others report it (0x8008).
TEST(BlockDrivers, CodesWithoutEndCodeEndAtTheEndOfTheData) {
  const Page p = noisePage(64, 12, 24, 25);
  for (uint16_t alg : kStripAlgs) {
    SCOPED_TRACE(alg);
    Mem m;
    m.in = encodePage(alg, p);
    if (!endsAtTheEndOfTheData(alg)) m.in.resize(m.in.size() - 3);  // the end code and a few bits gone
    dparms* d = ccrdsetup(readAlg(alg), 64, 100, 0, 0, memRead, memWrite, &m, 0);
    ASSERT_NE(d, nullptr);
    const int rc = ccrdrun(d);
    ccrdfinish(d);
    EXPECT_EQ(rc, endsAtTheEndOfTheData(alg) ? 0 : CCR_D_NODATA);
    if (endsAtTheEndOfTheData(alg)) {
      EXPECT_EQ(m.out, p.bits);
    }
  }
}

// The input callback tells the coder when no coded byte arrives: -1 with the end of the
// data as its code, and 0 with the bytes staged while some arrive. ABIC, whose data has
// no end code, then ends its page line by line at the end of the data.
TEST(BlockDrivers, InputCallbackReportsTheEndOfTheCodedData) {
  const Page p = noisePage(64, 12, 24, 25);
  Mem m;
  m.in = encodePage(CCR_ALG_ABIC, p);
  dparms* d = ccrdsetup(CCR_ALG_ABIC, 64, 1, 0, 0, memRead, memWrite, &m, 0);
  ASSERT_NE(d, nullptr);
  size_t staged = 0;
  int rc = 0;
  for (int calls = 0; calls < 1000 && (rc = d->din_fct(d)) == 0; ++calls) {
    EXPECT_GT(d->dinmax, 0u);
    staged += d->dinmax;
    d->dinused = d->dinmax;
    d->drc = CCR_D_INPUT;
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(staged, m.in.size());
  EXPECT_EQ(d->dinmax, 0u);
  EXPECT_EQ(d->drc, CCR_D_NODATA);
  ccrdfinish(d);

  Mem lines;
  lines.in = m.in;
  d = ccrdsetup(CCR_ALG_ABIC, 64, 1, 0, 0, memRead, memWrite, &lines, 0);
  ASSERT_NE(d, nullptr);
  int calls = 0;
  while (ccrdlines(d, 1) == 0 && calls < 100) ++calls;
  ccrdfinish(d);
  EXPECT_LE(calls, 13);
  EXPECT_EQ(lines.out, p.bits);
}

TEST(BlockDrivers, LineAtATimeWithRepetitionWritesEveryCopy) {
  const Page p = noisePage(40, 6, 25, 30);
  Mem m;
  m.in = encodePage(CCR_ALG_G4, p);
  dparms* d = ccrdsetup(CCR_ALG_G4, 40, 1, 0, 0, memRead, memWrite, &m, 2);
  ASSERT_NE(d, nullptr);
  int calls = 0;
  while (ccrdlines(d, 1) == 0 && calls < 100) ++calls;
  ccrdfinish(d);
  EXPECT_EQ(calls, 12);  // each of 6 lines written twice, one line per call
  ASSERT_EQ(m.out.size(), 12u * 5);
  for (uint32_t y = 0; y < 12; ++y)
    EXPECT_TRUE(
        std::equal(p.bits.begin() + (y / 2) * 5, p.bits.begin() + (y / 2) * 5 + 5, m.out.begin() + y * 5))
        << "row " << y;
}

TEST(BlockDrivers, EncoderLinesInPortionsGiveTheSameStream) {
  const Page p = noisePage(300, 50, 26, 10);
  Mem m;
  m.in = p.bits;
  m.chunk = 123;  // lines split across fills of the input
  eparms* e = ccresetup(CCR_ALG_G3_2D_K4, 300, 0, 0, memEncRead, memWrite, &m);
  ASSERT_NE(e, nullptr);
  uint16_t rc;
  int calls = 0;
  while ((rc = ccrelines(e, 7)) == 0 && calls < 100) ++calls;
  ccrefinish(e);
  EXPECT_EQ(rc, CCR_E_END_PENDING);
  EXPECT_EQ(calls, 7);
  EXPECT_EQ(m.out, encodePage(CCR_ALG_G3_2D_K4, p));
}

TEST(BlockDrivers, WriteFunctionThatTakesNothingStopsTheRun) {
  const Page p = noisePage(2000, 200, 27, 50);
  Mem m;
  m.in = p.bits;
  m.chunk = 1 << 20;
  m.takeLimit = 0;
  eparms* e = ccresetup(CCR_ALG_G3_1D, 2000, 0, 0, memEncRead, memWrite, &m);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ccrerun(e), CCR_E_OUTPUT);  // the refusal's code stands; no end of page follows
  ccrefinish(e);
  Mem md;
  md.in = encodePage(CCR_ALG_G4, noisePage(64, 10, 28, 30));
  md.takeLimit = 0;
  dparms* d = ccrdsetup(CCR_ALG_G4, 64, 10, 0, 0, memRead, memWrite, &md, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ccrdrun(d), 0);  // the write function's own result
  EXPECT_EQ(ccrdlines(d, 1), 1);
  ccrdfinish(d);
}

}  // namespace

namespace {

TEST(StripFunctions, WriteFailureIsReported) {
  // A stream open for reading takes no bytes: the coder stops instead of reporting success.
  const std::string path = tempDir() + "/readonly.bin";
  writeFile(path, {1, 2, 3});
  F_FILE* f = F_fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  auto raster = noisePage(2000, 80, 29, 50).bits;  // more than one output buffer of code
  EXPECT_NE(encode_tofile(f, raster.data(), static_cast<long>(raster.size()), 2000, CCR_ALG_G3_1D, 0), 0);
  F_fclose(f);
}

}  // namespace

namespace {

TEST(StripFunctions, StripsOfMoreThan65535RowsDecodeCompletely) {
  Page p = blankPage(8, 70000);
  for (uint32_t y = 0; y < p.rows; y += 997) p.bits[y] = 0x5A;
  int rc = -1;
  const auto strip = encodeToFile(p, CCR_ALG_G4, 0, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(decodeFromFile(strip, p, CCR_ALG_G4, static_cast<long>(strip.size()), 1).bits, p.bits);
}

}  // namespace
