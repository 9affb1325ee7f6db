// lineio_test.cpp: the coders' line input and output and the dispatch: geometry on both
// sides against a pel-by-pel reference, lines split across buffer fills and flushes, the
// same page by raster and by run-end paths, resumed calls, parameter errors, and the
// decoder trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "ccr_testutil.h"
#include "filtsys.h"
#include "ra2re.h"

using namespace ccrtest;

namespace {

// ---- encoder side ----

// Feeds the input in pieces of `chunk` bytes.
struct Chunked {
  std::vector<uint8_t> data;
  size_t at = 0, chunk = 1;
};
Chunked* gChunked = nullptr;
int chunkIn(eparms* e) {
  Chunked* c = gChunked;
  const size_t n = std::min(c->chunk, c->data.size() - c->at);
  e->eibuffer = c->data.data() + c->at;
  e->einused = 0;
  e->einmax = static_cast<uint32_t>(n);
  c->at += n;
  return 0;
}

std::vector<uint8_t> encodeChunked(uint16_t alg, const Page& p, size_t chunk,
                                   void (*setup)(eparms&) = nullptr, uint8_t form = 0,
                                   std::vector<uint8_t> input = {}) {
  Encoder enc(alg, p.width);
  Chunked c;
  c.data = input.empty() ? p.bits : input;
  c.chunk = chunk;
  gChunked = &c;
  enc.e.ein_fct = chunkIn;
  enc.e.eirunend = form;
  if (setup) setup(enc.e);
  encline(&enc.e);
  if (enc.e.eonvalid) encOut(&enc.e);
  EXPECT_EQ(enc.e.erc, CCR_E_END_PENDING);
  return enc.sink.out;
}

// The T.4 encoder codes straight into the caller's buffer while it has room and through
// the staging area near its end: every buffer size, down to one byte, gives the bytes of
// one large buffer.
TEST(CodedOutput, BufferOfAnySizeGivesTheSameStream) {
  const Page p = noisePage(517, 23, 61, 40);
  for (uint16_t alg : {CCR_ALG_G4, CCR_ALG_G3_2D_K4, CCR_ALG_MH_ALIGNED}) {
    SCOPED_TRACE(alg);
    Encoder large(alg, p.width, 1 << 20);
    const auto whole = large.run(p.bits);
    ASSERT_GT(whole.size(), 600u);
    for (uint32_t size : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 255u, 256u, 257u, 600u}) {
      SCOPED_TRACE(size);
      Encoder small(alg, p.width, size);
      EXPECT_EQ(small.run(p.bits), whole);
      EXPECT_TRUE(small.e.erc == CCR_E_END_PENDING || small.e.erc == CCR_END) << std::hex << small.e.erc;
    }
  }
}

TEST(LineInput, LinesSplitAcrossFillsCodeAsInOneBuffer) {
  const Page p = noisePage(203, 17, 41, 25);
  const auto whole = encodePage(CCR_ALG_G4, p);
  for (size_t chunk : {1, 2, 3, 7, 26, 100, 5000}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(encodeChunked(CCR_ALG_G4, p, chunk), whole);
  }
}

TEST(LineInput, PaddingLinesAndReverseVideo) {
  const Page p = noisePage(30, 4, 42, 30);
  // eoypad 2 with black padding: two black lines first; with reverse video they are white
  // and the data lines are inverted.
  for (int rv : {0, 1}) {
    SCOPED_TRACE(rv);
    Encoder enc(CCR_ALG_G3_1D, 30);
    enc.e.eoypad = 2;
    enc.e.eopadclr = 1;
    enc.e.eorv = static_cast<uint8_t>(rv);
    const auto coded = enc.run(p.bits);
    const Page got = decodePage(CCR_ALG_G3_1D, 30, 6, coded);
    Page want = blankPage(30, 6, rv == 0);
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 30; ++x) want.set(x, y + 2, p.pel(x, y) != (rv == 1));
    EXPECT_EQ(got.bits, want.bits);
  }
}

