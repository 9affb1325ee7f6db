// Tests of the draw feature and the draw distance: the grid and its cell borders, query
// objects, parameters, the byte string, the class-wide tables, and sketches ranked against
// catalogued images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kmxvexo.h"
#include "test_dir.h"

namespace {

// Creates the feature through the class factory by name and downcasts it; dynamic_cast yields null
// if the factory returns another class, which only StartUpValues asserts against.
std::unique_ptr<ZvDrawFeatureClass> draw() {
  return std::unique_ptr<ZvDrawFeatureClass>(
      dynamic_cast<ZvDrawFeatureClass*>(ZvCreateFeatureClass("ZvDrawFeatureClass")));
}

// Memory data over a palette image; colours are (r, g, b) triples by index.
std::unique_ptr<ZvGenericImageDataClass> imageData(uint32_t w, uint32_t h,
                                                   const std::vector<unsigned char>& pels,
                                                   const std::vector<std::vector<int>>& colours,
                                                   const std::vector<unsigned char>& mask = {}) {
  // Copies the palette indices into a heap buffer and builds a 768-byte lookup table of three
  // 256-entry planes, colour i's component k at 256 * k + i. For kRedBlue, index 1 gives lut[1] =
  // 8, lut[257] = 8 and lut[513] = 248.
  auto d = std::make_unique<ZvGenericImageDataClass>();
  auto* image = new unsigned char[pels.size()];
  std::memcpy(image, pels.data(), pels.size());
  // Value-initialised, so palette indices without a listed colour read as black.
  auto* lut = new unsigned char[768]();
  for (size_t i = 0; i < colours.size(); ++i)
    for (int k = 0; k < 3; ++k)
      lut[256 * k + i] = static_cast<unsigned char>(colours[i][static_cast<size_t>(k)]);
  auto* m = new unsigned char[pels.size()];
  // An empty mask sets every pel to 0xFF; otherwise only pels with a nonzero entry get 0xFF.
  for (size_t i = 0; i < pels.size(); ++i) m[i] = mask.empty() || mask[i] ? 0xFF : 0;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void.
  EXPECT_EQ(d->GetImageDataFromMemory(w, h, image, lut, m, 0, 1), 0);
  return d;
}

// Index 0 is red, 1 is blue and 2 is black, so halves(0, 1) is red on the left and blue on the
// right.
const std::vector<std::vector<int>> kRedBlue = {{248, 8, 8}, {8, 8, 248}, {0, 0, 0}};

// 120 x 90: index by column, left half then right half.
std::vector<unsigned char> halves(unsigned char left, unsigned char right) {
  // Row-major: the pel at (x, y) is at y * 120 + x, and columns 0..59 take the left index.
  std::vector<unsigned char> p(120 * 90);
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 120; ++x) p[static_cast<size_t>(y * 120 + x)] = x < 60 ? left : right;
  return p;
}

// Parses a picker description ("D" with the width and height, then one "R" line per rectangle: x,
// y, w, h, r, g, b) and marks the data as a query, which sends ComputeFeature down its query path.
std::unique_ptr<ZvGenericImageDataClass> sketch(const char* text) {
  auto d = std::make_unique<ZvGenericImageDataClass>();
  EXPECT_EQ(d->ReadPickerImageDescriptionString(text, 0), 0);
  d->SetIsQuery(True);
  return d;
}

// The sketch data is freed when this returns; the callers go on using the returned feature.
std::unique_ptr<ZvDrawFeatureClass> query(const char* text, const ZvParameterClass* p = nullptr) {
  auto data = sketch(text);
  auto f = draw();
  EXPECT_EQ(f->ComputeFeature(data.get(), p), 0);
  return f;
}

// The data is not marked as a query, so the feature is computed as a catalogued image.
std::unique_ptr<ZvDrawFeatureClass> catalogued(const ZvGenericImageDataClass& data) {
  auto f = draw();
  EXPECT_EQ(f->ComputeFeature(&data, nullptr), 0);
  return f;
}

