// image_data.cpp: the generic image data: an 8-bit image with its colour table and mask,
// filled from files, caller buffers, picker texts or its image text in a query string,
// and its mask coded as Group 4 for the sub-part definitions of a catalog.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "image_limits.h"
#include "kmxvexo.h"
#include "velloran.h"

namespace {

constexpr int32_t kDescriptionBytes = 32768;
constexpr uint32_t kLutBytes = 768;
constexpr int kMaxRectangles = 256;
// What an image text may make its arrays hold beyond the bytes of the text itself: an
// array spelled in hexadecimal costs the text two digits a byte, so a form the engine
// writes (every array in full, an all-set mask beside an image of its size) always fits
// within its own length; the allowance admits a hand-written form such as an all-set mask
// of up to 1024 x 1024 alone.
constexpr uint64_t kArrayAllowance = uint64_t{1} << 20;

void freeRecord(impvaru*& record) {
  if (record == nullptr) return;
  Impretc rc = 0;
  impmarkf(&rc, record);
  record = nullptr;
}

bool hasZero(const unsigned char* bytes, size_t n) { return std::memchr(bytes, 0, n) != nullptr; }

// width x height within the image core's limits, both at least 1.
bool sizeOk(int64_t width, int64_t height) {
  return width >= 1 && height >= 1 && width <= VELR_MAX_PLANE_PIXELS && height <= VELR_MAX_PLANE_PIXELS &&
         width * height <= VELR_MAX_PLANE_PIXELS;
}

image_transform describe(int32_t format, int16_t bits, uint32_t width, uint32_t height) {
  image_transform t;
  t.model = IMAGE_MODEL_GRAY;
  t.format = format;
  t.bitsPerSample = bits;
  t.width = static_cast<int32_t>(width);
  t.height = static_cast<int32_t>(height);
  t.hres = 100;
  t.vres = 100;
  t.photometric = 1;
  t.orient = 0;
  return t;
}

image_transform wanted(int32_t format, int16_t bits) {
  image_transform t;
  std::memset(&t, 0xFF, sizeof t);  // every field -1: no change
  t.format = format;
  t.bitsPerSample = bits;
  return t;
}

// The number a word of an image text begins with, as strtol reads it (base 10): its sign and the
// 24 characters after its leading zeros tell it, more digits being past the range of long.
long longOf(std::string_view word) {
  const size_t sign = !word.empty() && (word[0] == '-' || word[0] == '+') ? 1 : 0;
  size_t digits = sign;
  while (digits < word.size() && word[digits] == '0') ++digits;
  const std::string head = std::string(word.substr(0, sign)) + std::string(word.substr(digits, 24));
  return std::strtol(head.c_str(), nullptr, 10);
}

// Refuses an image text whose arrays would hold more than the text may make them hold,
// with the reason in the engine's error record (as a block refused for its size).
int refuseArrays(size_t textBytes, uint64_t asked, uint64_t allowed) {
  char reason[240];
  std::snprintf(
      reason, sizeof reason,
      "ZvGenericImageDataClass: an image text of %zu bytes asks for %llu bytes of image arrays, more "
      "than the %llu it may describe.",
      textBytes, static_cast<unsigned long long>(asked), static_cast<unsigned long long>(allowed));
  SetErrorMSGNumber(QERR_MEM);
  SetErrorMSGSeverity(QERR_FATAL);
  SetErrorMSG(reason);
  return -1;
}

}  // namespace

ZvGenericImageDataClass::ZvGenericImageDataClass()
    : impImage(nullptr),
      impLut(nullptr),
      impMask(nullptr),
      filename(nullptr),
      maskname(nullptr),
      deleteStorage(0),
      image(nullptr),
      lut(nullptr),
      redImage(nullptr),
      greenImage(nullptr),
      blueImage(nullptr),
      mask(nullptr),
      xsize(0),
      ysize(0),
      isMaskAllOnes(False) {}

ZvGenericImageDataClass::~ZvGenericImageDataClass() { Cleanup(); }

ZvInterfaceType ZvGenericImageDataClass::IType() const { return GenericDataInterfaceType; }
const char* ZvGenericImageDataClass::Type() const { return "ZvGenericImageDataClass"; }

