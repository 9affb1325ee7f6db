// thumbnail.cpp: the thumbnail pseudo-feature. Computing it builds the engine's dithered
// palette thumbnail of an image; its byte string is that picture (width and height in host
// order, then the palette indices). It is never read back nor compared.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "image_limits.h"
#include "kmxvexo.h"

namespace {

std::once_flag thumbnailOnce;

// "WxH" as two decimal numbers separated by an x; false when it does not read so.
bool readSize(const char* text, unsigned long& width, unsigned long& height) {
  if (text == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  width = std::strtoul(text, &end, 10);
  // strtoul would accept a leading minus and wrap it to a huge value, so a sign is refused:
  // "160x120" reads 160 and 120, while "-5x5" and "160x-5" fail.
  if (end == text || *end != 'x' || errno != 0 || text[0] == '-') return false;
  const char* second = end + 1;
  if (*second == '-' || *second == '+' || *second == ' ') return false;
  height = std::strtoul(second, &end, 10);
  // Text after the height is not checked, so "100x100px" still reads as 100 by 100.
  return end != second && errno == 0;
}

}  // namespace

unsigned char* ZvThumbnailClass::thumbLut = nullptr;
ZvParameterClass ZvThumbnailClass::defaultParameters;
int32_t ZvThumbnailClass::isInitialized = 0;

// The buffer starts at the default 100 × 100 plus extraSpace bytes; with std::nothrow it may be
// null, which NewZvThumbnailClass and ComputeFeature check.
ZvThumbnailClass::ZvThumbnailClass()
    : thumbnail(nullptr), thumbnailWidth(100), thumbnailHeight(100), numberOfFeatureCodes(1) {
  std::call_once(thumbnailOnce, [] {
    thumbLut = ZvGetColorLut();
    defaultParameters.SetFeatureCodes("WxH", "100x100");
    isInitialized = 1;
  });
  thumbnail =
      new (std::nothrow) unsigned char[static_cast<size_t>(thumbnailWidth) * thumbnailHeight + extraSpace];
}

ZvThumbnailClass::~ZvThumbnailClass() { delete[] thumbnail; }

ZvInterfaceType ZvThumbnailClass::IType() const { return FeatureInterfaceType; }
const char* ZvThumbnailClass::Type() const { return "ZvThumbnailClass"; }

int ZvThumbnailClass::ComputeFeature(const ZvGenericDataClass* data, const ZvParameterClass* parmsArg) {
  const ZvParameterClass* parms = parmsArg != nullptr ? parmsArg : &defaultParameters;
  if (data == nullptr || !data->Checktype("ZvGenericImageDataClass")) return -1;
  const auto* image = static_cast<const ZvGenericImageDataClass*>(data);
  unsigned long width = thumbnailWidth, height = thumbnailHeight;
  // Without a readable "WxH" the current size stays.
  if (!readSize(parms->GetFeatureCodes("WxH"), width, height)) {
    width = thumbnailWidth;
    height = thumbnailHeight;
  }
  // Width and height must fit the 16-bit members that go into the header, and their product must
  // stay within VELR_MAX_PLANE_PIXELS.
  if (width < 1 || height < 1 || width > UINT16_MAX || height > UINT16_MAX ||
      static_cast<int64_t>(width) * static_cast<int64_t>(height) > VELR_MAX_PLANE_PIXELS)
    return -1;
  // The buffer is replaced only when the size changes or no buffer exists; if the new allocation
  // fails, the old buffer and size stay.
  if (width != thumbnailWidth || height != thumbnailHeight || thumbnail == nullptr) {
    auto* grown = new (std::nothrow) unsigned char[width * height + extraSpace];
    if (grown == nullptr) return -1;
    delete[] thumbnail;
    thumbnail = grown;
    thumbnailWidth = static_cast<uint16_t>(width);
    thumbnailHeight = static_cast<uint16_t>(height);
  }
  // The first bytes carry width and height as 16-bit values in host order; the palette indices
  // follow at offset extraSpace.
  std::memcpy(thumbnail, &thumbnailWidth, 2);
  std::memcpy(thumbnail + 2, &thumbnailHeight, 2);
  return ZvBuildImageThumbnail(image->image, static_cast<int32_t>(image->xsize),
                               static_cast<int32_t>(image->ysize), image->lut, thumbnail + extraSpace,
                               thumbnailWidth, thumbnailHeight);
}

// out points at this object's own buffer, which the destructor and a resizing ComputeFeature
// delete, so the datum is usable only until then.
int ZvThumbnailClass::ToByteString(ZvDatumClass& out) {
  if (thumbnail == nullptr) return -1;
  out.Set(static_cast<uint32_t>(thumbnailWidth) * thumbnailHeight + extraSpace, thumbnail, leaveAlone);
  return 0;
}

// A thumbnail is never decoded nor compared: reading, distance, cost and filter all return -1.
int ZvThumbnailClass::FromByteString(const ZvDatumClass&) { return -1; }

float ZvThumbnailClass::Distance(const ZvFeatureClass*, const ZvParameterClass*, float) { return -1.0f; }
float ZvThumbnailClass::ExecutionCostForDistanceFunction(const ZvFeatureClass*, const ZvParameterClass*,
                                                         float) {
  return -1.0f;
}
float ZvThumbnailClass::ExecutionCostForFilterFunction(ZvDatabaseClass&, const ZvDatumClass*, uint32_t,
                                                       const char*, const ZvParameterClass*) {
  return -1.0f;
}
int ZvThumbnailClass::FilterResult(ZvDatabaseClass&, const ZvDatumClass*, uint32_t, const char*,
                                   const ZvParameterClass*, ZvKeyDatabaseClass&) {
  return -1;
}
const char* ZvThumbnailClass::GenericDataClassname() const { return "ZvGenericImageDataClass"; }
const char* ZvThumbnailClass::ParameterClassname() const { return "ZvParameterClass"; }
ZvParameterClass* ZvThumbnailClass::GetDefaultParameters() { return &defaultParameters; }

// A feature whose constructor could not allocate the buffer is deleted, so callers get either an
// object with a buffer or nullptr.
ZvFeatureClass* NewZvThumbnailClass() {
  auto* feature = new (std::nothrow) ZvThumbnailClass();
  if (feature != nullptr && feature->thumbnail == nullptr) {
    delete feature;
    return nullptr;
  }
  return feature;
}
