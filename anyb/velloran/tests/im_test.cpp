// im_test.cpp: the IM0 and IM1 readers and writers on generated fixtures (netpbm sources
// in the documented containers), their edge cases and bad inputs.
#include <sys/stat.h>

#include <cstring>

#include "filtsys_testutil.h"
#include "formats_int.h"
#include "iutprintf_int.h"
#include "legacy_test_util.h"

namespace {

using kmx::velloran::DiagnosticCapture;
using legacy_test::convert;
using legacy_test::Fixtures;
using legacy_test::openFds;
using legacy_test::readFile;
using legacy_test::readFilePage;
using legacy_test::readPnm;
using legacy_test::writeFile;

using Im0 = Fixtures;
using Im1 = Fixtures;

// Returns the four bytes of v with the most significant byte first; for example, 32 gives
// "\0\0\0\x20". Each char cast keeps only the low byte of its shift.
std::string be32(uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  return std::string(b, 4);
}

// Builds the 32-byte header the tests expect: the 8-byte tag, then six big-endian words (32,
// width, height, type, 0, 0), so 8 + 6 × 4 = 32. A negative width wraps through the uint32_t cast,
// so -20 is written as 0xFFFFFFEC.
std::string im1Header(int32_t w, int32_t h, int32_t type = 1, const char* tag = "DFIMAG10") {
  return std::string(tag, 8) + be32(32) + be32(static_cast<uint32_t>(w)) + be32(static_cast<uint32_t>(h)) +
         be32(static_cast<uint32_t>(type)) + be32(0) + be32(0);
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST_F(Im0, ReadsTheBitmapAtFaxResolution) {
  const auto pbm = readPnm(in("src.pbm"));
  // Every field is -1 except the eighth, which is 0, so the reader's own values reach p.final
  // unchanged by the caller.
  const image_transform ones = {-1, -1, -1, -1, -1, -1, -1, 0, -1};
  const auto p = readFilePage(in("page.im0"), "im0", 0, &ones);
  ASSERT_TRUE(p.ok);
  // The PBM source carries no resolution, so 203 by 196 can only come from the IM0 reader itself.
  EXPECT_EQ(p.final.hres, 203);
  EXPECT_EQ(p.final.vres, 196);
  EXPECT_EQ(p.planes[0], pbm.raster);
  ASSERT_EQ(convert(in("page.im0"), "im0", in("im0back.pbm"), "pbm"), 0);
  EXPECT_EQ(readPnm(in("im0back.pbm")).raster, pbm.raster);
}

// The writer's output must match the fixture byte for byte, header included.
TEST_F(Im0, WriterRoundTripsAndReportsAShortSource) {
  ASSERT_EQ(convert(in("src.pbm"), "pbm", in("out.im0"), "im0"), 0);
  EXPECT_EQ(readFile(in("out.im0")), readFile(in("page.im0")));
  const image_transform bits{IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 1, 97, 61, 100, 100, 1, 0};
  // At 1 bit per pixel a 97-pixel row takes 13 bytes. 13 × 30 bytes is therefore 30 of the 61
  // rows, and the writer must answer -8 for the short source.
  EXPECT_EQ(legacy_test::writeShortSource(in("short.im0"), "im0", bits, 13 * 30), -8);
}

TEST_F(Im1, ReadsGrayFilesAndColourSets) {
  const auto pgm = readPnm(in("src.pgm"));
  const auto gray = readFilePage(in("gray.im1"), "im1");
  ASSERT_TRUE(gray.ok);
  EXPECT_EQ(gray.nplanes, 1);
  EXPECT_EQ(gray.planes[0], pgm.raster);

  const auto ppm = readPnm(in("src.ppm"));
  // Opening any one of the three members must yield all three planes.
  for (const char* member : {"photoR.im1", "photoG.im1", "photoB.im1"}) {
    SCOPED_TRACE(member);
    const auto rgb = readFilePage(in(member), "im1");
    ASSERT_TRUE(rgb.ok);
    ASSERT_EQ(rgb.nplanes, 3);
    std::string pixels(ppm.raster.size(), '\0');
    // Interleaves the three planes back into R, G, B triplets so the result can be compared with
    // the PPM raster.
    for (size_t i = 0; i < pixels.size() / 3; ++i)
      for (int c = 0; c < 3; ++c) pixels[3 * i + c] = rgb.planes[c][i];
    EXPECT_TRUE(pixels == ppm.raster);
  }
}

// Each member is a valid 20 × 10 header followed by 200 bytes of 0x40. Cases that still open as
// one plane show when the reader falls back to a lone gray file instead of a colour set.
TEST_F(Im1, ColourSetCases) {
  const std::string plane(20 * 10, '\x40');
  const std::string member = im1Header(20, 10) + plane;
  struct Case {
    const char* dir;
    std::vector<std::pair<const char*, std::string>> files;
    const char* open;
    // The number of planes the open must yield.
    int planes;  // 0: refused
  } cases[] = {
      {"set", {{"aR.im1", member}, {"aG.im1", member}, {"aB.im1", member}}, "aR.im1", 3},
      {"lower", {{"ar.im1", member}, {"ag.im1", member}, {"ab.im1", member}}, "ag.im1", 3},
      {"mixed", {{"ar.im1", member}, {"aG.im1", member}, {"aB.im1", member}}, "ar.im1", 1},
      {"noblue", {{"aR.im1", member}, {"aG.im1", member}}, "aR.im1", 1},
      {"other", {{"aR.im1", member}, {"aG.im1", member}, {"aB.im1", im1Header(21, 10) + plane}}, "aR.im1", 1},
      {"notletter", {{"ax.im1", member}}, "ax.im1", 1},
      {"short", {{".im1", member}}, ".im1", 1},
      {"type2", {{"t.im1", im1Header(20, 10, 2) + plane}}, "t.im1", 0},
      {"negative", {{"n.im1", im1Header(-20, 10) + plane}}, "n.im1", 0},
      {"huge", {{"h.im1", im1Header(0x7fffffff, 0x7fffffff) + plane}}, "h.im1", 0},
      {"cut", {{"c.im1", member.substr(0, 31)}}, "c.im1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = in(c.dir);
    ::mkdir(dir.c_str(), 0755);
    for (const auto& f : c.files) writeFile(dir + "/" + f.first, f.second);
    // The count taken before the open shows that both a refused open and a closed reader leave no
    // descriptor behind.
    const int before = openFds();
    public_imageread* r = IrdOpen((dir + "/" + c.open).c_str(), IrdTypeIndex(nullptr, "im1"));
    ASSERT_EQ(r != nullptr, c.planes != 0);
    if (r == nullptr) {
      EXPECT_EQ(openFds(), before);
      continue;
    }
    const auto p = legacy_test::readPage(r, 0);
    // A second read of page 0 must repeat the first, so positioning has to rewind every plane.
    const auto again = legacy_test::readPage(r, 0);
    IrdClose(r);
    EXPECT_EQ(openFds(), before);
    EXPECT_EQ(p.nplanes, c.planes);
    for (const auto& pl : p.planes) EXPECT_EQ(pl, plane);
    EXPECT_EQ(again.planes, p.planes);
  }
}

// Covers a wrong tag (DFIMAG11), a width and height of 0x7fffffff, and cuts at 1, 8 and 31 bytes,
// each one short of the 32-byte header. Each must be refused without leaking a descriptor.
TEST_F(Im0, BadHeadersAreRefused) {
  const std::string pre = "DFIMAG11" + be32(32) + be32(8) + be32(8) + std::string(12, '\0');
  const std::string huge =
      "DFIMAG10" + be32(32) + be32(0x7fffffff) + be32(0x7fffffff) + std::string(12, '\0');
  for (const auto& data : {pre, huge, huge.substr(0, 1), huge.substr(0, 8), huge.substr(0, 31)}) {
    writeFile(in("bad.im0"), data);
    const int before = openFds();
    EXPECT_EQ(IrdOpen(in("bad.im0").c_str(), IrdTypeIndex(nullptr, "im0")), nullptr);
    EXPECT_EQ(openFds(), before);
  }
}

TEST_F(Im1, WritesColourSetsAndGrayFiles) {
  const std::string dir = in("written");
  ::mkdir(dir.c_str(), 0755);
  DiagnosticCapture diag;
  ASSERT_EQ(convert(in("src.ppm"), "ppm", dir + "/photo.im1", "im1", 2), 0);
  EXPECT_TRUE(diag.has(0, "RGB color image.\n"));
  // Colour output goes only to the R, G and B members; nothing is written under the name given.
  EXPECT_FALSE(exists(dir + "/photo.im1"));
  // ppmtorgb3's channels of the same pixmap.
  const char* channels[3] = {"photo.red", "photo.grn", "photo.blu"};
  for (int c = 0; c < 3; ++c) {
    // "RGB"[c] picks the member letter, giving photoR.im1, photoG.im1 and photoB.im1.
    const std::string name = dir + "/photo" + "RGB"[c] + ".im1";
    const std::string data = readFile(name);
    ASSERT_GE(data.size(), 32u) << name;
    EXPECT_EQ(data.substr(0, 32), im1Header(97, 61));
    EXPECT_EQ(data.substr(32), readPnm(in(channels[c])).raster);
    // Each _p2 member is expected to repeat the first page's member byte for byte.
    EXPECT_EQ(readFile(dir + "/photo" + "RGB"[c] + "_p2.im1"), data);
  }
  ASSERT_EQ(convert(in("src.pgm"), "pgm", dir + "/g.im1", "im1"), 0);
  EXPECT_EQ(readFile(dir + "/g.im1"), im1Header(97, 61) + readPnm(in("src.pgm")).raster);
}

// The source's height is 0. 1000 bytes at width 300 are 3 full rows plus 100 bytes, so the writer
// reports height 4 and pads 4 × 300 − 1000 = 200 zero bytes. The header it rewrites must carry
// height 4.
TEST_F(Im1, WriterCorrectsTheHeightToTheRowsWritten) {
  // A source of unknown height delivering 1000 bytes at width 300.
  std::string bytes(1000, '\x7f');
  image_transform t{IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 300, 0, 100, 100, 1, 0};
  public_imageread* r = IrdOpenMemory(reinterpret_cast<unsigned char*>(&bytes[0]), 1000, &t);
  ASSERT_NE(r, nullptr);
  public_imagewrite* w = IwrOpenFile(in("unknown.im1").c_str(), IwrTypeIndex(nullptr, "im1"));
  ASSERT_NE(w, nullptr);
  DiagnosticCapture diag;
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), 0);
  EXPECT_EQ(IwrClose(w), 0);
  IrdClose(r);
  EXPECT_TRUE(diag.has(0, "Found height 4 for width 300\n"));
  EXPECT_TRUE(diag.has(4, "Last row padded with 200 bytes.\n"));
  EXPECT_EQ(readFile(in("unknown.im1")), im1Header(300, 4) + bytes + std::string(200, '\0'));
  const auto back = readFilePage(in("unknown.im1"), "im1");
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.final.height, 4);
}

