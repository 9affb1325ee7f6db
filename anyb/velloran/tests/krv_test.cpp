// krv_test.cpp: the KRV reader on files built here after the layout (big-endian
// directory, image and colour-map objects), run-length and transition-table coded, and
// the decoders on their edge cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "legacy_test_util.h"
#include "iutprintf_int.h"
#include "velloran.h"

// The tests call the decoder directly. Each count word is big-endian: with bit 0x8000 set, its low
// bits repeat the next byte that many times; without it, that many literal bytes follow. EdgeCases
// shows 0 when the packets fit the rows and -1 when a packet runs past the row end.
int decompress_run_length(long xsize, long ysize, const unsigned char* krv_iobuff, unsigned char* tmp_ptr,
                          long compressed_size);
// The table has one row of 16 successors per byte value. In EdgeCases the return value is the
// number of pixels written.
long decompress_transition_table(const unsigned char (*krv_decode)[16], const unsigned char* krv_iobuff,
                                 unsigned char* tmp_ptr, long compressed_size, long decompressed_size,
                                 long xsize);

namespace {

using filtsys_test::ScratchDir;
using filtsys_test::writeFile;
using kmx::velloran::DiagnosticCapture;
using legacy_test::openFds;

// 97 columns by 61 rows, 5917 pixels in all, so the coded stream spans many packets and rows.
constexpr int kW = 97;
constexpr int kH = 61;

// Gives the low 16 bits, high byte first. be16(0x8006) gives 0x80 0x06, and be16(-16) gives 0xFF
// 0xF0, which the lneg case relies on.
std::string be16(int v) {
  return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}
// Two be16 halves, high half first: be32(0x12345678) gives 12 34 56 78.
std::string be32(uint32_t v) { return be16(static_cast<int>(v >> 16)) + be16(static_cast<int>(v & 0xFFFF)); }

// Groups of five columns share a value and step by 3 to the next group; every seventh column adds
// 40. Row 0 starts 40,0,0,0,0,3,3,43. This gives runs for the run-length coder and single pixels,
// while the small steps fit a nibble and the jumps of 40 must be escaped.
unsigned char pixel(int x, int y) {
  return static_cast<unsigned char>(((x / 5) * 3 + y + (x % 7 == 0 ? 40 : 0)) % 256);
}

std::string picture() {
  std::string p;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) p.push_back(static_cast<char>(pixel(x, y)));
  return p;
}

// Packets never cross a row, so each row's packets sum to kW. A run of two or more becomes
// 0x8000|r plus the byte; a lone pixel becomes a literal packet of count 1.
std::string runLength(const std::string& pic) {
  std::string out;
  for (int y = 0; y < kH; ++y) {
    int x = 0;
    while (x < kW) {
      int r = 1;
      while (x + r < kW && pic[y * kW + x + r] == pic[y * kW + x]) ++r;
      if (r >= 2) {
        out += be16(0x8000 | r) + pic[y * kW + x];
      } else {
        out += be16(1) + pic[y * kW + x];
      }
      x += r;
    }
  }
  return out;
}

// Successor c of v is v + c; the stream after the first byte codes each pixel as its
// distance from the one before, or an escape and 8 bits.
std::string transition(const std::string& pic, std::string* table) {
  // 256 rows of 16 bytes: a 4096-byte table, whose size BothCodes writes as the word before it.
  table->clear();
  for (int v = 0; v < 256; ++v) {
    table->push_back(static_cast<char>(v));
    for (int c = 1; c <= 15; ++c) table->push_back(static_cast<char>((v + c) % 256));
  }
  std::string out(1, pic[0]);
  std::vector<int> nib;
  for (size_t i = 1; i < pic.size(); ++i) {
    const int p = static_cast<unsigned char>(pic[i - 1]);
    const int q = static_cast<unsigned char>(pic[i]);
    // Modulo 256 the step wraps. From 0 to 3 it is 3, one nibble; from 40 to 0 it is 216, so the
    // escape 0 and the nibbles 0 and 0 are written.
    const int dd = (q - p + 256) % 256;
    if (dd >= 1 && dd <= 15) {
      nib.push_back(dd);
    } else {
      nib.push_back(0);
      nib.push_back(q >> 4);
      nib.push_back(q & 15);
    }
  }
  // An odd nibble count is padded with 0. EdgeCases shows that an escape with no 8 bits after it
  // ends the data.
  if (nib.size() % 2 != 0) nib.push_back(0);
  for (size_t i = 0; i < nib.size(); i += 2) out.push_back(static_cast<char>((nib[i] << 4) | nib[i + 1]));
  return out;
}