int ZvGenericImageDataClass::Cleanup() {
  // Buffers that belong to a record are freed with the record, all others by the mark.
  auto inRecord = [this](const unsigned char* p) {
    return p != nullptr &&
           ((impImage != nullptr && p == impImage->datptr) || (impLut != nullptr && p == impLut->datptr) ||
            (impMask != nullptr && p == impMask->datptr));
  };
  if (deleteStorage != 0) {
    for (unsigned char** p : {&lut, &image, &mask, &redImage, &greenImage, &blueImage}) {
      if (!inRecord(*p)) delete[] * p;
    }
  }
  freeRecord(impImage);
  freeRecord(impLut);
  freeRecord(impMask);
  delete[] filename;
  delete[] maskname;
  filename = maskname = nullptr;
  deleteStorage = 0;
  image = lut = redImage = greenImage = blueImage = mask = nullptr;
  xsize = ysize = 0;
  isMaskAllOnes = False;
  return 0;
}

int ZvGenericImageDataClass::ReadImageDataFromFile(const char* fileName, const char* maskFileName,
                                                   int32_t subPart) {
  Cleanup();
  if (fileName == nullptr) return -1;
  Impretc rc = 0;
  impvaru* readImage = nullptr;
  impvaru* readLut = nullptr;
  ZvImageType kind = IMG_GREY;
  std::vector<char> description(kDescriptionBytes, '\0');
  int32_t length = kDescriptionBytes;
  ZvAnyread(&rc, "VexoImagePath", fileName, &readImage, &readLut, &kind, description.data(), &length);
  if (rc != 0 || readImage == nullptr || readLut == nullptr) {
    freeRecord(readImage);
    freeRecord(readLut);
    return -1;
  }
  impImage = readImage;
  impLut = readLut;
  image = impImage->datptr;
  lut = impLut->datptr;
  xsize = static_cast<uint32_t>(impImage->xsize);
  ysize = static_cast<uint32_t>(impImage->ysize);
  if (description[0] != '\0') SetTextDescription(description.data());
  isSubPartData = 0;
  type = memory;
  filename = ZvStrDup(fileName, 0);
  const int maskRc = maskFileName != nullptr ? UpdateMaskInImageObject(maskFileName) : -1;
  isSubPartData = subPart & isSubPartData;
  if (maskRc != 0) {
    Impretc allocRc = 0;
    impMask = impalloc(&allocRc, impImage->xsize, impImage->ysize, 1, "ZvGenericImageDataClass");
    if (impMask == nullptr) return -1;
    std::memset(impMask->datptr, 0xFF, static_cast<size_t>(xsize) * ysize);
    mask = impMask->datptr;
    delete[] maskname;
    maskname = nullptr;
    isMaskAllOnes = True;
  }
  return 0;
}

int ZvGenericImageDataClass::UpdateMaskInImageObject(const char* maskFileName) {
  if (maskFileName == nullptr) return 0;
  Impretc rc = 0;
  impvaru* readMask = nullptr;
  impvaru* readLut = nullptr;
  ZvImageType kind = IMG_GREY;
  ZvAnyread(&rc, "VexoMaskPath", maskFileName, &readMask, &readLut, &kind, nullptr, nullptr);
  if (rc != 0 || readMask == nullptr || static_cast<uint32_t>(readMask->xsize) != xsize ||
      static_cast<uint32_t>(readMask->ysize) != ysize) {
    freeRecord(readMask);
    freeRecord(readLut);
    return -1;
  }
  if (deleteStorage != 0 && mask != nullptr && (impMask == nullptr || mask != impMask->datptr)) delete[] mask;
  freeRecord(impMask);
  impMask = readMask;
  mask = impMask->datptr;
  delete[] maskname;
  maskname = ZvStrDup(maskFileName, 0);
  isSubPartData = 0;
  const size_t n = static_cast<size_t>(xsize) * ysize;
  const unsigned char* table = readLut != nullptr ? readLut->datptr : nullptr;
  for (size_t i = 0; i < n; ++i) {
    bool outside;
    if (kind == IMG_COLOR && table != nullptr) {
      const unsigned char v = mask[i];
      outside = table[v] == 0 && table[256 + v] == 0 && table[512 + v] == 0;
    } else {
      outside = mask[i] == 0;
    }
    mask[i] = outside ? 0 : 0xFF;
    if (outside) isSubPartData = 1;
  }
  freeRecord(readLut);
  return 0;
}