// Each of the three planes goes to the caller's stream as 32 header bytes plus 97 × 61 pixels,
// which is 5917 bytes, after one another. The stream is closed here, not by IwrClose.
TEST_F(Im1, WriterOnAStreamWritesThePlanesToItAndLeavesItOpen) {
  const std::string path = in("stream.im1");
  F_FILE* f = F_fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  public_imagewrite* w = wrimg_initim1(&imagetable[IwrTypeIndex(nullptr, "im1")], f, nullptr);
  ASSERT_NE(w, nullptr);
  public_imageread* r = IrdOpen(in("src.ppm").c_str(), IrdTypeIndex(nullptr, "ppm"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), 0);
  EXPECT_EQ(IwrClose(w), 0);
  IrdClose(r);
  // The caller's stream is still open: it takes one more byte.
  EXPECT_EQ(F_fwrite("x", 1, 1, f), 1);
  EXPECT_EQ(F_fclose(f), 0);
  EXPECT_EQ(readFile(path).size(), 3 * (32 + 97u * 61) + 1);
}

// With a 64-byte limit the 32-byte header fits but the plane does not, so the write must fail with
// -5.
TEST_F(Im1, AWriteToAFullFileFails) {
  const filtsys_test::FileSizeLimit limit(64);  // the file takes 64 bytes, then no more
  F_FILE* f = F_fopen(in("full.im1").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  public_imagewrite* w = wrimg_initim1(&imagetable[IwrTypeIndex(nullptr, "im1")], f, nullptr);
  ASSERT_NE(w, nullptr);
  public_imageread* r = IrdOpen(in("src.pgm").c_str(), IrdTypeIndex(nullptr, "pgm"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), -5);
  IwrClose(w);
  IrdClose(r);
  F_fclose(f);
  // A plane file that cannot be made.
  w = wrimg_initim1(&imagetable[IwrTypeIndex(nullptr, "im1")], nullptr, "/nonexistent/dir/p.im1");
  ASSERT_NE(w, nullptr);
  r = IrdOpen(in("src.pgm").c_str(), IrdTypeIndex(nullptr, "pgm"));
  DiagnosticCapture diag;
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), -7);
  EXPECT_TRUE(diag.has(8, "OPEN failed on file /nonexistent/dir/p.im1\n"));
  IwrClose(w);
  IrdClose(r);
}

}  // namespace
