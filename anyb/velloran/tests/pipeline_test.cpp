// pipeline_test.cpp: the reader API over memory and callback pages, the filter stacks
// the pipeline builds for each request, the writer API and its bridge, and vmfopen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "ccrdrv.h"
#include "imgread_int.h"
#include "iutprintf_int.h"
#include "velloran.h"
#include "velrfilt.h"

namespace {

using filtsys_test::readFile;
using filtsys_test::ScratchDir;
using filtsys_test::writeFile;
using Names = std::vector<std::string>;

// Builds a description with hres and vres both set to res and with no rotation. Defaults are 100
// dpi and photometric 1.
image_transform desc(int32_t model, int32_t format, int16_t bits, int32_t w, int32_t h, int16_t res = 100,
                     int16_t photometric = 1) {
  return image_transform{model, format, bits, w, h, res, res, photometric, ZERO_ROTATION};
}

// Every field at -1, so the reader keeps each stored property. Tests change only the fields they
// ask for.
image_transform request() { return image_transform{-1, -1, -1, -1, -1, -1, -1, -1, -1}; }

// Names the plane's filters from the base (index 0) up to topfilter inclusive, so the list has
// topfilter + 1 entries.
Names stack(public_imageread* r, int plane) {
  Names n;
  for (int i = 0; i <= r->topfilter[plane]; ++i) n.emplace_back(GetFilterName(r->filters[plane][i]));
  return n;
}

// A filter of the coder half is built once its descriptor reads.
bool built(const filter& f) { return f.FilterRead != nullptr || f.FilterReveal != nullptr; }

// Returns an empty string when the plane cannot be selected. Otherwise it reads in pieces of size
// piece until a read returns less. For example, 100 bytes in 64-byte pieces reads 64, then 36 and
// stops. A plane that is an exact multiple ends on a read of 0, and a negative result adds
// nothing.
std::string readPlane(public_imageread* r, int plane, int piece = 4096) {
  std::string out;
  if (IrdSetPlane(r, plane) == nullptr) return out;
  std::vector<unsigned char> buf(static_cast<size_t>(piece));
  for (;;) {
    const int n = IrdRead(r, buf.data(), piece);
    if (n > 0) out.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
    if (n < piece) break;
  }
  return out;
}

std::string pattern(size_t n) { return filtsys_test::patternBytes(n); }

// A memory page that lives as long as the reader.
struct MemPage {
  // Held by the struct, so the pointer given to IrdOpenMemory stays valid while the reader lives.
  // bytes and t are declared before r, so both are set before the open.
  std::string bytes;
  image_transform t;
  public_imageread* r = nullptr;
  MemPage(std::string b, image_transform d) : bytes(std::move(b)), t(d) {
    r = IrdOpenMemory(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int32_t>(bytes.size()), &t);
  }
  ~MemPage() {
    if (r != nullptr) IrdClose(r);
  }
};

// A callback source: one byte string per plane, read from a cursor per plane.
struct Planes {
  std::vector<std::string> data;
  std::vector<size_t> at;
  int rewinds = 0;
  int rewindResult = 0;
  // A call with a null buffer, count 0 and plane -1 is a rewind: it is counted, every cursor
  // returns to 0, and it returns rewindResult. Planes outside data return 0, meaning end of data.
  // Other calls copy the smaller of count and what remains, so at must have one cursor per plane.
  static int32_t read(void* env, unsigned char* buffer, int32_t count, int32_t plane) {
    auto* p = static_cast<Planes*>(env);
    if (buffer == nullptr && count == 0 && plane == -1) {
      ++p->rewinds;
      p->at.assign(p->data.size(), 0);
      return p->rewindResult;
    }
    if (plane < 0 || static_cast<size_t>(plane) >= p->data.size()) return 0;
    const std::string& d = p->data[static_cast<size_t>(plane)];
    size_t& at = p->at[static_cast<size_t>(plane)];
    const size_t n = std::min(static_cast<size_t>(count), d.size() - at);
    std::memcpy(buffer, d.data() + at, n);
    at += n;
    return static_cast<int32_t>(n);
  }
};

}  // namespace

// ---- Reader API over memory and callback pages ---------------------------------------------