// The tests use typ 512 for an image object and 513 for a colour map.
struct Object {
  int typ;
  std::string body;  // the object: its 80-byte header and what follows
  // Written at entry offset 6 and added to the entry's declared size.
  int sfx = 0;
  long sizeDelta = 0;  // added to the entry's size
};

// The 80-byte header holds big-endian words: compression at 10, device at 16, width at 18, height
// at 20. The readable files use compression 1 (run-length) or 3 (transition table) with device
// 1041.
std::string imageObject(int cmp, int w, int h, const std::string& data, int dvc = 1041) {
  std::string hd(80, '\0');
  hd.replace(10, 2, be16(cmp));
  hd.replace(16, 2, be16(dvc));
  hd.replace(18, 2, be16(w));
  hd.replace(20, 2, be16(h));
  return hd + data;
}

// Always appends 256 RGB triples, whatever count it declares at offset 16. Entry i is (i, 255-i,
// 3i mod 256).
std::string mapObject(std::string* lut, int colours = 256) {
  std::string hd(80, '\0');
  hd.replace(16, 2, be16(colours));
  lut->clear();
  for (int i = 0; i < 256; ++i)
    *lut += std::string{static_cast<char>(i), static_cast<char>(255 - i), static_cast<char>(i * 3)};
  return hd + *lut;
}

// The layout is a 160-byte header with the magic and the entry count at 20, then one 32-byte entry
// per object, then the bodies in order. Each entry holds the type at 0, the suffix at 6, the size
// at 12 and the body's offset at 20. With two objects the first body starts at 160 + 64 = 224.
std::string krvFile(const std::vector<Object>& objs, int dir = -1) {
  std::string hd(160, '\0');
  hd.replace(0, 8, std::string("+K+R+V+\0", 8));
  // A dir other than -1 overrides the count, so the bad-file cases can declare 0, 24 or 0xFFFF
  // entries.
  hd.replace(20, 2, be16(dir == -1 ? static_cast<int>(objs.size()) : dir));
  std::string entries;
  std::string bodies;
  long at = 160 + 32 * static_cast<long>(objs.size());
  for (const Object& o : objs) {
    std::string e(32, '\0');
    e.replace(0, 2, be16(o.typ));
    e.replace(6, 2, be16(o.sfx));
    // The object's size counts its data after the 80-byte header, plus its suffix.
    e.replace(12, 4,
              be32(static_cast<uint32_t>(static_cast<long>(o.body.size()) - 80 + o.sfx + o.sizeDelta)));
    e.replace(20, 4, be32(static_cast<uint32_t>(at)));
    entries += e;
    bodies += o.body;
    at += static_cast<long>(o.body.size());
  }
  return hd + entries + bodies;
}

// Reads through reader type "_im". A model of -1 requests no model change, as noChange in the
// shared helpers does.
std::vector<std::string> readAll(const std::string& name, int32_t model = -1) {
  return legacy_test::readPlanes(name, "_im", model);
}

class Krv : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::string in(const std::string& n) const { return dir_.file(n); }
};