// 255 marks a cell without a colour; on the default 12 x 9 grid the count runs from 0 to 108.
int emptyCells(const ZvDrawFeatureClass& f) {
  int n = 0;
  for (int r = 0; r < f.gridv; ++r)
    for (int c = 0; c < f.gridh; ++c) n += f.colorAvgsDrawIndex[r][c] == 255 ? 1 : 0;
  return n;
}

TEST(DrawTables, StartUpValues) {
  auto f = draw();
  ASSERT_NE(f, nullptr);
  struct Combine {
    int32_t a, b, want;
  };
  // Pins exact fixed-point results of combine at the corners 0 and 65536; note combine(0, 0) and
  // combine(65536, 65536) both give 927.
  for (const Combine& c : {Combine{0, 65536, 0}, Combine{0, 0, 927}, Combine{65536, 65536, 927},
                           Combine{1000, 65536, 408}, Combine{65536, 0, 65536}})
    EXPECT_EQ(ZvDrawFeatureClass::combine(c.a, c.b), c.want) << c.a << ", " << c.b;
  // burstThresh has 65536 entries; its last entry equals reburstCount, and the highest
  // reburstValue index read, 1468, is one below it.
  EXPECT_EQ(ZvDrawFeatureClass::burstThresh[0], 0);
  EXPECT_EQ(ZvDrawFeatureClass::burstThresh[1000], 578);
  EXPECT_EQ(ZvDrawFeatureClass::burstThresh[100], 65);
  EXPECT_EQ(ZvDrawFeatureClass::burstThresh[65535], 1469);
  EXPECT_EQ(ZvDrawFeatureClass::reburstCount, 1469);
  EXPECT_EQ(ZvDrawFeatureClass::reburstValue[500], 843);
  EXPECT_EQ(ZvDrawFeatureClass::reburstValue[1468], 10142);
  // ASSERT stops at the first step that decreases, rather than reporting up to 65535 failures.
  for (int i = 1; i < 65536; ++i)
    ASSERT_LE(ZvDrawFeatureClass::burstThresh[i - 1], ZvDrawFeatureClass::burstThresh[i]);
  // burst gives back the neighbourhood's best value whenever the raw value is not below it.
  EXPECT_EQ(ZvDrawFeatureClass::burst(1000, 5000), 1000);
  EXPECT_EQ(ZvDrawFeatureClass::burst(65536, 65536), 65536);
  // The raw value 100 is below the best value 1000, so the result comes from reburstValue at the
  // raw value's index.
  EXPECT_EQ(ZvDrawFeatureClass::burst(1000, 100), ZvDrawFeatureClass::reburstValue[100]);
  int32_t largest = 0;
  for (int i = 0; i < 64; ++i) {
    // Over the 64 palette cells the squared-distance table has a zero diagonal and is symmetric,
    // and its largest entry is 65536.
    EXPECT_EQ(ZvDrawFeatureClass::DrawColorSqrDistanceMatrix[i][i], 0);
    for (int j = 0; j < 64; ++j) {
      EXPECT_EQ(ZvDrawFeatureClass::DrawColorSqrDistanceMatrix[i][j],
                ZvDrawFeatureClass::DrawColorSqrDistanceMatrix[j][i]);
      largest = std::max(largest, ZvDrawFeatureClass::DrawColorSqrDistanceMatrix[i][j]);
    }
  }
  EXPECT_EQ(largest, 65536);
  int16_t h[64] = {0};
  // Two empty histograms prescore to 0; a histogram with 1000 in bin 3 against an empty one gives
  // the similarity table's diagonal entry for bin 3.
  EXPECT_EQ(ZvDrawFeatureClass::PrescoreDrawDist(h, h), 0.0);
  int16_t g[64] = {0};
  g[3] = 1000;
  EXPECT_NEAR(ZvDrawFeatureClass::PrescoreDrawDist(g, h), DrawColorSimilarityMatrix[3][3], 1e-6);
}

