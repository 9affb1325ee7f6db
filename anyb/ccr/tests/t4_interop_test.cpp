// t4_interop_test.cpp: the T.4/T.6 coders against libtiff's independent codec (through
// libtiff-tools): pages we code decode bit-exactly with tiffcp, and pages tiffcp codes
// decode bit-exactly with ours, on netpbm-made and generated fixtures.
#include <gtest/gtest.h>

#include "ccr_testutil.h"

using namespace ccrtest;

namespace {

bool haveTools() { return haveTool("tiffcp") && haveTool("pbmtext") && haveTool("pnmtotiff"); }

struct Fixture {
  std::string name;
  Page page;
};

// Text pages, halftoned photos, all-white and all-black pages, one-pel lines, widths that
// are not a multiple of 8.
const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = [] {
    std::vector<Fixture> f;
    if (!haveTools()) return f;
    auto fromTool = [&](const std::string& name, const std::string& cmd) {
      Page p;
      if (pbmFromCommand(cmd, p)) {
        f.push_back({name, p});
      } else {
        ADD_FAILURE() << "could not make fixture \"" << name << "\" with: " << cmd;
      }
    };
    fromTool("text",
             "printf 'FACSIMILE TEST PAGE\\nThe quick brown fox jumps over\\nthe lazy dog 0123456789\\n' | "
             "pbmtext");
    fromTool(
        "text_wide",
        "printf 'Group 4 across a wide line with many glyphs, 1234567890 ABCDEFGHIJ\\n' | pbmtext -space 3");
    fromTool("halftone_ramp", "pgmramp -diagonal 301 97 | pgmtopbm -fs");
    fromTool("halftone_noise", "pgmnoise -randomseed=7 203 77 | pgmtopbm -threshold");
    fromTool("halftone_ordered", "pgmramp -ellipse 640 120 | pgmtopbm -dither8");
    fromTool("white_1728", "pbmmake -white 1728 40");
    fromTool("black_211", "pbmmake -black 211 30");
    Page lines = blankPage(257, 90);
    for (uint32_t y = 0; y < 90; ++y) {
      lines.set((y * 3) % 257, y, true);  // a diagonal one pel wide
      lines.set(128, y, true);            // a vertical line one pel wide
    }
    for (uint32_t x = 0; x < 257; x += 2) lines.set(x, 45, true);
    f.push_back({"one_pel_lines", lines});
    f.push_back({"width_1", noisePage(1, 20, 11)});
    f.push_back({"width_2481", noisePage(2481, 12, 12, 3)});
    return f;
  }();
  return all;
}

// ---- ours -> libtiff ----
struct Ours {
  uint16_t alg;
  uint16_t compression;
  uint32_t t4options;
};

class OursToLibtiff : public ::testing::TestWithParam<Ours> {};

TEST_P(OursToLibtiff, TiffcpDecodesOurStrips) {
  if (!haveTools()) GTEST_SKIP() << "libtiff-tools or netpbm missing";
  const Ours o = GetParam();
  ASSERT_EQ(fixtures().size(), 10u);  // every tool fixture was made
  for (const auto& fx : fixtures()) {
    SCOPED_TRACE(fx.name);
    const auto strip = encodePage(o.alg, fx.page);
    const std::string in = tempDir() + "/ours.tif", out = tempDir() + "/plain.tif",
                      err = tempDir() + "/tiffcp.err";
    writeFile(in, wrapTiff(fx.page, o.compression, o.t4options, strip));
    ASSERT_EQ(std::system(("tiffcp -c none " + in + " " + out + " 2>" + err).c_str()), 0);
    const auto msgs = readFile(err);
    EXPECT_TRUE(msgs.empty()) << std::string(msgs.begin(), msgs.end());
    TiffInfo t;
    ASSERT_TRUE(readTiff(readFile(out), t));
    EXPECT_EQ(t.width, fx.page.width);
    EXPECT_EQ(t.rows, fx.page.rows);
    EXPECT_TRUE(t.data == fx.page.bits);
  }
}

INSTANTIATE_TEST_SUITE_P(Bilevel, OursToLibtiff,
                         ::testing::Values(Ours{CCR_ALG_G3_1D, 3, 0}, Ours{CCR_ALG_G3_2D_K2, 3, 1},
                                           Ours{CCR_ALG_G3_2D_K4, 3, 1}, Ours{CCR_ALG_G4, 4, 0},
                                           Ours{CCR_ALG_MH_ALIGNED, 2, 0}),
                         [](const auto& i) { return "alg" + std::to_string(i.param.alg); });

// ---- libtiff -> ours ----
struct Theirs {
  const char* name;
  const char* codec;  // tiffcp -c argument
  uint16_t alg;       // our algorithm code for the strip
};

class LibtiffToOurs : public ::testing::TestWithParam<Theirs> {};

