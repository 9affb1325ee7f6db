// base_classes.cpp: the engine's root class, datums, growable strings and the defaults of
// the abstract feature (global feature information counters, hex text form).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kmxvexo.h"

namespace {

// Lowercase hex digits indexed by a 4-bit nibble, used by both EncodeAndConcat and ToAsciiString,
// so both give the same text: byte 0xA7 becomes "a7".
constexpr char kHexDigits[] = "0123456789abcdef";

// Releases p the way its mark says.
void releaseByMark(void* p, storageEnum mark) {
  // A null pointer releases nothing whatever its mark, so a datum whose pointer is already null
  // can be cleaned again.
  if (p == nullptr) return;
  // The mark must match how p was obtained: malloc memory goes to free, a single new to delete,
  // new[] to delete[]; leaveAlone leaves ownership with the caller.
  switch (mark) {
    case mallocStorage:
      std::free(p);
      break;
    case newStorage:
      delete static_cast<unsigned char*>(p);
      break;
    case newArrayStorage:
      delete[] static_cast<unsigned char*>(p);
      break;
    case leaveAlone:
      break;
  }
}

}  // namespace

// ---- ZvBaseClass ----

ZvBaseClass::~ZvBaseClass() = default;

// Type() is virtual, so the name is compared with the most derived class's name; a null name gives
// 0.
int ZvBaseClass::Checktype(const char* name) const {
  return name != nullptr && std::strcmp(name, Type()) == 0 ? 1 : 0;
}

// ---- ZvDatumClass ----

ZvDatumClass::ZvDatumClass()
    : size(0), bytes(nullptr), format(nullptr), bytesStorageFrom(leaveAlone), formatStorageFrom(leaveAlone) {}

// Delegating to the default constructor first means operator= finds null pointers marked
// leaveAlone, so its reset releases nothing.
ZvDatumClass::ZvDatumClass(const ZvDatumClass& other) : ZvDatumClass() { *this = other; }

ZvDatumClass::~ZvDatumClass() {
  CleanupBytes();
  CleanupFormat();
}

ZvInterfaceType ZvDatumClass::IType() const { return DatumInterfaceType; }
const char* ZvDatumClass::Type() const { return "ZvDatumClass"; }
int ZvDatumClass::Checktype(const char* name) const { return ZvBaseClass::Checktype(name); }

// The old bytes are released by their own mark before the new pointer is stored; the new bytes are
// not copied, and the datum releases them later by the given mark.
void ZvDatumClass::Set(uint32_t newSize, const void* newBytes, storageEnum storage) {
  CleanupBytes();
  size = newSize;
  bytes = static_cast<unsigned char*>(const_cast<void*>(newBytes));
  bytesStorageFrom = storage;
}

void ZvDatumClass::Get(uint32_t& outSize, unsigned char*& outBytes) const {
  outSize = size;
  outBytes = bytes;
}

void ZvDatumClass::Get(uint32_t& outSize, char*& text) const {
  outSize = size;
  text = reinterpret_cast<char*>(bytes);
}

void ZvDatumClass::Get(uint32_t& outSize, void*& outBytes) const {
  outSize = size;
  outBytes = bytes;
}

void ZvDatumClass::SetFormatInfo(const char* newFormat, storageEnum storage) {
  CleanupFormat();
  format = const_cast<char*>(newFormat);
  formatStorageFrom = storage;
}

const char* ZvDatumClass::GetFormatInfo() const { return format; }

void ZvDatumClass::CleanupBytes() { releaseByMark(bytes, bytesStorageFrom); }
void ZvDatumClass::CleanupFormat() { releaseByMark(format, formatStorageFrom); }

// A deep copy: both buffers are first reset, releasing this datum's old ones by their marks. The
// bytes are copied only when they are non-null with size above 0, so an empty source leaves size 0
// and null bytes. The format is copied with its terminating NUL.
ZvDatumClass& ZvDatumClass::operator=(const ZvDatumClass& other) {
  if (this == &other) return *this;
  Set(0, nullptr, leaveAlone);
  SetFormatInfo(nullptr, leaveAlone);
  if (other.bytes != nullptr && other.size > 0) {
    auto* copy = new unsigned char[other.size];
    std::memcpy(copy, other.bytes, other.size);
    Set(other.size, copy, newArrayStorage);
  }
  if (other.format != nullptr) {
    const size_t n = std::strlen(other.format) + 1;
    auto* copy = new char[n];
    std::memcpy(copy, other.format, n);
    SetFormatInfo(copy, newArrayStorage);
  }
  return *this;
}