TEST(ReaderApi, MemoryReaderReadsInPiecesAndStartsOverOnPositioning) {
  // A memory page reports type and subtype -1 and color 1. Its 100 bytes come as 64, 36, then 0,
  // and positioning again restarts at byte 0.
  MemPage m(pattern(100), desc(IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 10, 10));
  ASSERT_NE(m.r, nullptr);
  image_page* pg = IrdPosition(m.r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->type, -1);
  EXPECT_EQ(pg->subtype, -1);
  EXPECT_EQ(pg->color, 1);
  unsigned char buf[64];
  EXPECT_EQ(IrdRead(m.r, buf, 64), 64);
  EXPECT_EQ(IrdRead(m.r, buf, 64), 36);
  EXPECT_EQ(IrdRead(m.r, buf, 64), 0);
  ASSERT_NE(IrdPosition(m.r, 0), nullptr);
  EXPECT_EQ(IrdRead(m.r, buf, 64), 64);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 64), m.bytes.substr(0, 64));
}

// Page indexes pagecount and -1 are both refused. A plane index equal to nplanes fails and leaves
// the selected plane at 0. A null reader gives -11, and a null memory buffer or callback gives no
// reader.
TEST(ReaderApi, PositioningAndPlaneSelectionStayInRange) {
  MemPage m(pattern(100), desc(IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 10, 10));
  EXPECT_EQ(IrdPosition(m.r, m.r->pagecount), nullptr);
  EXPECT_EQ(IrdPosition(m.r, -1), nullptr);
  image_page* pg = IrdPosition(m.r, m.r->pagecount - 1);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(IrdSetPlane(m.r, pg->nplanes), nullptr);
  EXPECT_EQ(m.r->plane, 0);
  EXPECT_EQ(IrdRead(nullptr, nullptr, 0), -11);
  EXPECT_EQ(IrdClose(nullptr), -11);
  EXPECT_EQ(IrdOpenMemory(nullptr, 10, &m.t), nullptr);
  EXPECT_EQ(IrdOpenCallback(nullptr, nullptr, &m.t), nullptr);
}

// With rewindResult at -1, positioning fails after exactly one rewind request.
TEST(ReaderApi, ACallbackThatCannotRewindFailsThePositioning) {
  Planes p{{pattern(12)}, {0}};
  p.rewindResult = -1;
  image_transform t = desc(IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 4, 3);
  public_imageread* r = IrdOpenCallback(&Planes::read, &p, &t);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(IrdPosition(r, 0), nullptr);
  EXPECT_EQ(p.rewinds, 1);
  IrdClose(r);
}

// Each of the three planes is described exactly as the caller's transform, compared byte for byte.
// Each plane's 12 bytes come back whole when read in 5-byte pieces: 5, 5, 2.
TEST(ReaderApi, ACallbackRgbPageHasThreePlanesOfTheCallersDescription) {
  Planes p{{pattern(12), pattern(12).substr(3) + "abc", "xyzxyzxyzxyz"}, {0, 0, 0}};
  image_transform t = desc(IMAGE_MODEL_RGB, IMAGE_COMPRESS_NONE, 8, 4, 3);
  public_imageread* r = IrdOpenCallback(&Planes::read, &p, &t);
  ASSERT_NE(r, nullptr);
  image_page* pg = IrdPosition(r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->nplanes, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::memcmp(&pg->initials[i], &t, sizeof t), 0);
    EXPECT_EQ(readPlane(r, i, 5), p.data[static_cast<size_t>(i)]) << i;
  }
  IrdClose(r);
}

// ---- The filter stacks of each request ----------------------------------------------------------

TEST(Pipeline, AStoredPageReadAsItIsUsesTheBaseFilterAlone) {
  // With no request, a stored Group 4 page passes its 50 bytes through the base filter unchanged.
  MemPage m(std::string(50, 'x'), desc(IMAGE_MODEL_BILEVEL, IMAGE_COMPRESS_GROUP4, 1, 1728, 20, 200, 0));
  ASSERT_NE(IrdPosition(m.r, 0), nullptr);
  unsigned char buf[64];
  EXPECT_EQ(IrdRead(m.r, buf, sizeof buf), 50);
  EXPECT_EQ(stack(m.r, 0), Names{"VelLoranFilter"});
}

// A 64 x 8 gray page at 1 bit gives 64 * 8 / 8 = 64 bytes. The halftone filter comes before the
// flip, and the final photometric is 1.
TEST(Pipeline, EightBitGrayToOneBitIsHalftonedThenFlipped) {
  MemPage m(pattern(64 * 8), desc(IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 64, 8));
  image_transform w = request();
  w.bitsPerSample = 1;
  IrdReplaceTransform(m.r, &w);
  image_page* pg = IrdPosition(m.r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->final.photometric, 1);
  EXPECT_EQ(pg->final.bitsPerSample, 1);
  EXPECT_EQ(readPlane(m.r, 0).size(), 64u);
  EXPECT_EQ(stack(m.r, 0), (Names{"VelLoranFilter", "VelrHalftoneFilter", "VelrFlipFilter"}));
}

