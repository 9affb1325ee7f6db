// utilities.cpp: the engine's flat utilities.
//
// Divisions: strings; byte order; the 128-colour palette and error diffusion; thumbnails;
// file names; feature weights and feature files.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kmxvexo.h"

// ---- Strings ----

char* ZvStrDup(const char* str, int extra) {
  // The copy comes from new[] and has extra further bytes beyond the terminator, left unset; a
  // negative extra counts as 0.
  if (str == nullptr) return nullptr;
  const size_t n = std::strlen(str);
  auto* copy = new char[n + 1 + static_cast<size_t>(extra > 0 ? extra : 0)];
  std::memcpy(copy, str, n + 1);
  return copy;
}

// Up to six pieces joined in order, null ones skipped: one pass sums the lengths, the second
// copies; the result comes from new[], and ZvBuildFilenameWithEVPath releases it with delete[].
char* ZvStrCat(const char* str1, const char* str2, const char* str3, const char* str4, const char* str5,
               const char* str6) {
  const char* parts[] = {str1, str2, str3, str4, str5, str6};
  size_t total = 0;
  for (const char* p : parts) total += p != nullptr ? std::strlen(p) : 0;
  auto* out = new char[total + 1];
  char* at = out;
  for (const char* p : parts) {
    if (p == nullptr) continue;
    const size_t n = std::strlen(p);
    std::memcpy(at, p, n);
    at += n;
  }
  *at = '\0';
  return out;
}

// Skips the rest of the current word and then the blanks after it: for "ab  cd" the result points
// at "cd", and at the end of the text it points at the terminator.
const char* ZvNextWord(const char* str) {
  while (*str != '\0' && !std::isspace(static_cast<unsigned char>(*str))) ++str;
  while (*str != '\0' && std::isspace(static_cast<unsigned char>(*str))) ++str;
  return str;
}

// Counts from str itself without skipping leading blanks, so "  ab" gives 0.
int ZvNextWordSize(const char* str) {
  int n = 0;
  while (str[n] != '\0' && !std::isspace(static_cast<unsigned char>(str[n]))) ++n;
  return n;
}

const char* ZvStripPath(const char* filenameWithPath) {
  const char* slash = std::strrchr(filenameWithPath, '/');
  return slash != nullptr ? slash + 1 : filenameWithPath;
}

// ---- Byte order ----

int ZvIsBigEndian() {
  // A little-endian host stores the low byte of 1 first, so the first byte is 0 only on a
  // big-endian host.
  const uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 0 ? 1 : 0;
}

uint16_t ZvSwabShort(uint16_t s) { return static_cast<uint16_t>((s >> 8) | (s << 8)); }

// Reverses all four bytes: 0x11223344 becomes 0x44332211.
uint32_t ZvSwabLong(uint32_t l) {
  return (l >> 24) | ((l >> 8) & 0x0000FF00u) | ((l << 8) & 0x00FF0000u) | (l << 24);
}

uint16_t ZvShortToBigEndian(uint16_t s) { return ZvIsBigEndian() ? s : ZvSwabShort(s); }
uint32_t ZvLongToBigEndian(uint32_t l) { return ZvIsBigEndian() ? l : ZvSwabLong(l); }

// ---- Palette and error diffusion ----

unsigned char colorLut[768];

namespace {

// 4 × 8 × 4 = 128 colours, the count ZvGetNumberOfColors returns for any other letter.
constexpr int kRedLevels = 4;
constexpr int kGreenLevels = 8;
constexpr int kBlueLevels = 4;

// The table holds three planes of 256 entries, red, green, then blue; only entries 128 to 255
// carry palette colours, 0 to 127 stay black. Levels r = 1, g = 2, b = 3 land at 128 + (1 × 8 + 2)
// × 4 + 3 = 171 with red 85, green 72 and blue 255.
void fillColorLut() {
  std::memset(colorLut, 0, sizeof colorLut);
  for (int r = 0; r < kRedLevels; ++r) {
    for (int g = 0; g < kGreenLevels; ++g) {
      for (int b = 0; b < kBlueLevels; ++b) {
        const int entry = 128 + (r * 8 + g) * 4 + b;
        colorLut[entry] = static_cast<unsigned char>(r * 255 / 3);
        colorLut[256 + entry] = static_cast<unsigned char>(g * 255 / 7);
        colorLut[512 + entry] = static_cast<unsigned char>(b * 255 / 3);
      }
    }
  }
}

// The quantiser shared by error diffusion and thumbnails: two rows of (red, green, blue)
// errors, one entry of padding at each end so that columns outside the image read 0. The
// rows are sized from the width, so any width works.
class Diffuser {
 public:
  // Each row holds width + 2 columns of three channels, so the column left of x = 0 and right of
  // the last column read padding zeros.
  explicit Diffuser(int32_t width) : prev_(3 * (static_cast<size_t>(width) + 2), 0), cur_(prev_.size(), 0) {}