// ---- ZvStringClass ----

ZvStringClass::ZvStringClass(const char* text, int32_t destructorDeleteArg)
    : allocatedSize(64), currentSize(0), buffer(nullptr), destructorDelete(destructorDeleteArg) {
  // currentSize counts the NUL, and the room is twice that: "abc" gives currentSize 4 and
  // allocatedSize 8. Without text there are 64 bytes and currentSize stays 0.
  if (text != nullptr) {
    currentSize = static_cast<uint32_t>(std::strlen(text) + 1);
    allocatedSize = 2 * currentSize;
  }
  buffer = new char[allocatedSize];
  buffer[0] = '\0';
  if (text != nullptr) std::memcpy(buffer, text, currentSize);
}

// A size of 0 becomes 1, so buffer[0] can still hold the terminator.
ZvStringClass::ZvStringClass(uint32_t sizeArg, int32_t destructorDeleteArg)
    : allocatedSize(sizeArg == 0 ? 1 : sizeArg),
      currentSize(0),
      buffer(new char[allocatedSize]),
      destructorDelete(destructorDeleteArg) {
  buffer[0] = '\0';
}

// When destructorDelete is zero, the buffer is not released here.
ZvStringClass::~ZvStringClass() {
  if (destructorDelete != 0) delete[] buffer;
}

// Growth at least doubles: with allocatedSize 8, n 10 gives 16 and n 40 gives 40. At least one
// byte is copied, so an empty string's terminator carries over.
void ZvStringClass::IncreaseSpace(uint32_t n) {
  if (allocatedSize >= n) return;
  const uint32_t grown = n > 2 * allocatedSize ? n : 2 * allocatedSize;
  auto* bigger = new char[grown];
  std::memcpy(bigger, buffer, currentSize > 0 ? currentSize : 1);
  delete[] buffer;
  buffer = bigger;
  allocatedSize = grown;
}

ZvStringClass& ZvStringClass::operator=(const char* text) {
  const uint32_t n = static_cast<uint32_t>(std::strlen(text) + 1);
  IncreaseSpace(n);
  std::memcpy(buffer, text, n);
  currentSize = n;
  return *this;
}

// An empty string counts as 1 (just its NUL), so the text overwrites the old terminator at used-1:
// "abc" (currentSize 4) plus "de" writes from index 3 and leaves currentSize 6.
ZvStringClass& ZvStringClass::operator+=(const char* text) {
  const uint32_t length = static_cast<uint32_t>(std::strlen(text));
  const uint32_t used = currentSize > 0 ? currentSize : 1;
  IncreaseSpace(used + length);
  std::memcpy(buffer + used - 1, text, length + 1);
  currentSize = used + length;
  return *this;
}

// Each byte becomes two hex characters written over the old terminator; used already counts the
// NUL, so used + 2n is enough room. The result is 0 whatever the data.
int ZvStringClass::EncodeAndConcat(const unsigned char* data, uint32_t n) {
  const uint32_t used = currentSize > 0 ? currentSize : 1;
  IncreaseSpace(used + 2 * n);
  char* out = buffer + used - 1;
  for (uint32_t i = 0; i < n; ++i) {
    *out++ = kHexDigits[data[i] >> 4];
    *out++ = kHexDigits[data[i] & 0x0F];
  }
  *out = '\0';
  currentSize = used + 2 * n;
  return 0;
}

uint32_t ZvStringClass::GetSize() const { return currentSize; }

// A string that was never given text has currentSize 0 and yields null, not its empty buffer.
ZvStringClass::operator char*() const { return currentSize == 0 ? nullptr : buffer; }

// ---- ZvFeatureClass defaults ----

ZvFeatureClass::~ZvFeatureClass() = default;

