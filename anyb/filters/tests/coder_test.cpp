// coder_test.cpp: the bilevel decode and encode filters over the coder drivers: round
// trips in every algorithm the filters drive, in raster and run-end forms; strips coded
// by netpbm and libtiff decode to their source; our coded bytes decode with libtiff's
// fax2tiff and tifftopnm; data that end early or do not decode end the plane.
#include <gtest/gtest.h>

#include "ccr_testutil.h"
#include "filters_testutil.h"
#include "iutprintf_int.h"

namespace {

using filters_test::Bytes;
using filters_test::throughStack;

decodeflt_param decoder(int16_t alg, const ccrtest::Page& p, bool runends = false) {
  decodeflt_param d{};
  d.width = static_cast<int32_t>(p.width);
  d.height = static_cast<int32_t>(p.rows);
  d.bitsPerSample = 1;
  d.alg = alg;
  d.wantrunends = runends ? 1 : 0;
  return d;
}

Bytes encode(int16_t alg, const ccrtest::Page& p, bool fromRunends = false) {
  encodeflt_param e{static_cast<int32_t>(p.width), static_cast<int32_t>(p.rows), alg, 0};
  if (!fromRunends) return filters_test::runFilter(&VelrEncodeFilter, e, p.bits, 500);
  encodeflt_param rows = e;
  e.userunends = 1;
  return throughStack(p.bits, {{&VelrRunEncodeFilter, &rows}, {&VelrEncodeFilter, &e}});
}

Bytes decode(int16_t alg, const ccrtest::Page& p, const Bytes& coded, bool viaRunends = false) {
  decodeflt_param d = decoder(alg, p, viaRunends);
  if (!viaRunends) return filters_test::runFilter(&VelrDecodeFilter, d, coded, 97);
  decodeflt_param rows = decoder(alg, p);
  return throughStack(coded, {{&VelrDecodeFilter, &d}, {&VelrRunDecodeFilter, &rows}});
}

class Coders : public filtsys_test::StreamTest {};

TEST_F(Coders, RoundTripInEveryAlgorithmAndForm) {
  const std::vector<ccrtest::Page> pages = {ccrtest::noisePage(203, 57, 3, 20),
                                            ccrtest::noisePage(1728, 9, 4, 2), ccrtest::blankPage(97, 5),
                                            ccrtest::blankPage(64, 3, true)};
  const int16_t algs[] = {0, 1, 2, 3, 4, 6, -1};
  for (int16_t alg : algs) {
    for (const auto& p : pages) {
      SCOPED_TRACE("alg " + std::to_string(alg) + " width " + std::to_string(p.width));
      const Bytes coded = encode(alg, p);
      ASSERT_FALSE(coded.empty());
      EXPECT_TRUE(decode(alg, p, coded) == p.bits) << "raster out";
      EXPECT_TRUE(decode(alg, p, coded, true) == p.bits) << "run ends out";
      EXPECT_TRUE(encode(alg, p, true) == coded) << "run ends in";
    }
  }
}

TEST_F(Coders, DecodedRunEndLinesAreWellFormed) {
  const ccrtest::Page white = ccrtest::blankPage(1728, 2);
  decodeflt_param d = decoder(4, white, true);
  const Bytes lines = filters_test::runFilter(&VelrDecodeFilter, d, encode(4, white));
  const uint16_t expect[] = {14, 0, 0, 0, 1728, 1728, 1728};  // the width three times
  ASSERT_EQ(lines.size(), 28u);
  EXPECT_EQ(std::memcmp(lines.data(), expect, 14), 0);
  EXPECT_EQ(std::memcmp(lines.data() + 14, expect, 14), 0);

  const ccrtest::Page p = ccrtest::noisePage(301, 20, 6, 30);
  d = decoder(-1, p, true);
  const Bytes noisy = filters_test::runFilter(&VelrDecodeFilter, d, encode(-1, p));
  size_t at = 0, count = 0;
  while (at + 2 <= noisy.size()) {
    std::vector<uint16_t> line((noisy[at] | noisy[at + 1] << 8) / 2);
    ASSERT_LE(at + 2 * line.size(), noisy.size());
    std::memcpy(line.data(), noisy.data() + at, 2 * line.size());
    EXPECT_EQ(VerifyRunline(line.data(), 301), 1) << "line " << count;
    at += 2 * line.size();
    ++count;
  }
  EXPECT_EQ(count, 20u);
}

// The rows a decode of coded into a plane of p's size delivers (run-end lines when runEnds), and
// the error its stream is left with.
std::pair<Bytes, int> decodeWithError(int16_t alg, const ccrtest::Page& p, const Bytes& coded, bool runEnds) {
  const std::string held = filters_test::asString(coded);
  F_FILE* in = filtsys_test::memoryStream(held);
  decodeflt_param d = decoder(alg, p, runEnds);
  F_FILE* f = F_ffilter(in, &VelrDecodeFilter, &d);
  EXPECT_NE(f, nullptr);
  std::pair<Bytes, int> out{filters_test::drainBytes(f, 97), F_ferror(f)};
  F_fclose(f);
  F_fclose(in);
  return out;
}

TEST_F(Coders, DataThatEndEarlyOrDoNotDecodeEndThePlane) {
  const ccrtest::Page p = ccrtest::noisePage(120, 40, 8, 10);
  Bytes coded = encode(4, p);
  const Bytes cut(coded.begin(), coded.begin() + static_cast<long>(coded.size() / 2));
  Bytes garbage(300);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<unsigned char>(i * 37 + 11);
  // Coded bytes that run out before the plane's rows (cut short, or none) end the plane with
  // -8 after the rows decoded, and the person converting is told the row; data that does not
  // decode ends it with an error (Group 4 anywhere, Group 3 before its first line; ABIC has
  // no invalid codes: its garbage runs out).
  struct Case {
    const char* what;
    Bytes in;
    int16_t alg;
    int error;
  };
  const Case cases[] = {
      {"cut G4", cut, 4, -8},        {"cut G4 read as G3", cut, 1, 1}, {"cut G4 read as ABIC", cut, -1, -8},
      {"garbage G4", garbage, 4, 1}, {"garbage G3", garbage, 1, 1},    {"garbage ABIC", garbage, -1, -8},
      {"no G4", Bytes{}, 4, -8},     {"no G3", Bytes{}, 1, -8},        {"no ABIC", Bytes{}, -1, -8},
  };
  for (const Case& c : cases) {
    for (const bool runEnds : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (runEnds ? " via run ends" : ""));
      const auto [rows, error] = decodeWithError(c.alg, p, c.in, runEnds);
      EXPECT_EQ(error, c.error);
      if (!runEnds) {
        EXPECT_LT(rows.size(), p.bits.size());
      }
    }
  }
  // The rows of a cut page before the data end survive, and the row after them is told.
  kmx::velloran::DiagnosticCapture diag;
  const auto [rows, error] = decodeWithError(4, p, cut, false);
  ASSERT_EQ(error, -8);
  ASSERT_GT(rows.size(), 10u * 15);
  ASSERT_EQ(rows.size() % 15, 0u);
  EXPECT_TRUE(std::equal(rows.begin(), rows.end(), p.bits.begin()));
  EXPECT_TRUE(diag.has(
      8, "IMAGE row " + std::to_string(rows.size() / 15 + 1) + ": the Group 4 data end before this row"));
  // A plane of unknown height ends with the coded data, also in ABIC, whose data have
  // no end code and whose decoder would go on decoding lines from nothing.
  decodeflt_param d = decoder(4, p);
  d.height = 0;
  EXPECT_TRUE(filters_test::runFilter(&VelrDecodeFilter, d, coded) == p.bits);
  d.alg = -1;
  const Bytes abic = filters_test::runFilter(&VelrDecodeFilter, d, encode(-1, p));
  ASSERT_GE(abic.size(), p.bits.size());
  EXPECT_LT(abic.size(), p.bits.size() + 2000);
  EXPECT_TRUE(std::equal(p.bits.begin(), p.bits.end(), abic.begin()));
  for (const Bytes& in : {garbage, Bytes{}})
    EXPECT_LT(filters_test::runFilter(&VelrDecodeFilter, d, in).size(), 2000u);
}

