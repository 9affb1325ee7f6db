// afp_test.cpp: MO:DCA documents and page segments: the writers' output checked by
// check_afp.py (structured fields, libtiff for Group 4), the reader on the fixtures that
// script makes, the engine and the structured-field writer called directly.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "afpds.h"
#include "filtsys_testutil.h"
#include "legacy_test_util.h"
#include "velloran.h"

namespace {

using filtsys_test::ScratchDir;

// One parsed structured field: its name from nameOf, the 2-byte number at offsets 6 and 7, and the
// bytes after the 8-byte head.
struct Field {
  std::string name;
  int seq;
  std::string data;
};

// Maps a 3-byte field identifier to its short name; any identifier not in the table gives "?".
std::string nameOf(unsigned id) {
  struct N {
    unsigned id;
    const char* name;
  };
  static const N names[] = {{0xD3EEEE, "NOP"}, {0xD3A8A8, "BDT"}, {0xD3A8AF, "BPG"}, {0xD3A85F, "BPS"},
                            {0xD3A8C9, "BAG"}, {0xD3A6AF, "PGD"}, {0xD3A9C9, "EAG"}, {0xD3A8FB, "BIM"},
                            {0xD3A8C7, "BOG"}, {0xD3A66B, "OBD"}, {0xD3AC6B, "OBP"}, {0xD3ABFB, "MIO"},
                            {0xD3A6FB, "IDD"}, {0xD3A9C7, "EOG"}, {0xD3EEFB, "IPD"}, {0xD3A9FB, "EIM"},
                            {0xD3A87B, "BII"}, {0xD3A77B, "IOC"}, {0xD3A67B, "IID"}, {0xD3EE7B, "IRD"},
                            {0xD3A97B, "EII"}, {0xD3A9AF, "EPG"}, {0xD3A9A8, "EDT"}, {0xD3A95F, "EPS"}};
  for (const N& n : names)
    if (n.id == id) return n.name;
  return "?";
}

std::vector<Field> fieldsOf(const std::string& s) {
  std::vector<Field> out;
  size_t i = 0;
  // Each field starts with a 2-byte big-endian length that counts its own 8-byte head; parsing
  // stops at a length under 8 or one that runs past the end, so a cut file yields only its whole
  // fields.
  while (i + 8 <= s.size()) {
    const auto b = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[i + k])); };
    const size_t n = b(0) << 8 | b(1);
    if (n < 8 || i + n > s.size()) break;
    out.push_back(
        {nameOf(b(2) << 16 | b(3) << 8 | b(4)), static_cast<int>(b(6) << 8 | b(7)), s.substr(i + 8, n - 8)});
    i += n;
  }
  return out;
}