// Plane 1 is a 768-byte palette whose entry i is (i, 255 - i, i / 2). The indices 1 to 6 therefore
// give red 1 to 6, green 0xfe to 0xf9, and blue 0, 1, 1, 2, 2, 3. Planes 0 and 1 are stored, so
// only they have the base filter.
TEST(Pipeline, RgbLutToRgbPutsLut2RgbOnEveryPlaneAndAModelStage) {
  std::string lut(768, '\0');
  for (int i = 0; i < 256; ++i) {
    lut[3 * i] = static_cast<char>(i);
    lut[3 * i + 1] = static_cast<char>(255 - i);
    lut[3 * i + 2] = static_cast<char>(i / 2);
  }
  Planes p{{std::string("\x01\x02\x03\x04\x05\x06", 6), lut}, {0, 0}};
  image_transform t = desc(IMAGE_MODEL_RGBLUT, IMAGE_COMPRESS_NONE, 8, 3, 2);
  public_imageread* r = IrdOpenCallback(&Planes::read, &p, &t);
  ASSERT_NE(r, nullptr);
  image_transform w = request();
  w.model = IMAGE_MODEL_RGB;
  IrdReplaceTransform(r, &w);
  image_page* pg = IrdPosition(r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->nplanes, 3);
  EXPECT_EQ(readPlane(r, 0), std::string("\x01\x02\x03\x04\x05\x06", 6));
  EXPECT_EQ(readPlane(r, 1), std::string("\xfe\xfd\xfc\xfb\xfa\xf9", 6));
  EXPECT_EQ(readPlane(r, 2), std::string("\x00\x01\x01\x02\x02\x03", 6));
  EXPECT_EQ(stack(r, 0), (Names{"VelLoranFilter", "VelrLut2rgbFilter"}));
  EXPECT_EQ(stack(r, 1), (Names{"VelLoranFilter", "VelrLut2rgbFilter"}));
  EXPECT_EQ(stack(r, 2), Names{"VelrLut2rgbFilter"});  // the page stores two planes
  EXPECT_EQ(r->topmodel, 1);
  EXPECT_EQ(r->model[1], IMAGE_MODEL_RGB);
  EXPECT_EQ(r->modelnplanes[1], 3);
  IrdClose(r);
}

// The RGB to CMYK step is ignored with a level-4 note. The page still reports six planes, the
// three stored planes come through unchanged, and a plane past them reads empty.
TEST(Pipeline, CmykOfAnRgbPageDeliversTheStoredPlanes) {
  Planes p{{"abcd", "efgh", "ijkl"}, {0, 0, 0}};
  image_transform t = desc(IMAGE_MODEL_RGB, IMAGE_COMPRESS_NONE, 8, 2, 2);
  public_imageread* r = IrdOpenCallback(&Planes::read, &p, &t);
  image_transform w = request();
  w.model = IMAGE_MODEL_CMYK;
  IrdReplaceTransform(r, &w);
  image_page* pg = IrdPosition(r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->nplanes, 6);
  kmx::velloran::DiagnosticCapture diags;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readPlane(r, i), p.data[static_cast<size_t>(i)]);
  EXPECT_TRUE(diags.has(4, "OpenReadFilters: Ignoring RGB to CMYK  model transform\n"));
  // A plane that the page names but no stream serves is empty.
  EXPECT_EQ(readPlane(r, 3), "");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stack(r, i), Names{"VelLoranFilter"});
  IrdClose(r);
}

// A gray page asked as RGB gives three identical final descriptions, and each plane reads back the
// gray bytes.
TEST(Pipeline, GrayAsRgbGivesThreeEqualPlanes) {
  MemPage m(pattern(12), desc(IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 4, 3));
  image_transform w = request();
  w.model = IMAGE_MODEL_RGB;
  IrdReplaceTransform(m.r, &w);
  image_page* pg = IrdPosition(m.r, 0);
  ASSERT_NE(pg, nullptr);
  ASSERT_EQ(pg->nplanes, 3);
  EXPECT_EQ(std::memcmp(&pg->finals[0], &pg->finals[1], sizeof(image_transform)), 0);
  EXPECT_EQ(std::memcmp(&pg->finals[0], &pg->finals[2], sizeof(image_transform)), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readPlane(m.r, i), m.bytes) << i;
}