int ZvGenericImageDataClass::ReadImageDataFromPickerFile(const char* fileName, const char* maskFileName,
                                                         int32_t subPart) {
  const int rc = ReadImageDataFromFile(fileName, maskFileName, subPart);
  type = picker;
  return rc;
}

int ZvGenericImageDataClass::GetImageDataFromMemory(uint32_t xsizeArg, uint32_t ysizeArg,
                                                    unsigned char* imageArg, unsigned char* lutArg,
                                                    unsigned char* maskArg, int32_t subPart,
                                                    int32_t deletesStorage) {
  if (xsizeArg == 0 || ysizeArg == 0 || imageArg == nullptr || lutArg == nullptr || maskArg == nullptr)
    return 1;
  Cleanup();
  xsize = xsizeArg;
  ysize = ysizeArg;
  image = imageArg;
  lut = lutArg;
  mask = maskArg;
  isSubPartData = subPart;
  isMaskAllOnes = hasZero(mask, static_cast<size_t>(xsize) * ysize) ? False : True;
  type = memory;
  deleteStorage = deletesStorage;
  return 0;
}

int ZvGenericImageDataClass::ReadPickerImageDescriptionFile(const char* fileName, int32_t subPart) {
  if (fileName == nullptr) return 1;
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return 1;
  std::ostringstream all;
  all << in.rdbuf();
  return ReadPickerImageDescriptionString(all.str().c_str(), subPart);
}

namespace {

// A decimal number at p (an optional sign, then digits), then the digits and one following
// character are passed over. False when the text has ended.
bool pickerNumber(const char*& p, long long& value) {
  if (*p == '\0') return false;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  value = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    if (value < (1LL << 40)) value = value * 10 + (*p - '0');
    ++p;
  }
  if (negative) value = -value;
  if (*p != '\0') ++p;
  return true;
}

long long clampTo(long long v, long long low, long long high) {
  return v < low ? low : (v > high ? high : v);
}

}  // namespace

int ZvGenericImageDataClass::ReadPickerImageDescriptionString(const char* text, int32_t subPart) {
  if (text == nullptr) return 1;
  // Arrays this object owned by the mark go; caller buffers and record-owned ones are only
  // let go of (the records stay owned and are freed by Cleanup).
  auto inRecord = [this](const unsigned char* p) {
    return (impImage != nullptr && p == impImage->datptr) || (impLut != nullptr && p == impLut->datptr) ||
           (impMask != nullptr && p == impMask->datptr);
  };
  for (unsigned char** p : {&lut, &image, &mask}) {
    if (deleteStorage != 0 && !inRecord(*p)) delete[] * p;
    *p = nullptr;
  }
  deleteStorage = 1;
  lut = new unsigned char[kLutBytes]();
  bool haveDimensions = false;
  int rectangles = 0;
  const char* p = text;
  while (*p != '\0') {
    const char c = *p++;
    if (c == 'D') {
      long long width = 0;
      long long height = 0;
      if (!pickerNumber(p, width) || !pickerNumber(p, height)) return 1;
      if (!sizeOk(width, height)) return 1;
      delete[] image;
      delete[] mask;
      xsize = static_cast<uint32_t>(width);
      ysize = static_cast<uint32_t>(height);
      const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
      image = new unsigned char[n]();
      mask = new unsigned char[n]();
      haveDimensions = true;
    } else if (c == 'R') {
      if (!haveDimensions) return 1;
      long long v[7];
      bool complete = true;
      for (auto& number : v) {
        if (!pickerNumber(p, number)) {
          complete = false;
          break;
        }
      }
      if (!complete) break;
      if (rectangles == kMaxRectangles) return 1;  // the colour table has 256 entries
      const long long x = clampTo(v[0], 0, xsize);
      const long long y = clampTo(v[1], 0, ysize);
      const long long w = clampTo(v[2], 0, static_cast<long long>(xsize) - x);
      const long long h = clampTo(v[3], 0, static_cast<long long>(ysize) - y);
      lut[rectangles] = static_cast<unsigned char>(v[4] & 0xFF);
      lut[256 + rectangles] = static_cast<unsigned char>(v[5] & 0xFF);
      lut[512 + rectangles] = static_cast<unsigned char>(v[6] & 0xFF);
      for (long long row = y; row < y + h; ++row) {
        const size_t start = static_cast<size_t>(row) * xsize + static_cast<size_t>(x);
        std::memset(image + start, rectangles, static_cast<size_t>(w));
        std::memset(mask + start, 0xFF, static_cast<size_t>(w));
      }
      ++rectangles;
    }
  }
  if (!haveDimensions) return 1;
  isSubPartData = subPart;
  isMaskAllOnes = hasZero(mask, static_cast<size_t>(xsize) * ysize) ? False : True;
  type = picker;
  return 0;
}