std::string slurp(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  // An unreadable file gives the empty string, the same as an empty file.
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

class Afp : public ::testing::Test {
 protected:
  // The reader's fixtures, made once per test program; the writer checks run in their test.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    int status = -1;
    // The fixtures are made once for the whole suite; a nonzero exit status is appended to the
    // output, so the check in SetUp fails and shows that status.
    fixtures_ = script("--fixtures", &status);
    if (status != 0) fixtures_ += " (status " + std::to_string(status) + ")";
  }
  static std::string script(const char* mode, int* status) {
    // Both paths are wrapped in single quotes for the shell, and stderr joins stdout so that a
    // failing script's messages reach the assertion.
    const std::string cmd = std::string("python3 ") + KMX_TEST_DIR "/check_afp.py '" KMX_ANY2ANY "' '" +
                            dir_->path() + "' " + mode + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
  }
  // Every test first needs the fixture run to have printed exactly "ok".
  void SetUp() override { ASSERT_EQ(fixtures_, "ok\n"); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Opens a fixture by name with the reader of the given type.
  static public_imageread* open(const char* name, const char* type = "afpds") {
    return IrdOpen(dir_->file(name).c_str(), IrdTypeIndex(nullptr, type));
  }
  // The page as stored (no decoding), at most 64 bytes.
  static std::string readPage(public_imageread* r, int32_t page) {
    image_transform t;
    IrdClearTransform(r, &t);
    IrdReplaceTransform(r, &t);
    // The cleared transform is installed before positioning; a page that cannot be positioned
    // yields "(no page)" rather than an empty string.
    if (IrdPosition(r, page) == nullptr) return "(no page)";
    std::string s(64, '\0');
    int32_t done = 0;
    // Reads until 64 bytes are held or IrdRead returns 0 or less, so a short page gives fewer
    // bytes.
    for (int32_t k = 0; (k = IrdRead(r, reinterpret_cast<unsigned char*>(&s[done]), 64 - done)) > 0;)
      done += k;
    return s.substr(0, static_cast<size_t>(done));
  }
  // Writes pages through the structured-field writer into a file and returns its fields.
  static std::vector<Field> written(bool segment, const std::vector<afpds_page>& pages,
                                    const std::string& data) {
    // Every call rewrites the same file, so each result describes only the pages of that call.
    const std::string name = dir_->file("direct.afp");
    F_FILE* f = F_fopen(name.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    afpds_writer* w = segment ? write_psegOpen(f) : write_afpOpen(f);
    EXPECT_NE(w, nullptr);
    for (const afpds_page& p : pages) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
      // Each page and the close are expected to return 1.
      EXPECT_EQ(segment ? write_psegPage(w, bytes, &p) : write_afpPage(w, bytes, &p), 1);
    }
    EXPECT_EQ(segment ? write_psegClose(w) : write_afpClose(w), 1);
    F_fclose(f);
    return fieldsOf(slurp(name));
  }
  static ScratchDir* dir_;
  static std::string fixtures_;
};
ScratchDir* Afp::dir_ = nullptr;
std::string Afp::fixtures_;

// The script, run without a mode, must exit 0 and print exactly "ok".
TEST_F(Afp, WrittenFieldsAndReadBackCheckedByWalkerAndLibtiff) {
  int status = -1;
  const std::string out = script("", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

TEST_F(Afp, ResolutionsOfTheUnitRules) {
  struct Case {
    const char* file;
    int dpi;
  };
  // The resolution each fixture's unit rules should yield, checked after the page is positioned.
  const Case cases[] = {{"r_cm.afp", 299},
                        {"r_h0.afp", 240},
                        {"r_small.afp", 100},
                        {"r_logical.afp", 100},
                        {"r_mixed.afp", 240}};
  for (const Case& c : cases) {
    public_imageread* r = open(c.file);
    ASSERT_NE(r, nullptr) << c.file;
    EXPECT_NE(readPage(r, 0), "(no page)") << c.file;
    EXPECT_EQ(r->userpage.initial.hres, c.dpi) << c.file;
    EXPECT_EQ(r->userpage.initial.vres, c.dpi) << c.file;
    IrdClose(r);
  }
}

TEST_F(Afp, BitOrderPerPage) {
  public_imageread* r = open("r_order.afp");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 3);
  EXPECT_EQ(readPage(r, 0), std::string("\xF0\x0F\xAA\x55", 4));  // parameter of length 2
  EXPECT_EQ(readPage(r, 1), std::string("\x0F\xF0\x55\xAA", 4));  // X'01': bit-reversed
  EXPECT_EQ(readPage(r, 2), std::string("\xF0\x0F\xAA\x55", 4));  // no Image Encoding: as stored
  EXPECT_EQ(r->userpage.initial.format, IMAGE_COMPRESS_NONE);
  IrdClose(r);
}

TEST_F(Afp, EngineReadsWhatIsLeftThenZero) {
  F_FILE* f = F_fopen(dir_->file("r_order.afp").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  afpds_work* aw = AfpdsInit(f);
  // Pages are numbered from 0 here: of 3 pages, page 1 is positioned and page 3 is refused with
  // -1.
  ASSERT_EQ(AfpdsNumPages(aw), 3);
  afpds_page pg{};
  ASSERT_EQ(AfpdsPagePosition(aw, 1, &pg), 1);
  EXPECT_EQ(pg.length, 4);
  EXPECT_EQ(pg.bitorder, 1);
  EXPECT_EQ(pg.width, 16);
  unsigned char buf[100];
  // Page 1 holds 4 bytes: 3 are read, then the one left (0xAA), then 0 at its end.
  EXPECT_EQ(AfpdsRead(aw, buf, 3), 3);
  EXPECT_EQ(AfpdsRead(aw, buf, 100), 1);
  EXPECT_EQ(buf[0], 0xAA);
  EXPECT_EQ(AfpdsRead(aw, buf, 100), 0);
  EXPECT_EQ(AfpdsPagePosition(aw, 3, &pg), -1);
  EXPECT_EQ(AfpdsClose(aw), 0);
  F_fclose(f);
}

TEST_F(Afp, ElementPastItsRecordGivesOnlyTheRecordsBytes) {
  F_FILE* f = F_fopen(dir_->file("b_datapast.afp").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  afpds_work* aw = AfpdsInit(f);
  ASSERT_EQ(AfpdsNumPages(aw), 1);
  afpds_page pg{};
  ASSERT_EQ(AfpdsPagePosition(aw, 0, &pg), 1);
  // The page claims 65535 bytes, but reads deliver only the 50 its record holds, then 0.
  EXPECT_EQ(pg.length, 65535);
  std::vector<unsigned char> buf(70000);
  EXPECT_EQ(AfpdsRead(aw, buf.data(), 70000), 50);
  EXPECT_EQ(AfpdsRead(aw, buf.data(), 70000), 0);
  AfpdsClose(aw);
  F_fclose(f);
}

TEST_F(Afp, BadInputs) {
  struct Case {
    const char* file;
    int pages;  // -1: the open fails
    bool page0;
  };
  const Case cases[] = {
      {"b_len7.afp", -1, false},    {"b_len32761.afp", -1, false}, {"b_nod3.afp", -1, false},
      {"b_unknown.afp", -1, false}, {"b_many.afp", 2100, false},   {"b_fe92end.afp", 1, true},
      {"b_size0.afp", 1, false},    {"b_wide.afp", 1, false},      {"b_base3.afp", 1, false},
      {"b_icp.afp", 1, false},      {"b_unkcomp.afp", 1, false},   {"r_shortedt.afp", 1, true},
      {"r_pad.afp", 1, true},       {"r_shorteps.psg", 1, true},
  };
  for (const Case& c : cases) {
    // Open descriptors are counted before and after, so neither a refused open nor a close may
    // leave one behind.
    const int before = legacy_test::openFds();
    public_imageread* r = open(c.file);
    if (c.pages < 0) {
      EXPECT_EQ(r, nullptr) << c.file;
      EXPECT_EQ(legacy_test::openFds(), before) << c.file;
      if (r != nullptr) IrdClose(r);
      continue;
    }
    ASSERT_NE(r, nullptr) << c.file;
    EXPECT_EQ(r->pagecount, c.pages) << c.file;
    // page0 says whether page 0 can be positioned, independent of the page count.
    EXPECT_EQ(readPage(r, 0) != "(no page)", c.page0) << c.file;
    IrdClose(r);
    EXPECT_EQ(legacy_test::openFds(), before) << c.file;
  }
  // A failed count does not spoil the next file.
  EXPECT_EQ(open("b_unknown.afp"), nullptr);
  // A page segment opened as "pseg" must still yield page 0 after that refusal.
  public_imageread* r = open("r_nocc.afp", "pseg");
  ASSERT_NE(r, nullptr);
  EXPECT_NE(readPage(r, 0), "(no page)");
  IrdClose(r);
}

TEST_F(Afp, StructuredFieldWriterEdges) {
  afpds_page p{};
  p.subtype = 4;
  p.hres = p.vres = 300;
  p.width = 100;
  p.height = 10;
  const std::string data(32001, 'x');

  // Page 10's name; a 300-dpi page; 32000 bytes in one data IPD, 32001 in two.
  p.length = 32000;
  // Nine pages of 32000 bytes, with the first cut to 10, then a tenth of 32001, all read from the
  // same 32001-byte buffer.
  std::vector<afpds_page> pages(9, p);
  pages[0].length = 10;
  p.length = 32001;
  pages.push_back(p);
  std::vector<Field> fs = written(false, pages, data);
  std::vector<const Field*> bpg, pgd, ipd;
  for (const Field& f : fs) {
    if (f.name == "BPG") bpg.push_back(&f);
    if (f.name == "PGD") pgd.push_back(&f);
    if (f.name == "IPD") ipd.push_back(&f);
  }
  ASSERT_EQ(bpg.size(), 10u);
  EXPECT_EQ(bpg[9]->data, std::string("\xF1\xF0\x40\x40\x40\x40\x40\x40", 8));
  EXPECT_EQ(bpg[0]->data, std::string("\xF1\x40\x40\x40\x40\x40\x40\x40", 8));
  EXPECT_EQ(pgd[0]->data, std::string("\x00\x00\x0B\xB8\x0B\xB8\x00\x09\xF6\x00\x10\x68\x00\x04\x00", 15));
  // Page 1: first, one data, last; pages 2 to 9 (32000 bytes): one data IPD each; page 10: two.
  EXPECT_EQ(ipd.size(), 3u + 8 * 3 + 4);
  // ipd[3] to ipd[5] belong to page 2, so ipd[4] is its data IPD: 32000 data bytes plus 4 more.
  EXPECT_EQ(ipd[4]->data.size(), 32004u);
  EXPECT_EQ(ipd.back()->data, std::string("\x93\x00\x71\x00", 4));
  // Page 10's 32001 bytes split as 32000 and 1, so the second IPD holds 1 + 4 = 5 bytes.
  EXPECT_EQ(ipd[ipd.size() - 2]->data.size(), 5u);
  EXPECT_EQ(ipd[ipd.size() - 3]->data.size(), 32004u);
  // The first data IPD of page 10 carries the same sequence number as the page's closing IPD.
  EXPECT_EQ(ipd[ipd.size() - 3]->seq, ipd.back()->seq);

  // IM1 data of 8001 bytes: two IRDs (8000 and 1), both numbered 0.
  afpds_page im = p;
  im.subtype = 2;
  im.length = 8001;
  fs = written(false, {im}, data);
  std::vector<const Field*> ird;
  for (const Field& f : fs)
    if (f.name == "IRD") ird.push_back(&f);
  ASSERT_EQ(ird.size(), 2u);
  EXPECT_EQ(ird[0]->data.size(), 8000u);
  EXPECT_EQ(ird[1]->data.size(), 1u);
  EXPECT_EQ(ird[0]->seq, 0);
  EXPECT_EQ(ird[1]->seq, 0);
  // The EDT is field fs.size() - 1 yet is numbered fs.size() - 3, because the two IRDs add no
  // sequence numbers.
  EXPECT_EQ(fs.back().seq, static_cast<int>(fs.size() - 3));  // EDT: IRDs do not count

  // A two-page segment: NOP, BPS, two image objects, EPS.
  p.length = 20;
  // The segment holds one object from BIM to EIM for p, with three IPDs, and one from BII to EII
  // for im, with two IRDs.
  fs = written(true, {p, im}, data);
  std::string names;
  for (const Field& f : fs) names += f.name + " ";
  EXPECT_EQ(names, "NOP BPS BIM BOG OBD OBP MIO IDD EOG IPD IPD IPD EIM BII IOC IID IRD IRD EII EPS ");
}

TEST_F(Afp, StructuredFieldWriterRefusals) {
  const std::string name = dir_->file("refused.afp");
  F_FILE* f = F_fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // A null stream is refused before any writer exists.
  EXPECT_EQ(write_afpOpen(nullptr), nullptr);
  afpds_writer* w = write_afpOpen(f);
  ASSERT_NE(w, nullptr);
  const unsigned char data[8] = {};
  afpds_page p{};
  p.subtype = 5;
  p.hres = p.vres = 240;
  p.width = 40000;
  p.height = 10;
  p.length = 8;
  EXPECT_EQ(write_afpPage(w, data, &p), -1);  // subtype
  p.subtype = 4;
  EXPECT_EQ(write_afpPage(w, data, &p), -1);  // width beyond the 2-byte fields
  EXPECT_EQ(write_afpClose(w), 1);
  F_fclose(f);
  const std::vector<Field> fs = fieldsOf(slurp(name));
  // Both refused pages leave no fields, so only the begin and end of the document remain.
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].name, "BDT");
  EXPECT_EQ(fs[1].name, "EDT");
  // Group 3 one-dimensional gives -1, while RLE4 maps to subtype 3.
  EXPECT_EQ(GetSubtypeFromFormat(IMAGE_COMPRESS_GROUP31D), -1);
  EXPECT_EQ(GetSubtypeFromFormat(IMAGE_COMPRESS_RLE4), 3);
}

TEST_F(Afp, ShortSourceFailsThePageAndWritesNothingOfIt) {
  // A 97-pel one-bit row needs 13 bytes, so 13 * 30 bytes cover 30 of the 61 rows.
  const image_transform bits{IMAGE_MODEL_BILEVEL, IMAGE_COMPRESS_NONE, 1, 97, 61, 240, 240, 0, 0};
  for (const char* type : {"afpdsim1", "psegim1"}) {
    const std::string name = dir_->file(std::string("short.") + type);
    // The short source must fail with -8 and leave the file empty, for both the document writer
    // and the segment writer.
    EXPECT_EQ(legacy_test::writeShortSource(name, type, bits, 13 * 30), -8) << type;
    EXPECT_EQ(slurp(name), "") << type;
  }
}

}  // namespace
