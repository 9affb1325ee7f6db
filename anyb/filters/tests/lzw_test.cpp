// lzw_test.cpp: the TIFF and GIF LZW filters: their own vectors, the code width growing
// at entry 511, several strips, the interlace order, corrupt code streams, and interop
// with libtiff (tiffcp, tifftopnm), netpbm (pamtogif, giftopnm) and ImageMagick.
#include <gtest/gtest.h>

#include <random>

#include "ccr_testutil.h"
#include "filters_testutil.h"
#include "iutprintf_int.h"

namespace {

using filters_test::Bytes;
using filters_test::throughStack;

class Lzw : public filtsys_test::StreamTest {};

// Codes of fixed widths packed most significant bit first.
Bytes packMsb(const std::vector<std::pair<int, int>>& codes) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (const auto& [code, width] : codes) {
    acc = acc << width | static_cast<uint32_t>(code);
    bits += width;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(acc >> bits));
    }
  }
  if (bits > 0) out.push_back(static_cast<unsigned char>(acc << (8 - bits)));
  return out;
}

// The code of `width` bits at bit `at`, most significant bit first.
int codeAt(const Bytes& b, size_t at, int width) {
  int v = 0;
  for (int i = 0; i < width; ++i, ++at) v = v << 1 | ((b[at / 8] >> (7 - at % 8)) & 1);
  return v;
}

decodeflt_param tiffParams(int isTiff) {
  decodeflt_param p{};
  p.is_tiff = static_cast<int16_t>(isTiff);
  return p;
}

decodeflt_param gifParams(int w, int h, bool interlaced) {
  decodeflt_param p{};
  p.width = w;
  p.height = h;
  p.is_gif = 1;
  p.is_interlaced = interlaced ? 1 : 0;
  return p;
}

Bytes tiffEncode(const Bytes& data) { return filters_test::runFilter(&VelrEnclzwFilter, 0, data, 100); }

Bytes gifEncode(const Bytes& data, int w, int h, int minCodeSize) {
  glb_init_bps = minCodeSize + 1;
  encodeflt_param p{w, h, 0, 0};
  const Bytes out = throughStack(data, {{&VelrEncGifFilter, &p}}, 50);
  EXPECT_EQ(glb_init_bps, 9);
  return out;
}

// GIF LZW data of minimum code size 8 as a file stores them (the code size byte, sub-blocks of
// 255 bytes, their terminator): each of the first `upTo` pixels its own code, the table cleared
// before its codes would widen, then the end code (or none). *bits: the bits of the codes before
// the end code.
Bytes gifLiteral(const Bytes& pixels, size_t upTo, bool endCode, size_t* bits) {
  std::vector<int> codes = {256};
  for (size_t i = 0; i < upTo; ++i) {
    if (i > 0 && i % 200 == 0) codes.push_back(256);
    codes.push_back(pixels[i]);
  }
  *bits = 9 * codes.size();
  if (endCode) codes.push_back(257);
  Bytes packed;
  uint32_t acc = 0;
  int n = 0;
  for (int c : codes) {
    acc |= static_cast<uint32_t>(c) << n;
    n += 9;
    for (; n >= 8; n -= 8, acc >>= 8) packed.push_back(static_cast<unsigned char>(acc));
  }
  if (n > 0) packed.push_back(static_cast<unsigned char>(acc));
  Bytes out = {8};
  for (size_t at = 0; at < packed.size(); at += 255) {
    const size_t k = std::min<size_t>(255, packed.size() - at);
    out.push_back(static_cast<unsigned char>(k));
    out.insert(out.end(), packed.begin() + static_cast<long>(at), packed.begin() + static_cast<long>(at + k));
  }
  out.push_back(0);
  return out;
}

// The first `bytes` bytes of the codes of gifLiteral's data `data`, with the code size byte and
// the size bytes of their sub-blocks: the data cut short after them.
Bytes gifCodesCut(const Bytes& data, size_t bytes) {
  const size_t keep = bytes == 0 ? 1 : 1 + ((bytes - 1) / 255 + 1) + bytes;
  return Bytes(data.begin(), data.begin() + static_cast<long>(keep));
}

TEST_F(Lzw, TiffVector) {
  const Bytes coded = packMsb({{256, 9}, {65, 9}, {66, 9}, {258, 9}, {257, 9}});
  EXPECT_EQ(filters_test::runFilter(&VelrDeclzwFilter, tiffParams(0), coded), (Bytes{65, 66, 65, 66}));
  // A null parameter record means TIFF.
  EXPECT_EQ(throughStack(coded, {{&VelrDeclzwFilter, nullptr}}), (Bytes{65, 66, 65, 66}));
}