TEST(DrawFeature, DefaultsAndNames) {
  auto f = draw();
  EXPECT_STREQ(f->Type(), "ZvDrawFeatureClass");
  EXPECT_EQ(f->GetDimension(), 324);
  EXPECT_EQ(f->gridh, 12);
  EXPECT_EQ(f->gridv, 9);
  EXPECT_EQ(f->maxoffset, 0);
  EXPECT_EQ(f->Burst, 1);
  EXPECT_EQ(f->Halo, 0);
  EXPECT_EQ(f->doPrescore, True);
  EXPECT_EQ(f->prescore_threshhold, 0.8);
  ZvParameterClass* p = f->GetDefaultParameters();
  // The parameter order is fixed: MaxOffset, Halo, Burst, PreThresh, each with the code ".", which
  // leaves the default in force.
  ASSERT_EQ(p->GetCount(), 4u);
  const char* names[] = {"MaxOffset", "Halo", "Burst", "PreThresh"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(p->GetFeatureCodeNames()[i], names[i]);
    EXPECT_STREQ(p->GetFeatureCodes()[i], ".");
  }
}

TEST(DrawFeature, GridSizesAndCellBorders) {
  auto f = draw();
  auto small = imageData(11, 8, std::vector<unsigned char>(88, 0), kRedBlue);
  // 11 x 8 pels is smaller than the 12 x 9 grid, so the computation fails with -1 and leaves the
  // grid size and the first cell as they were.
  EXPECT_EQ(f->ComputeFeature(small.get(), nullptr), -1);
  EXPECT_EQ(f->gridh, 12);
  EXPECT_EQ(f->colorAvgsDrawIndex[0][0], 0);
  // At exactly 12 x 9 each cell holds one pel and none is empty.
  auto exact = imageData(12, 9, std::vector<unsigned char>(108, 0), kRedBlue);
  ASSERT_EQ(f->ComputeFeature(exact.get(), nullptr), 0);
  EXPECT_EQ(emptyCells(*f), 0);

  // 100 x 75: a cell is coloured when more than a quarter of its pels are masked. Masking
  // that many pels inside the expected cell colours that cell alone; one fewer colours none.
  const int columns[] = {0, 8, 17, 25, 33, 42, 50, 58, 67, 75, 83, 92, 100};
  const int rows[] = {0, 8, 17, 25, 33, 42, 50, 58, 67, 75};
  auto check = [&](int row, int col) {
    const int x0 = columns[col], w = columns[col + 1] - x0, y0 = rows[row], h = rows[row + 1] - y0;
    // Integer quarter of the cell's area: cell (0, 0) is 8 x 8, so 16 marked pels leave it empty
    // and 17 colour it. Cell (0, 1) is 9 x 8, giving 18.
    const int quarter = w * h / 4;
    for (int extra : {0, 1}) {
      std::vector<unsigned char> mask(100 * 75, 0);
      // Fills the cell row by row from its top-left pel (row k / w, column k % w); quarter + 1
      // never exceeds w * h, so no pel falls outside the cell.
      for (int k = 0; k < quarter + extra; ++k)
        mask[static_cast<size_t>((y0 + k / w) * 100 + x0 + k % w)] = 1;
      auto d = imageData(100, 75, std::vector<unsigned char>(100 * 75, 0), kRedBlue, mask);
      auto g = draw();
      ASSERT_EQ(g->ComputeFeature(d.get(), nullptr), 0);
      EXPECT_EQ(emptyCells(*g), 108 - extra) << "cell " << row << ", " << col << " +" << extra;
      EXPECT_EQ(g->colorAvgsDrawIndex[row][col] != 255, extra == 1) << "cell " << row << ", " << col;
    }
  };
  // The top row and the right column between them cover every column width and every row height
  // once.
  for (int col = 0; col < 12; ++col) check(0, col);
  for (int row = 1; row < 9; ++row) check(row, 11);
}

TEST(DrawFeature, HistogramIsScaledByTheMaskedShare) {
  std::vector<unsigned char> mask(120 * 90, 0);
  // Marks the top 45 of 90 rows, so half the pels count.
  std::fill(mask.begin(), mask.begin() + 120 * 45, 1);
  auto d = imageData(120, 90, halves(0, 0), kRedBlue, mask);
  auto f = catalogued(*d);
  int32_t sum = 0, largest = 0;
  for (int16_t b : f->drawHist) {
    sum += b;
    largest = std::max<int32_t>(largest, b);
  }
  EXPECT_EQ(f->drawHistMass, sum);
  // One colour over half the image yields 500 where a fully counted image would give 1000.
  EXPECT_EQ(largest, 500);  // one colour, half the image masked
}

