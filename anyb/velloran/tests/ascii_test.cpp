// ascii_test.cpp: the text page reader: page counts, line breaking, tabs, the font
// cells, wanted sizes and large or binary files.
#include <cstring>

#include "formats_int.h"
#include "iutprintf_int.h"
#include "legacy_test_util.h"

// Exported by the library; declared here as their callers declare them.
extern "C" const unsigned char ascfont_ras[];
extern "C" void SetFontDir(const char* dir) noexcept;

namespace {

using kmx::velloran::DiagnosticCapture;
using legacy_test::Fixtures;
using legacy_test::readPage;
using legacy_test::writeFile;

using Text = Fixtures;

constexpr int kRowBytes = 1728 / 8;

int pagesOf(const std::string& path) {
  public_imageread* r = IrdOpen(path.c_str(), IrdTypeIndex(nullptr, "text"));
  if (r == nullptr) return -1;
  const int n = r->pagecount;
  IrdClose(r);
  return n;
}

// Whether the cell of column col of line `line` holds ink on a page of rowBytes a row.
bool inked(const std::string& page, int rowBytes, int line, int col) {
  const int x0 = 32 + 19 * col;
  for (int r = 0; r < 34; ++r) {
    const size_t row = static_cast<size_t>(line * 38 + r) * rowBytes;
    for (int x = x0 + 1; x < x0 + 19; ++x)  // the cell without its shared edge columns
      if ((static_cast<unsigned char>(page[row + x / 8]) & (0x80 >> (x % 8))) != 0) return true;
  }
  return false;
}

// The columns of a line that hold ink.
std::string inkMap(const std::string& page, int rowBytes, int line, int cols) {
  std::string m;
  for (int c = 0; c < cols; ++c) m += inked(page, rowBytes, line, c) ? '#' : '.';
  return m;
}

TEST_F(Text, PageCountsFollowTheDrawing) {
  std::string lines130;
  for (int i = 0; i < 130; ++i) lines130 += "line " + std::to_string(i) + "\n";
  std::string long64;
  for (int i = 0; i < 64; ++i) long64 += std::string(160, 'x') + static_cast<char>('A' + i % 26) + "\n";
  std::string many;
  for (int i = 0; i < 70000; ++i) many += "l\n";
  struct Case {
    const char* name;
    std::string text;
    int pages;
  } cases[] = {
      {"130.txt", lines130, 3},
      {"empty.txt", "", 0},
      {"long.txt", long64, 3},
      {"many.txt", many, 1094},
      {"oneline.txt", std::string(100000, 'w'), 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(in(c.name), c.text);
    DiagnosticCapture diag;
    EXPECT_EQ(pagesOf(in(c.name)), c.pages);
    EXPECT_TRUE(diag.has(0, "Pagecount is " + std::to_string(c.pages) + "\n"));
  }
  // 64 lines of 161 characters: the 161st character of each line is drawn once, as the
  // only character of a line, on the page that holds the rest of its line.
  public_imageread* r = IrdOpen(in("long.txt").c_str(), IrdTypeIndex(nullptr, "text"));
  ASSERT_NE(r, nullptr);
  int alone = 0;
  for (int p = 0; p < 3; ++p) {
    const auto page = readPage(r, p);
    ASSERT_TRUE(page.ok);
    ASSERT_EQ(page.planes[0].size(), static_cast<size_t>(kRowBytes) * 2432);
    for (int line = 0; line < 64; ++line)
      if (inkMap(page.planes[0], kRowBytes, line, 3) == "#..") ++alone;
  }
  EXPECT_EQ(alone, 64);
  EXPECT_EQ(IrdPosition(r, 3), nullptr);
  // Every page of a 70000-line file has its mark: the last page starts with line 69888.
  IrdClose(r);
  r = IrdOpen(in("many.txt").c_str(), IrdTypeIndex(nullptr, "text"));
  ASSERT_NE(r, nullptr);
  const auto last = readPage(r, 1093);
  ASSERT_TRUE(last.ok);
  int used = 0;
  for (int line = 0; line < 64; ++line) used += inked(last.planes[0], kRowBytes, line, 0) ? 1 : 0;
  EXPECT_EQ(used, 70000 - 1093 * 64);
  IrdClose(r);
}

TEST_F(Text, LinesWrapAndTabsAlign) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;  // ink of columns 0 to 9 of the first lines
  } cases[] = {
      {"a\tb", {"#.......#."}},
      {"ab\tc\n\td", {"##......#.", "........#."}},
      {"a b", {"#.#......."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(in("tab.txt"), c.text);
    const auto p = legacy_test::readFilePage(in("tab.txt"), "text");
    ASSERT_TRUE(p.ok);
    for (size_t l = 0; l < c.lines.size(); ++l)
      EXPECT_EQ(inkMap(p.planes[0], kRowBytes, static_cast<int>(l), 10), c.lines[l]);
  }
  // A line of 200 characters: 80, 80 and 40.
  writeFile(in("200.txt"), std::string(200, 'm'));
  const auto p = legacy_test::readFilePage(in("200.txt"), "text");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(inkMap(p.planes[0], kRowBytes, 0, 81), std::string(80, '#') + ".");
  EXPECT_EQ(inkMap(p.planes[0], kRowBytes, 1, 81), std::string(80, '#') + ".");
  EXPECT_EQ(inkMap(p.planes[0], kRowBytes, 2, 81), std::string(40, '#') + std::string(41, '.'));
  EXPECT_EQ(inkMap(p.planes[0], kRowBytes, 3, 81), std::string(81, '.'));
  // A tab within the last 8 columns ends the line.
  writeFile(in("tabwrap.txt"), std::string(75, 'k') + "\tz");
  const auto w = legacy_test::readFilePage(in("tabwrap.txt"), "text");
  EXPECT_EQ(inkMap(w.planes[0], kRowBytes, 1, 2), "#.");
}

TEST_F(Text, CodesWithoutGlyphsAreBlank) {
  std::string blank;
  for (int c = 0; c <= 32; ++c)
    if (c != '\n' && c != '\t') blank += static_cast<char>(c);
  blank += '\x7f';
  for (int c = 128; c < 256; ++c) blank += static_cast<char>(c);
  writeFile(in("binary.txt"), blank);
  const auto p = legacy_test::readFilePage(in("binary.txt"), "text");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.planes[0], std::string(static_cast<size_t>(kRowBytes) * 2432, '\0'));
  for (int c = 0; c <= 32; ++c)
    for (int i = 0; i < 680; ++i) EXPECT_EQ(ascfont_ras[c * 680 + i], 0) << c;
  for (int c = 33; c < 127; ++c) {
    int ink = 0;
    for (int i = 0; i < 102; ++i) ink += ascfont_ras[c * 680 + i] != 0;
    EXPECT_GT(ink, 0) << c;
  }
}

TEST_F(Text, WantedSizesBelongToOneReader) {
  writeFile(in("w.txt"), std::string(300, 'q'));
  public_imageread* a = IrdOpen(in("w.txt").c_str(), IrdTypeIndex(nullptr, "text"));
  public_imageread* b = IrdOpen(in("w.txt").c_str(), IrdTypeIndex(nullptr, "text"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  image_transform want = legacy_test::noChange();
  want.width = 1000;
  const auto pa = readPage(a, 0, &want);
  const auto pb = readPage(b, 0);
  ASSERT_TRUE(pa.ok);
  ASSERT_TRUE(pb.ok);
  EXPECT_EQ(pa.final.width, 1000);
  // 50 characters fit a row of 1000 pixels; the other reader keeps 80.
  EXPECT_EQ(inkMap(pa.planes[0], 125, 0, 51), std::string(50, '#') + ".");
  EXPECT_EQ(inkMap(pb.planes[0], kRowBytes, 0, 81), std::string(80, '#') + ".");
  IrdClose(a);
  IrdClose(b);

  // A page smaller than one glyph: a small raster, nothing written outside it.
  DiagnosticCapture diag;
  want = legacy_test::noChange();
  want.width = 10;
  want.height = 20;
  const auto small = legacy_test::readFilePage(in("w.txt"), "text", 0, &want);
  ASSERT_TRUE(small.ok);
  EXPECT_EQ(small.final.width, 10);
  EXPECT_EQ(small.final.height, 20);
  EXPECT_EQ(small.planes[0].size(), 2u * 20);
  EXPECT_TRUE(diag.has(0, "Using usrwant.height of 20.  This may break the pagecount\n"));
}

TEST_F(Text, SetFontDirOnlyRemembersTheName) {
  SetFontDir("/nonexistent");
  writeFile(in("font.txt"), "A");
  EXPECT_TRUE(legacy_test::readFilePage(in("font.txt"), "text").ok);
  SetFontDir(nullptr);
}

}  // namespace