TEST(LineInput, SkipAndScaleTakeEveryOtherLineAfterTheFirstThree) {
  const Page p = noisePage(16, 10, 43, 40);
  Encoder enc(CCR_ALG_G4, 16);
  enc.e.eiyskip = 3;
  enc.e.eiyscale = 2;
  const auto coded = enc.run(p.bits);
  const Page got = decodePage(CCR_ALG_G4, 16, 4, coded);
  Page want = blankPage(16, 4);
  for (uint32_t k = 0; k < 4; ++k) std::memcpy(&want.bits[k * 2], &p.bits[(3 + 2 * k) * 2], 2);
  EXPECT_EQ(got.bits, want.bits);
}

// The coder's view of a page under skip, margins and reverse video, pel by pel.
Page geometryReference(const Page& p, uint32_t xskip, uint32_t incol, uint32_t lft, uint32_t rgt, int padclr,
                       int rv) {
  Page want = blankPage(lft + incol + rgt, p.rows);
  for (uint32_t y = 0; y < p.rows; ++y)
    for (uint32_t x = 0; x < want.width; ++x) {
      const bool data = x >= lft && x < lft + incol;
      const bool v = data ? p.pel(xskip + x - lft, y) : padclr != 0;
      want.set(x, y, v != (rv != 0));
    }
  return want;
}

// The caller's run-end lines for a page (input form 1), made with the conversion routines.
std::vector<uint8_t> runEndInput(const Page& p) {
  std::vector<uint8_t> out;
  std::vector<uint16_t> buf(p.width + 16);
  for (uint32_t y = 0; y < p.rows; ++y) {
    const int32_t count =
        ConvertScanlineToEnclineRE(&p.bits[y * p.stride()], 0, static_cast<int32_t>(p.width),
                                   reinterpret_cast<RLBufferHeader*>(buf.data()));
    const auto* bytes = reinterpret_cast<const uint8_t*>(buf.data());
    out.insert(out.end(), bytes, bytes + count);
  }
  return out;
}

TEST(LineInput, RasterAndRunEndInputGiveTheSameLines) {
  const Page p = noisePage(77, 9, 44, 35);
  struct Geo {
    uint16_t xskip, incol, lft, rgt;
    uint8_t padclr, rv;
  };
  const Geo geos[] = {{0, 77, 0, 0, 0, 0}, {5, 60, 3, 9, 1, 0}, {13, 64, 0, 7, 0, 1}, {1, 70, 10, 0, 1, 1}};
  for (const Geo& g : geos) {
    SCOPED_TRACE(::testing::Message() << "xskip " << g.xskip << " lft " << g.lft << " rv " << int(g.rv));
    const uint32_t width = g.lft + g.incol + g.rgt;
    static Geo cur;
    cur = g;
    auto setup = [](eparms& e) {
      e.eixskip = cur.xskip;
      e.eincol = cur.incol;
      e.eolftpad = cur.lft;
      e.eortpad = cur.rgt;
      e.eopadclr = cur.padclr;
      e.eorv = cur.rv;
      e.eoncol = static_cast<uint16_t>(cur.lft + cur.incol + cur.rgt);
      e.eiwid = 10;
    };
    Page like = p;
    like.width = width;
    const auto raster = encodeChunked(CCR_ALG_G3_2D_K2, like, 11, setup, 0, p.bits);
    const auto runs = encodeChunked(CCR_ALG_G3_2D_K2, like, 6, setup, 1, runEndInput(p));
    EXPECT_EQ(raster, runs);
    const Page want = geometryReference(p, g.xskip, g.incol, g.lft, g.rgt, g.padclr, g.rv);
    EXPECT_EQ(decodePage(CCR_ALG_G3_2D_K2, width, p.rows, raster).bits, want.bits);
  }
}

struct ParamCase {
  const char* name;
  void (*setup)(eparms&);
  uint16_t want;
};