TEST(DrawFeature, QueryObjectsAndParameters) {
  // Two cells touching at a corner in the top-left corner form one object.
  auto f = query("D120 90\nR0 0 10 10 248 8 8\nR10 10 10 10 248 8 8");
  ASSERT_EQ(f->numObjects, 1);
  const ObjectListType& o = f->objectList[0];
  EXPECT_EQ(o.counter, 2);
  EXPECT_EQ(o.bdrycntr, 2);
  EXPECT_EQ(o.offsets.maxU, 0);
  EXPECT_EQ(o.offsets.maxL, 0);
  EXPECT_EQ(o.offsets.maxD, 7);
  EXPECT_EQ(o.offsets.maxR, 10);
  // objectLabels holds the object number per cell, or -1 where no sketched cell lies.
  EXPECT_EQ(f->objectLabels[1][1], 0);
  EXPECT_EQ(f->objectLabels[0][1], -1);
  EXPECT_EQ(f->isPicker, True);
  EXPECT_EQ(f->doPrescore, False);

  // A single cell is one boundary cell; colour plays no part in grouping.
  auto one = query("D120 90\nR50 40 10 10 248 8 8");
  ASSERT_EQ(one->numObjects, 1);
  EXPECT_EQ(one->objectList[0].counter, 1);
  EXPECT_EQ(one->objectList[0].bdrycntr, 1);
  // Cells (4, 5) red and (4, 6) blue join despite their colours; cell (8, 10) stands apart.
  auto mixed = query("D120 90\nR50 40 10 10 248 8 8\nR60 40 10 10 8 8 248\nR100 80 10 10 8 8 248");
  EXPECT_EQ(mixed->numObjects, 2);

  // A 3 x 3 block has one inner cell.
  auto block = query("D120 90\nR30 30 30 30 248 8 8");
  ASSERT_EQ(block->numObjects, 1);
  EXPECT_EQ(block->objectList[0].counter, 9);
  EXPECT_EQ(block->objectList[0].bdrycntr, 8);

  ZvParameterClass p;
  p.SetFeatureCodes("MaxOffset", "-3");
  p.SetFeatureCodes("Halo", "1");
  p.SetFeatureCodes("Burst", "0");
  p.SetFeatureCodes("PreThresh", "-1");
  auto g = query("D120 90\nR50 40 10 10 248 8 8", &p);
  // A negative MaxOffset ends up 0, and PreThresh -1 leaves the threshold at 0.8. doPrescore is
  // off for every query anyway.
  EXPECT_EQ(g->maxoffset, 0);
  EXPECT_EQ(g->Halo, 1);
  EXPECT_EQ(g->Burst, 0);
  EXPECT_EQ(g->doPrescore, False);
  EXPECT_EQ(g->prescore_threshhold, 0.8);
  p.SetFeatureCodes("MaxOffset", "2");
  p.SetFeatureCodes("PreThresh", "0.5");
  // The same parameter object held Halo 1; "." brings it back to the default 0.
  p.SetFeatureCodes("Halo", ".");
  auto h = query("D120 90\nR50 40 10 10 248 8 8", &p);
  EXPECT_EQ(h->maxoffset, 2);
  EXPECT_EQ(h->Halo, 0);
  EXPECT_EQ(h->prescore_threshhold, 0.5);
}

