// handle_build.cpp: writing media handles: the new handle of an import, the handles derived
// for a change, the uniquifier of a new identity and its renewal after a duplicate staging key.
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "budf_int.h"
#include "kmxhandle.h"

#pragma weak sqludf_identity_uniquifier

namespace {

using kmx::budf::putField;

constexpr size_t kSeparators[] = {33, 52, 65, 74, 83, 94, 103, 122, 143, 177, 182, 187};

// Seconds since 1970 and the millisecond of the current time.
void now(long* seconds, long* millisecond) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  if (seconds) *seconds = static_cast<long>(tv.tv_sec);
  if (millisecond) *millisecond = static_cast<long>(tv.tv_usec / 1000);
}

// The uniquifier of a new identity (six hex digits beside the seconds), for imports, copies and
// the import's retry alike: the server module's (sqludf_identity_uniquifier), the database's count
// of identities through a keyed permutation of 24 bits. So two identities of the same second are
// distinct unless 2^24 identities were made in the database between them, and nothing another user
// sees (the time, a back end's process id, her own identities) tells the next one, while an
// identity names the staged rows of an import or a copy whose statement still runs.
// Where no module answers (outside the server, or in a read-only transaction, which can store
// nothing it makes) the bits come from the kernel's random source; two that meet there are told
// apart by the staging table's unique key.
unsigned long uniquifier() {
  uint32_t bits = 0;
  if (sqludf_identity_uniquifier && sqludf_identity_uniquifier(&bits) == SQLUDF_RC_OK)
    return bits & 0xFFFFFFu;
  for (;;) {
    const ssize_t n = ::getrandom(&bits, sizeof bits, 0);
    if (n == static_cast<ssize_t>(sizeof bits)) break;
    if (n < 0 && errno != EINTR) {
      // No random source at all: a value from the clock and the address space, never a fixed one.
      struct timespec ts;
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      bits = static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ts) >> 4);
      break;
    }
  }
  return bits & 0xFFFFFFu;
}

// "%X" of value, its last max characters at most.
std::string hexTail(unsigned long value, size_t max) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lX", value);
  std::string s(buf);
  return s.size() > max ? s.substr(s.size() - max) : s;
}

// A name for a handle field: at most width characters (a longer name would run into the next
// field), and a name that would not pass the decoder is left out.
std::string fieldName(const char* s, size_t width) {
  std::string out;
  for (const char* p = s; p && *p && out.size() < width; ++p) out += *p;
  return out;
}

// The derived-handle builders: the kind letter and origin word of each change.
struct Change {
  char kind;
  const char* word;  // ten characters
};
constexpr Change kUpdate{'U', "Update    "};
constexpr Change kThumbnail{'T', "Thumbnail "};
constexpr Change kReplace{'R', "Replace   "};
constexpr Change kComment{'F', "Comment   "};

int16_t derive(const unsigned char* pHandle, unsigned char* pNewHandle, unsigned char* pNewIdentity,
               const Change& c) {
  unsigned char identity[34];
  if (_bestGetIdentityFromHandle(pHandle, identity, nullptr, nullptr, nullptr) != 0) return KMX_RC_BAD_HANDLE;
  if (pNewIdentity) std::memcpy(pNewIdentity, identity, sizeof identity);
  if (!pNewHandle) return 0;
  // The handle as its 198 characters: one whose text ends before them is blank-padded, as the
  // identity reader reads it.
  static_assert(kmx::budf::kHandleSize == kmx::kMediaHandleLength + 1);
  unsigned char source[kmx::budf::kHandleSize];
  const char* text = reinterpret_cast<const char*>(pHandle);
  kmx::padHandle(text, strnlen(text, kmx::kMediaHandleLength), reinterpret_cast<char*>(source));
  unsigned char stamp[12];
  std::memcpy(stamp, source + 53, sizeof stamp);
  std::memcpy(pNewHandle, source, kmx::budf::kHandleSize - 1);
  pNewHandle[kmx::budf::kHandleSize - 1] = '\0';
  putField(pNewHandle, 123, c.word, 10);
  pNewHandle[32] = static_cast<unsigned char>(c.kind);
  if (pNewIdentity) pNewIdentity[32] = static_cast<unsigned char>(c.kind);
  // The column's change triggers act only when the stamp differs from the stored handle's, so
  // a stamp equal to the one before (a change in the same millisecond of a second as the last,
  // or at millisecond 0 after an import, whose stamp is "0") would drop the change silently.
  long ms = 0;
  now(nullptr, &ms);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::memset(pNewHandle + 53, ' ', 12);
    putField(pNewHandle, 53, hexTail(static_cast<unsigned long>((ms + attempt) % 1000), 12), 12);
    if (std::memcmp(pNewHandle + 53, stamp, sizeof stamp) != 0) break;
  }
  return 0;
}

}  // namespace

