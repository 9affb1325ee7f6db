// ras_yuv_test.cpp: the raw raster and YUV readers and writers against netpbm on the
// generated fixtures, their edge cases and bad inputs.
#include <sys/stat.h>

#include "filtsys_testutil.h"
#include "iutprintf_int.h"
#include "legacy_test_util.h"

namespace {

using kmx::velloran::DiagnosticCapture;
using legacy_test::convert;
using legacy_test::Fixtures;
using legacy_test::openFds;
using legacy_test::readFilePage;
using legacy_test::readPnm;
using legacy_test::writeFile;
using legacy_test::writeShortSource;

using RawRaster = Fixtures;
using Yuv = Fixtures;

// True whenever stat succeeds on the path, whatever kind of file it names.
bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST_F(RawRaster, ReadsTheRastersOfNetpbmImagesWithTheirSizeFiles) {
  const auto pbm = readPnm(in("src.pbm"));
  // scan.ras and gray.ra8 are raw rasters of the netpbm sources, sized by their .size files; 97
  // pels make 13-byte rows, as in src.pbm's raster.
  const auto bits = readFilePage(in("scan.ras"), "ras");
  ASSERT_TRUE(bits.ok);
  EXPECT_EQ(bits.final.width, 97);
  EXPECT_EQ(bits.final.height, 61);
  EXPECT_EQ(bits.final.bitsPerSample, 1);
  EXPECT_EQ(bits.final.photometric, 0);
  EXPECT_EQ(bits.final.hres, 100);
  EXPECT_EQ(bits.planes[0], pbm.raster);

  const auto pgm = readPnm(in("src.pgm"));
  const auto gray = readFilePage(in("gray.ra8"), "ras8");
  ASSERT_TRUE(gray.ok);
  EXPECT_EQ(gray.final.bitsPerSample, 8);
  EXPECT_EQ(gray.final.photometric, 1);
  EXPECT_EQ(gray.planes[0], pgm.raster);

  // Through the PNM writers: the same pixels as the netpbm sources.
  ASSERT_EQ(convert(in("scan.ras"), "ras", in("back.pbm"), "pbm"), 0);
  EXPECT_EQ(readPnm(in("back.pbm")).raster, pbm.raster);
  ASSERT_EQ(convert(in("gray.ra8"), "ras8", in("back.pgm"), "pgm"), 0);
  EXPECT_EQ(readPnm(in("back.pgm")).raster, pgm.raster);
}

TEST_F(RawRaster, SizeFileCases) {
  // Each file holds one page of the size it opens with; the others hold 13 x 50 bytes.
  struct Case {
    const char* image;
    const char* size;  // null: no size file
    bool opens;
    int width, height;
    bool warned;
  } cases[] = {
      {"case1.ras", "100 50", true, 100, 50, false},
      {"case2.ras", nullptr, true, 640, 480, true},
      {"nodot", nullptr, true, 640, 480, true},
      {"case3.ras", "abc", false, 0, 0, false},
      {"case4.ras", "2000000000 2000000000", false, 0, 0, false},
      {"v1.2/scan", nullptr, true, 640, 480, true},
      {"case5.ras", "100 51", false, 0, 0, false},  // the file holds 50 rows
      {"case6.ras", nullptr, false, 0, 0, true},    // not a 640 x 480 raster
  };
  ::mkdir(in("v1.2").c_str(), 0755);
  writeFile(in("v1.size"), "100 50");  // never the size file of v1.2/scan
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    // Pages that open are written at their own size, (width + 7) / 8 bytes a row: 100 x 50 gives
    // 13 * 50 = 650 bytes, and 640 x 480 gives 80 * 480 = 38400. The others get 650 bytes, too few
    // for the 640 x 480 default.
    const std::string body(c.opens ? static_cast<size_t>((c.width + 7) / 8 * c.height) : 13 * 50, '\x0f');
    writeFile(in(c.image), body);
    // The size file replaces the name's extension: case1.ras gets case1.size.
    if (c.size != nullptr)
      writeFile(in(std::string(c.image).substr(0, std::string(c.image).rfind('.')) + ".size"), c.size);
    DiagnosticCapture diag;
    // A failed open must leave no extra descriptor open.
    const int before = openFds();
    public_imageread* r = IrdOpen(in(c.image).c_str(), IrdTypeIndex(nullptr, "ras"));
    ASSERT_EQ(r != nullptr, c.opens);
    if (r == nullptr) {
      EXPECT_EQ(openFds(), before);
      continue;
    }
    // The two warnings appear together, and only when the 640 x 480 default is assumed for lack of
    // a size file.
    EXPECT_EQ(diag.has(4, "Can't find a '.size' file!\n"), c.warned);
    EXPECT_EQ(diag.has(4, "Assumimg 640x480 (good luck).\n"), c.warned);
    auto p = legacy_test::readPage(r, 0);
    IrdClose(r);
    EXPECT_EQ(p.final.width, c.width);
    EXPECT_EQ(p.final.height, c.height);
    // Only the 100-wide case is checked for content.
    if (c.width == 100) {
      EXPECT_EQ(p.planes[0], body);  // 13 bytes a row
    }
  }
}

