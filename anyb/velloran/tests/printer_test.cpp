// printer_test.cpp: the PCL and PPDS writers: streams checked by check_printer.py against
// netpbm's pbmtolj and libtiff's fax2tiff, and the resolution sets, the PackBits rows, a
// source that ends early and the VELLORAN_NOCENTER cursor through the writer API.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "velloran.h"

extern "C" int32_t QuantitizeResolutionUp_PCL(int32_t res) noexcept;
extern "C" int32_t QuantitizeResolution(int32_t res) noexcept;
extern "C" int32_t GetPCLCompressionCode(int32_t compression) noexcept;
extern "C" int32_t encodelineToBuffer(const unsigned char* in, int32_t n, unsigned char* out) noexcept;
extern "C" void init_header_lut(unsigned char* hdr, int32_t width, int32_t height, const unsigned char* lut,
                                int32_t palette) noexcept;

namespace {

using filtsys_test::readFile;
using filtsys_test::ScratchDir;

// Decodes a PackBits stream to check the encoder. A control byte c from 0 to 127 copies the next
// c+1 bytes. A c from -1 to -127 repeats the next byte 1-c times, so 0xFD gives four copies. A
// -128 is skipped and consumes no data.
std::vector<unsigned char> unpackBits(const unsigned char* p, int32_t n) {
  std::vector<unsigned char> out;
  int32_t i = 0;
  while (i < n) {
    const int c = static_cast<signed char>(p[i++]);
    if (c >= 0) {
      out.insert(out.end(), p + i, p + i + c + 1);
      i += c + 1;
    } else if (c != -128) {
      out.insert(out.end(), static_cast<size_t>(1 - c), p[i++]);
    }
  }
  return out;
}

// Counts the entries in /proc/self/fd, which include the DIR's own descriptor and the dot entries.
// Only the difference between two calls matters, so these extras cancel. Where /proc is missing,
// both calls return -1 and still compare equal.
int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

std::string runChecker(const char* script) {
  ScratchDir dir;
  // KMX_TEST_DIR and KMX_ANY2ANY are joined by literal concatenation. The 2>&1 merges the script's
  // errors into the captured text, so a failing EXPECT prints them.
  const std::string cmd =
      std::string("python3 ") + KMX_TEST_DIR "/" + script + " '" KMX_ANY2ANY "' '" + dir.path() + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A nonzero exit adds a marker, so the output can no longer equal "ok\n" even if the script
  // printed it.
  if (pclose(p) != 0) out += "\n(checker failed)";
  return out;
}

TEST(PrinterStreams, CheckedAgainstNetpbmAndLibtiff) {
  const std::string out = runChecker("check_printer.py");
  EXPECT_EQ(out, "ok\n") << out;
}

TEST(PrinterStreams, ResolutionSets) {
  struct Case {
    int32_t in, pcl, ppds;
  };
  // Each case gives an input resolution, the PCL result and the PPDS result. The PCL column rounds
  // up onto 75, 100, 150, 300, 600 or 1200, so 240 becomes 300. The PPDS column takes the largest
  // of 75, 100, 150, 200 or 300 not above the input (250 becomes 200), and inputs under 75 become
  // 75.
  const Case cases[] = {{50, 75, 75},    {75, 75, 75},    {76, 100, 75},    {100, 100, 100},  {150, 150, 150},
                        {175, 300, 150}, {240, 300, 200}, {250, 300, 200},  {400, 300, 300},  {599, 300, 300},
                        {600, 600, 300}, {601, 600, 300}, {1199, 600, 300}, {1200, 1200, 300}};
  for (const Case& c : cases) {
    EXPECT_EQ(QuantitizeResolutionUp_PCL(c.in), c.pcl) << c.in;
    EXPECT_EQ(QuantitizeResolution(c.in), c.ppds) << c.in;
  }
  EXPECT_EQ(GetPCLCompressionCode(IMAGE_COMPRESS_GROUP4), 1002);
  EXPECT_EQ(GetPCLCompressionCode(IMAGE_COMPRESS_GROUP32D4), 1005);
  EXPECT_EQ(GetPCLCompressionCode(IMAGE_COMPRESS_PACKBITS), 2);
  EXPECT_EQ(GetPCLCompressionCode(IMAGE_COMPRESS_JPEG), 0);
}

TEST(PrinterStreams, PackBitsRowsDecodeWithinTheWorstCase) {
  std::mt19937 rng(3);
  std::vector<std::vector<unsigned char>> rows;
  std::vector<unsigned char> worst(1000);
  // Since 37 is odd, neighbouring bytes always differ. The encoder has no runs to use, so this row
  // needs the most literal control bytes: 1000 + 1000/128 + 2 = 1009 at most.
  for (size_t i = 0; i < worst.size(); ++i) worst[i] = static_cast<unsigned char>(i * 37 + 1);
  rows.push_back(worst);
  rows.push_back(std::vector<unsigned char>(300, 0xff));                   // runs longer than 128
  rows.push_back({0x11});                                                  // a final single byte
  rows.push_back({1, 2, 2, 3, 4, 5, 5, 5, 6, 7, 7, 8, 9, 9, 9, 9, 9, 9});  // pairs in literals
  // The generator has a fixed seed, so the rows repeat across runs. About three bytes in four are
  // zero, which mixes zero runs with short literal stretches.
  for (int k = 0; k < 200; ++k) {
    std::vector<unsigned char> r(1 + rng() % 700);
    for (auto& b : r) b = static_cast<unsigned char>(rng() % 4 == 0 ? rng() : 0);
    rows.push_back(r);
  }
  for (const auto& r : rows) {
    const auto n = static_cast<int32_t>(r.size());
    // The 64 bytes of 0xee beyond the bound are slack. An encoder that overruns the bound then
    // fails the ASSERT below instead of writing past the vector.
    std::vector<unsigned char> out(n + n / 128 + 2 + 64, 0xee);
    const int32_t m = encodelineToBuffer(r.data(), n, out.data());
    ASSERT_LE(m, n + n / 128 + 2);
    EXPECT_EQ(unpackBits(out.data(), m), r);
  }
}

// A 64 x 20 bilevel page whose source stops after 5 rows.
struct ShortSource {
  int32_t served = 0;
};
int32_t shortRead(void* env, unsigned char* buffer, int32_t count, int32_t /*plane*/) {
  auto* s = static_cast<ShortSource*>(env);
  // A 64-pel bilevel row is 8 bytes, so only 40 bytes, or five rows, are served. Later calls
  // return 0.
  const int32_t left = 5 * 8 - s->served;
  const int32_t n = count < left ? count : left;
  if (n > 0) std::memset(buffer, 0x0f, n);  // a rewind comes with no buffer
  s->served += n;
  return n;
}

image_transform pageDesc(int32_t w, int32_t h, int16_t res) {
  image_transform d{};
  d.model = IMAGE_MODEL_BILEVEL;
  d.format = IMAGE_COMPRESS_NONE;
  d.bitsPerSample = 1;
  d.width = w;
  d.height = h;
  d.hres = res;
  d.vres = res;
  d.photometric = 0;
  d.orient = 0;
  return d;
}

TEST(PrinterStreams, ShortSourceEndsTheJobAndFails) {
  ScratchDir dir;
  ShortSource src;
  image_transform desc = pageDesc(64, 20, 300);
  public_imageread* r = IrdOpenCallback(shortRead, &src, &desc);
  ASSERT_NE(r, nullptr);
  r->pagecount = 1;
  const std::string name = dir.file("short.pcl");
  public_imagewrite* w = IwrOpenFile(name.c_str(), IwrTypeIndex(nullptr, "pcl"));
  ASSERT_NE(w, nullptr);
  // The write returns -8 when the source runs dry.
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), -8);
  IwrClose(w);
  IrdClose(r);
  const std::string out = readFile(name);
  ASSERT_GE(out.size(), 6u);
  // Even after the failure, the stream ends with ESC*rB, a form feed and a zero byte.
  EXPECT_EQ(out.substr(out.size() - 6), std::string("\x1b*rB\x0c\0", 6));
  // Five whole rows were sent before the end.
  size_t transfers = 0;
  // Counts each occurrence of the ESC*b prefix as one row transfer.
  for (size_t at = out.find("\x1b*b"); at != std::string::npos; at = out.find("\x1b*b", at + 1)) ++transfers;
  EXPECT_EQ(transfers, 5u);
}