unsigned long kmx::budf::identityUniquifier() { return uniquifier(); }

extern "C" KMX_API void _bestGetRandomNumber(long* number) noexcept {
  if (number) now(nullptr, number);
}

extern "C" KMX_API int16_t _bestBuildHandleForImport(
    const DATABASE_INFO* pDataBaseInfo, SCRATCHPAD* /*scratch*/, const unsigned char* pExtenderSchema,
    const unsigned char* pExtenderName, unsigned char* pHandle, unsigned char* pIdentity) noexcept {
  if (!pHandle) return 0;
  long seconds = 0;
  now(&seconds, nullptr);
  std::memset(pHandle, ' ', kmx::budf::kHandleSize - 1);
  for (size_t at : kSeparators) pHandle[at] = ':';
  pHandle[kmx::budf::kHandleSize - 1] = '\0';
  putField(pHandle, 0, hexTail(static_cast<unsigned long>(seconds), 8), 8);
  putField(pHandle, 8, hexTail(uniquifier(), 6), 6);
  const char* s = reinterpret_cast<const char*>(pExtenderSchema);
  const char* e = reinterpret_cast<const char*>(pExtenderName);
  if (pDataBaseInfo && pDataBaseInfo->columnName[0])
    putField(pHandle, 14, fieldName(pDataBaseInfo->columnName, 18), 18);
  pHandle[32] = 'I';
  if (pDataBaseInfo) putField(pHandle, 34, fieldName(pDataBaseInfo->rqlextServer, 18), 18);
  pHandle[53] = '0';
  putField(pHandle, 66, fieldName(s, 8), 8);
  putField(pHandle, 75, fieldName(e, 8), 8);
  putField(pHandle, 123, "via Import", 10);
  if (pDataBaseInfo) {
    putField(pHandle, 95, fieldName(pDataBaseInfo->tableSchema, 8), 8);
    putField(pHandle, 104, fieldName(pDataBaseInfo->tableName, 18), 18);
  }
  // The staged rows of an import sit under the first 14 characters and 19 blanks, whatever
  // column DBINFO names: the column triggers and DeleteData look them up so.
  if (pIdentity) {
    std::memcpy(pIdentity, pHandle, 14);
    std::memset(pIdentity + 14, ' ', 19);
  }
  std::string line = "BuildHandleForImport:\n";
  line.append(reinterpret_cast<const char*>(pHandle), 33);
  line += "\n  ";
  line.append(reinterpret_cast<const char*>(pHandle), kmx::budf::kHandleSize - 1);
  line += "\n";
  kmx::budf::debugLog(line);
  pHandle[178] = '0';
  pHandle[183] = '0';
  pHandle[188] = '0';
  return 0;
}

extern "C" KMX_API int16_t _bestBuildHandleForUpdate(const unsigned char* pHandle, unsigned char* pNewHandle,
                                                     unsigned char* pNewIdentity) noexcept {
  return derive(pHandle, pNewHandle, pNewIdentity, kUpdate);
}

extern "C" KMX_API int16_t _bestBuildHandleForThumbnail(const unsigned char* pHandle,
                                                        unsigned char* pNewHandle,
                                                        unsigned char* pNewIdentity) noexcept {
  return derive(pHandle, pNewHandle, pNewIdentity, kThumbnail);
}

extern "C" KMX_API int16_t _bestBuildHandleForContent(const unsigned char* pHandle, unsigned char* pNewHandle,
                                                      unsigned char* pNewIdentity) noexcept {
  return derive(pHandle, pNewHandle, pNewIdentity, kReplace);
}

extern "C" KMX_API int16_t _bestBuildHandleForReplace(const unsigned char* pHandle, unsigned char* pNewHandle,
                                                      unsigned char* pNewIdentity) noexcept {
  return derive(pHandle, pNewHandle, pNewIdentity, kReplace);
}

extern "C" KMX_API int16_t _bestBuildHandleForComment(const unsigned char* pHandle, unsigned char* pNewHandle,
                                                      unsigned char* pNewIdentity) noexcept {
  return derive(pHandle, pNewHandle, pNewIdentity, kComment);
}

extern "C" KMX_API void FixRandom(unsigned char* identity, unsigned char* handle) noexcept {
  if (!identity) return;
  char digits[7] = {0};
  std::memcpy(digits, identity + 8, 6);
  unsigned long value = std::strtoul(digits, nullptr, 16) + 1;
  std::memset(identity + 8, ' ', 6);
  putField(identity, 8, hexTail(value, 6), 6);
  // Only the time and uniquifier change: an import's staging identity has blanks where the
  // handle may already carry the column name.
  if (handle) std::memcpy(handle, identity, 14);
}