TEST(LineInput, ParameterErrors) {
  const ParamCase cases[] = {
      {"odd run-end input",
       [](eparms& e) {
         e.eirunend = 1;
         e.einused = 1;
       },
       CCR_E_INODD},
      {"margins do not add up", [](eparms& e) { e.eolftpad = 3; }, CCR_E_INWIDTH},
      {"line wider than the input", [](eparms& e) { e.eixskip = 9; }, CCR_E_INGEOM},
      {"input form 3", [](eparms& e) { e.eirunend = 3; }, CCR_E_INFORM},
      {"unknown algorithm", [](eparms& e) { e.eoalg = 7; }, CCR_BAD_ALG},
      {"coded width 0", [](eparms& e) { e.eoncol = 0; }, CCR_T4_WIDTH},
      {"run-end buffers too small", [](eparms& e) { e.ebuflen = static_cast<uint16_t>(2 * e.eoncol + 14); },
       CCR_RE_TOO_SMALL},
      {"no run-end buffer", [](eparms& e) { e.ebuf2 = nullptr; }, CCR_RE_TOO_SMALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder enc(CCR_ALG_G4, 64);
    auto input = blankPage(64, 2).bits;
    enc.e.eibuffer = input.data();
    enc.e.einmax = static_cast<uint32_t>(input.size());
    c.setup(enc.e);
    encline(&enc.e);
    EXPECT_EQ(enc.e.erc, c.want);
    EXPECT_EQ(enc.e.eonvalid, 0u);  // nothing coded
  }
}

TEST(Dispatch, AnotherCallWithoutResetAsksTheEventCallback) {
  const Page p = noisePage(40, 3, 45, 20);
  Encoder enc(CCR_ALG_G4, 40);
  enc.run(p.bits);
  ASSERT_EQ(enc.e.erc, CCR_E_END_PENDING);
  // The block does not hold the continue code and the reset word is 0: initialisation
  // without a reset request; the event callback refuses, so nothing is coded.
  const size_t before = enc.sink.out.size() + enc.e.eonvalid;
  encline(&enc.e);
  EXPECT_EQ(enc.e.erc, CCR_T4_EVENT);
  EXPECT_EQ(enc.sink.out.size() + enc.e.eonvalid, before);
  // The decoder fails such a call outright.
  Decoder dec(CCR_ALG_G4, 40, 3, encodePage(CCR_ALG_G4, p));
  EXPECT_EQ(dec.run(), CCR_D_CONTINUE);
  dec.d.drc = 0;
  EXPECT_EQ(dec.run(), CCR_T4_ENDFLAG);
}

TEST(Dispatch, CodeFiveUsesTheCallersLineSettings) {
  const Page p = noisePage(50, 8, 46, 25);
  Encoder enc(CCR_ALG_T4_CALLER, 50);
  enc.e.eok = 0xFFFF;
  enc.e.eofrqeol = 0xFFFF;
  enc.e.eortc = 2;
  const auto coded = enc.run(p.bits);
  EXPECT_EQ(enc.e.erc, CCR_E_END_PENDING);
  // Every line two-dimensional without EOL codes, two EOL codes with tag at the end.
  Decoder dec(CCR_ALG_KTXMMR, 50, 100, coded);
  EXPECT_EQ(dec.run(), CCR_END);
  EXPECT_TRUE(std::equal(p.bits.begin(), p.bits.end(), dec.obuf.begin()));
}

// ---- decoder side ----

// Decodes with a small output buffer flushed by the output callback into `sink`.
std::vector<uint8_t>* gSink = nullptr;
int flushOut(dparms* d) {
  gSink->insert(gSink->end(), d->dobuffer, d->dobuffer + d->donvalid);
  d->donvalid = 0;
  return 0;
}

TEST(LineOutput, LinesSplitAcrossFlushesOfTheOutputBuffer) {
  const Page p = noisePage(100, 12, 47, 30);
  const auto coded = encodePage(CCR_ALG_G4, p);
  for (uint32_t room : {1u, 3u, 13u, 14u, 50u}) {
    SCOPED_TRACE(room);
    std::vector<uint8_t> sink;
    gSink = &sink;
    Decoder dec(CCR_ALG_G4, 100, 12, coded);
    dec.obuf.assign(room, 0);
    dec.d.dobuffer = dec.obuf.data();
    dec.d.donmax = room;
    dec.d.dout_fct = flushOut;
    EXPECT_EQ(dec.run(), CCR_D_CONTINUE);
    flushOut(&dec.d);
    EXPECT_EQ(sink, p.bits);
  }
}

TEST(LineOutput, RepeatedLinesCountTowardsTheLineLimitAndResume) {
  const Page p = noisePage(24, 5, 48, 30);
  Decoder dec(CCR_ALG_G4, 24, 5, encodePage(CCR_ALG_G4, p));
  std::vector<uint8_t> sink;
  gSink = &sink;
  dec.obuf.assign(300, 0);
  dec.d.dobuffer = dec.obuf.data();
  dec.d.donmax = 300;
  dec.d.doyscale = 3;
  dec.d.doymax = 4;
  int calls = 0;
  while (dec.run() == CCR_D_CONTINUE && calls < 20) {
    EXPECT_EQ(dec.d.doyval, 4);
    ++calls;
  }
  flushOut(&dec.d);
  EXPECT_EQ(dec.d.drc, CCR_END);
  ASSERT_EQ(sink.size(), 15u * 3);  // every decoded line three times
  for (uint32_t y = 0; y < 15; ++y)
    EXPECT_TRUE(std::equal(sink.begin() + y * 3, sink.begin() + y * 3 + 3, p.bits.begin() + (y / 3) * 3))
        << y;
}

// The decoder's output under its geometry, pel by pel.
Page outputReference(const Page& p, uint32_t ixskip, uint32_t ipels, uint32_t lft, uint32_t rgt, int padclr,
                     int rv, uint32_t oxskip, uint32_t wid, uint8_t fill) {
  Page out = blankPage(wid * 8, p.rows);
  std::fill(out.bits.begin(), out.bits.end(), fill);
  for (uint32_t y = 0; y < p.rows; ++y)
    for (uint32_t x = 0; x < lft + ipels + rgt; ++x) {
      const bool data = x >= lft && x < lft + ipels;
      const bool v = data ? p.pel(ixskip + x - lft, y) : padclr != 0;
      out.set(oxskip + x, y, v != (rv != 0));
    }
  return out;
}

TEST(LineOutput, GeometryAndRunEndOutputMatchTheReference) {
  const Page p = noisePage(61, 7, 49, 35);
  const auto coded = encodePage(CCR_ALG_G3_2D_K4, p);
  struct Geo {
    uint16_t ixskip, lft, rgt, oxskip;
    uint8_t padclr, rv;
  };
  const Geo geos[] = {{0, 0, 0, 0, 0, 0}, {4, 3, 5, 0, 1, 0}, {9, 0, 2, 11, 0, 1}, {1, 6, 0, 3, 1, 1}};
  for (const Geo& g : geos) {
    SCOPED_TRACE(::testing::Message()
                 << "ixskip " << g.ixskip << " oxskip " << g.oxskip << " rv " << int(g.rv));
    const uint32_t ipels = 61 - g.ixskip - 3;
    const uint32_t doncol = g.lft + ipels + g.rgt;
    const uint32_t wid = (doncol + g.oxskip + 7) / 8 + 1;
    Decoder dec(CCR_ALG_G3_2D_K4, 61, 7, coded);
    dec.obuf.assign(wid * 7, 0x5A);  // bits outside the line keep their value
    dec.d.dobuffer = dec.obuf.data();
    dec.d.donmax = wid * 7;
    dec.d.dixskip = g.ixskip;
    dec.d.dolftpad = g.lft;
    dec.d.dortpad = g.rgt;
    dec.d.doxskip = g.oxskip;
    dec.d.dopadclr = g.padclr;
    dec.d.dorv = g.rv;
    dec.d.doncol = static_cast<uint16_t>(doncol);
    dec.d.dowid = static_cast<uint16_t>(wid);
    EXPECT_EQ(dec.run(), CCR_D_CONTINUE);
    const Page want = outputReference(p, g.ixskip, ipels, g.lft, g.rgt, g.padclr, g.rv, g.oxskip, wid, 0x5A);
    EXPECT_EQ(dec.obuf, want.bits);

    // The same lines as run ends (output form 1), turned into rows with the conversion.
    Decoder re(CCR_ALG_G3_2D_K4, 61, 7, coded);
    std::vector<uint16_t> words(7 * (doncol + 12), 0);
    re.d.dobuffer = reinterpret_cast<uint8_t*>(words.data());
    re.d.donmax = static_cast<uint32_t>(words.size() * 2);
    re.d.dorunend = 1;
    re.d.dixskip = g.ixskip;
    re.d.dolftpad = g.lft;
    re.d.dortpad = g.rgt;
    re.d.dopadclr = g.padclr;
    re.d.dorv = g.rv;
    re.d.doncol = static_cast<uint16_t>(doncol);
    re.d.dowid = static_cast<uint16_t>(wid);  // else doncol is rounded up to whole bytes
    EXPECT_EQ(re.run(), CCR_D_CONTINUE);
    const Page plain =
        outputReference(p, g.ixskip, ipels, g.lft, g.rgt, g.padclr, g.rv, 0, (doncol + 7) / 8, 0);
    size_t at = 0;
    for (uint32_t y = 0; y < 7; ++y) {
      const auto* h = reinterpret_cast<const RLBufferHeader*>(&words[at]);
      std::vector<uint8_t> row((doncol + 7) / 8 + 2, 0);
      ReallyBasicEnclineBuffer2RasterLine(h, row.data());
      row.resize((doncol + 7) / 8);
      EXPECT_TRUE(std::equal(row.begin(), row.end(), plain.bits.begin() + y * row.size())) << "row " << y;
      at += h->CountInBytes / 2;
    }
  }
}

TEST(LineOutput, SkippedAndPaddingLines) {
  const Page p = noisePage(16, 9, 50, 40);
  Decoder dec(CCR_ALG_G4, 16, 6, encodePage(CCR_ALG_G4, p));
  dec.d.diyskip = 2;
  dec.d.diyscale = 3;
  dec.d.doypad = 1;
  dec.d.dopadclr = 1;
  dec.d.doymax = 4;
  EXPECT_EQ(dec.run(), CCR_D_CONTINUE);
  // A black padding line, then decoded lines 2, 5, 8.
  const uint8_t black[2] = {0xFF, 0xFF};
  EXPECT_TRUE(std::equal(black, black + 2, dec.obuf.begin()));
  for (uint32_t k = 0; k < 3; ++k)
    EXPECT_TRUE(std::equal(dec.obuf.begin() + 2 + 2 * k, dec.obuf.begin() + 4 + 2 * k,
                           p.bits.begin() + (2 + 3 * k) * 2))
        << k;
}

TEST(DecoderTrace, TwoDecodersShareOneTraceFile) {
  char dir[] = "/tmp/ccrtraceXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  decline_verbose = 1;
  const Page p = noisePage(20, 2, 51, 30);
  for (int i = 0; i < 2; ++i) {
    Decoder dec(CCR_ALG_G4, 20, 2, encodePage(CCR_ALG_G4, p));
    if (i == 1) dec.d.dbuflen = 50;  // below 2 * dincol + 16: a warning line (and a refusal)
    dec.run();
  }
  decline_verbose = 0;
  F_fclose(ccr_verbose_file);
  ccr_verbose_file = nullptr;
  const auto text = readFile(std::string(dir) + "/ccr.trc");
  ASSERT_EQ(chdir(old), 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const std::string s(text.begin(), text.end());
  size_t blocks = 0;
  for (size_t at = 0; (at = s.find("dparms at ", at)) != std::string::npos; ++at) ++blocks;
  EXPECT_EQ(blocks, 2u);
  EXPECT_NE(s.find("decline: sccs_id is "), std::string::npos);
  EXPECT_NE(s.find("decline: starting initialization\n"), std::string::npos);
  EXPECT_NE(s.find("decline: done with initialization\n"), std::string::npos);
  EXPECT_NE(s.find("  dnbytes  = 0\n"), std::string::npos);
  EXPECT_NE(s.find("  dincol   = 20\n"), std::string::npos);
  EXPECT_NE(s.find("  doyskip  = 0\n"), std::string::npos);
  EXPECT_NE(s.find("  *warning* dbuflen < 2*dincol + 16\n"), std::string::npos);
}

}  // namespace

namespace {

TEST(Dispatch, EndOfInputFlaggedOnAResumedCallEndsThePage) {
  const Page p = noisePage(32, 6, 52, 30);
  Encoder enc(CCR_ALG_G4, 32);
  auto input = p.bits;
  enc.e.eibuffer = input.data();
  enc.e.einmax = static_cast<uint32_t>(input.size());
  enc.e.eoymax = 2;
  encline(&enc.e);
  ASSERT_EQ(enc.e.erc, CCR_E_CONTINUE);
  enc.e.eichange = 0x80;  // no more input: the page ends after the two lines
  encline(&enc.e);
  EXPECT_EQ(enc.e.erc, CCR_E_END_PENDING);
  encOut(&enc.e);
  Decoder dec(CCR_ALG_G4, 32, 10, enc.sink.out);
  EXPECT_EQ(dec.run(), CCR_END);
  EXPECT_EQ(dec.d.donvalid, 2u * 4);
}

TEST(Dispatch, DecoderEndFlagStopsWithoutWriting) {
  Decoder dec(CCR_ALG_G4, 16, 2, encodePage(CCR_ALG_G4, noisePage(16, 2, 53, 30)));
  dec.d.dorunend = 0x80;
  EXPECT_EQ(dec.run(), CCR_D_LASTLINE);
  EXPECT_EQ(dec.d.donvalid, 0u);
}

TEST(Dispatch, Code0ReadsTheGroup4EndOfBlock) {
  // Code 0 reads a tag bit after an EOL; the second EOL of a T.6 end of facsimile block
  // is still recognised, so the page ends there.
  const Page p = noisePage(48, 9, 54, 25);
  Decoder dec(CCR_ALG_KTXMMR, 48, 100, encodePage(CCR_ALG_G4, p));
  EXPECT_EQ(dec.run(), CCR_END);
  EXPECT_EQ(dec.d.donvalid, 9u * 6);
  EXPECT_TRUE(std::equal(p.bits.begin(), p.bits.end(), dec.obuf.begin()));
}

TEST(Ra2reBounds, ShortBufferCountConvertsNothing) {
  std::vector<uint16_t> buf = {10, 0, 0, 0, 5, 9};
  uint8_t row[4] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(ReallyBasicEnclineBuffer2RasterLine(reinterpret_cast<RLBufferHeader*>(buf.data()), row), 0);
  EXPECT_EQ(row[0], 0x11);
}

}  // namespace

namespace {

// Bit 6 of dorunend turns off the check of each decoded T.4 line: a normal page decodes the
// same with and without it, for every code of the family.
TEST(RunEndCheck, NormalPagesDecodeTheSameWithTheCheckOff) {
  const Page p = noisePage(64, 12, 78, 30);
  for (uint16_t alg : {0, 1, 2, 3, 4, 6}) {
    SCOPED_TRACE(alg);
    const std::vector<uint8_t> coded = encodePage(alg, p);
    for (uint8_t flags : {0x00, 0x40}) {
      Decoder dec(alg, 64, 12, coded);
      dec.d.dorunend = flags;
      EXPECT_EQ(dec.run(), CCR_D_CONTINUE) << "dorunend " << int{flags};
      EXPECT_TRUE(std::equal(p.bits.begin(), p.bits.end(), dec.obuf.begin())) << "dorunend " << int{flags};
    }
  }
}

// A resumed two-dimensional decoder whose caller has cut the run-end buffer below the
// next line: the decoded line does not fit the buffer the caller states, and it is refused
// with 0x8510 before it is written. With the line check off (dorunend bit 6) as well: the
// decoder never writes past the stated buffer, whose next words stay as they were.
TEST(RunEndCheck, ADecodedLineOutsideTheRunEndBufferIsRefused) {
  const Page p = noisePage(64, 8, 77, 30);
  for (uint16_t alg : {0, 3, 4}) {
    for (uint8_t flags : {0x00, 0x40}) {
      SCOPED_TRACE(std::to_string(alg) + " dorunend " + std::to_string(flags));
      Decoder dec(alg, 64, 2, encodePage(alg, p));
      dec.d.dorunend = flags;
      ASSERT_EQ(dec.run(), CCR_D_CONTINUE);
      ASSERT_EQ(dec.d.donvalid, 2u * 8);
      dec.d.dbuflen = 32;  // room for 8 run ends; the next line has more
      dec.d.doymax = 8;
      std::vector<uint16_t>& next = dec.d.dhstsv == dec.b1.data() ? dec.b2 : dec.b1;
      std::fill(next.begin() + 16, next.end(), uint16_t{0xBEEF});
      EXPECT_EQ(dec.run(), CCR_D_BADLINE);
      EXPECT_EQ(dec.d.donvalid, 2u * 8) << "nothing more written";
      EXPECT_TRUE(std::all_of(next.begin() + 16, next.end(), [](uint16_t v) { return v == 0xBEEF; }))
          << "written past the run-end buffer";
    }
  }
}

// A caller that narrows the raster output line between calls without announcing it
// (dochange stays 0) gets lines of the new width: the decoder keeps the old line's pel count,
// and nothing may be written past the narrower line or the stated buffer. The rows start
// with a short white run and end in a long black one, so the wide line's whole-word fills
// would fall past the narrow line's end.
TEST(RasterOutput, LineNarrowedUnannouncedWritesOnlyItsBytes) {
  constexpr uint32_t kWidth = 256, kRows = 6, kNarrow = 8;
  Page p = blankPage(kWidth, kRows);
  for (uint32_t y = 0; y < kRows; ++y)
    for (uint32_t x = 8 + y; x < kWidth; ++x) p.set(x, y, true);
  for (uint16_t alg : {0, 3, 4}) {
    SCOPED_TRACE(alg);
    Decoder dec(alg, kWidth, 2, encodePage(alg, p));
    ASSERT_EQ(dec.run(), CCR_D_CONTINUE);
    ASSERT_EQ(dec.d.donvalid, 2u * (kWidth / 8));
    dec.d.dowid = kNarrow;
    dec.d.doncol = 8 * kNarrow;
    dec.d.doymax = kRows;
    const uint32_t start = dec.d.donvalid;
    dec.d.donmax = start + (kRows - 2) * kNarrow;
    std::fill(dec.obuf.begin() + start, dec.obuf.end(), uint8_t{0xA5});
    dec.run();
    ASSERT_EQ(dec.d.donvalid, dec.d.donmax);
    for (uint32_t y = 2; y < kRows; ++y)
      EXPECT_TRUE(std::equal(p.bits.begin() + y * p.stride(), p.bits.begin() + y * p.stride() + kNarrow,
                             dec.obuf.begin() + start + (y - 2) * kNarrow))
          << "row " << y;
    EXPECT_TRUE(std::all_of(dec.obuf.begin() + dec.d.donmax, dec.obuf.end(), [](uint8_t v) {
      return v == 0xA5;
    })) << "written past the stated buffer";
  }
}

}  // namespace