// The palette plane is described as 3 wide, 256 high at 8 bits, which is 3 * 256 = 768 bytes.
TEST(Pipeline, AnyPageAsRgbLutDescribesItsPaletteAs3By256) {
  MemPage m(pattern(12), desc(IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 4, 3));
  image_transform w = request();
  w.model = IMAGE_MODEL_RGBLUT;
  IrdReplaceTransform(m.r, &w);
  image_page* pg = IrdPosition(m.r, 0);
  ASSERT_NE(pg, nullptr);
  ASSERT_EQ(pg->nplanes, 2);
  EXPECT_EQ(pg->finals[1].width, 3);
  EXPECT_EQ(pg->finals[1].height, 256);
  EXPECT_EQ(pg->finals[1].bitsPerSample, 8);
  EXPECT_EQ(readPlane(m.r, 0).size(), 12u);
  EXPECT_EQ(readPlane(m.r, 1).size(), 768u);
}

// No filter decodes this PackBits page, so the first read fails with a level-8 message. The next
// read, without positioning again, returns the 20 stored bytes as they are.
TEST(Pipeline, AFormatNoFilterDecodesFailsTheRead) {
  MemPage m(pattern(20), desc(IMAGE_MODEL_GRAY, IMAGE_COMPRESS_PACKBITS, 8, 4, 5));
  image_transform w = request();
  w.format = IMAGE_COMPRESS_NONE;
  IrdReplaceTransform(m.r, &w);
  ASSERT_NE(IrdPosition(m.r, 0), nullptr);
  kmx::velloran::DiagnosticCapture diags;
  unsigned char buf[32];
  EXPECT_LT(IrdRead(m.r, buf, sizeof buf), 0);
  EXPECT_TRUE(diags.has(8, "Format 15 decoding not supported.\n"));
  // A failed build is not retried until the next positioning.
  EXPECT_EQ(IrdRead(m.r, buf, sizeof buf), 20);
}

// The rows "abc" and "def" turned clockwise become the rows "da", "eb" and "fc": 2 wide and 3
// high.
TEST(Pipeline, ARotationExchangesTheTargetSizeAndTurnsTheSamples) {
  // 3 x 2 gray, turned clockwise: the left column read bottom up becomes the top row.
  MemPage m("abcdef", desc(IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 3, 2, 100, 1));
  image_transform w = request();
  w.orient = RIGHT_NINETY;
  IrdReplaceTransform(m.r, &w);
  image_page* pg = IrdPosition(m.r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->final.width, 2);
  EXPECT_EQ(pg->final.height, 3);
  EXPECT_EQ(readPlane(m.r, 0), "daebfc");
  EXPECT_EQ(stack(m.r, 0), (Names{"VelLoranFilter", "VelrRotateFilter"}));
}

// A 1700-pixel row is 213 bytes. The same hres keeps 1700, and 400 dpi doubles it to 3400. At 100
// dpi the halved 850 is widened by 850 % 8 = 2 to 852, as the test name says.
TEST(Pipeline, ABilevelResolutionChangeWidensTheTargetByItsRemainder) {
  MemPage m(std::string(213 * 22, '\0'), desc(IMAGE_MODEL_BILEVEL, IMAGE_COMPRESS_NONE, 1, 1700, 22, 200, 0));
  image_transform w = request();
  w.hres = 200;
  w.vres = 100;
  IrdReplaceTransform(m.r, &w);
  ASSERT_NE(IrdPosition(m.r, 0), nullptr);
  EXPECT_EQ(m.r->userpage.finals[0].width, 1700);  // same horizontal resolution
  w.hres = 400;
  IrdReplaceTransform(m.r, &w);
  ASSERT_NE(IrdPosition(m.r, 0), nullptr);
  EXPECT_EQ(m.r->userpage.finals[0].width, 3400);
  w.hres = 100;
  IrdReplaceTransform(m.r, &w);
  ASSERT_NE(IrdPosition(m.r, 0), nullptr);
  EXPECT_EQ(m.r->userpage.finals[0].width, 850 + 850 % 8);
}

// Asking photometric 0 of a photometric-1 gray page adds one filter above the base (top == 1). The
// same filter object is kept across reads, and the second 16 bytes come back as the complement of
// source bytes 16 onward.
TEST(Pipeline, FiltersAreBuiltOnceAfterAPositioning) {
  MemPage m(pattern(64 * 8), desc(IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 64, 8));
  image_transform w = request();
  w.photometric = 0;
  IrdReplaceTransform(m.r, &w);
  ASSERT_NE(IrdPosition(m.r, 0), nullptr);
  unsigned char buf[16];
  ASSERT_EQ(IrdRead(m.r, buf, sizeof buf), 16);
  const int32_t top = m.r->topfilter[0];
  F_FILE* const f = m.r->filters[0][top];
  ASSERT_EQ(IrdRead(m.r, buf, sizeof buf), 16);
  EXPECT_EQ(m.r->topfilter[0], top);
  EXPECT_EQ(m.r->filters[0][top], f);
  EXPECT_EQ(top, 1);
  EXPECT_EQ(buf[0], static_cast<unsigned char>(~m.bytes[16]));
}