  // Quantises the colour at column x of the current row; returns the palette index.
  unsigned char quantise(int32_t x, int red, int green, int blue) {
    const int value[3] = {red, green, blue};
    int level[3];
    static constexpr int kTop[3] = {3, 7, 3};
    static constexpr int kScale[3] = {4, 8, 4};
    const size_t c = static_cast<size_t>(x) + 1;
    for (int ch = 0; ch < 3; ++ch) {
      // Floyd–Steinberg weights gathered rather than spread: 7/16 of the error from the left in
      // this row, and 1/16, 5/16 and 3/16 from above-left, above and above-right in the previous
      // row.
      const int diffused = (7 * cur_[3 * (c - 1) + ch] + 1 * prev_[3 * (c - 1) + ch] + 5 * prev_[3 * c + ch] +
                            3 * prev_[3 * (c + 1) + ch]) /
                           16;
      int v = value[ch] + diffused;
      v = v < 0 ? 0 : (v > 255 ? 255 : v);
      // Rounds v to the nearest level and clamps at the top: green v = 200 gives (1600 + 128) /
      // 256 = 6, whose colour 6 × 255 / 7 = 218 leaves an error of −18 for the neighbours.
      int l = (kScale[ch] * v + 128) / 256;
      if (l > kTop[ch]) l = kTop[ch];
      level[ch] = l;
      cur_[3 * c + ch] = v - l * 255 / kTop[ch];
    }
    // The same index formula as fillColorLut, so the result names a palette entry from 128 to 255.
    return static_cast<unsigned char>(128 + (level[0] * 8 + level[1]) * 4 + level[2]);
  }

  // The current row's errors become the previous row's.
  void endRow() {
    prev_.swap(cur_);
    std::fill(cur_.begin(), cur_.end(), 0);
  }

 private:
  std::vector<int> prev_;
  std::vector<int> cur_;
};

}  // namespace

// Filled once per process; the function-local static makes the first use thread-safe.
void SetColorLut() {
  static const bool filled = (fillColorLut(), true);
  (void)filled;
}

unsigned char* ZvGetColorLut() {
  SetColorLut();
  return colorLut;
}

// The 768 bytes copied into the new 256 × 3 image are the three colour planes in table order; null
// is passed on when allocation fails.
impvaru* ZvCreateColorLut() {
  Impretc rc;
  impvaru* lut = impalloc(&rc, 256, 3, 1, "ZvCreateColorLut");
  if (lut != nullptr) std::memcpy(lut->datptr, ZvGetColorLut(), 768);
  return lut;
}

int ZvGetNumberOfColors(char c) {
  switch (c) {
    case 'r':
      return kRedLevels;
    case 'g':
      return kGreenLevels;
    case 'b':
      return kBlueLevels;
    default:
      return 128;
  }
}

// Each input byte indexes the three planes of lut to give its colour, which the diffuser turns
// into a palette index; input and output are row-major with xsize bytes per row, and null input or
// a failed allocation yields nullptr.
impvaru* ZvErrorDiffuseImage(const impvaru* image, const unsigned char* lut) {
  if (image == nullptr || lut == nullptr) return nullptr;
  Impretc rc;
  impvaru* out = impalloc(&rc, image->xsize, image->ysize, 1, "ZvErrorDiffuseImage");
  if (out == nullptr) return nullptr;
  Diffuser diffuser(image->xsize);
  for (int32_t y = 0; y < image->ysize; ++y) {
    const unsigned char* in = image->datptr + static_cast<size_t>(y) * image->xsize;
    unsigned char* o = out->datptr + static_cast<size_t>(y) * image->xsize;
    for (int32_t x = 0; x < image->xsize; ++x) {
      const unsigned char p = in[x];
      o[x] = diffuser.quantise(x, lut[p], lut[256 + p], lut[512 + p]);
    }
    diffuser.endRow();
  }
  return out;
}