const char* ZvGenericImageDataClass::GetFilename() const { return filename; }
const char* ZvGenericImageDataClass::GetMaskname() const { return maskname; }
uint32_t ZvGenericImageDataClass::GetXsize() const { return xsize; }
uint32_t ZvGenericImageDataClass::GetYsize() const { return ysize; }
unsigned char* ZvGenericImageDataClass::GetImage() const { return image; }
unsigned char* ZvGenericImageDataClass::GetLut() const { return lut; }
unsigned char* ZvGenericImageDataClass::GetMask() const { return mask; }

// ---- Image text ----

int ZvGenericImageDataClass::ToQueryString(ZvDatumClass& out) {
  if (type == sample || type == example) return ZvGenericDataClass::ToQueryString(out);
  if (type != memory && type != picker) return -1;
  char head[96];
  std::snprintf(head, sizeof head, "xsize= %ld ysize= %ld subPart= %ld ", static_cast<long>(xsize),
                static_cast<long>(ysize), static_cast<long>(isSubPartData));
  ZvStringClass text(head);
  const uint32_t n = xsize * ysize;
  if (mask != nullptr) {
    text += "mask= ";
    if (isMaskAllOnes)
      text += "MaskAllOnes";
    else
      text.EncodeAndConcat(mask, n);
    text += " ";
  }
  if (lut != nullptr) {
    text += "lut= ";
    text.EncodeAndConcat(lut, kLutBytes);
    text += " ";
  }
  const struct {
    const char* keyword;
    const unsigned char* bytes;
  } arrays[] = {
      {"image= ", image}, {"redImage= ", redImage}, {"greenImage= ", greenImage}, {"blueImage= ", blueImage}};
  for (const auto& a : arrays) {
    if (a.bytes == nullptr) continue;
    text += a.keyword;
    text.EncodeAndConcat(a.bytes, n);
    text += " ";
  }
  const uint32_t length = text.GetSize() - 1;
  auto* copy = new unsigned char[length > 0 ? length : 1];
  std::memcpy(copy, static_cast<char*>(text), length);
  derivedClassData.Set(length, copy, newArrayStorage);
  return ZvGenericDataClass::ToQueryString(out);
}