// The 6 x 4 page has rows "abcdef", "ghijkl", "mnopqr" and "stuvwx". A 3 x 2 window at (2, 1)
// gives "ijk" and "opq". With the origin reset and X_ORIGIN=3 set before positioning, it gives
// "def" and "jkl". The environment variable is removed and the origin zeroed again at the end.
TEST(Pipeline, ACropTakesItsOriginFromTheReaderOrTheEnvironment) {
  // 6 x 4 gray; a 3 x 2 window at (2, 1).
  const std::string px = "abcdefghijklmnopqrstuvwx";
  MemPage m(px, desc(IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 6, 4));
  image_transform w = request();
  w.width = 3;
  w.height = 2;
  IrdReplaceTransform(m.r, &w);
  IrdSetCropOrigin(m.r, 2, 1);
  ASSERT_NE(IrdPosition(m.r, 0), nullptr);
  EXPECT_EQ(readPlane(m.r, 0), "ijkopq");
  EXPECT_EQ(stack(m.r, 0), (Names{"VelLoranFilter", "VelrCropFilter"}));
  IrdSetCropOrigin(m.r, 0, 0);
  setenv("X_ORIGIN", "3", 1);
  ASSERT_NE(IrdPosition(m.r, 0), nullptr);
  EXPECT_EQ(readPlane(m.r, 0), "defjkl");
  unsetenv("X_ORIGIN");
  IrdSetCropOrigin(m.r, 0, 0);
}

// The base filter plus IMAGE_MAX_FILTERS - 1 added filters fill the stack, so the next add returns
// -1 with a level-8 message and topfilter stays at the last index. The model stack likewise takes
// IMAGE_MAX_MODELS - 1 adds. Positioning again brings the stack back to the base filter alone.
TEST(Pipeline, FullStacksAndUnservedSampleSizesFailClearly) {
  MemPage m(pattern(64), desc(IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 8, 8));
  ASSERT_NE(IrdPosition(m.r, 0), nullptr);
  kmx::velloran::DiagnosticCapture diags;
  flipflt_param f{8, 8, 8, 0};
  for (int i = 1; i < IMAGE_MAX_FILTERS; ++i)
    ASSERT_EQ(AddFilterToTop(m.r, 0, &VelrFlipFilter, &f, "Flip"), 0) << i;
  EXPECT_EQ(AddFilterToTop(m.r, 0, &VelrFlipFilter, &f, "Flip"), -1);
  EXPECT_TRUE(diags.has(8, "Flip filter install failed.\n"));
  EXPECT_EQ(m.r->topfilter[0], IMAGE_MAX_FILTERS - 1);
  for (int i = 1; i < IMAGE_MAX_MODELS; ++i) EXPECT_EQ(AddModelToTop(m.r, 1, IMAGE_MODEL_GRAY), 0);
  EXPECT_EQ(AddModelToTop(m.r, 1, IMAGE_MODEL_GRAY), -1);
  // Positioning again leaves the base filter alone.
  ASSERT_NE(IrdPosition(m.r, 0), nullptr);
  EXPECT_EQ(m.r->topfilter[0], 0);

  image_transform w = request();
  w.bitsPerSample = 4;
  IrdReplaceTransform(m.r, &w);
  // Positioning with a request for 4 bits succeeds. The missing 8-to-4 conversion shows only at
  // the first read, which fails.
  ASSERT_NE(IrdPosition(m.r, 0), nullptr);
  unsigned char buf[64];
  EXPECT_LT(IrdRead(m.r, buf, sizeof buf), 0);
  EXPECT_TRUE(diags.has(8, "InsertBPSFilter: no conversion from 8 to 4 bits per sample.\n"));
}