// The block holds seven decimal counters as text. Kind changes at most two of them, and all seven
// are written back as zero-padded ten-digit fields separated by single spaces.
int ZvFeatureClass::UpdateGlobalFeatureInfo(ZvDatumClass& info, GlobalFeatureInfoEnum kind) const {
  uint32_t c[7] = {0, 0, 0, 0, 0, 0, 0};
  // Parse at most size bytes: a stored block need not hold a terminating zero (a damaged
  // record, or a class that overwrites the terminator), so never scan past the datum.
  if (info.bytes != nullptr && info.size > 0) {
    const unsigned char* p = info.bytes;
    const unsigned char* end = p + info.size;
    // Parsing stops at the first field that does not start with a digit after whitespace; that
    // counter and the ones after it stay 0.
    for (int i = 0; i < 7; ++i) {
      while (p < end && *p != '\0' && std::strchr(" \t\n\r\f\v", *p) != nullptr) ++p;
      if (p >= end || *p < '0' || *p > '9') break;
      uint64_t v = 0;
      while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;  // only a damaged block holds more than 32 bits
        ++p;
      }
      c[i] = static_cast<uint32_t>(v);
    }
  }
  switch (kind) {
    case Insert:
      ++c[0];
      break;
    case Delete:
      --c[0];
      break;
    case indexInsert:
      ++c[1];
      break;
    case indexDelete:
      --c[1];
      break;
    case indexReset:
      c[1] = 0;
      c[2] = 0;
      break;
    case indexIncrReset:
      c[2] = 0;
      break;
    case deltaSinceIndex:
      // Nothing is counted until an index count exists: with c[1] at 0, c[2] is left unchanged.
      if (c[1] != 0) ++c[2];
      break;
    case distTableReset:
      c[3] = 0;
      break;
    case deltaSinceDistTable:
      ++c[3];
      break;
  }
  char text[kZvDefaultGlobalInfoSize + 16];
  // A 32-bit counter has at most 10 digits, so the text is always 7×10 digits plus 6 spaces, which
  // is 76 characters.
  const int n = std::snprintf(
      text, sizeof text, "%010lu %010lu %010lu %010lu %010lu %010lu %010lu", static_cast<unsigned long>(c[0]),
      static_cast<unsigned long>(c[1]), static_cast<unsigned long>(c[2]), static_cast<unsigned long>(c[3]),
      static_cast<unsigned long>(c[4]), static_cast<unsigned long>(c[5]), static_cast<unsigned long>(c[6]));
  // The catalog allocates SizeofGlobalFeatureInfo bytes; a smaller block is refused rather
  // than overrun.
  if (info.bytes == nullptr || info.size < static_cast<uint32_t>(n) + 1) return -1;
  // The copy includes the NUL, so the block must hold n+1 bytes, which is 77.
  std::memcpy(info.bytes, text, static_cast<size_t>(n) + 1);
  return 0;
}

uint32_t ZvFeatureClass::SizeofGlobalFeatureInfo() const { return kZvDefaultGlobalInfoSize; }

int ZvFeatureClass::GetDimension() const { return 0; }

int ZvFeatureClass::ParameterUpdateFromGlobalInfo(ZvParameterClass&, const ZvDatumClass&) const { return 0; }

Boolean ZvFeatureClass::IsSubPartFeature() const { return False; }

// The hex form is built from ToByteString's bytes: {0x01, 0xff} becomes "01ff" with size 5. A
// nonzero code from ToByteString is returned and out is left untouched. Otherwise out owns the new
// text under newArrayStorage, and scratch releases its bytes by their mark on return.
int ZvFeatureClass::ToAsciiString(ZvDatumClass& out) {
  ZvDatumClass scratch;
  const int rc = ToByteString(scratch);
  if (rc != 0) return rc;
  const uint32_t n = scratch.size;
  auto* text = new char[2 * static_cast<size_t>(n) + 1];
  for (uint32_t i = 0; i < n; ++i) {
    text[2 * i] = kHexDigits[scratch.bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[scratch.bytes[i] & 0x0F];
  }
  text[2 * static_cast<size_t>(n)] = '\0';
  out.Set(2 * n + 1, text, newArrayStorage);
  return 0;
}