int ZvGenericImageDataClass::FromQueryString(const ZvDatumClass& in, const char* featureClassname) {
  const int rc = ZvGenericDataClass::FromQueryString(in, featureClassname);
  if (rc != 0) return rc;
  Cleanup();
  if (type == sample || type == example) return 0;
  if (type != memory && type != picker) return -1;
  deleteStorage = 1;
  if (derivedClassData.bytes == nullptr || derivedClassData.size == 0) return -1;
  const char* base = reinterpret_cast<const char*>(derivedClassData.bytes);
  // The derived text begins one character before the image text: pass over exactly that one.
  // It is read where it stands, word by word: the arrays of an example image are most of a long
  // query text.
  const std::string_view text(base + 1, strnlen(base, derivedClassData.size) - 1);
  size_t at = 0;
  auto nextWord = [&text, &at]() {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const size_t start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    return text.substr(start, at - start);
  };
  long x = 0;
  long y = 0;
  auto startsWith = [](std::string_view w, const char* prefix) {
    return w.compare(0, std::strlen(prefix), prefix) == 0;
  };
  // The arrays are sized by the sizes read before them, and written back by xsize and ysize:
  // once one is read, a size that changes would make them disagree.
  bool arrayRead = false;
  // Every array the text asks for counts, a repeated one too, so that neither what the form
  // holds nor the work of filling and writing it back can outgrow the text (a few bytes
  // asking an all-set mask of 2^28 pixels, written back in full once not all set).
  const uint64_t allowed = uint64_t{text.size()} + kArrayAllowance;
  uint64_t asked = 0;
  // Keyword and value pairs; a last word without its value is passed over.
  for (;;) {
    const std::string_view keyword = nextWord();
    const std::string_view value = nextWord();
    if (value.empty()) break;
    if (startsWith(keyword, "xsize=")) {
      const long v = longOf(value);
      if (v != 0 && !sizeOk(v, 1)) return -1;
      if (arrayRead && v != x) return -1;
      x = v;
      xsize = static_cast<uint32_t>(x);
    } else if (startsWith(keyword, "ysize=")) {
      const long v = longOf(value);
      if (v != 0 && !sizeOk(1, v)) return -1;
      if (arrayRead && v != y) return -1;
      y = v;
      ysize = static_cast<uint32_t>(y);
    } else if (startsWith(keyword, "subPart")) {
      isSubPartData = static_cast<int32_t>(longOf(value));
    } else if (startsWith(keyword, "lut=")) {
      delete[] lut;
      lut = new unsigned char[kLutBytes]();
      DecodeBuffer(value, lut, kLutBytes);
    } else {
      unsigned char** target = nullptr;
      if (startsWith(keyword, "mask="))
        target = &mask;
      else if (startsWith(keyword, "image="))
        target = &image;
      else if (startsWith(keyword, "redImage="))
        target = &redImage;
      else if (startsWith(keyword, "greenImage="))
        target = &greenImage;
      else if (startsWith(keyword, "blueImage="))
        target = &blueImage;
      if (target == nullptr) continue;
      // Arrays need both sizes first, within the image core's limits.
      if (x < 1 || y < 1 || !sizeOk(x, y)) return -1;
      const size_t n = static_cast<size_t>(x) * static_cast<size_t>(y);
      asked += n;
      if (asked > allowed) return refuseArrays(text.size(), asked, allowed);
      delete[] * target;
      *target = new unsigned char[n]();
      arrayRead = true;
      if (target == &mask && startsWith(value, "MaskAllOnes")) {
        std::memset(mask, 0xFF, n);
        isMaskAllOnes = True;
      } else {
        DecodeBuffer(value, *target, static_cast<uint32_t>(n));
        if (target == &mask) isMaskAllOnes = False;
      }
    }
  }
  // Data without pels (a text only) is written with both sizes 0; one size alone is not.
  if ((x == 0) != (y == 0)) return -1;
  return 0;
}

// ---- Sub-part definitions ----

int ZvGenericImageDataClass::EncodeSubPartDef(ZvDatumClass& out) const {
  if (xsize == 0 || ysize == 0 || mask == nullptr) {
    std::fprintf(stderr, "EncodeSubPartDef: Invalid image data - xsize(%d), ysize(%d), mask %s\n",
                 static_cast<int>(xsize), static_cast<int>(ysize), mask == nullptr ? "is NULL" : "OK");
    return -1;
  }
  image_transform source = describe(IMAGE_COMPRESS_NONE, 8, xsize, ysize);
  public_imageread* reader = IrdOpenMemory(mask, static_cast<int32_t>(xsize * ysize), &source);
  if (reader == nullptr) {
    std::fprintf(stderr, "EncodeSubPartDef: transformation failed\n");
    return -1;
  }
  image_transform want = wanted(IMAGE_COMPRESS_GROUP4, 1);
  IrdModifyTransform(reader, &want);
  image_page* page = IrdPosition(reader, 0);
  // Group 4 can be longer than the plain bits (a checkerboard is): read until the stream
  // ends, growing the buffer within the core's allocation limit.
  size_t capacity = 2 * ((static_cast<size_t>(xsize) + 7) / 8) * ysize;
  if (page != nullptr && page->final.width > 0 && page->final.height > 0) {
    capacity =
        2 * ((static_cast<size_t>(page->final.width) + 7) / 8) * static_cast<size_t>(page->final.height);
  }
  std::vector<unsigned char> buffer;
  size_t got = 0;
  bool failed = page == nullptr;
  try {
    buffer.resize(capacity);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "EncodeSubPartDef: Cannot allocate maskDefBuffer\n");
    IrdClose(reader);
    return -1;
  }
  while (!failed) {
    if (got == buffer.size()) {
      if (static_cast<int64_t>(buffer.size()) * 2 > VELR_MAX_ALLOC) {
        failed = true;
        break;
      }
      buffer.resize(buffer.size() * 2);
    }
    const size_t room = std::min<size_t>(buffer.size() - got, 1u << 30);
    const int32_t n = IrdRead(reader, buffer.data() + got, static_cast<int32_t>(room));
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  IrdClose(reader);
  if (failed || got == 0) {
    std::fprintf(stderr, "EncodeSubPartDef: transformation failed\n");
    return -1;
  }
  auto* bytes = new unsigned char[got];
  std::memcpy(bytes, buffer.data(), got);
  out.Set(static_cast<uint32_t>(got), bytes, newArrayStorage);
  return 0;
}