TEST(DrawFeature, ByteStringAndText) {
  auto d = imageData(120, 90, halves(0, 1), kRedBlue);
  auto f = catalogued(*d);
  ZvDatumClass bytes;
  ASSERT_EQ(f->ToByteString(bytes), 0);
  // The grid is stored as big-endian 16-bit values (bytes 0..3), and the cell indices start at
  // byte 134, one per cell: 134 + 12 * 9 = 242.
  ASSERT_EQ(bytes.size, 242u);
  EXPECT_EQ(bytes.bytes[1], 12);
  EXPECT_EQ(bytes.bytes[3], 9);
  auto g = draw();
  ASSERT_EQ(g->FromByteString(bytes), 0);
  EXPECT_EQ(std::memcmp(g->colorAvgsDrawIndex, f->colorAvgsDrawIndex, sizeof f->colorAvgsDrawIndex), 0);
  EXPECT_EQ(std::memcmp(g->drawHist, f->drawHist, sizeof f->drawHist), 0);
  EXPECT_EQ(g->drawHistMass, f->drawHistMass);

  // Damaged records: grids outside 1..24 x 1..18 and wrong lengths are refused unchanged;
  // cell indices above 63 read as empty.
  struct Bad {
    int16_t h, v;
    int32_t size;
  };
  // Each bad grid has a length matching 134 + h * v, so only the range refuses it. The 12 x 9 ones
  // are off by one byte, and -12 x -9 multiplies to 108.
  for (const Bad& b : {Bad{0, 9, 134}, Bad{-1, 9, 134 - 9}, Bad{12, 0, 134}, Bad{25, 1, 134 + 25},
                       Bad{1, 19, 134 + 19}, Bad{12, 9, 241}, Bad{12, 9, 243}, Bad{-12, -9, 242}}) {
    std::vector<unsigned char> raw(static_cast<size_t>(std::max(b.size, 4)), 0);
    raw[0] = static_cast<unsigned char>(static_cast<uint16_t>(b.h) >> 8);
    raw[1] = static_cast<unsigned char>(b.h & 0xFF);
    raw[2] = static_cast<unsigned char>(static_cast<uint16_t>(b.v) >> 8);
    raw[3] = static_cast<unsigned char>(b.v & 0xFF);
    ZvDatumClass in;
    in.Set(static_cast<uint32_t>(b.size), raw.data(), leaveAlone);
    EXPECT_EQ(g->FromByteString(in), -1) << b.h << " x " << b.v << ", " << b.size;
    // A refused record leaves the feature as it was.
    EXPECT_EQ(g->gridh, 12);
  }
  std::vector<unsigned char> raw(bytes.bytes, bytes.bytes + bytes.size);
  // The first four cells: 64, 200 and 255 are out of the palette and read as 255. 63 is the
  // largest index that is kept.
  raw[134] = 64;
  raw[135] = 200;
  raw[136] = 255;
  raw[137] = 63;
  ZvDatumClass in;
  in.Set(242, raw.data(), leaveAlone);
  ASSERT_EQ(g->FromByteString(in), 0);
  EXPECT_EQ(g->colorAvgsDrawIndex[0][0], 255);
  EXPECT_EQ(g->colorAvgsDrawIndex[0][1], 255);
  EXPECT_EQ(g->colorAvgsDrawIndex[0][2], 255);
  EXPECT_EQ(g->colorAvgsDrawIndex[0][3], 63);

  ZvDatumClass text;
  ASSERT_EQ(g->ToAsciiString(text), 0);
  EXPECT_EQ(text.size, 4096u);
  const std::string t(reinterpret_cast<const char*>(text.bytes));
  // Two 5-wide fields give 9 characters here, since the leading field shows as "  12". Six
  // characters follow, then 64 histogram fields of 5 and 108 cells of 4. Offset 9 + 6 + 320 = 335
  // is the first cell, so this reads the four damaged cells.
  EXPECT_EQ(t.substr(0, 9), "  12    9");
  EXPECT_EQ(t.size(), 9u + 6 + 64 * 5 + 108 * 4);
  EXPECT_EQ(t.substr(9 + 6 + 320, 16), " 255 255 255  63");
}