TEST_F(Krv, BothCodesGiveThePictureThroughItsMap) {
  const std::string pic = picture();
  std::string lut;
  const std::string map = mapObject(&lut);
  std::string table;
  const std::string tt = transition(pic, &table);
  // The transition file lists the map first, so the test also covers objects in either order. Its
  // sizeDelta of -2 leaves the 2-byte table-length word out of the declared size.
  writeFile(in("rl._im"), krvFile({{512, imageObject(1, kW, kH, runLength(pic))}, {513, map}}));
  writeFile(
      in("tt._im"),
      krvFile({{513, map},
               {512, imageObject(3, kW, kH, be16(static_cast<int>(table.size())) + table + tt), 0, -2}}));
  // Plane k takes component k of each pixel's map entry; the ppm below interleaves the three
  // planes per pixel.
  std::vector<std::string> rgb(3);
  for (char c : pic)
    for (int k = 0; k < 3; ++k) rgb[k].push_back(lut[3 * static_cast<unsigned char>(c) + k]);
  std::string ppm;
  for (size_t i = 0; i < pic.size(); ++i)
    for (int k = 0; k < 3; ++k) ppm.push_back(rgb[k][i]);
  for (const char* name : {"rl._im", "tt._im"}) {
    // Read without a model, the planes are the index bytes and the 768-byte map.
    EXPECT_EQ(readAll(in(name)), std::vector<std::string>({pic, lut})) << name;
    EXPECT_EQ(readAll(in(name), IMAGE_MODEL_RGB), rgb) << name;
    // Converted with the any2any command: the picture through its map.
    const std::string out = std::string(name) + ".ppm";
    ASSERT_EQ(legacy_test::any2any(dir_.path(), std::string("-i _im ") + name + " " + out), 0) << name;
    EXPECT_EQ(legacy_test::readPnm(in(out)).raster, ppm) << name;
  }
  // Two image objects: the first is read. No map: the gray ramp.
  writeFile(in("two._im"), krvFile({{512, imageObject(1, kW, kH, runLength(pic))},
                                    {512, imageObject(1, 2, 2, be16(0x8004) + "x" + be16(0x8002) + "y")}}));
  DiagnosticCapture cap;
  const std::vector<std::string> two = readAll(in("two._im"));
  ASSERT_EQ(two.size(), 2U);
  EXPECT_EQ(two[0], pic);
  // Offset 231 is entry 77, which in the gray ramp is (77, 77, 77).
  EXPECT_EQ(two[1].substr(3 * 77, 3), std::string(3, static_cast<char>(77)));
}

TEST(KrvDecoders, EdgeCases) {
  // Count word 0x8006, then 7; then count 4 and four bytes.
  const std::string rl = be16(0x8006) + "\x07" + be16(4) + "abcd";
  unsigned char out[10] = {};
  EXPECT_EQ(decompress_run_length(10, 1, reinterpret_cast<const unsigned char*>(rl.data()), out,
                                  static_cast<long>(rl.size())),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), std::string("\x07\x07\x07\x07\x07\x07"
                                                                       "abcd"));
  // A packet past the row end.
  const std::string past = be16(0x8006) + "\x07" + be16(5) + "abcde";
  // Six plus five is 11, one past the 10-byte row, so the result is -1.
  EXPECT_EQ(decompress_run_length(10, 1, reinterpret_cast<const unsigned char*>(past.data()), out,
                                  static_cast<long>(past.size())),
            -1);
  // An escape in a high nibble: its 8 bits are the low nibble and the next high nibble;
  // an escape without 8 bits after it ends the data.
  unsigned char table[256][16] = {};
  table[0xAB][1] = 0x11;
  const unsigned char tt[] = {5, 0x0A, 0xB1, 0x10};
  unsigned char pix[8] = {};
  // The first byte 5 is the first pixel. Escape 0 then A and B gives 0xAB, nibble 1 gives
  // table[0xAB][1] = 0x11, and the next 1 gives table[0x11][1] = 0. The final escape has no 8 bits
  // after it, so four pixels are written.
  EXPECT_EQ(decompress_transition_table(table, tt, pix, 4, 8, 8), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pix), 4), std::string("\x05\xAB\x11\x00", 4));
}