// Coded bytes cut at any length, inside a code or between two: the plane delivers rows of the
// page and fails with -8, or is whole when only the page's end codes were cut off; it is never
// completed with white lines (a Group 3 page whose data end inside a code once was).
TEST_F(Coders, DataCutAtAnyLengthEndThePlane) {
  const ccrtest::Page p = ccrtest::noisePage(120, 40, 8, 10);
  for (const int16_t alg : {1, 2, 4}) {
    const Bytes coded = encode(alg, p);
    for (size_t len = 0; len < coded.size(); ++len) {
      SCOPED_TRACE("alg " + std::to_string(alg) + ", " + std::to_string(len) + " bytes");
      const Bytes cut(coded.begin(), coded.begin() + static_cast<long>(len));
      const auto [rows, error] = decodeWithError(alg, p, cut, false);
      if (error == 0) {
        EXPECT_TRUE(rows == p.bits);
      } else {
        EXPECT_EQ(error, -8);
        EXPECT_LT(rows.size(), p.bits.size());
        EXPECT_TRUE(std::equal(rows.begin(), rows.end(), p.bits.begin()));
      }
    }
  }
}

// ---- independent coders -------------------------------------------------------------------

bool haveTools() {
  return ccrtest::haveTool("pbmtog3") && ccrtest::haveTool("tiffcp") && ccrtest::haveTool("fax2tiff") &&
         ccrtest::haveTool("tifftopnm") && ccrtest::haveTool("pnmtotiff") && ccrtest::haveTool("pbmtext");
}