// ---- Thumbnails ----

int ZvBuildImageThumbnail(const unsigned char* image, int32_t imageWidth, int32_t imageHeight,
                          const unsigned char* imageLut, unsigned char* thumb, int32_t thumbWidth,
                          int32_t thumbHeight) {
  if (image == nullptr || imageLut == nullptr || thumb == nullptr || imageWidth < 1 || imageHeight < 1 ||
      thumbWidth < 1 || thumbHeight < 1) {
    return -1;
  }
  // The larger ratio s scales both sides, so the picture fits and keeps its aspect; box is s
  // rounded up (within 0.01), norm is 65536 / box² and step is s in 16.16 fixed point.
  const float sx = static_cast<float>(imageWidth) / static_cast<float>(thumbWidth);
  const float sy = static_cast<float>(imageHeight) / static_cast<float>(thumbHeight);
  const float s = sx > sy ? sx : sy;
  const int box = static_cast<int>(s + 0.99f);
  const uint64_t norm = 65536u / static_cast<uint64_t>(box * box);
  const uint32_t step = static_cast<uint32_t>(s * 65536.0f);
  // Rows and columns the scaled picture does not fill become padding: a 400 × 200 image into 100 ×
  // 100 gives s = 4, box = 4, norm = 4096, padX = 0 and padY = 50.
  int padX = static_cast<int>(static_cast<float>(thumbWidth) - static_cast<float>(imageWidth) / s);
  int padY = static_cast<int>(static_cast<float>(thumbHeight) - static_cast<float>(imageHeight) / s);
  // Keep every sampled box inside the image.
  if (static_cast<float>(box) + static_cast<float>(thumbWidth - padX - 1) * s >
      static_cast<float>(imageWidth)) {
    ++padX;
  }
  if (static_cast<float>(box) + static_cast<float>(thumbHeight - padY - 1) * s >
      static_cast<float>(imageHeight)) {
    ++padY;
  }
  const int pictureWidth = thumbWidth - padX;
  const int pictureHeight = thumbHeight - padY;
  unsigned char* out = thumb;
  const size_t rowBytes = static_cast<size_t>(thumbWidth);
  // Padding puts the smaller half first: padY / 2 blank rows above, the rest below, and likewise
  // left and right; blank bytes are index 0.
  for (int r = 0; r < padY / 2; ++r, out += rowBytes) std::memset(out, 0, rowBytes);
  Diffuser diffuser(pictureWidth > 0 ? pictureWidth : 1);
  for (int y = 0; y < pictureHeight; ++y, out += rowBytes) {
    // top and left are floor(y × s) and floor(x × s) from the fixed-point step: with s = 4,
    // thumbnail row 10 starts at image row 40.
    const uint32_t top =
        static_cast<uint32_t>((static_cast<uint64_t>(step) * static_cast<uint32_t>(y)) >> 16);
    unsigned char* o = out;
    for (int i = 0; i < padX / 2; ++i) *o++ = 0;
    for (int x = 0; x < pictureWidth; ++x) {
      const uint32_t left =
          static_cast<uint32_t>((static_cast<uint64_t>(step) * static_cast<uint32_t>(x)) >> 16);
      // (norm × sum) >> 16 is the box average: with box 4 it divides by 16 exactly, while for box
      // 3 norm is 7281, a truncated 65536 / 9.
      uint64_t sum[3] = {0, 0, 0};
      // The padding keeps every box inside the image; the bounds guard against float rounding.
      for (int by = 0; by < box; ++by) {
        const size_t ry =
            std::min<size_t>(static_cast<size_t>(top) + by, static_cast<size_t>(imageHeight) - 1);
        const unsigned char* row = image + ry * static_cast<size_t>(imageWidth);
        for (int bx = 0; bx < box; ++bx) {
          const unsigned char p =
              row[std::min<size_t>(static_cast<size_t>(left) + bx, static_cast<size_t>(imageWidth) - 1)];
          sum[0] += imageLut[p];
          sum[1] += imageLut[256 + p];
          sum[2] += imageLut[512 + p];
        }
      }
      *o++ =
          diffuser.quantise(x, static_cast<int>((norm * sum[0]) >> 16),
                            static_cast<int>((norm * sum[1]) >> 16), static_cast<int>((norm * sum[2]) >> 16));
    }
    for (int i = 0; i < padX - padX / 2; ++i) *o++ = 0;
    diffuser.endRow();
  }
  for (int r = 0; r < padY - padY / 2; ++r, out += rowBytes) std::memset(out, 0, rowBytes);
  return 0;
}

