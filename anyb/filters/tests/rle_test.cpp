// rle_test.cpp: the byte-oriented run-length filters (RLE8 decoding and encoding, zero-byte
// runs, PostScript RunLengthEncode) and ASCII85, on their own vectors, by round trips, and
// against Python's ASCII85 codec.
#include <gtest/gtest.h>

#include <random>

#include "filters_testutil.h"
#include "iutprintf_int.h"

namespace {

using filters_test::asBytes;
using filters_test::asString;
using filters_test::Bytes;
using filters_test::runFilter;

class Rle : public filtsys_test::StreamTest {};

decodeflt_param plane(int w, int h, int bits = 8) {
  decodeflt_param p{};
  p.width = w;
  p.height = h;
  p.bitsPerSample = static_cast<int16_t>(bits);
  return p;
}

// Lines of w bytes in the opposite order.
Bytes bottomUp(const Bytes& b, size_t w) {
  Bytes out;
  for (size_t at = b.size(); at >= w; at -= w)
    out.insert(out.end(), b.begin() + static_cast<long>(at - w), b.begin() + static_cast<long>(at));
  return out;
}

TEST_F(Rle, Rle8Vectors) {
  struct Case {
    const char* what;
    int w, h;
    Bytes in, out;  // the plane in stored order, the same from both decoders
  };
  const std::vector<Case> cases = {
      {"run then end of line", 5, 1, {3, 0x41, 0, 0}, {0x41, 0x41, 0x41, 0, 0}},
      {"delta of one line and two bytes", 4, 2, {0, 2, 2, 1, 2, 7}, {0, 0, 0, 0, 0, 0, 7, 7}},
      {"literal run skips its pad byte",
       5,
       1,
       {0, 3, 0x41, 0x42, 0x43, 0, 2, 0x44},
       {0x41, 0x42, 0x43, 0x44, 0x44}},
      {"end of picture zero fills", 3, 2, {2, 9, 0, 1, 4, 4}, {9, 9, 0, 0, 0, 0}},
      {"delta past the plane", 2, 2, {1, 5, 0, 2, 255, 255, 3, 3}, {5, 0, 0, 0}},
      {"1-bit rows of whole bytes", 9, 1, {2, 0xAA}, {0xAA, 0xAA}},
  };
  for (const auto& c : cases) {
    const decodeflt_param p = plane(c.w, c.h, c.w == 9 ? 1 : 8);
    const size_t bpl = c.out.size() / static_cast<size_t>(c.h);
    EXPECT_EQ(runFilter(&VelrDrle8xFilter, p, c.in, 3), c.out) << c.what;
    EXPECT_EQ(runFilter(&VelrDrle8Filter, p, c.in, 3), bottomUp(c.out, bpl)) << c.what;
  }
  // Where they differ: a bitmap line never spills into the next (rows counted with their
  // pad bytes, as ImageMagick writes them); the stored-order variant runs on.
  const Bytes padded = {4, 9, 0, 0, 4, 8, 0, 1};
  EXPECT_EQ(runFilter(&VelrDrle8Filter, plane(3, 2), padded), (Bytes{8, 8, 8, 9, 9, 9}));
  EXPECT_EQ(runFilter(&VelrDrle8xFilter, plane(3, 2), padded), (Bytes{9, 9, 9, 9, 0, 0}));
  const Bytes literal = {0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 2, 7};
  EXPECT_EQ(runFilter(&VelrDrle8Filter, plane(2, 2), literal), (Bytes{7, 7, 1, 2}));
  EXPECT_EQ(runFilter(&VelrDrle8xFilter, plane(2, 1), literal), (Bytes{1, 2}));
  // A bitmap whose last line lacks its end of line and end of picture is whole.
  EXPECT_EQ(runFilter(&VelrDrle8Filter, plane(2, 2), Bytes{0, 0, 2, 3}), (Bytes{3, 3, 0, 0}));
}

// Data that end before the end-of-picture code and the plane's last byte (a file cut short):
// the stored-order decoder delivers the lines before the one they end in, the bitmap decoder
// none (its lines go out last stored first, so the lost ones come first); then the stream
// fails with -8 and the person converting is told the row of the picture. A bitmap line ends
// only at an end of line: a full line followed by more data is not the next line.
TEST_F(Rle, Rle8DataThatEndEarlyFailThePlane) {
  struct Case {
    const char* what;
    filter* decoder;
    int w, h;
    Bytes in;
    Bytes delivered;
    const char* told;
  };
  const std::vector<Case> cases = {
      {"ends in line 2",
       &VelrDrle8xFilter,
       3,
       2,
       {3, 6, 1, 6},
       {6, 6, 6},
       "IMAGE row 2: the RLE8 data end in this row"},
      {"ends in line 2, bitmap",
       &VelrDrle8Filter,
       3,
       2,
       {3, 6, 1, 6},
       {},
       "IMAGE row 1: the RLE8 data end before this row (stored bottom up)"},
      {"ends before line 3",
       &VelrDrle8xFilter,
       2,
       3,
       {4, 1},
       {1, 1, 1, 1},
       "IMAGE row 3: the RLE8 data end before this row"},
      {"a full line, then no end of line",
       &VelrDrle8Filter,
       2,
       2,
       {2, 1, 2, 2},
       {},
       "IMAGE row 1: the RLE8 data end before this row (stored bottom up)"},
      {"a literal run cut short",
       &VelrDrle8Filter,
       4,
       3,
       {4, 5, 0, 0, 0, 4, 1},
       {},
       "IMAGE row 2: the RLE8 data end in this row (stored bottom up)"},
      {"nothing", &VelrDrle8xFilter, 2, 2, {}, {}, "IMAGE row 1: the RLE8 data end before this row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kmx::velloran::DiagnosticCapture diag;
    const std::string held = filters_test::asString(c.in);
    F_FILE* in = filtsys_test::memoryStream(held);
    decodeflt_param p = plane(c.w, c.h);
    F_FILE* f = F_ffilter(in, c.decoder, &p);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(filters_test::drainBytes(f, 2), c.delivered);
    EXPECT_EQ(F_ferror(f), -8);
    EXPECT_TRUE(diag.has(8, c.told));
    F_fclose(f);
    F_fclose(in);
  }
}

TEST_F(Rle, Rle8RefusesAnEmptyPlane) {
  F_FILE* in = filtsys_test::memoryStream("x");
  decodeflt_param p = plane(4, 0);
  EXPECT_EQ(F_ffilter(in, &VelrDrle8Filter, &p), nullptr);
  p = plane(1 << 20, 1 << 20);  // refused by the limits before the plane is allocated
  EXPECT_EQ(F_ffilter(in, &VelrDrle8xFilter, &p), nullptr);
  F_fclose(in);
}

TEST_F(Rle, Rle8DecodesImageMagickBitmaps) {
  if (std::system("command -v convert >/dev/null 2>&1 && command -v pgmramp >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ImageMagick or netpbm missing";
  filtsys_test::ScratchDir dir;
  const std::string bmp = dir.file("r.bmp");
  // An odd width, so that the rows of the bitmap are padded; 50 palette colours.
  ASSERT_EQ(std::system(("pgmramp -ellipse 97 61 | convert - -colors 50 -compress RLE BMP3:" + bmp).c_str()),
            0);
  const Bytes file = asBytes(filtsys_test::readFile(bmp));
  ASSERT_GT(file.size(), 54u);
  const auto u32 = [&](size_t at) {
    return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24;
  };
  ASSERT_EQ(u32(30), 1u);  // compression: RLE8
  const size_t bits = u32(10);
  const Bytes coded(file.begin() + static_cast<long>(bits), file.end());
  // Bottom-up rows become top-down rows; indices through the palette (B, G, R, 0) give gray.
  const Bytes indices = runFilter(&VelrDrle8Filter, plane(97, 61), coded, 100);
  ASSERT_EQ(indices.size(), 97u * 61u);
  Bytes gray(indices.size());
  for (size_t i = 0; i < indices.size(); ++i) gray[i] = file[54 + 4u * indices[i] + 2];
  EXPECT_TRUE(gray == filters_test::netpbm("convert " + bmp + " pgm:-").data);
  // The second variant keeps the stored (bottom-up) order.
  const Bytes stored = runFilter(&VelrDrle8xFilter, plane(97, 61), coded, 100);
  EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 97, indices.end() - 97));
}

TEST_F(Rle, Rle8EncodesRunsAndDecodesBack) {
  const Bytes spaces(300, 0x20);
  EXPECT_EQ(runFilter(&VelrErle8xFilter, 0, spaces), (Bytes{0xFF, 0x20, 0x2D, 0x20}));
  std::mt19937 rng(5);
  Bytes data;
  for (int i = 0; i < 4000; ++i)
    data.insert(data.end(), rng() % 300 + 1, static_cast<unsigned char>(rng() % 3));
  const Bytes coded = runFilter(&VelrErle8xFilter, 0, data);
  EXPECT_LT(coded.size(), data.size() / 10);
  EXPECT_EQ(runFilter(&VelrDrle8xFilter, plane(static_cast<int>(data.size()), 1), coded, 1000), data);
  EXPECT_TRUE(runFilter(&VelrErle8xFilter, 0, Bytes{}).empty());
}

TEST_F(Rle, ZeroByteRuns) {
  EXPECT_EQ(runFilter(&VelrDzbyteFilter, plane(8, 1), Bytes{5, 0, 3, 7}, 2), (Bytes{5, 0, 0, 0, 0, 7, 0, 0}));
  EXPECT_EQ(runFilter(&VelrDzbyteFilter, plane(4, 1), Bytes{0, 200, 9}), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(runFilter(&VelrDzbyteFilter, plane(16, 1, 1), Bytes{1, 2, 3}), (Bytes{1, 2}));
  EXPECT_TRUE(runFilter(&VelrDzbyteFilter, plane(16, 0), Bytes{1, 2, 3}).empty());
}

// PostScript RunLengthDecode, written from the format's description.
Bytes psDecode(const Bytes& in, bool* sawEnd) {
  Bytes out;
  *sawEnd = false;
  for (size_t i = 0; i < in.size();) {
    const int n = in[i++];
    if (n == 128) {
      *sawEnd = i == in.size();
      break;
    }
    if (n < 128) {
      out.insert(out.end(), in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i) + n + 1);
      i += static_cast<size_t>(n) + 1;
    } else {
      out.insert(out.end(), static_cast<size_t>(257 - n), in[i++]);
    }
  }
  return out;
}

TEST_F(Rle, PostScriptRunLength) {
  EXPECT_EQ(runFilter(&VelrPsrleFilter, psrle_param{0}, Bytes{1, 2, 3, 3, 3}),
            (Bytes{0x01, 0x01, 0x02, 0xFE, 0x03, 0x80}));
  EXPECT_EQ(runFilter(&VelrPsrleFilter, psrle_param{0}, Bytes{}), Bytes{0x80});
  EXPECT_EQ(runFilter(&VelrPsrleFilter, psrle_param{0}, Bytes(300, 7)),
            (Bytes{129, 7, 129, 7, 213, 7, 0x80}));
  std::mt19937 rng(9);
  Bytes data;
  for (int i = 0; i < 3000; ++i) {
    if (rng() % 2 != 0)
      data.insert(data.end(), rng() % 200 + 1, static_cast<unsigned char>(rng()));
    else
      for (int k = static_cast<int>(rng() % 300); k > 0; --k)
        data.push_back(static_cast<unsigned char>(rng()));
  }
  const Bytes coded = runFilter(&VelrPsrleFilter, psrle_param{0}, data, 77);
  bool sawEnd = false;
  EXPECT_EQ(psDecode(coded, &sawEnd), data);
  EXPECT_TRUE(sawEnd);
  for (size_t i = 0; i < coded.size();) {  // no run longer than 128
    const int n = coded[i];
    if (n == 128) break;
    i += n < 128 ? static_cast<size_t>(n) + 2 : 2;
  }
}

// ---- ASCII85 ---------------------------------------------------------------------------------

// Writes data through Ascii85Encode's write side on a temporary file: the text written.
std::string encodeWriting(const Bytes& data) {
  F_FILE* file = F_tmpfile();
  EXPECT_NE(file, nullptr);
  F_FILE* enc = F_ffilter(file, &Ascii85Encode, nullptr);
  EXPECT_NE(enc, nullptr);
  EXPECT_EQ(GetFilterName(enc), std::string("UnknownFilter"));
  if (!data.empty()) {
    EXPECT_EQ(F_fwrite(data.data(), 1, static_cast<int>(data.size()), enc), static_cast<int>(data.size()));
  }
  EXPECT_EQ(F_fclose(enc), 0);
  F_fseek(file, 0, 0);
  const std::string text = filtsys_test::drain(file, 100);
  F_fclose(file);
  return text;
}

std::string withoutNewlines(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s;
}

TEST_F(Rle, Ascii85Vectors) {
  EXPECT_EQ(encodeWriting({0, 0, 0, 0}), "z~>");
  EXPECT_EQ(encodeWriting({0xFF}), "rr~>");
  EXPECT_EQ(encodeWriting({}), "~>");
  EXPECT_EQ(asString(runFilter(&Ascii85Encode, 0, Bytes{0, 0, 0, 0, 0xFF})), "zrr~>");
  EXPECT_EQ(runFilter(&Ascii85Decode, 0, asBytes("!!~>")), Bytes{0});
  EXPECT_EQ(runFilter(&Ascii85Decode, 0, asBytes(" z\n\t!!~>rest")), (Bytes{0, 0, 0, 0, 0}));

  // One digit before the end marker, a character outside the alphabet, a lone tilde.
  for (const char* bad : {"!~>", "!!x!!~>", "!!~x", "s8W-\"~>"}) {
    const std::string held = bad;  // the memory stream reads it in place
    F_FILE* in = filtsys_test::memoryStream(held);
    F_FILE* f = F_ffilter(in, &Ascii85Decode, nullptr);
    ASSERT_NE(f, nullptr);
    unsigned char buf[16];
    F_fread(buf, 1, sizeof buf, f);
    EXPECT_EQ(F_ferror(f), 1) << bad;
    F_fclose(f);
    F_fclose(in);
  }
}

TEST_F(Rle, Ascii85LinesAndRoundTrip) {
  Bytes data(16 * 4 * 3 + 2);
  std::mt19937 rng(2);
  for (auto& b : data) b = static_cast<unsigned char>(rng() % 5 == 0 ? 0 : rng());
  const std::string text = encodeWriting(data);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);  // after every 16 groups
  EXPECT_EQ(asString(runFilter(&Ascii85Encode, 0, data, 50)), text);
  EXPECT_EQ(runFilter(&Ascii85Decode, 0, asBytes(text), 7), data);
}

TEST_F(Rle, Ascii85AgreesWithPython) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
  Bytes data(1001);
  std::mt19937 rng(4);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 9 < 4 ? 0 : rng());
  filtsys_test::ScratchDir dir;
  const std::string raw = dir.file("data.bin");
  filtsys_test::writeFile(raw, asString(data));
  FILE* p = popen(("python3 -c 'import base64,sys; sys.stdout.write(base64.a85encode(open(\"" + raw +
                   "\",\"rb\").read()).decode())'")
                      .c_str(),
                  "r");
  ASSERT_NE(p, nullptr);
  std::string python;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) python.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(withoutNewlines(encodeWriting(data)), python + "~>");
  EXPECT_EQ(runFilter(&Ascii85Decode, 0, asBytes(python + "~>")), data);
}

}  // namespace