TEST_F(Lzw, TiffStripsDecodeAsOnePlane) {
  const Bytes a = filters_test::testPlane(97, 31, 1), b = filters_test::testPlane(97, 20, 2);
  Bytes both = tiffEncode(a);
  const Bytes second = tiffEncode(b);
  both.insert(both.end(), second.begin(), second.end());
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  EXPECT_EQ(filters_test::runFilter(&VelrDeclzwFilter, tiffParams(1), both, 61), ab);
  EXPECT_EQ(filters_test::runFilter(&VelrDeclzwFilter, tiffParams(0), both, 61), a);
}

TEST_F(Lzw, CodeWidthGrowsRightAfterEntry511) {
  Bytes ramp(256);
  for (int i = 0; i < 256; ++i) ramp[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
  const Bytes coded = tiffEncode(ramp);
  // Clear, then one code per byte: entry 511 is made with the 254th, so the 255th and
  // later codes, and the end code, take 10 bits.
  ASSERT_EQ(coded.size(), (9 + 254 * 9 + 2 * 10 + 10 + 7) / 8u);
  EXPECT_EQ(codeAt(coded, 0, 9), 256);
  EXPECT_EQ(codeAt(coded, 9 + 253 * 9, 9), 253);
  EXPECT_EQ(codeAt(coded, 9 + 254 * 9, 10), 254);
  EXPECT_EQ(codeAt(coded, 9 + 254 * 9 + 10, 10), 255);
  EXPECT_EQ(codeAt(coded, 9 + 254 * 9 + 20, 10), 257);
  EXPECT_EQ(filters_test::runFilter(&VelrDeclzwFilter, tiffParams(0), coded), ramp);

  // Long planes: the table fills, is cleared and fills again.
  std::mt19937 rng(1);
  Bytes noise(300000);
  for (auto& v : noise) v = static_cast<unsigned char>(rng() % 7 == 0 ? rng() : rng() % 4);
  EXPECT_EQ(filters_test::runFilter(&VelrDeclzwFilter, tiffParams(0), tiffEncode(noise), 4096), noise);
  EXPECT_EQ(tiffEncode(Bytes{}), packMsb({{256, 9}, {257, 9}}));
}

TEST_F(Lzw, GifInterlaceAndTrailer) {
  Bytes rows(10);
  for (int i = 0; i < 10; ++i) rows[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
  const Bytes coded = gifEncode(rows, 1, 10, 4);
  ASSERT_GE(coded.size(), 3u);
  EXPECT_EQ(coded[0], 4);
  EXPECT_EQ(coded[coded.size() - 2], 0x00);
  EXPECT_EQ(coded.back(), 0x3B);
  EXPECT_EQ(filters_test::runFilter(&VelrDeclzwFilter, gifParams(1, 10, false), coded), rows);
  // Stored rows go to the rows 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
  EXPECT_EQ(filters_test::runFilter(&VelrDeclzwFilter, gifParams(1, 10, true), coded),
            (Bytes{0, 5, 3, 6, 2, 7, 4, 8, 1, 9}));

  // Bilevel rows (minimum code size 2) take the top bit of each byte.
  const Bytes bw = {0x80, 0x00, 0xFF, 0x7F, 0x80, 0x80};
  EXPECT_EQ(filters_test::runFilter(&VelrDeclzwFilter, gifParams(3, 2, false), gifEncode(bw, 3, 2, 2)),
            (Bytes{1, 0, 1, 0, 1, 1}));
  std::mt19937 rng(3);
  Bytes big(640 * 480);
  for (auto& v : big) v = static_cast<unsigned char>(rng() % 5 == 0 ? rng() : 9);
  EXPECT_EQ(filters_test::runFilter(&VelrDeclzwFilter, gifParams(640, 480, false),
                                    gifEncode(big, 640, 480, 8), 999),
            big);
}

TEST_F(Lzw, CorruptCodeStreams) {
  // A code beyond the next free entry.
  for (const Bytes& bad : {packMsb({{256, 9}, {65, 9}, {300, 9}}), packMsb({{256, 9}, {259, 9}})}) {
    const std::string held = filters_test::asString(bad);
    F_FILE* in = filtsys_test::memoryStream(held);
    F_FILE* f = F_ffilter(in, &VelrDeclzwFilter, nullptr);
    ASSERT_NE(f, nullptr);
    unsigned char buf[64];
    EXPECT_EQ(F_fread(buf, 1, sizeof buf, f), -20);
    EXPECT_EQ(F_ferror(f), 1);
    F_fclose(f);
    F_fclose(in);
  }
  // Data that end before the image does: the rows before the first row not decoded whole
  // are delivered (interlaced: rows 0, 8, 16 come first, so only row 0 is whole before row 1),
  // then the plane fails with -8 and the person converting is told the row; so do data whose end
  // code comes first. Data that end after the last pixel hold the whole image when their
  // sub-blocks end there without an end code; cut short before it, they fail once it is
  // delivered.
  const Bytes plane = filters_test::testPlane(30, 20);
  const Bytes good = gifEncode(plane, 30, 20, 8);
  const Bytes cut(good.begin(), good.begin() + 40);
  Bytes truncated = cut;
  truncated.push_back(0);  // a block terminator before the end code
  size_t bits = 0;
  const Bytes endFirst = gifLiteral(plane, 70, true, &bits);
  const Bytes noEnd = gifLiteral(plane, plane.size(), false, &bits);
  const Bytes all = gifLiteral(plane, plane.size(), true, &bits);
  const Bytes cutAfterLast = gifCodesCut(all, (bits + 7) / 8);
  struct Case {
    const char* what;
    Bytes in;
    bool interlaced;
    int delivered;  // bytes before the failure
    int error;      // the stream's error after them
    const char* told;
  } cases[] = {
      {"code size 1", {1, 2, 0x44, 0}, true, 0, 1, nullptr},
      {"truncated", truncated, true, 30, -8, "GIF row 2: the LZW data end before this row (interlaced)"},
      {"cut", cut, true, 30, -8, "GIF row 2: the LZW data end before this row (interlaced)"},
      {"cut, stored order", cut, false, 30, -8, "GIF row 2: the LZW data end in this row"},
      {"end code first", endFirst, false, 60, -8, "GIF row 3: the LZW data end in this row"},
      {"end code first, interlaced", endFirst, true, 30, -8,
       "GIF row 2: the LZW data end before this row (interlaced)"},
      {"end code after one pixel", gifLiteral(plane, 1, true, &bits), false, 0, -8,
       "GIF row 1: the LZW data end in this row"},
      {"no end code after the last pixel", noEnd, false, 600, 0, nullptr},
      {"cut after the last pixel", cutAfterLast, false, 600, -8,
       "GIF: the file ends after the last row, before the LZW end code."},
      {"whole", all, false, 600, 0, nullptr},
  };
  for (const auto& c : cases) {
    const std::string held = filters_test::asString(c.in);
    F_FILE* in = filtsys_test::memoryStream(held);
    decodeflt_param p = gifParams(30, 20, c.interlaced);
    F_FILE* f = F_ffilter(in, &VelrDeclzwFilter, &p);
    ASSERT_NE(f, nullptr);
    {
      kmx::velloran::DiagnosticCapture diag;
      unsigned char buf[700];
      int got = 0;
      Bytes out;
      for (int n = 0; (n = F_fread(buf, 1, sizeof buf, f)) > 0;) {
        got += n;
        out.insert(out.end(), buf, buf + n);
      }
      EXPECT_EQ(got, c.delivered) << c.what;
      EXPECT_EQ(F_ferror(f), c.error) << c.what;
      if (c.told != nullptr) {
        EXPECT_TRUE(diag.has(8, c.told)) << c.what;
      }
      if (!c.interlaced) {
        EXPECT_EQ(out, Bytes(plane.begin(), plane.begin() + got)) << c.what;
      }
    }
    F_fclose(f);
    F_fclose(in);
    // The same data held in memory, as a reader hands them out stored: the check fails them as
    // the decoder does, with the same line.
    kmx::velloran::DiagnosticCapture diag;
    EXPECT_EQ(VelrLzwCheck(c.in.data(), static_cast<int64_t>(c.in.size()), &p), c.error > 0 ? -1 : c.error)
        << c.what;
    if (c.told != nullptr) {
      EXPECT_TRUE(diag.has(8, c.told)) << c.what;
    }
  }
  // TIFF and plain LZW held in memory: the plane's bytes, their end code first, a code the
  // table does not hold.
  decodeflt_param strip = tiffParams(1);
  strip.width = 10;
  strip.height = 3;
  strip.bitsPerSample = 8;
  strip.what = "tiff";
  const Bytes rows = filters_test::testPlane(10, 3);
  const Bytes coded = tiffEncode(rows);
  const struct {
    const char* what;
    Bytes in;
    int32_t result;
    const char* told;
  } strips[] = {
      {"whole", coded, 0, nullptr},
      {"end code first", packMsb({{256, 9}, {65, 9}, {66, 9}, {257, 9}}), -8,
       "TIFF row 1: the LZW data end in this row"},
      {"cut", Bytes(coded.begin(), coded.begin() + 15), -8, "TIFF row 2: the LZW data end in this row"},
      {"invalid code", packMsb({{256, 9}, {65, 9}, {300, 9}}), -1,
       "LZW data: invalid code 300 (the table holds 259); the page ends there"},
  };
  for (const auto& c : strips) {
    kmx::velloran::DiagnosticCapture diag;
    EXPECT_EQ(VelrLzwCheck(c.in.data(), static_cast<int64_t>(c.in.size()), &strip), c.result) << c.what;
    if (c.told != nullptr) {
      EXPECT_TRUE(diag.has(8, c.told)) << c.what;
    }
  }
  // Random bytes: never a crash, never more than the plane.
  std::mt19937 rng(8);
  for (int round = 0; round < 200; ++round) {
    Bytes junk(static_cast<size_t>(rng() % 300));
    for (auto& v : junk) v = static_cast<unsigned char>(rng());
    if (!junk.empty()) junk[0] = static_cast<unsigned char>(2 + rng() % 7);
    decodeflt_param p = gifParams(17, 9, round % 2 == 0);
    EXPECT_LE(throughStack(junk, {{&VelrDeclzwFilter, &p}}).size(), 17u * 9u);
    throughStack(junk, {{&VelrDeclzwFilter, nullptr}});
  }
  // A GIF image larger than the library accepts is refused before anything is allocated.
  F_FILE* in = filtsys_test::memoryStream("x");
  decodeflt_param huge = gifParams(1 << 16, 1 << 16, false);
  EXPECT_EQ(F_ffilter(in, &VelrDeclzwFilter, &huge), nullptr);
  F_fclose(in);
}

// ---- independent tools ----------------------------------------------------------------------------

// The LZW data of the first image of a GIF file (from its minimum code size byte), its
// size, interlace flag and palette.
struct GifImage {
  int width = 0, height = 0;
  bool interlaced = false;
  Bytes palette;  // RGB triples
  Bytes lzw;
};

bool parseGif(const Bytes& f, GifImage& g) {
  size_t at = 13;
  if (f.size() < at || f[0] != 'G') return false;
  if ((f[10] & 0x80) != 0) {
    const size_t n = 3u << ((f[10] & 7) + 1);
    g.palette.assign(f.begin() + 13, f.begin() + static_cast<long>(13 + n));
    at += n;
  }
  auto skipBlocks = [&] {
    while (at < f.size() && f[at] != 0) at += f[at] + 1u;
    ++at;
  };
  while (at < f.size()) {
    if (f[at] == 0x21) {
      at += 2;
      skipBlocks();
    } else if (f[at] == 0x2C) {
      g.width = f[at + 5] | f[at + 6] << 8;
      g.height = f[at + 7] | f[at + 8] << 8;
      const uint8_t flags = f[at + 9];
      g.interlaced = (flags & 0x40) != 0;
      at += 10;
      if ((flags & 0x80) != 0) {
        const size_t n = 3u << ((flags & 7) + 1);
        g.palette.assign(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + n));
        at += n;
      }
      const size_t start = at;
      ++at;
      skipBlocks();
      g.lzw.assign(f.begin() + static_cast<long>(start),
                   f.begin() + static_cast<long>(std::min(at, f.size())));
      return true;
    } else {
      return false;
    }
  }
  return false;
}

// A gray GIF (a ramp palette) around our coded bytes.
Bytes grayGif(int w, int h, const Bytes& lzw) {
  Bytes f = {'G',
             'I',
             'F',
             '8',
             '9',
             'a',
             static_cast<unsigned char>(w),
             static_cast<unsigned char>(w >> 8),
             static_cast<unsigned char>(h),
             static_cast<unsigned char>(h >> 8),
             0xF7,
             0,
             0};
  for (int i = 0; i < 256; ++i) f.insert(f.end(), 3, static_cast<unsigned char>(i));
  const Bytes desc = {0x2C,
                      0,
                      0,
                      0,
                      0,
                      static_cast<unsigned char>(w),
                      static_cast<unsigned char>(w >> 8),
                      static_cast<unsigned char>(h),
                      static_cast<unsigned char>(h >> 8),
                      0};
  f.insert(f.end(), desc.begin(), desc.end());
  f.insert(f.end(), lzw.begin(), lzw.end());  // ends with the block terminator and trailer
  return f;
}

TEST_F(Lzw, GifAgainstNetpbmAndImageMagick) {
  if (!ccrtest::haveTool("pamtogif") || !ccrtest::haveTool("giftopnm") || !ccrtest::haveTool("convert"))
    GTEST_SKIP() << "netpbm or ImageMagick missing";
  const std::string dir = ccrtest::tempDir();
  const int w = 97, h = 61;
  ASSERT_EQ(ccrtest::run("pgmramp -diagonal 97 61 > " + dir + "/ramp.pgm"), 0);
  const auto ramp = filters_test::netpbm("cat " + dir + "/ramp.pgm");

  // Ours, read by giftopnm.
  ccrtest::writeFile(dir + "/ours.gif", grayGif(w, h, gifEncode(ramp.data, w, h, 8)));
  EXPECT_TRUE(filters_test::netpbm("giftopnm " + dir + "/ours.gif | ppmtopgm").data == ramp.data)
      << "giftopnm";

  // Theirs, read by ours: palette indices mapped through the file's palette.
  const char* makers[] = {"pamtogif", "pamtogif -interlace", "convert - gif:-",
                          "convert - -interlace GIF gif:-"};
  for (const char* maker : makers) {
    const std::string gif = dir + "/theirs.gif";
    ASSERT_EQ(ccrtest::run(std::string(maker) + " < " + dir + "/ramp.pgm > " + gif), 0) << maker;
    GifImage g;
    ASSERT_TRUE(parseGif(ccrtest::readFile(gif), g)) << maker;
    ASSERT_EQ(g.width, w);
    decodeflt_param p = gifParams(w, h, g.interlaced);
    const Bytes indices = filters_test::runFilter(&VelrDeclzwFilter, p, g.lzw);
    ASSERT_EQ(indices.size(), ramp.data.size()) << maker;
    Bytes gray(indices.size());
    for (size_t i = 0; i < indices.size(); ++i) gray[i] = g.palette[3u * indices[i]];
    EXPECT_TRUE(gray == filters_test::netpbm("giftopnm " + gif + " | ppmtopgm").data) << maker;
  }
}

TEST_F(Lzw, TiffAgainstLibtiff) {
  if (!ccrtest::haveTool("tiffcp") || !ccrtest::haveTool("tifftopnm") || !ccrtest::haveTool("pnmtotiff"))
    GTEST_SKIP() << "libtiff-tools or netpbm missing";
  const std::string dir = ccrtest::tempDir();
  ASSERT_EQ(ccrtest::run("pgmramp -ellipse 203 117 | pnmtotiff > " + dir + "/raw.tif"), 0);
  const auto ref = filters_test::netpbm("tifftopnm -quiet " + dir + "/raw.tif");
  ASSERT_EQ(ccrtest::run("tiffcp -r 1000000 -c lzw " + dir + "/raw.tif " + dir + "/lzw.tif"), 0);
  ccrtest::TiffInfo t;
  ASSERT_TRUE(ccrtest::readTiff(ccrtest::readFile(dir + "/lzw.tif"), t));
  ASSERT_EQ(t.compression, 5u);
  EXPECT_TRUE(filters_test::runFilter(&VelrDeclzwFilter, tiffParams(1), t.data) == ref.data)
      << "theirs to ours";

  // Ours in the strip of an 8-bit gray TIFF, read by libtiff.
  ccrtest::Page shape;
  shape.width = 203;
  shape.rows = 117;
  std::vector<uint8_t> tif = ccrtest::wrapTiff(shape, 5, 0, tiffEncode(ref.data));
  // wrapTiff writes a bilevel description: make it 8 bits per sample, black is zero.
  for (size_t e = 10; e + 12 <= tif.size() && e < 10 + 12 * 9; e += 12) {
    const int tag = tif[e] | tif[e + 1] << 8;
    if (tag == 258) tif[e + 8] = 8;
    if (tag == 262) tif[e + 8] = 1;
  }
  ccrtest::writeFile(dir + "/ours.tif", tif);
  EXPECT_TRUE(filters_test::netpbm("tifftopnm -quiet " + dir + "/ours.tif").data == ref.data)
      << "ours to theirs";
}

}  // namespace