TEST(DrawDistance, GridsQueriesAndEmptyCells) {
  auto q = query("D120 90\nR0 0 60 90 248 8 8\nR60 0 60 90 8 8 248");
  auto same = catalogued(*imageData(120, 90, halves(0, 1), kRedBlue));
  EXPECT_EQ(q->Distance(same.get(), nullptr, 0), 0.0f);

  auto big = draw();
  big->gridh = 24;
  big->gridv = 18;
  // A 24 x 18 grid does not match the query's 12 x 9, giving the sentinel 1000000. Distance
  // reports 1000, its square root.
  EXPECT_EQ(q->DrawDist(big.get(), 0), 1000000.0);
  EXPECT_EQ(q->Distance(big.get(), nullptr, 0), 1000.0f);
  std::unique_ptr<ZvFeatureClass> colour(ZvCreateFeatureClass("ZvColorFeatureClass"));
  // A feature of another class gives -1.
  EXPECT_EQ(q->Distance(colour.get(), nullptr, 0), -1.0f);

  // A query without objects cannot be compared.
  auto nothing = query("D120 90");
  EXPECT_EQ(nothing->numObjects, 0);
  // Only the size line: nothing to compare, so the same sentinel as a grid mismatch.
  EXPECT_EQ(nothing->DrawDist(same.get(), 0), 1000000.0);

  // An empty catalogued cell is as far from every colour as a position outside the grid.
  ZvParameterClass raw;
  raw.SetFeatureCodes("Burst", "0");
  auto cell = query("D120 90\nR0 0 10 10 248 8 8", &raw);
  auto empty = draw();
  std::memset(empty->colorAvgsDrawIndex, 255, sizeof empty->colorAvgsDrawIndex);
  // Every cell is 255, and without bursting the one red cell costs exactly 1.0.
  EXPECT_EQ(cell->DrawDist(empty.get(), 0), 1.0);
}

TEST(DrawDistance, SketchesRankInTheKnownOrder) {
  vexotest::TempDir dir;
  const std::string ds = dir.path() + "/ds";
  ZvDbmConnectClass connection;
  ASSERT_EQ(connection.Connect(ds.c_str(), "w"), 0);
  ZvCatalogClass catalog(connection);
  ASSERT_EQ(catalog.CreateCatalog("Sketch"), 0);
  ASSERT_EQ(catalog.AddFeatureClass("ZvDrawFeatureClass"), 0);
  const std::vector<std::pair<const char*, std::vector<unsigned char>>> images = {
      {"k1_rl", halves(1, 0)}, {"k2_rr", halves(0, 0)}, {"k3_lr", halves(0, 1)}};
  // The three images are red-left, all red and red-right, in palette terms 1|0, 0|0 and 0|1.
  for (const auto& [key, pels] : images)
    ASSERT_EQ(catalog.AddRecord(key, *imageData(120, 90, pels, kRedBlue), nullptr, insertRecord, nullptr), 0);

  auto q = query("D120 90\nR0 0 60 90 248 8 8\nR60 0 60 90 8 8 248");
  // The two halves touch and form one object, whatever their colours.
  ASSERT_EQ(q->numObjects, 1);
  std::vector<std::pair<float, std::string>> ranked;
  for (const auto& entry : images) {
    auto stored = draw();
    ASSERT_EQ(catalog.GetFeature(entry.first, *stored), 0);
    ranked.emplace_back(q->Distance(stored.get(), nullptr, 0), entry.first);
  }
  // Sorted by distance, with ties falling back to the key.
  std::sort(ranked.begin(), ranked.end());
  ASSERT_EQ(ranked[0].second, "k3_lr");
  EXPECT_EQ(ranked[0].first, 0.0f);
  ASSERT_EQ(ranked[1].second, "k2_rr");
  ASSERT_EQ(ranked[2].second, "k1_rl");
  // 54 and 90 of the 108 cells differ by the red-blue distance.
  const int red = q->colorAvgsDrawIndex[0][0], blue = q->colorAvgsDrawIndex[0][11];
  ASSERT_NE(red, blue);
  const double m = ZvDrawFeatureClass::DrawColorSqrDistanceMatrix[red][blue];
  auto expected = [&](int cells) {
    // Rounds cells * m, truncates after dividing by the 108 cells, then scales by the matrix's
    // full 65536 and takes the root, e.g. 54 cells give about sqrt(m / 2 / 65536).
    return static_cast<float>(std::sqrt(static_cast<int32_t>((cells * m + 0.5) / 108) / 65536.0));
  };
  EXPECT_EQ(ranked[1].first, expected(54));
  EXPECT_EQ(ranked[2].first, expected(90));
}