int ZvGenericImageDataClass::DecodeSubPartDef(const ZvDatumClass& in) {
  if (xsize == 0 || ysize == 0) {
    std::fprintf(stderr,
                 "DecodeSubPartDef: image dimensions suggest image not initialised - Xsize=%d, Ysize=%d\n",
                 static_cast<int>(xsize), static_cast<int>(ysize));
    return -1;
  }
  if (in.bytes == nullptr || in.size == 0) {
    std::fprintf(stderr, "DecodeSubPartDef: Invalid subPartDatum supplied\n");
    return -1;
  }
  const size_t n = static_cast<size_t>(xsize) * ysize;
  unsigned char* decoded = new (std::nothrow) unsigned char[n]();
  if (decoded == nullptr) {
    std::fprintf(stderr, "DecodeSubPartDef: Cannot allocate mask\n");
    return -1;
  }
  // The new mask replaces the old one and belongs to the object from here on.
  if (deleteStorage != 0 && mask != nullptr && (impMask == nullptr || mask != impMask->datptr)) delete[] mask;
  freeRecord(impMask);
  if (deleteStorage == 0) {
    // Without the mark the new mask is a record, which Cleanup frees in any case.
    Impretc rc = 0;
    impMask =
        impalloc(&rc, static_cast<Imppelc>(xsize), static_cast<Imppelc>(ysize), 1, "ZvGenericImageDataClass");
    if (impMask == nullptr) {
      delete[] decoded;
      std::fprintf(stderr, "DecodeSubPartDef: Cannot allocate mask\n");
      mask = nullptr;
      return -1;
    }
    std::memset(impMask->datptr, 0, n);
    delete[] decoded;
    decoded = impMask->datptr;
  }
  mask = decoded;
  std::vector<unsigned char> coded(in.bytes, in.bytes + in.size);
  image_transform source = describe(IMAGE_COMPRESS_GROUP4, 1, xsize, ysize);
  public_imageread* reader = IrdOpenMemory(coded.data(), static_cast<int32_t>(coded.size()), &source);
  size_t got = 0;
  bool more = false;
  if (reader != nullptr) {
    image_transform want = wanted(IMAGE_COMPRESS_NONE, 8);
    IrdModifyTransform(reader, &want);
    if (IrdPosition(reader, 0) != nullptr) {
      while (got < n) {
        const int32_t r =
            IrdRead(reader, mask + got, static_cast<int32_t>(std::min<size_t>(n - got, 1u << 30)));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      unsigned char extra;
      more = got == n && IrdRead(reader, &extra, 1) > 0;
    }
    IrdClose(reader);
  }
  if (got != n || more) {
    std::fprintf(stderr,
                 "DecodeSubPartDef: mask transformation failed - %lu of %lu bytes\n"
                 " the cause MAY be that the mask does not match the image\n",
                 static_cast<unsigned long>(got), static_cast<unsigned long>(n));
    return -1;
  }
  if (hasZero(mask, n)) {
    isSubPartData = 1;
    isMaskAllOnes = False;
  } else {
    isSubPartData = 0;
  }
  return 0;
}