ccrtest::Page textPage() {
  ccrtest::Page p;
  EXPECT_TRUE(ccrtest::pbmFromCommand(
      "printf 'DECODE FILTER 0123\\nthe quick brown fox\\n' | pbmtext -space 2 | pnmpad -right 13", p));
  return p;
}

TEST_F(Coders, DecodesStripsOfNetpbmAndLibtiff) {
  if (!haveTools()) GTEST_SKIP() << "netpbm or libtiff-tools missing";
  const ccrtest::Page p = textPage();
  const std::string dir = ccrtest::tempDir();
  ccrtest::writeFile(dir + "/src.pbm", ccrtest::toPbm(p));

  ASSERT_EQ(ccrtest::run("pbmtog3 -nofixedwidth " + dir + "/src.pbm > " + dir + "/src.g3"), 0);
  EXPECT_TRUE(decode(1, p, ccrtest::readFile(dir + "/src.g3")) == p.bits) << "pbmtog3";

  ASSERT_EQ(ccrtest::run("pnmtotiff -miniswhite " + dir + "/src.pbm > " + dir + "/raw.tif"), 0);
  const struct {
    const char* codec;
    int16_t alg;
  } strips[] = {{"g4", 4}, {"g3:2d", 3}, {"g3", 1}};
  for (const auto& s : strips) {
    ASSERT_EQ(ccrtest::run(std::string("tiffcp -r 1000000 -c ") + s.codec + " " + dir + "/raw.tif " + dir +
                           "/c.tif"),
              0);
    ccrtest::TiffInfo t;
    ASSERT_TRUE(ccrtest::readTiff(ccrtest::readFile(dir + "/c.tif"), t));
    const auto data = t.fillorder == 2 ? ccrtest::reverseBits(t.data) : t.data;
    EXPECT_TRUE(decode(s.alg, p, data) == p.bits) << s.codec;
    EXPECT_TRUE(decode(s.alg, p, data, true) == p.bits) << s.codec << " via run ends";
  }
}

TEST_F(Coders, LibtiffDecodesOurBytes) {
  if (!haveTools()) GTEST_SKIP() << "netpbm or libtiff-tools missing";
  const ccrtest::Page p = textPage();
  const std::string dir = ccrtest::tempDir();
  const struct {
    int16_t alg;
    const char* options;
  } ours[] = {{4, "-4"}, {1, "-3 -1"}, {2, "-3 -2"}};
  for (const auto& o : ours) {
    ccrtest::writeFile(dir + "/ours.fax", encode(o.alg, p));
    ASSERT_EQ(ccrtest::run(std::string("fax2tiff -M ") + o.options + " -X " + std::to_string(p.width) +
                           " -o " + dir + "/ours.tif " + dir + "/ours.fax"),
              0);
    ccrtest::Page back;
    ASSERT_TRUE(ccrtest::pbmFromCommand("tifftopnm " + dir + "/ours.tif", back)) << o.options;
    // fax2tiff counts the end-of-page codes as a few more rows, all white.
    ASSERT_GE(back.rows, p.rows) << o.options;
    EXPECT_LE(back.rows, p.rows + 6) << o.options;
    EXPECT_TRUE(std::equal(p.bits.begin(), p.bits.end(), back.bits.begin())) << o.options;
    EXPECT_TRUE(std::all_of(back.bits.begin() + static_cast<long>(p.bits.size()), back.bits.end(),
                            [](uint8_t b) { return b == 0; }))
        << o.options;
  }
}

}  // namespace
namespace {

TEST_F(Coders, YscaleRepeatsEveryLine) {
  const ccrtest::Page p = ccrtest::noisePage(40, 6, 2, 30);
  decodeflt_param d = decoder(4, p);
  d.yscale = 2;
  d.height = 12;
  const Bytes rows = filters_test::runFilter(&VelrDecodeFilter, d, encode(4, p));
  Bytes twice;
  for (size_t y = 0; y < 6; ++y)
    for (int k = 0; k < 2; ++k) twice.insert(twice.end(), p.bits.begin() + y * 5, p.bits.begin() + y * 5 + 5);
  EXPECT_TRUE(rows == twice) << rows.size();
}
}  // namespace