int32_t blankRead(void* env, unsigned char* buffer, int32_t count, int32_t /*plane*/) {
  auto* s = static_cast<ShortSource*>(env);
  // Serves zeros without limit. Each request is filled in full.
  if (count > 0) std::memset(buffer, 0, count);  // a rewind comes with no buffer
  s->served += count;
  return count;
}

TEST(PrinterStreams, WantedResolutionAndNoCentre) {
  struct Case {
    int16_t want;
    bool nocenter;
    const char* expect;
  };
  // Each case gives the requested resolution, whether VELLORAN_NOCENTER is set, and a byte string
  // that must appear in the stream. The requested values are rounded like
  // QuantitizeResolutionUp_PCL, so 240 goes out as ESC*t300R. With VELLORAN_NOCENTER, a cursor
  // move to 0,0 follows directly.
  const Case cases[] = {{240, false, "\x1b*t300R"},
                        {601, false, "\x1b*t600R"},
                        {1200, false, "\x1b*t1200R"},
                        {300, true, "\x1b*t300R\x1b*p0x0Y"}};
  for (const Case& c : cases) {
    ScratchDir dir;
    ShortSource src;
    image_transform desc = pageDesc(64, 8, 300);
    public_imageread* r = IrdOpenCallback(blankRead, &src, &desc);
    ASSERT_NE(r, nullptr);
    r->pagecount = 1;
    const std::string name = dir.file("p.pcl");
    public_imagewrite* w = IwrOpenFile(name.c_str(), IwrTypeIndex(nullptr, "lj"));
    ASSERT_NE(w, nullptr);
    // The page is 300 dpi, but the writer is asked for a different resolution.
    w->wrwant.hres = c.want;
    w->wrwant.vres = c.want;
    // The variable counts as set even with an empty value.
    if (c.nocenter) setenv("VELLORAN_NOCENTER", "", 1);
    EXPECT_EQ(IwrWriteFromFile(w, r, 0), 0) << c.want;
    // It is cleared right after the write, so later cases and tests see it unset. An EXPECT
    // failure does not return early.
    unsetenv("VELLORAN_NOCENTER");
    IwrClose(w);
    IrdClose(r);
    EXPECT_NE(readFile(name).find(c.expect), std::string::npos) << c.want;
  }
}