TEST(DrawDistance, ShiftAndBurstTogether) {
  // The catalogued image: black with one red cell at row 4, column 5; the sketch has its
  // red cell two columns to the left.
  std::vector<unsigned char> pels(120 * 90, 2);
  for (int y = 40; y < 50; ++y)
    for (int x = 50; x < 60; ++x) pels[static_cast<size_t>(y * 120 + x)] = 0;
  auto stored = catalogued(*imageData(120, 90, pels, kRedBlue));
  const char* text = "D120 90\nR30 40 10 10 248 8 8";
  EXPECT_GT(query(text)->Distance(stored.get(), nullptr, 0), 0.0f);
  ZvParameterClass one;
  one.SetFeatureCodes("MaxOffset", "1");
  // One column of shift with bursting on reaches zero for a two-column gap; without bursting the
  // same shift does not.
  EXPECT_EQ(query(text, &one)->Distance(stored.get(), nullptr, 0), 0.0f);
  // The parameter object keeps MaxOffset 1 and only turns bursting off.
  one.SetFeatureCodes("Burst", "0");
  EXPECT_GT(query(text, &one)->Distance(stored.get(), nullptr, 0), 0.0f);
  // The halo penalty: the same red just outside the object raises nothing that is not there.
  ZvParameterClass halo;
  halo.SetFeatureCodes("Halo", "1");
  auto exact = query("D120 90\nR50 40 10 10 248 8 8", &halo);
  const float withHalo = exact->Distance(stored.get(), nullptr, 0);
  EXPECT_GE(withHalo, 0.0f);
  EXPECT_LT(withHalo, 1.0f);
}

TEST(DrawDistance, MirroredGradientsDifferUnderDrawNotColour) {
  // Twelve colour steps across and their mirror: the same colours, in other places.
  std::vector<std::vector<int>> steps;
  // Twelve colours: red 20k + 10, green 240 - 20k and blue 97k mod 256, all distinct.
  for (int k = 0; k < 12; ++k) steps.push_back({20 * k + 10, 240 - 20 * k, (k * 97) % 256});
  std::vector<unsigned char> a(120 * 90), b(120 * 90);
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 120; ++x) {
      // Ten-pel bands, so each of the 12 grid columns holds one colour; b reverses the order.
      a[static_cast<size_t>(y * 120 + x)] = static_cast<unsigned char>(x / 10);
      b[static_cast<size_t>(y * 120 + x)] = static_cast<unsigned char>(11 - x / 10);
    }
  auto da = imageData(120, 90, a, steps);
  auto db = imageData(120, 90, b, steps);
  std::unique_ptr<ZvFeatureClass> ha(ZvCreateFeatureClass("ZvColorHistogramFeatureClass"));
  std::unique_ptr<ZvFeatureClass> hb(ZvCreateFeatureClass("ZvColorHistogramFeatureClass"));
  ASSERT_EQ(ha->ComputeFeature(da.get(), nullptr), 0);
  ASSERT_EQ(hb->ComputeFeature(db.get(), nullptr), 0);
  // Both images hold the same colours in the same amounts, so the histogram distance is 0.
  EXPECT_EQ(ha->Distance(hb.get(), nullptr, 0), 0.0f);
  // da is reused as the query. The zero-distance check therefore catalogues a fresh copy of a
  // rather than da.
  da->SetIsQuery(True);
  auto qa = draw();
  ASSERT_EQ(qa->ComputeFeature(da.get(), nullptr), 0);
  auto sb = catalogued(*db);
  EXPECT_GT(qa->Distance(sb.get(), nullptr, 0), 0.0f);
  auto sa = catalogued(*imageData(120, 90, a, steps));
  EXPECT_EQ(qa->Distance(sa.get(), nullptr, 0), 0.0f);
}

}  // namespace