// Reports the call as unsupported on stderr and returns 1 whatever the arguments.
int ZvReadImageWrite24bitThumbnail(const char*, const char*, int32_t, int32_t, int) {
  std::fputs("ZvReadImageWrite24bitThumbnail: not supported\n", stderr);
  return 1;
}

// ---- File names ----

char* AppendPathToFilename(const char* fn, const char* env) {
  // The directory comes from the named environment variable, else "./"; only the last component of
  // fn is kept, and a slash is added when the directory lacks one: "/data" and "a/b.msk" give
  // "/data/b.msk".
  const char* dir = Zvgetenv(env);
  if (dir == nullptr) dir = "./";
  const char* name = ZvStripPath(fn);
  const size_t dirLength = std::strlen(dir);
  const bool needSlash = dirLength == 0 || dir[dirLength - 1] != '/';
  const size_t total = dirLength + (needSlash ? 1 : 0) + std::strlen(name) + 1;
  // Released by the caller with free().
  auto* out = static_cast<char*>(std::malloc(total));
  if (out == nullptr) return nullptr;
  std::snprintf(out, total, "%s%s%s", dir, needSlash ? "/" : "", name);
  return out;
}

// joined comes from new[] and is freed with delete[]; the returned name comes from malloc and is
// released with free().
char* ZvBuildFilenameWithEVPath(const char* filename, const char* ext, const char* evpath) {
  char* joined = ZvStrCat(filename, ext);
  char* out = AppendPathToFilename(joined, evpath);
  delete[] joined;
  return out;
}

char* ZvBuildFilename(const char* filename, const char* ext) {
  return ZvBuildFilenameWithEVPath(filename, ext, "VexoMaskPath");
}

// ---- Feature weights and feature files ----

void ZvCalcWeights(int FeaCodeCount, char** FeaCodes, const double* variances, double* weights) {
  // A code beginning with V or v gives factor / variance, the factor being the number after the
  // letter or 1 when that reads as 0; a zero variance gives the factor alone. Any other code is
  // the weight itself: "v2" with variance 4 gives 0.5, "0.3" gives 0.3.
  for (int i = 0; i < FeaCodeCount; ++i) {
    const char* code = FeaCodes[i];
    if (std::toupper(static_cast<unsigned char>(code[0])) == 'V') {
      double factor = std::atof(code + 1);
      if (factor == 0.0) factor = 1.0;
      weights[i] = variances[i] == 0.0 ? factor : factor / variances[i];
    } else {
      weights[i] = std::atof(code);
    }
  }
  if (ZvQuiet == 0) {
    std::printf("Coordinate weights: ");
    for (int i = 0; i < FeaCodeCount; ++i) {
      if (weights[i] != 0.0) std::printf("%d:\"%s\"=%.2g  ", i, FeaCodes[i], weights[i]);
    }
    std::printf("\n");
  }
}

namespace {

// Splits line at blanks and line ends: the object name, then up to maxValues values that
// store(index, token) keeps. The number of values, -1 for an empty line.
template <typename Store>
int parseDbLine(char* line, char* objName, int maxObjNameSz, int maxValues, Store store) {
  // strtok_r writes zeros into line. A name longer than maxObjNameSz is reported and objName is
  // left as it was, yet the values are still read; tokens beyond maxValues are ignored.
  char* save = nullptr;
  const char* name = strtok_r(line, " \n", &save);
  if (name == nullptr) return -1;
  if (static_cast<int64_t>(std::strlen(name)) > maxObjNameSz) {
    ZvError(QERR_OBJ_NAME, QERR_NON_FATAL, name);
  } else {
    std::strcpy(objName, name);
  }
  int n = 0;
  for (const char* token = strtok_r(nullptr, " \n", &save); token != nullptr && n < maxValues;
       token = strtok_r(nullptr, " \n", &save)) {
    store(n++, token);
  }
  if (n == 0) std::printf("Warning: no features read in for object \"%s\"\n", name);
  return n;
}

}  // namespace

int ZvParseDbLine(char* LineOfData, char* ObjName, int MaxObjNameSz, double* FeaVals, int MaxNumFea) {
  return parseDbLine(LineOfData, ObjName, MaxObjNameSz, MaxNumFea,
                     [&](int i, const char* token) { FeaVals[i] = std::atof(token); });
}