TEST(PrinterStreams, FailedOpenLeavesNothingOpen) {
  for (const char* type : {"pcl", "ppds"}) {
    const int before = openDescriptors();
    // The directory does not exist, so the open must fail. An equal descriptor count afterwards
    // shows nothing was left open.
    EXPECT_EQ(IwrOpenFile("/nonexistent-dir/x.out", IwrTypeIndex(nullptr, type)), nullptr);
    EXPECT_EQ(openDescriptors(), before);
  }
}

TEST(TektronixStreams, CheckedByWalker) {
  const std::string out = runChecker("check_tek.py");
  EXPECT_EQ(out, "ok\n") << out;
}

TEST(TektronixStreams, OrientationByte) {
  unsigned char lut[768] = {};
  unsigned char hdr[1048];
  // A 300 x 200 page with palette flag 0 and a 200 x 300 page with flag 1 must differ at header
  // bytes 1042 and 1038. The header is 1048 bytes.
  init_header_lut(hdr, 300, 200, lut, 0);
  EXPECT_EQ(hdr[1042], 0xC1);
  EXPECT_EQ(hdr[1038], 0xD3);
  init_header_lut(hdr, 200, 300, lut, 1);
  EXPECT_EQ(hdr[1042], 0xC3);
  EXPECT_EQ(hdr[1038], 0xC4);
}