// Cases whose filters come with the coders' filters: they run once those are built.
TEST(Pipeline, CodedBilevelPagesAreDecodedAndEncodedThroughRunEnds) {
  // Runs only when the coder filters' read or reveal functions are set. Row y of the 64 x 16 page
  // has 0xF0 in byte y % 8, so the marks step across the page. coded() encodes that raster with
  // the given algorithm and returns the file's bytes.
  if (!built(VelrDecodeFilter) || !built(VelrEncodeFilter)) GTEST_SKIP() << "needs the coder filters";
  // A 64 x 16 page coded with our Group 3 and Group 4 encoders.
  std::string raster(8 * 16, '\0');
  for (int y = 0; y < 16; ++y) raster[static_cast<size_t>(8 * y + y % 8)] = static_cast<char>(0xF0);
  ScratchDir dir;
  auto coded = [&](uint16_t alg) {
    F_FILE* f = F_fopen(dir.file("c.bin").c_str(), "wb");
    EXPECT_EQ(encode_tofile(f, reinterpret_cast<uint8_t*>(&raster[0]), static_cast<long>(raster.size()), 64,
                            alg, 0),
              0);
    F_fclose(f);
    return readFile(dir.file("c.bin"));
  };
  {
    MemPage m(coded(4), desc(IMAGE_MODEL_BILEVEL, IMAGE_COMPRESS_GROUP4, 1, 64, 16, 200, 0));
    image_transform w = request();
    w.format = IMAGE_COMPRESS_NONE;
    IrdReplaceTransform(m.r, &w);
    ASSERT_NE(IrdPosition(m.r, 0), nullptr);
    EXPECT_EQ(readPlane(m.r, 0), raster);
    EXPECT_EQ(stack(m.r, 0), (Names{"VelLoranFilter", "VelrDecodeFilter"}));
  }
  {
    MemPage m(coded(1), desc(IMAGE_MODEL_BILEVEL, IMAGE_COMPRESS_GROUP31D, 1, 64, 16, 200, 0));
    image_transform w = request();
    w.format = IMAGE_COMPRESS_GROUP4;
    IrdReplaceTransform(m.r, &w);
    ASSERT_NE(IrdPosition(m.r, 0), nullptr);
    // A Group 3 page asked as Group 4 is decoded and then encoded again. The second reader decodes
    // those Group 4 bytes back to the original raster.
    const std::string g4 = readPlane(m.r, 0);
    EXPECT_EQ(stack(m.r, 0), (Names{"VelLoranFilter", "VelrDecodeFilter", "VelrEncodeFilter"}));
    // The Group 4 bytes decode to the page again.
    MemPage back(g4, desc(IMAGE_MODEL_BILEVEL, IMAGE_COMPRESS_GROUP4, 1, 64, 16, 200, 0));
    image_transform raw = request();
    raw.format = IMAGE_COMPRESS_NONE;
    IrdReplaceTransform(back.r, &raw);
    ASSERT_NE(IrdPosition(back.r, 0), nullptr);
    EXPECT_EQ(readPlane(back.r, 0), raster);
  }
}

// A 64 x 16 bilevel page at 200 dpi, asked at 8 bits and 100 dpi, becomes 32 x 8, which is 256
// bytes. It goes through the run-end encoder and then the run-to-gray filter.
TEST(Pipeline, BilevelToGrayAtHalfTheResolutionReducesByTwo) {
  if (!built(VelrRunToGrayFilter) || !built(VelrRunEncodeFilter)) GTEST_SKIP() << "needs the run-end filters";
  MemPage m(std::string(8 * 16, '\xFF'), desc(IMAGE_MODEL_BILEVEL, IMAGE_COMPRESS_NONE, 1, 64, 16, 200, 0));
  image_transform w = request();
  w.bitsPerSample = 8;
  w.hres = 100;
  w.vres = 100;
  IrdReplaceTransform(m.r, &w);
  image_page* pg = IrdPosition(m.r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->final.width, 32);
  EXPECT_EQ(pg->final.height, 8);
  EXPECT_EQ(readPlane(m.r, 0).size(), 32u * 8u);
  EXPECT_EQ(stack(m.r, 0), (Names{"VelLoranFilter", "VelrRunEncodeFilter", "VelrRunToGrayFilter"}));
}

// Row 0 sets pixel 0 and row 2 sets pixel 15. Turned clockwise, the page is 3 wide by 16 high, one
// byte per row, 16 bytes in all. Row 0's pixel goes to column 3 - 1 - 0 = 2 of row 0 (0x20), and
// row 2's pixel 15 goes to column 0 of row 15 (0x80).
TEST(Pipeline, BilevelRotationEqualsImageMagicks) {
  if (!built(VelrRunRotateFilter) || !built(VelrRunDecodeFilter)) GTEST_SKIP() << "needs the run-end filters";
  // 16 x 3 bilevel with a known corner; a clockwise turn puts the first row in the last
  // column.
  std::string rows = std::string("\x80\x00", 2) + std::string("\x00\x00", 2) + std::string("\x00\x01", 2);
  MemPage m(rows, desc(IMAGE_MODEL_BILEVEL, IMAGE_COMPRESS_NONE, 1, 16, 3, 100, 0));
  image_transform w = request();
  w.orient = RIGHT_NINETY;
  IrdReplaceTransform(m.r, &w);
  ASSERT_NE(IrdPosition(m.r, 0), nullptr);
  const std::string out = readPlane(m.r, 0);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x20);   // (15-0) row 0 pixel 0 -> column 2
  EXPECT_EQ(static_cast<unsigned char>(out[15]), 0x80);  // row 2 pixel 15 -> row 15 column 0
}