int ZvParseDbIntLine(char* LineOfData, char* ObjName, int MaxObjNameSz, long* FeaVals, int MaxNumFea) {
  return parseDbLine(LineOfData, ObjName, MaxObjNameSz, MaxNumFea,
                     [&](int i, const char* token) { FeaVals[i] = std::atol(token); });
}

// Only an uppercase 'V' counts here, while ZvCalcWeights also takes 'v'; codes after the last 'V'
// are not read.
void ZvCalcVariances(int FeaCodeCount, char** FeaCodes, const char* DbFname, double* variances) {
  int columns = 0;  // 1 + the index of the last 'V' code
  for (int i = 0; i < FeaCodeCount; ++i) {
    if (FeaCodes[i][0] == 'V') columns = i + 1;
  }
  if (columns == 0) return;
  FILE* file = std::fopen(DbFname, "r");
  if (file == nullptr) {
    ZvError(QERR_FILE, QERR_NON_FATAL, "qmUtil", DbFname);
    return;
  }
  auto* sum =
      static_cast<double*>(ZvCalloc(static_cast<size_t>(columns), sizeof(double), QERR_MEM, QERR_FATAL));
  auto* sumSquares =
      static_cast<double*>(ZvCalloc(static_cast<size_t>(columns), sizeof(double), QERR_MEM, QERR_FATAL));
  auto* values =
      static_cast<long*>(ZvCalloc(static_cast<size_t>(columns) + 1, sizeof(long), QERR_MEM, QERR_FATAL));
  if (sum == nullptr || sumSquares == nullptr || values == nullptr) {
    ZvFree(sum);
    ZvFree(sumSquares);
    ZvFree(values);
    std::fclose(file);
    return;
  }
  std::vector<char> line(2000);
  std::vector<char> name(2000);
  long counted = 0;
  while (std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
    // Values a short line does not give count as 0, not as the previous line's.
    std::memset(values, 0, (static_cast<size_t>(columns) + 1) * sizeof(long));
    name[0] = '\0';
    // values[0] receives the first number after the name and is never used: code i takes values[i
    // + 1]. A name of up to 1999 characters fits the 2000-byte buffer.
    const int got = ZvParseDbIntLine(line.data(), name.data(), 1999, values, columns + 1);
    if (got == -1) continue;
    // A short line is reported yet still counted, its missing values as 0.
    if (got < columns) ZvError(QERR_FILE_FORMAT, QERR_NON_FATAL, FeaCodeCount, name.data(), got);
    for (int i = 0; i < columns; ++i) {
      if (FeaCodes[i][0] != 'V') continue;
      const double v = static_cast<double>(values[i + 1]);
      sum[i] += v;
      sumSquares[i] += v * v;
    }
    ++counted;
  }
  std::fclose(file);
  // Without a counted line there is no variance: the entries stay as they were.
  if (counted > 0) {
    const double n = static_cast<double>(counted);
    for (int i = 0; i < columns; ++i) {
      if (FeaCodes[i][0] != 'V') continue;
      const double mean = sum[i] / n;
      // Population variance: values 2 and 4 give mean 3 and 20 / 2 − 9 = 1.
      variances[i] = sumSquares[i] / n - mean * mean;
    }
  }
  ZvFree(sum);
  ZvFree(sumSquares);
  ZvFree(values);
}

void ZvPrtFeatures(const ZvObjFeaListType* FeaList) {
  for (int32_t i = 0; i < FeaList->ObjCount; ++i) {
    const ZvObjFeaType& object = FeaList->ObjFeaArray[i];
    std::printf("Object %2d: \"%s\"\t ", i, object.MaskName);
    for (int32_t j = 0; j < object.NumFea; ++j) std::printf("%6.2f ", static_cast<double>(object.FeaVal[j]));
    std::printf("\n");
  }
}

// Averages over the coordinates whose weight is nonzero, returning 0 when there is none: weights
// 1, 0, 2 and differences 1, 5, 2 give (1 + 8) / 2 = 4.5.
double NormWtdEucDistSqr(const double* array1, const double* array2, const double* weights, int n) {
  double total = 0.0;
  int used = 0;
  for (int i = 0; i < n; ++i) {
    if (weights[i] == 0.0) continue;
    const double d = array1[i] - array2[i];
    total += weights[i] * d * d;
    ++used;
  }
  return used > 0 ? total / used : 0.0;
}