TEST_F(RawRaster, WritersGiveTheNetpbmRastersPageAfterPage) {
  const auto pbm = readPnm(in("src.pbm"));
  const auto pgm = readPnm(in("src.pgm"));
  ASSERT_EQ(convert(in("src.pbm"), "pbm", in("out.ras"), "ras"), 0);
  EXPECT_EQ(legacy_test::readFile(in("out.ras")), pbm.raster);
  // The raw writer writes the raster alone, with no .size file beside it.
  EXPECT_FALSE(exists(in("out.size")));
  // With 2 as its last argument the file holds the grey raster twice, one page after the other.
  ASSERT_EQ(convert(in("src.pgm"), "pgm", in("out.ra8"), "ras8", 2), 0);
  EXPECT_EQ(legacy_test::readFile(in("out.ra8")), pgm.raster + pgm.raster);
  int status = 0;
  // 5917 bytes, 97 x 61 at one byte a pel, are the first page; rawtopgm rebuilds a PGM from them,
  // and the tail after its header must equal the source raster.
  const std::string back = legacy_test::run("head -c 5917 '" + in("out.ra8") + "' | rawtopgm 97 61", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(back.substr(back.size() - pgm.raster.size()), pgm.raster);
}

TEST_F(RawRaster, WritersReportASourceThatEndsEarly) {
  const image_transform bits{IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 1, 97, 61, 100, 100, 0, 0};
  const image_transform gray{IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 97, 61, 100, 100, 1, 0};
  // 13 * 30 bytes are the first 30 of 61 rows at 1 bit, and 97 * 30 are the same rows at 8 bits;
  // both writers report -8.
  EXPECT_EQ(writeShortSource(in("short.ras"), "ras", bits, 13 * 30), -8);
  EXPECT_EQ(writeShortSource(in("short.ra8"), "ras8", gray, 97 * 30), -8);
  // The 8-bit file holds just the rows that came.
  EXPECT_EQ(legacy_test::readFile(in("short.ra8")).size(), 97u * 30);
}

TEST_F(RawRaster, AWriteToAFullFileFails) {
  const image_transform bits{IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 1, 97, 61, 100, 100, 0, 0};
  std::string raster(13 * 61, '\x33');
  // The const_cast is there because the memory reader takes a non-const transform; the 13 * 61 =
  // 793 bytes exceed the 64 the limit allows.
  public_imageread* r = IrdOpenMemory(reinterpret_cast<unsigned char*>(&raster[0]), 13 * 61,
                                      const_cast<image_transform*>(&bits));
  ASSERT_NE(r, nullptr);
  const filtsys_test::FileSizeLimit limit(64);  // the file takes 64 bytes, then no more
  public_imagewrite* w = IwrOpenFile(in("full.ras").c_str(), IwrTypeIndex(nullptr, "ras"));
  ASSERT_NE(w, nullptr);
  const int rc = IwrWriteFromFile(w, r, 0);
  const int rc2 = IwrClose(w);
  IrdClose(r);
  // The failure may show in the write or only at the close, when buffered data reach the file, so
  // either one counts.
  EXPECT_TRUE(rc < 0 || rc2 != 0) << rc << " " << rc2;
}

TEST_F(Yuv, ReadsNetpbmFramesAsYuvtoppmDoes) {
  const auto ref = readPnm(in("frame_ref.ppm"));
  const auto p = readFilePage(in("frame.yuv"), "yuv");
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.nplanes, 3);
  EXPECT_EQ(p.final.width, 720);
  EXPECT_EQ(p.final.height, 486);
  // 720 x 486 = 349920 samples a plane; the three planes are interleaved into RGB to compare with
  // the yuvtoppm reference.
  ASSERT_EQ(p.planes[2].size(), 349920u);
  std::string rgb(3 * 349920, '\0');
  for (size_t i = 0; i < 349920; ++i)
    for (int c = 0; c < 3; ++c) rgb[3 * i + c] = p.planes[c][i];
  EXPECT_TRUE(rgb == ref.raster);
}

TEST_F(Yuv, WritesAsPpmtoyuvDoes) {
  ASSERT_EQ(convert(in("frame.ppm"), "ppm", in("out.yuv"), "yuv"), 0);
  const std::string ours = legacy_test::readFile(in("out.yuv"));
  const std::string theirs = legacy_test::readFile(in("frame.yuv"));
  // Two bytes a pixel: 720 x 486 x 2 = 699840 bytes, with 1440 bytes a row.
  ASSERT_EQ(ours.size(), 699840u);
  ASSERT_EQ(theirs.size(), 699840u);
  // The first row must match exactly, and later rows must come within one level, apart from the
  // two places skipped in each row.
  EXPECT_EQ(ours.substr(0, 1440), theirs.substr(0, 1440));
  long far = 0;
  for (size_t i = 1440; i < ours.size(); ++i) {
    const size_t inRow = i % 1440;
    if (inRow == 0 || inRow == 2) continue;  // ppmtoyuv carries U and V across rows
    const int d = static_cast<unsigned char>(ours[i]) - static_cast<unsigned char>(theirs[i]);
    if (d > 1 || d < -1) ++far;
  }
  EXPECT_EQ(far, 0);

  // Any page size is scaled to the frame.
  ASSERT_EQ(convert(in("src.ppm"), "ppm", in("small.yuv"), "yuv"), 0);
  // A source smaller than the frame still gives the full 699840 bytes.
  EXPECT_EQ(legacy_test::readFile(in("small.yuv")).size(), 699840u);
  // A gray page has no colour difference.
  ASSERT_EQ(convert(in("src.pgm"), "pgm", in("gray.yuv"), "yuv"), 0);
  const std::string g = legacy_test::readFile(in("gray.yuv"));
  ASSERT_EQ(g.size(), 699840u);
  long colour = 0;
  // For a grey page every even-indexed byte must be 128.
  for (size_t i = 0; i < g.size(); i += 2)
    if (static_cast<unsigned char>(g[i]) != 128) ++colour;
  EXPECT_EQ(colour, 0);
}