// ---- Writer API ---------------------------------------------------------------------------------

namespace {

// A writer that takes bytes: it keeps the page description and every write.
struct ByteWriter {
  // pw is the first member, so the public_imagewrite pointer the callbacks receive is cast back to
  // the ByteWriter. filewrite records each count and reports it all written, and fileend releases
  // the public part.
  public_imagewrite pw;
  image_page page;
  std::vector<int32_t> writes;
  static int32_t filepage(public_imagewrite* w, image_page* pg) {
    reinterpret_cast<ByteWriter*>(w)->page = *pg;
    return 0;
  }
  static int32_t filewrite(public_imagewrite* w, unsigned char*, int32_t count) {
    reinterpret_cast<ByteWriter*>(w)->writes.push_back(count);
    return count;
  }
  static int32_t fileend(public_imagewrite* w) { return IwrFreePublic(w); }
  ByteWriter() {
    IwrInitPublic(&pw, &memory_imagetableentry);
    pw.filepage = filepage;
    pw.filewrite = filewrite;
    pw.fileend = fileend;
  }
};

}  // namespace

// A 1700-pixel row takes (1700 + 7) / 8 = 213 bytes, so the whole 2200-row page must arrive in a
// single write of 213 * 2200 bytes. A null writer returns -1, and a null writer or page to
// IwrWriteFromMemory returns -11.
TEST(WriterApi, TheBridgeHandsAWholeBilevelPageInOneWrite) {
  MemPage m(std::string(213 * 2200, '\x55'),
            desc(IMAGE_MODEL_BILEVEL, IMAGE_COMPRESS_NONE, 1, 1700, 2200, 200, 0));
  ByteWriter w;
  EXPECT_EQ(IwrWriteFromFile(&w.pw, m.r, 0), 0);
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0], 213 * 2200);
  EXPECT_EQ(w.page.initial.width, 1700);
  EXPECT_EQ(w.page.initial.height, 2200);
  EXPECT_EQ(IwrWriteFromFile(nullptr, m.r, 0), -1);
  EXPECT_EQ(IwrWriteFromMemory(nullptr, nullptr, 0, nullptr), -11);
  EXPECT_EQ(IwrClose(nullptr), -11);
}

// Height 0 leaves the page length unknown. The callback ends after 1000 rows, so the bridge hands
// over 213 * 1000 bytes in one write, records height 1000, and logs no short read.
TEST(WriterApi, APageOfUnknownHeightIsReadIntoA2500RowBuffer) {
  Planes p{{std::string(213 * 1000, '\x01')}, {0}};
  image_transform t = desc(IMAGE_MODEL_BILEVEL, IMAGE_COMPRESS_NONE, 1, 1700, 0, 200, 0);
  public_imageread* r = IrdOpenCallback(&Planes::read, &p, &t);
  ByteWriter w;
  kmx::velloran::DiagnosticCapture diags;
  EXPECT_EQ(IwrWriteFromFile(&w.pw, r, 0), 0);
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0], 213 * 1000);
  EXPECT_EQ(w.page.initial.height, 1000);
  EXPECT_FALSE(diags.has(4, "While in FromFileBridge, IrdRead failed to read all bytes.\n"));
  IrdClose(r);
}

// Closing a stream writer on standard output leaves F_stdout's flags nonzero and descriptor 1
// valid. A null stream or path gives no writer.
TEST(WriterApi, AStreamWriterLeavesStandardOutputOpen) {
  public_imagewrite* w = IwrOpenStream(F_stdout, IwrTypeIndex(nullptr, "pgm"));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(IwrClose(w), 0);
  EXPECT_NE(F_stdout->oflags, 0);
  EXPECT_NE(fcntl(1, F_GETFD), -1);
  EXPECT_EQ(IwrOpenStream(nullptr, 0), nullptr);
  EXPECT_EQ(IwrOpenFile(nullptr, 0), nullptr);
}

TEST(WriterApi, MemoryPagesReachAPullingWriterThroughAMemoryReader) {
  ScratchDir dir;
  public_imagewrite* w = IwrOpenFile(dir.file("m.pgm").c_str(), IwrTypeIndex(nullptr, "pgm"));
  ASSERT_NE(w, nullptr);
  std::string px = pattern(12);
  image_transform t = desc(IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 4, 3);
  EXPECT_EQ(IwrWriteFromMemory(w, reinterpret_cast<unsigned char*>(&px[0]), 12, &t), 0);
  EXPECT_EQ(IwrClose(w), 0);
  // The PGM writer puts "P5 4 3 255\n" before the 12 pixel bytes.
  EXPECT_EQ(readFile(dir.file("m.pgm")), "P5 4 3 255\n" + px);
  EXPECT_EQ(IwrOpenFile(dir.file("no/such/dir.pgm").c_str(), IwrTypeIndex(nullptr, "pgm")), nullptr);
}