// One job per writer: a second page is refused with -6; a page wider than the header's
// digits is refused; the stream is closed once (the asan run sees a double close).
TEST(TektronixStreams, SecondPageAndTooWidePagesRefused) {
  ScratchDir dir;
  ShortSource src;
  image_transform desc = pageDesc(64, 8, 300);
  desc.bitsPerSample = 8;
  public_imageread* r = IrdOpenCallback(blankRead, &src, &desc);
  ASSERT_NE(r, nullptr);
  r->pagecount = 1;
  // Counted before the open, so the check after the write shows the writer released its stream
  // when the job ended.
  const int before = openDescriptors();
  public_imagewrite* w = IwrOpenFile(dir.file("a.tek").c_str(), IwrTypeIndex(nullptr, "tek"));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), 0);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), -6);
  // Closing still reports 0 after the stream was already released by the job.
  EXPECT_EQ(IwrClose(w), 0);
  // Expected size: the 1048-byte header, then 65 bytes for each of the 8 rows of 64 eight-bit
  // pels, then one more byte.
  EXPECT_EQ(readFile(dir.file("a.tek")).size(), 1048u + 8 * 65 + 1);
  IrdClose(r);

  // No resolution to divide by: 20000 pels become 5000, still beyond 3999.
  image_transform wide = pageDesc(20000, 4, 0);
  wide.bitsPerSample = 8;
  r = IrdOpenCallback(blankRead, &src, &wide);
  ASSERT_NE(r, nullptr);
  r->pagecount = 1;
  w = IwrOpenFile(dir.file("b.tek").c_str(), IwrTypeIndex(nullptr, "tek"));
  ASSERT_NE(w, nullptr);
  // The source is reused, and blankRead ignores its count.
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), -6);
  IwrClose(w);
  IrdClose(r);
}

// The page map primitive streams replay onto the page; the 5926 image decodes with the
// library's KTX MMR decoder to the source rows.
TEST(PageMapStreams, CheckedByWalkerAndDecoder) {
  ScratchDir dir;
  const std::string cmd =
      std::string("python3 ") + KMX_TEST_DIR "/check_pmp.py '" KMX_ANY2ANY "' '" + dir.path() + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // ASSERTs stop the test here, because the files read below come from the script.
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  ASSERT_EQ(out, "ok\n");
  std::string coded = readFile(dir.file("pmp.img"));
  const std::string rows = readFile(dir.file("pmp.raw"));
  // Decodes the script's KTX MMR image at 97 x 61 pels and 240 dpi. IrdClearTransform and
  // IrdReplaceTransform then ask for uncompressed rows.
  image_transform desc = pageDesc(97, 61, 240);
  desc.format = IMAGE_COMPRESS_KTXMMR;
  public_imageread* r =
      IrdOpenMemory(reinterpret_cast<unsigned char*>(&coded[0]), static_cast<int32_t>(coded.size()), &desc);
  ASSERT_NE(r, nullptr);
  image_transform want;
  IrdClearTransform(r, &want);
  want.format = IMAGE_COMPRESS_NONE;
  IrdReplaceTransform(r, &want);
  // The reader must be positioned on page 0 before IrdRead returns data.
  ASSERT_NE(IrdPosition(r, 0), nullptr);
  // There are 16 spare bytes, so a decoder that yields extra bytes fails the comparison instead of
  // being cut off.
  std::string got(rows.size() + 16, '\0');
  int32_t done = 0;
  for (int32_t k = 0; (k = IrdRead(r, reinterpret_cast<unsigned char*>(&got[done]),
                                   static_cast<int32_t>(got.size()) - done)) > 0;)
    done += k;
  IrdClose(r);
  EXPECT_EQ(got.substr(0, static_cast<size_t>(done)), rows);
}

// Rows served by a test: one row pattern repeated.
struct RowSource {
  std::vector<unsigned char> row;
  int32_t served = 0;
};
int32_t rowRead(void* env, unsigned char* buffer, int32_t count, int32_t plane) {
  auto* s = static_cast<RowSource*>(env);
  // A null buffer or negative plane means a rewind. Resetting served restarts the pattern at the
  // start of the row.
  if (buffer == nullptr || plane < 0) {
    s->served = 0;
    return 0;
  }
  // Indexing modulo the row size keeps reads that cross row boundaries in step. The page width is
  // row.size()*8 pels, so every row is the same.
  for (int32_t i = 0; i < count; ++i) buffer[i] = s->row[(s->served + i) % s->row.size()];
  s->served += count;
  return count;
}

std::string p21Of(const std::vector<unsigned char>& row, int32_t height, int16_t hres, int16_t vres,
                  image_page* delivered = nullptr) {
  ScratchDir dir;
  RowSource src{row};
  // The page is one row pattern wide and height rows high. Its vres may differ from hres.
  image_transform desc = pageDesc(static_cast<int32_t>(row.size()) * 8, height, hres);
  desc.vres = vres;
  public_imageread* r = IrdOpenCallback(rowRead, &src, &desc);
  if (r == nullptr) return "";
  r->pagecount = 1;
  public_imagewrite* w = IwrOpenFile(dir.file("x.p21").c_str(), IwrTypeIndex(nullptr, "p21"));
  if (w == nullptr) return "";
  const int32_t rc = IwrWriteFromFile(w, r, 0);
  // Copies the reader's page record after the write, so callers can see the resolution and height
  // that were delivered.
  if (delivered != nullptr) *delivered = r->userpage;
  IwrClose(w);
  IrdClose(r);
  // Returns an empty string for any failure, whether a failed open or a nonzero result, so callers
  // need only one check.
  return rc == 0 ? readFile(dir.file("x.p21")) : "";
}