TEST_F(Krv, BadFilesAreRefusedOrShort) {
  const std::string pic = picture();
  std::string lut;
  const std::string rl = runLength(pic);
  std::string table;
  const std::string tt = transition(pic, &table);
  // The masked value writes 0xFFFF as the count word.
  writeFile(in("dirneg._im"), krvFile({{512, imageObject(1, kW, kH, rl)}}, -1 & 0xFFFF));
  writeFile(in("dir0._im"), krvFile({{512, imageObject(1, kW, kH, rl)}}, 0));
  writeFile(in("dir24._im"), krvFile({{512, imageObject(1, kW, kH, rl)}}, 24));
  // Declares 255 colours, while 768 map bytes still follow.
  writeFile(in("map255._im"), krvFile({{512, imageObject(1, kW, kH, rl)}, {513, mapObject(&lut, 255)}}));
  writeFile(in("noimage._im"), krvFile({{513, mapObject(&lut)}}));
  // The table-length words are 17 (odd), 0xFFF0 (negative) and 0x7FF0, the last with only 64 table
  // bytes behind it.
  writeFile(in("lodd._im"), krvFile({{512, imageObject(3, kW, kH, be16(17) + table + tt), 0, 2}}));
  writeFile(in("lneg._im"), krvFile({{512, imageObject(3, kW, kH, be16(-16) + table + tt), 0, 2}}));
  writeFile(in("lbig._im"),
            krvFile({{512, imageObject(3, kW, kH, be16(0x7FF0) + table.substr(0, 64)), 0, 2}}));
  // The size works out to rl.size() + 60000 - 60000 - rl.size() + 10 = 10, so the 60000-byte
  // suffix exceeds the declared size.
  writeFile(in("sizsfx._im"),
            krvFile({{512, imageObject(1, kW, kH, rl), 60000, -60000 - static_cast<long>(rl.size()) + 10}}));
  writeFile(in("dvc._im"), krvFile({{512, imageObject(1, kW, kH, rl, 1040)}}));
  writeFile(in("cmp2._im"), krvFile({{512, imageObject(2, kW, kH, rl)}}));
  writeFile(in("huge._im"), krvFile({{512, imageObject(1, 32767, 32767, rl)}}));
  // 170 bytes end 10 bytes into the first 32-byte entry, after the 160-byte header.
  writeFile(in("cut._im"), krvFile({{512, imageObject(1, kW, kH, rl)}}).substr(0, 170));
  for (const char* name :
       {"dirneg._im", "dir0._im", "dir24._im", "map255._im", "noimage._im", "lodd._im", "lneg._im",
        "lbig._im", "sizsfx._im", "dvc._im", "cmp2._im", "huge._im", "cut._im", "missing._im"}) {
    const int before = openFds();
    DiagnosticCapture cap;
    // Each bad file gives no planes and leaves the count of open descriptors unchanged.
    EXPECT_EQ(readAll(in(name)).size(), 0U) << name;
    EXPECT_EQ(openFds(), before) << name;
    // A file cut in its directory says so.
    EXPECT_EQ(cap.hasStarting(8, "KRV: the file ends in its directory of "), name == std::string("cut._im"))
        << name;
  }
  // Data that end early: the rows decoded whole, then -8, and the row where they end is told;
  // converted, the page fails with that line.
  writeFile(in("rlcut._im"), krvFile({{512, imageObject(1, kW, kH, rl.substr(0, rl.size() / 2)), 0,
                                       static_cast<long>(rl.size() / 2)}}));
  writeFile(in("ttcut._im"),
            krvFile({{512,
                      imageObject(3, kW, kH,
                                  be16(static_cast<int>(table.size())) + table + tt.substr(0, tt.size() / 2)),
                      0, static_cast<long>(tt.size() / 2) + 2}}));
  for (const char* name : {"rlcut._im", "ttcut._im"}) {
    SCOPED_TRACE(name);
    DiagnosticCapture cap;
    const std::vector<std::string> got = readAll(in(name));
    ASSERT_EQ(got.size(), 2U);
    ASSERT_GT(got[0].size(), 0U);
    EXPECT_LT(got[0].size(), pic.size());
    // Only whole rows are delivered, and they match the start of the picture.
    EXPECT_EQ(got[0].size() % kW, 0U);
    EXPECT_EQ(got[0], pic.substr(0, got[0].size()));
    // The reported row is 1-based and is the first row not delivered: with 30 rows read it is "KRV
    // row 31: the ".
    const std::string row = "KRV row " + std::to_string(got[0].size() / kW + 1) + ": the ";
    EXPECT_TRUE(cap.hasStarting(8, row, " data end ")) << row;
    std::string err;
    // The conversion exits with 8, and its standard error starts with the same row line.
    EXPECT_EQ(legacy_test::any2any(dir_.path(), std::string("-i _im ") + name + " cut.ppm", &err), 8);
    EXPECT_EQ(err.rfind(row, 0), 0U) << err;
  }
}

}  // namespace