TEST_F(Yuv, FrameCases) {
  std::string black;
  std::string white;
  // Each 4-byte group covers two pixels, so 349920 / 2 groups give the full 699840 bytes.
  for (int i = 0; i < 349920 / 2; ++i) {
    black += std::string("\x80\x10\x80\x10", 4);
    white += std::string("\x80\xeb\x80\xeb", 4);
  }
  struct Case {
    const char* name;
    std::string data;
    bool opens;
    const char* message;
    int sample;
  } cases[] = {
      {"short.yuv", black.substr(1), false, "File %s is too short (< 699840 bytes) for a YUV file.\n", 0},
      {"long.yuv", black + "x", false, "File %s is too long (> 699840 bytes) for a YUV file.\n", 0},
      {"black.yuv", black, true, nullptr, 0},
      {"white.yuv", white, true, nullptr, 255},
      {"empty.yuv", "", false, "File %s is too short (< 699840 bytes) for a YUV file.\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(in(c.name), c.data);
    DiagnosticCapture diag;
    const int before = openFds();
    // The reader opens only files of exactly 699840 bytes; one byte short, one byte over or empty,
    // the open fails.
    public_imageread* r = IrdOpen(in(c.name).c_str(), IrdTypeIndex(nullptr, "yuv"));
    ASSERT_EQ(r != nullptr, c.opens);
    if (r == nullptr) {
      EXPECT_EQ(openFds(), before);
      char text[256];
      // The expected text is the message with the path in place of %s, looked for as a level-8
      // diagnostic.
      std::snprintf(text, sizeof text, c.message, in(c.name).c_str());
      EXPECT_TRUE(diag.has(8, text));
      continue;
    }
    auto p = legacy_test::readPage(r, 0);
    IrdClose(r);
    // Every plane of an opened frame holds a single value, 0 for black and 255 for white.
    for (int pl = 0; pl < 3; ++pl) EXPECT_EQ(p.planes[pl], std::string(349920, static_cast<char>(c.sample)));
  }
}

TEST_F(Yuv, EveryPositioningDeliversTheFrameAndReadsTakeAnyCount) {
  public_imageread* r = IrdOpen(in("frame.yuv").c_str(), IrdTypeIndex(nullptr, "yuv"));
  ASSERT_NE(r, nullptr);
  const auto first = legacy_test::readPage(r, 0);
  // Reading page 0 twice yields the same planes, so positioning again restarts the frame.
  const auto second = legacy_test::readPage(r, 0);
  EXPECT_EQ(first.planes, second.planes);
  ASSERT_NE(IrdPosition(r, 0), nullptr);
  unsigned char buf[3];
  // Reads go on where the last one stopped: after 1 byte, a read of 3 returns bytes 1 to 3, so
  // buf[2] is byte 3.
  EXPECT_EQ(IrdRead(r, buf, 1), 1);
  EXPECT_EQ(buf[0], static_cast<unsigned char>(first.planes[0][0]));
  EXPECT_EQ(IrdRead(r, buf, 3), 3);
  EXPECT_EQ(buf[2], static_cast<unsigned char>(first.planes[0][3]));
  // Two YUV readers at once keep their own frames.
  std::string white;
  for (int i = 0; i < 349920 / 2; ++i) white += std::string("\x80\xeb\x80\xeb", 4);
  writeFile(in("white.yuv"), white);
  public_imageread* r2 = IrdOpen(in("white.yuv").c_str(), IrdTypeIndex(nullptr, "yuv"));
  ASSERT_NE(r2, nullptr);
  // Reading r after r2 has opened a white frame must still give the first frame, so each reader
  // keeps its own.
  EXPECT_EQ(legacy_test::readPage(r, 0).planes, first.planes);
  IrdClose(r2);
  IrdClose(r);
}

TEST_F(Yuv, WriterReportsASourceThatEndsEarly) {
  const image_transform gray{IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 720, 486, 100, 100, 1, 0};
  // 720 * 100 bytes are the first 100 of 486 rows at one byte a pel.
  EXPECT_EQ(writeShortSource(in("short_out.yuv"), "yuv", gray, 720 * 100), -8);
}

}  // namespace