// Pixel i of the 7 x 5 PPM is (i, 3i, 200 - i). Each channel is taken out of the interleaved bytes
// and must match the file reader's plane, a memory reader of that plane alone, and all three
// planes through a callback.
TEST(WriterApi, OnePpmReadByEveryPathGivesTheSamePlanes) {
  ScratchDir dir;
  std::string rgb;
  for (int i = 0; i < 7 * 5; ++i)
    rgb += std::string{static_cast<char>(i), static_cast<char>(3 * i), static_cast<char>(200 - i)};
  writeFile(dir.file("a.ppm"), "P6\n7 5\n255\n" + rgb);
  public_imageread* f = IrdOpen(dir.file("a.ppm").c_str(), IrdTypeIndex(nullptr, "ppm"));
  ASSERT_NE(f, nullptr);
  ASSERT_NE(IrdPosition(f, 0), nullptr);
  Planes p;
  for (int i = 0; i < 3; ++i) {
    std::string plane;
    for (size_t k = static_cast<size_t>(i); k < rgb.size(); k += 3) plane += rgb[k];
    EXPECT_EQ(readPlane(f, i), plane);
    MemPage m(plane, desc(IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 7, 5));
    ASSERT_NE(IrdPosition(m.r, 0), nullptr);
    EXPECT_EQ(readPlane(m.r, 0), plane);
    p.data.push_back(plane);
  }
  p.at.assign(3, 0);
  image_transform t = desc(IMAGE_MODEL_RGB, IMAGE_COMPRESS_NONE, 8, 7, 5);
  public_imageread* c = IrdOpenCallback(&Planes::read, &p, &t);
  ASSERT_NE(IrdPosition(c, 0), nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readPlane(c, i), p.data[static_cast<size_t>(i)]);
  IrdClose(c);
  IrdClose(f);
}

// ---- Record-format open --------------------------------------------------------------------------

TEST(RecordFormat, ModeTextsCarryTheSettingsAndTheFileOpens) {
  // The default options name only recfm=V. After recfm, lrecl and blksize are set, the LRECL
  // values 0 and 40000 are refused: the failure text still shows lrecl=80, and 40000 is reported.
  // A read open shows no options.
  ScratchDir dir;
  kmx::velloran::DiagnosticCapture diags;
  const std::string bad = dir.file("no/such/x");
  EXPECT_EQ(vmfopen(bad.c_str(), "wb"), nullptr);
  EXPECT_TRUE(diags.has(8, "fopen(" + bad + ",wb,recfm=V) failed.  File parameters may be invalid.\n"));
  vmfinfo_SetRecfm("f");
  vmfinfo_SetLrecl("80");
  vmfinfo_SetBlksize("3200");
  vmfinfo_SetLrecl("0");
  vmfinfo_SetLrecl("40000");
  EXPECT_TRUE(diags.has(8, "Invalid LRECL(=40000): Using default of .\n"));
  EXPECT_STREQ(vmfinfo_GetRecfm(), "F");
  EXPECT_EQ(vmfopen(bad.c_str(), "wb"), nullptr);
  EXPECT_TRUE(diags.has(
      8, "fopen(" + bad + ",wb,recfm=F,lrecl=80,blksize=3200) failed.  File parameters may be invalid.\n"));
  EXPECT_EQ(vmfopen(bad.c_str(), "rb"), nullptr);
  EXPECT_TRUE(diags.has(8, "fopen(" + bad + ",rb) failed.  File parameters may be invalid.\n"));
  // The options have no meaning here: the file opens and takes what is written.
  F_FILE* f = vmfopen(dir.file("v.bin").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(F_fwrite("abc", 1, 3, f), 3);
  EXPECT_EQ(F_fclose(f), 0);
  EXPECT_EQ(readFile(dir.file("v.bin")), "abc");
  // Modes the stream layer refuses stay refused with options after them.
  EXPECT_EQ(F_fopen(dir.file("v.bin").c_str(), "rbb,recfm=V"), nullptr);
  EXPECT_EQ(F_fopen(dir.file("v.bin").c_str(), "rt"), nullptr);
  EXPECT_EQ(F_fopen(dir.file("v.bin").c_str(), ",recfm=V"), nullptr);
  // Puts vmfinfo back to options of ",recfm=V", as at the start of the test, so later users see no
  // settings from here.
  vmfinfo = vmfile_info{0, 0, 0, "", 0, 0, ",recfm=V"};
}