// The commands after the downloads (font, 32 macros, the first cursor move) and before
// the print-page command, from a one-block stream.
std::string p21Body(const std::string& s) {
  // Skips a fixed 2283-byte head (5 + 3 + 2048 + 217 + 10) and drops the 2 final bytes. Any stream
  // too short for both gives an empty string.
  const size_t head = 5 + 3 + 256 * 8 + 31 * 7 + 10;
  if (s.size() < head + 2) return "";
  std::string b = s.substr(head, s.size() - head - 2);
  return b;
}

TEST(PageMapStreams, FragmentsAndCursorMoves) {
  struct Case {
    std::vector<unsigned char> row;
    const char* what;
    std::string body;  // after the first cursor move of the page
  };
  // A 16-byte row (128 pels): left = (2040 - 128) / 2 = 956, top = (2640 - 1) / 2 = 1319.
  std::vector<unsigned char> lone(16, 0);
  lone[10] = 0x5a;
  // In this row, three zero bytes separate the two marked bytes. In the next row, four do.
  std::vector<unsigned char> three(16, 0);
  three[2] = 0x81;
  three[6] = 0x42;
  std::vector<unsigned char> four(16, 0);
  four[2] = 0x81;
  four[7] = 0x42;
  const std::string origin("\xe1\x05\x27\xe0\x03\xbc", 6);  // y 1319, x 956
  // A gap of three zero bytes stays inside one fragment with its zeros written out. A gap of four
  // splits the row into two fragments.
  const Case cases[] = {
      {lone, "byte 10 alone", origin + std::string("\xaa\x01\x5a", 3)},
      {three, "three zero bytes apart", origin + std::string("\xa2\x05\x81\0\0\0\x42", 7)},
      {four, "four zero bytes apart", origin + std::string("\xa2\x01\x81\xa4\x01\x42", 6)},
  };
  for (const Case& c : cases) {
    const std::string s = p21Of(c.row, 1, 240, 240);
    ASSERT_FALSE(s.empty()) << c.what;
    // Every stream ends with the two print-page bytes.
    EXPECT_EQ(s.substr(s.size() - 2), std::string("\xd1\0", 2)) << c.what;
    EXPECT_EQ(p21Body(s), c.body) << c.what;
  }
}

TEST(PageMapStreams, CentringAndResolutions) {
  image_page pg{};
  // 1000 pels wide: left 520 in macro 0.
  std::string s = p21Of(std::vector<unsigned char>(125, 0), 4, 240, 240, &pg);
  // A 4-row page centres at (2640 - 4) / 2 = 1318. The search matches the move bytes anywhere in
  // the stream.
  EXPECT_NE(s.find(std::string("\xe3\x00\x01\xe0\x02\x08", 6)), std::string::npos);
  // 2640 rows high: top 0, the first move goes to row 0.
  s = p21Of(std::vector<unsigned char>(8, 0), 2640, 240, 240);
  EXPECT_NE(s.find(std::string("\xe1\x00\x00", 3)), std::string::npos);
  // A 204 x 98 fax page is asked for at 204 x 196.
  s = p21Of(std::vector<unsigned char>(8, 0), 10, 204, 98, &pg);
  // A fax page with 98 dpi vertical is sent at 196, which doubles its 10 rows to 20.
  EXPECT_EQ(pg.final.hres, 204);
  EXPECT_EQ(pg.final.vres, 196);
  EXPECT_EQ(pg.final.height, 20);
  // Unknown resolutions: k is 1, the page goes at 240 x 240.
  s = p21Of(std::vector<unsigned char>(8, 0), 10, 0, 0, &pg);
  // With no resolution given, only the success of the write is checked.
  EXPECT_FALSE(s.empty());
}

}  // namespace