TEST_P(LibtiffToOurs, WeDecodeTiffcpStrips) {
  if (!haveTools()) GTEST_SKIP() << "libtiff-tools or netpbm missing";
  const Theirs th = GetParam();
  for (const auto& fx : fixtures()) {
    SCOPED_TRACE(fx.name);
    const std::string pbm = tempDir() + "/in.pbm", raw = tempDir() + "/raw.tif",
                      coded = tempDir() + "/coded.tif";
    writeFile(pbm, toPbm(fx.page));
    ASSERT_EQ(run("pnmtotiff -miniswhite " + pbm + " > " + raw), 0);
    ASSERT_EQ(run(std::string("tiffcp -r 1000000 -c ") + th.codec + " " + raw + " " + coded), 0);
    TiffInfo t;
    ASSERT_TRUE(readTiff(readFile(coded), t));
    ASSERT_EQ(t.rows, fx.page.rows);
    const auto data = t.fillorder == 2 ? reverseBits(t.data) : t.data;
    uint16_t rc = 0;
    const Page back = decodePage(th.alg, t.width, t.rows, data, &rc);
    EXPECT_EQ(rc, CCR_D_CONTINUE);
    EXPECT_TRUE(back.bits == fx.page.bits);
  }
}

INSTANTIATE_TEST_SUITE_P(Bilevel, LibtiffToOurs,
                         ::testing::Values(Theirs{"g3_1d", "g3", CCR_ALG_G3_1D},
                                           Theirs{"g3_1d_fill", "g3:fill", CCR_ALG_G3_1D},
                                           Theirs{"g3_2d", "g3:2d", CCR_ALG_KTXMMR},
                                           Theirs{"g3_2d_fill", "g3:2d:fill", CCR_ALG_KTXMMR},
                                           Theirs{"g3_2d_as_k4", "g3:2d", CCR_ALG_G3_2D_K4},
                                           Theirs{"g4", "g4", CCR_ALG_G4},
                                           Theirs{"g4_as_code0", "g4", CCR_ALG_KTXMMR}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Fill before end-of-line codes so that they end on a byte boundary: libtiff reads the
// one-dimensional form as Group 3 with its "fill bits" option.
TEST(T4Align, ByteAlignedEolsDecodeWithLibtiffFillOption) {
  if (!haveTools()) GTEST_SKIP() << "libtiff-tools or netpbm missing";
  const Page p = noisePage(203, 25, 61, 20);
  Encoder enc(CCR_ALG_G3_1D, p.width);
  enc.e.eoalign1 = 1;
  const auto strip = enc.run(p.bits);
  // Every EOL (eleven or more zeros and a one) ends on a byte boundary.
  std::string bits;
  for (uint8_t b : strip)
    for (int i = 7; i >= 0; --i) bits += ((b >> i) & 1) ? '1' : '0';
  size_t eols = 0;
  for (size_t at = bits.find("000000000001"); at != std::string::npos;
       at = bits.find("000000000001", at + 12)) {
    EXPECT_EQ((at + 12) % 8, 0u) << "EOL ending at bit " << at + 12;
    ++eols;
  }
  EXPECT_EQ(eols, 25u + 6u);
  const std::string in = tempDir() + "/fill.tif", out = tempDir() + "/fill_plain.tif";
  writeFile(in, wrapTiff(p, 3, 4, strip));
  ASSERT_EQ(run("tiffcp -c none " + in + " " + out), 0);
  TiffInfo t;
  ASSERT_TRUE(readTiff(readFile(out), t));
  EXPECT_TRUE(t.data == p.bits);
  EXPECT_EQ(decodePage(CCR_ALG_G3_1D, p.width, p.rows, strip).bits, p.bits);
}

TEST(T4Align, SixteenBitAlignmentRule) {
  // Alignment 2: fill and code together end 16, 24 - r or 32 - r bits further.
  const Page p = noisePage(64, 6, 62, 25);
  Encoder enc(CCR_ALG_G3_2D_K2, p.width);
  enc.e.eoalign1 = 2;
  enc.e.eoalign2 = 2;
  const auto coded = enc.run(p.bits);
  EXPECT_EQ(decodePage(CCR_ALG_G3_2D_K2, p.width, p.rows, coded).bits, p.bits);
  std::string bits;
  for (uint8_t b : coded)
    for (int i = 7; i >= 0; --i) bits += ((b >> i) & 1) ? '1' : '0';
  // Each EOL and its tag end on a 16-bit boundary plus 0 or 8 bits.
  for (size_t at = bits.find("000000000001"); at != std::string::npos && at + 13 <= bits.size() - 6 * 16;
       at = bits.find("000000000001", at + 13))
    EXPECT_EQ((at + 13) % 8, 0u) << at;
}

}  // namespace
