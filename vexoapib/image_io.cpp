// image_io.cpp: the engine's image input and output through the image library's reader
// and writer API: ZvAnyread with its test images and description side files, the writers
// ZvAnywrite, ZvAnywt8bits and ZvAnywt24bits with the plane source ReadCall, and the
// file utilities built on them (ZvReadImageWriteThumbnail, ZvWriteImage).
//
// Inside the engine colour tables are planar (256 reds, 256 greens, 256 blues); the
// library's are interleaved. Reading and writing report through rc and one line on the
// standard error stream; they record no engine error.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image_limits.h"
#include "kmxvexo.h"
#include "velloran.h"

namespace {

// Every field "not set / no change". The library's own clear is internal to it.
void clearTransform(image_transform& t) {
  t.model = -1;
  t.format = -1;
  t.bitsPerSample = -1;
  t.width = -1;
  t.height = -1;
  t.hres = -1;
  t.vres = -1;
  t.photometric = -1;
  t.orient = -1;
}

struct ImageDeleter {
  void operator()(impvaru* image) const {
    Impretc rc;
    impmarkf(&rc, image);
  }
};
using ImagePtr = std::unique_ptr<impvaru, ImageDeleter>;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The colour of a test image name "!@rRRgGGbBB"; false for any other name.
bool testImageColour(const char* name, unsigned char rgb[3]) {
  if (std::strlen(name) < 11 || name[2] != 'r' || name[5] != 'g' || name[8] != 'b') return false;
  for (int i = 0; i < 3; ++i) {
    const int hi = hexValue(name[3 + 3 * i]);
    const int lo = hexValue(name[4 + 3 * i]);
    if (hi < 0 || lo < 0) return false;
    rgb[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

// Reads the description side file into description (whitespace runs become one blank);
// length becomes the text length + 1, or 0 with an empty text when there is no file.
void readDescription(const char* fileName, char* description, int32_t* length) {
  if (description == nullptr || length == nullptr || *length <= 0) return;
  char* sideName = ZvBuildFilenameWithEVPath(fileName, ".txt", "VexoTextPath");
  FILE* side = sideName != nullptr ? std::fopen(sideName, "r") : nullptr;
  std::free(sideName);
  if (side == nullptr) {
    *length = 0;
    description[0] = '\0';
    return;
  }
  std::vector<char> raw(static_cast<size_t>(*length));
  const size_t got = std::fread(raw.data(), 1, raw.size() - 1, side);
  std::fclose(side);
  size_t out = 0;
  bool inSpace = false;
  for (size_t i = 0; i < got && raw[i] != '\0'; ++i) {
    if (std::isspace(static_cast<unsigned char>(raw[i]))) {
      if (!inSpace) description[out++] = ' ';
      inSpace = true;
    } else {
      description[out++] = raw[i];
      inSpace = false;
    }
  }
  description[out] = '\0';
  *length = static_cast<int32_t>(out + 1);
}

// Reads until count bytes or the plane's end; the bytes read, or a negative error.
int32_t readPlane(public_imageread* reader, unsigned char* buffer, int32_t count) {
  int32_t total = 0;
  while (total < count) {
    const int32_t n = IrdRead(reader, buffer + total, count - total);
    if (n < 0) return total > 0 ? total : n;
    if (n == 0) break;
    total += n;
  }
  return total;
}

void readFile(Impretc* rc, const char* pathSetting, const char* fileName, impvaru** image, impvaru** lut,
              ZvImageType* imageType) {
  const char* paths = pathSetting != nullptr ? Zvgetenv(pathSetting) : nullptr;
  // A buffer of PATH_MAX: a longer name is refused, never cut to another file's name.
  char name[PATH_MAX];
  struct stat st;
  if (std::strlen(fileName) >= sizeof name || findfile(0, paths, fileName, name, sizeof name) != 0 ||
      ::stat(name, &st) != 0) {
    std::fprintf(stderr, "input image file not found.  filename: %s  paths: %s \n", fileName,
                 paths != nullptr ? paths : "(null)");
    *rc = -1;
    return;
  }
  const int32_t index = IrdTypeIndex(name, nullptr);
  if (index < 0) {
    *rc = -2;
    return;
  }
  public_imageread* reader = IrdOpen(name, index);
  if (reader == nullptr) {
    *rc = -3;
    return;
  }
  const image_page* page = IrdPosition(reader, 0);
  const int64_t width = page != nullptr ? page->initial.width : 0;
  const int64_t height = page != nullptr ? page->initial.height : 0;
  if (page == nullptr || width < 1 || height < 1 || width * height > VELR_MAX_PLANE_PIXELS) {
    IrdClose(reader);
    *rc = -4;
    return;
  }
  const bool grey = page->initial.model == IMAGE_MODEL_GRAY;
  image_transform want;
  clearTransform(want);
  want.format = IMAGE_COMPRESS_NONE;
  want.bitsPerSample = 8;
  if (grey) {
    want.photometric = 1;
  } else {
    want.model = IMAGE_MODEL_RGBLUT;
  }
  IrdReplaceTransform(reader, &want);

  Impretc allocRc;
  // Both buffers start zeroed: a short read or a short colour table leaves zeros, not
  // whatever the heap held, so features computed from them are the same on every run.
  if (lut != nullptr) {
    *lut = impalloc(&allocRc, 256, 3, 1, "ZvAnyread");
    if (*lut != nullptr) std::memset((*lut)->datptr, 0, 768);
  }
  *image = impalloc(&allocRc, static_cast<Imppelc>(width), static_cast<Imppelc>(height), 1, "ZvAnyread");
  if (*image == nullptr || (lut != nullptr && *lut == nullptr)) {
    IrdClose(reader);
    *rc = -5;
    return;
  }
  std::memset((*image)->datptr, 0, static_cast<size_t>((*image)->stgsize));
  if (IrdPosition(reader, 0) == nullptr) {
    IrdClose(reader);
    *rc = -5;
    return;
  }
  const int32_t wanted = static_cast<int32_t>(width * height);
  int32_t got = IrdSetPlane(reader, 0) != nullptr ? readPlane(reader, (*image)->datptr, wanted) : 0;
  if (got != wanted) {
    std::fprintf(stderr, "ZvAnyread: Size mismatch reading image %s. Wanted:%d Read:%d bytes\n", name, wanted,
                 got < 0 ? 0 : got);
  }
  if (lut != nullptr) {
    unsigned char* planar = (*lut)->datptr;
    if (grey) {
      for (int i = 0; i < 256; ++i)
        planar[i] = planar[256 + i] = planar[512 + i] = static_cast<unsigned char>(i);
    } else {
      unsigned char interleaved[768];
      std::memset(interleaved, 0, sizeof interleaved);
      if (IrdSetPlane(reader, 1) != nullptr) readPlane(reader, interleaved, 768);
      for (int i = 0; i < 256; ++i) {
        planar[i] = interleaved[3 * i];
        planar[256 + i] = interleaved[3 * i + 1];
        planar[512 + i] = interleaved[3 * i + 2];
      }
    }
  }
  IrdClose(reader);
  if (imageType != nullptr) *imageType = grey ? IMG_GREY : IMG_COLOR;
  *rc = 0;
}

void makeTestImage(Impretc* rc, const char* fileName, impvaru** image, impvaru** lut) {
  unsigned char rgb[3] = {0, 0, 0};
  if (!testImageColour(fileName, rgb)) std::fputs("generating all black test image\n", stderr);
  Impretc allocRc;
  *image = impalloc(&allocRc, 100, 100, 1, "ZvAnyread");
  if (*image == nullptr) {
    *rc = -5;
    return;
  }
  std::memset((*image)->datptr, 1, 100 * 100);
  if (lut != nullptr) {
    *lut = impalloc(&allocRc, 256, 3, 1, "ZvAnyread");
    if (*lut == nullptr) {
      *rc = -5;
      return;
    }
    for (int plane = 0; plane < 3; ++plane) std::memset((*lut)->datptr + 256 * plane, rgb[plane], 256);
  }
  *rc = 0;
}

// The output name: the path setting's value up to its first ';', directly followed by the
// file name (the value ends with its own separator), or the file name alone.
std::string outputName(const char* pathSetting, const char* fileName) {
  const char* value = pathSetting != nullptr ? Zvgetenv(pathSetting) : nullptr;
  if (value == nullptr) return fileName;
  const char* semicolon = std::strchr(value, ';');
  return std::string(value,
                     semicolon != nullptr ? static_cast<size_t>(semicolon - value) : std::strlen(value)) +
         fileName;
}

enum class WriterKind { Anywrite, Wt8bits, Wt24bits };

// Plane source over interleaved red, green, blue bytes: plane p delivers every third byte
// from byte p. The library's memory source serves one plane only, so a true-colour page
// goes through this callback instead.
struct RgbSource {
  const unsigned char* rgb;
  int32_t pels;
  int32_t next[3];
};

int32_t readRgbPlane(void* env, unsigned char* buffer, int32_t count, int32_t plane) {
  auto* s = static_cast<RgbSource*>(env);
  if (plane < 0) {
    s->next[0] = s->next[1] = s->next[2] = 0;
    return 0;
  }
  if (plane > 2 || count < 0) return -1;
  const int32_t n = std::min(count, s->pels - s->next[plane]);
  for (int32_t i = 0; i < n; ++i) buffer[i] = s->rgb[3 * static_cast<size_t>(s->next[plane] + i) + plane];
  s->next[plane] += n;
  return n;
}

// Writes one page through the library. pels holds xsize x ysize bytes (x 3 for a
// true-colour page of ZvAnywt24bits); planarLut the engine's table for palette pages.
void writeImage(Impretc* rc, WriterKind kind, const char* pathSetting, const char* fileName,
                const unsigned char* pels, const unsigned char* planarLut, int32_t xsize, int32_t ysize,
                int32_t imageType) {
  const bool palette = imageType == IMG_COLOR && kind != WriterKind::Wt24bits;
  if (fileName == nullptr || pels == nullptr || xsize < 1 || ysize < 1 ||
      static_cast<int64_t>(xsize) * ysize > VELR_MAX_PLANE_PIXELS ||
      (imageType != IMG_GREY && imageType != IMG_COLOR && imageType != IMG_BINARY) ||
      (palette && planarLut == nullptr)) {
    *rc = -1;  // nothing to write: no file is made
    return;
  }
  const std::string name = outputName(pathSetting, fileName);
  const int32_t index = IwrTypeIndex(name.c_str(), nullptr);
  if (index < 0) {
    std::fprintf(stderr, "ZvAnywrite: OutputIndex = %d\n", index);
    *rc = index;
    return;
  }
  public_imagewrite* writer = IwrOpenFile(name.c_str(), index);
  if (writer == nullptr) {
    *rc = -1;
    return;
  }
  clearTransform(writer->wrwant);
  if (imageType == IMG_BINARY) {
    writer->wrwant.bitsPerSample = 1;
    writer->wrwant.format = IMAGE_COMPRESS_GROUP4;
  } else {
    writer->wrwant.bitsPerSample = 8;
    writer->wrwant.format = IMAGE_COMPRESS_NONE;
  }
  image_transform source;
  clearTransform(source);
  source.format = IMAGE_COMPRESS_NONE;
  source.bitsPerSample = 8;
  source.width = xsize;
  source.height = ysize;
  source.orient = ZERO_ROTATION;
  int32_t pageRc;
  const int32_t pelCount = xsize * ysize;
  if (imageType != IMG_COLOR) {
    source.model = IMAGE_MODEL_GRAY;
    source.photometric = static_cast<int16_t>(kind == WriterKind::Anywrite ? 1 : 0);
    source.hres = source.vres = 100;
    pageRc = IwrWriteFromMemory(writer, const_cast<unsigned char*>(pels), pelCount, &source);
  } else if (!palette) {
    source.model = IMAGE_MODEL_RGB;
    source.photometric = 1;
    source.hres = source.vres = 300;
    RgbSource state{pels, pelCount, {0, 0, 0}};
    public_imageread* reader = IrdOpenCallback(readRgbPlane, &state, &source);
    pageRc = reader != nullptr ? IwrWriteFromFile(writer, reader, 0) : -1;
    if (reader != nullptr) IrdClose(reader);
  } else {
    source.model = IMAGE_MODEL_RGBLUT;
    source.photometric = 0;
    source.hres = source.vres = 300;
    unsigned char interleaved[768];
    for (int i = 0; i < 256; ++i) {
      interleaved[3 * i] = planarLut[i];
      interleaved[3 * i + 1] = planarLut[256 + i];
      interleaved[3 * i + 2] = planarLut[512 + i];
    }
    // The state lives on this call's stack: two threads may write colour images at once.
    f_data state{pels, interleaved, pels, interleaved, pelCount, 768};
    public_imageread* reader = IrdOpenCallback(ReadCall, &state, &source);
    pageRc = reader != nullptr ? IwrWriteFromFile(writer, reader, 0) : -1;
    if (reader != nullptr) IrdClose(reader);
  }
  const int32_t closeRc = IwrClose(writer);
  // A failed page write or close is the result; the library's success alone is 0.
  *rc = pageRc < 0 ? pageRc : closeRc;
}

}  // namespace

int32_t ReadCall(void* state, unsigned char* buffer, int32_t count, int32_t plane) {
  auto* s = static_cast<f_data*>(state);
  if (plane < 0) {
    s->imdata = s->front_imdata;
    s->lut = s->front_lut;
    return 0;
  }
  if (count < 0 || plane > 1) return -1;
  const unsigned char*& position = plane == 0 ? s->imdata : s->lut;
  const unsigned char* front = plane == 0 ? s->front_imdata : s->front_lut;
  const int32_t size = plane == 0 ? s->imdata_size : s->lut_size;
  // Never past the end of the pels or the table, whatever count the library asks for.
  const int32_t left = size - static_cast<int32_t>(position - front);
  const int32_t n = std::min(count, left > 0 ? left : 0);
  if (n > 0) std::memcpy(buffer, position, static_cast<size_t>(n));
  position += n;
  return n;
}

void ZvAnyread(Impretc* rc, const char* pathSetting, const char* fileName, impvaru** image, impvaru** lut,
               ZvImageType* imageType, char* description, int32_t* descriptionLength) {
  *image = nullptr;
  if (lut != nullptr) *lut = nullptr;
  if (fileName == nullptr) {
    *rc = -1;
    return;
  }
  if (fileName[0] == '!' && fileName[1] == '@') {
    makeTestImage(rc, fileName, image, lut);
  } else {
    readFile(rc, pathSetting, fileName, image, lut, imageType);
  }
  if (*rc == 0) readDescription(fileName, description, descriptionLength);
}

void ZvAnywrite(Impretc* rc, const char* pathSetting, const char* fileName, const impvaru* image,
                const impvaru* lut, int32_t imageType, const char*) {
  if (image == nullptr) {
    *rc = -1;
    return;
  }
  writeImage(rc, WriterKind::Anywrite, pathSetting, fileName, image->datptr,
             lut != nullptr ? lut->datptr : nullptr, image->xsize, image->ysize, imageType);
}

void ZvAnywt8bits(Impretc* rc, const char* pathSetting, const char* fileName, const unsigned char* pels,
                  const unsigned char* lut, int32_t xsize, int32_t ysize, int32_t imageType, const char*) {
  writeImage(rc, WriterKind::Wt8bits, pathSetting, fileName, pels, lut, xsize, ysize, imageType);
}

void ZvAnywt24bits(Impretc* rc, const char* pathSetting, const char* fileName, const unsigned char* pels,
                   int32_t xsize, int32_t ysize, int32_t imageType, const char*) {
  writeImage(rc, WriterKind::Wt24bits, pathSetting, fileName, pels, nullptr, xsize, ysize, imageType);
}

// ---- File utilities on engine images ----

int ZvReadImageWriteThumbnail(const char* imagename, const char* thumbname, int32_t thumbWidth,
                              int32_t thumbHeight, int pad) {
  if (thumbWidth < 1 || thumbHeight < 1) return 1;
  Impretc rc;
  impvaru* imageRaw = nullptr;
  impvaru* lutRaw = nullptr;
  ZvAnyread(&rc, "VexoImagePath", imagename, &imageRaw, &lutRaw, nullptr, nullptr, nullptr);
  ImagePtr image(imageRaw);
  ImagePtr lut(lutRaw);
  if (rc != 0 || image == nullptr || lut == nullptr) return 1;
  const float s = std::max(static_cast<float>(image->xsize) / static_cast<float>(thumbWidth),
                           static_cast<float>(image->ysize) / static_cast<float>(thumbHeight));
  int32_t width = thumbWidth;
  int32_t height = thumbHeight;
  if (!pad) {
    width = std::max(1, static_cast<int32_t>(static_cast<float>(image->xsize) / s));
    height = std::max(1, static_cast<int32_t>(static_cast<float>(image->ysize) / s));
  }
  ImagePtr thumb(impalloc(&rc, width, height, 1, "ZvReadImageWriteThumbnail"));
  ImagePtr palette(ZvCreateColorLut());
  if (thumb == nullptr || palette == nullptr) return 1;
  ZvBuildImageThumbnail(image->datptr, image->xsize, image->ysize, lut->datptr, thumb->datptr, width, height);
  ZvAnywrite(&rc, nullptr, thumbname, thumb.get(), palette.get(), IMG_COLOR, nullptr);
  return rc == 0 ? 0 : 1;  // a thumbnail that was not written is not a success
}

int ZvWriteImage(const float* image, int32_t xSize, int32_t ySize, const char* fn, const char* prefix,
                 int setScale, float minArg, float scaleArg) {
  if (image == nullptr || fn == nullptr) return -1;
  const std::string name = std::string(prefix != nullptr ? prefix : "") + fn;
  if (name.size() > 2047) return -1;
  Impretc rc;
  ImagePtr out(impalloc(&rc, xSize, ySize, 1, "WriteImage"));
  if (out == nullptr) return -1;
  const size_t count = static_cast<size_t>(xSize) * static_cast<size_t>(ySize);
  double min = minArg;
  double scale = scaleArg;
  if (!setScale) {
    const auto [lo, hi] = std::minmax_element(image, image + count);
    min = *lo;
    // A constant image has no range: every pixel becomes 0 rather than 0 x infinity.
    scale = *hi > *lo ? 255.0 / (static_cast<double>(*hi) - *lo) : 0.0;
  }
  for (size_t i = 0; i < count; ++i) {
    double v = (image[i] - min) * scale + 0.5;
    if (!std::isfinite(v)) v = 0.0;
    v = std::max(-9.2e18, std::min(9.2e18, v));
    out->datptr[i] = static_cast<unsigned char>(static_cast<int64_t>(v) & 0xFF);
  }
  ZvAnywrite(&rc, nullptr, name.c_str(), out.get(), nullptr, IMG_GREY, nullptr);
  return rc;
}
