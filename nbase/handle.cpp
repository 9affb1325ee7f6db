// handle.cpp: media handle decoding, table-name splitting and table-space lists.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kmxhandle.h"

#ifdef KMX_BUDF_BUILD
#include "kmxbudf.h"
#else
#include "kmxbrpc.h"
#endif

namespace {

// Field layout of the media handle: offset and width of each field the decoder reads.
struct Field {
  size_t offset;
  size_t width;
};
constexpr Field kIdentity{0, 33};
constexpr Field kColumn{14, 18};
#ifdef KMX_BUDF_BUILD
constexpr Field kDatabase{34, 18};  // the UDF library reads the whole database field
#else
constexpr Field kDatabase{34, 8};
#endif
constexpr Field kMetaSchema{66, 8};
constexpr Field kExtender{75, 8};
constexpr Field kBaseSuffix{84, 10};
constexpr Field kUserSchema{95, 8};
constexpr Field kUserTable{104, 18};

constexpr size_t kSeparators[] = {33, 52, 65, 74, 83, 94, 103, 122, 143};
// The decoder reads nothing at or beyond this offset.
constexpr size_t kCheckedLength = 144;

constexpr size_t kSchemaMax = 8;
constexpr size_t kTableNameMax = 18;
constexpr size_t kCreatorInputMax = 49;
constexpr size_t kTableSpaceListMax = 128;
constexpr const char kDefaultTableSpace[] = "USERSPACE1";

const char* text(const unsigned char* s) { return reinterpret_cast<const char*>(s); }

// Character classes of the handle's positions. A handle is user input (any text can be cast
// to a media type), and its fields are formatted into statement texts and table names, so
// every character must belong to its field before any field is used.
enum class Chars : char {
  hex,         // the creation time, the uniquifier and the update stamp: "%X" digits or blanks
  name,        // a name field: identifier characters or blanks
  kind,        // the kind letter
  suffix,      // a metadata table suffix: 'B' (or a blank) first, then hex digits or blanks
  suffixRest,  // the rest of a suffix
  word,        // the origin word: letters or blanks
  number,      // the partition tail: decimal digits, a sign, blanks, ':'
  separator,   // ':' (tested on its own)
};

struct Span {
  size_t offset;
  size_t width;
  Chars chars;
};

// Every position of a 198-character handle but the separators.
constexpr Span kSpans[] = {
    {0, 14, Chars::hex},        {14, 18, Chars::name},       {32, 1, Chars::kind},   {34, 18, Chars::name},
    {53, 12, Chars::hex},       {66, 8, Chars::name},        {75, 8, Chars::name},   {84, 1, Chars::suffix},
    {85, 9, Chars::suffixRest}, {95, 8, Chars::name},        {104, 18, Chars::name}, {123, 10, Chars::word},
    {133, 1, Chars::suffix},    {134, 9, Chars::suffixRest}, {144, 14, Chars::hex},  {158, 18, Chars::name},
    {176, 1, Chars::kind},      {178, 20, Chars::number},
};

bool isHexOrBlank(unsigned char c) { return c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool isNameOrBlank(unsigned char c) {
  return c == ' ' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '#' || c == '@';
}

bool belongs(unsigned char c, Chars chars) {
  switch (chars) {
    case Chars::hex:
    case Chars::suffixRest:
      return isHexOrBlank(c);
    case Chars::name:
      return isNameOrBlank(c);
    case Chars::kind:
      return std::strchr("I TRFUC", c) != nullptr && c != '\0';
    case Chars::suffix:
      return c == 'B' || c == ' ';
    case Chars::word:
      return c == ' ' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    case Chars::number:
      return c == ' ' || c == ':' || c == '-' || (c >= '0' && c <= '9');
    case Chars::separator:
      return c == ':';
  }
  return false;
}

// True when every character of the handle's first length characters belongs to its field.
bool fieldsValid(const unsigned char* handle, size_t length) {
  for (const Span& s : kSpans)
    for (size_t i = s.offset; i < s.offset + s.width && i < length; ++i)
      if (!belongs(handle[i], s.chars)) return false;
  return true;
}

// True when the handle is long enough for every field read, has all its separators, is no
// longer than a handle, and every character belongs to its field. Offset 177 ends the
// identity part: ':' before a partition tail, or a blank or the end of the text.
bool validHandle(const unsigned char* handle) {
  if (!handle) return false;
  // strnlen stops at the NUL, so a short handle is never read past its end.
  const size_t length = strnlen(text(handle), KMX_HANDLE_LENGTH + 1);
  if (length < kCheckedLength || length > KMX_HANDLE_LENGTH) return false;
  for (size_t at : kSeparators)
    if (handle[at] != ':') return false;
  if (length > 177 && handle[177] != ':' && handle[177] != ' ') return false;
  return fieldsValid(handle, length);
}

// The field's characters up to its first blank.
std::string fieldText(const unsigned char* handle, Field f) {
  std::string s(text(handle) + f.offset, f.width);
  size_t blank = s.find(' ');
  if (blank != std::string::npos) s.resize(blank);
  return s;
}

// Copies s and a NUL into out (null: nothing). The callers' buffers are sized for the
// longest text the handle layout allows.
void put(unsigned char* out, const std::string& s) {
  if (!out) return;
  std::memcpy(out, s.c_str(), s.size() + 1);
}

// Up to max characters of s, upper-cased, and a NUL into out (null: nothing).
void putUpper(unsigned char* out, const std::string& s, size_t max) {
  if (!out) return;
  size_t n = s.size() < max ? s.size() : max;
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
  ConvertToUpper(out);
}

// Up to max bytes of s and a NUL into out, whose size is max + 1.
void putCut(unsigned char* out, const std::string& s, size_t max) {
  size_t n = s.size() < max ? s.size() : max;
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
}

}  // namespace

extern "C" KMX_API int16_t _bestDecodeHandle(const unsigned char* pHandleX, unsigned char* pServerName,
                                             unsigned char* pBaseTableName, unsigned char* pAttrTableName,
                                             unsigned char* pUserTable, unsigned char* pColumn,
                                             unsigned char* pExtenderSchema, unsigned char* pExtenderName,
                                             unsigned char* pIdentity) noexcept {
  if (!validHandle(pHandleX)) return KMX_RC_BAD_HANDLE;
  try {
    put(pIdentity, std::string(text(pHandleX), kIdentity.width));
    put(pColumn, fieldText(pHandleX, kColumn));
    put(pServerName, fieldText(pHandleX, kDatabase));
    const std::string schema = fieldText(pHandleX, kMetaSchema);
    const std::string extender = fieldText(pHandleX, kExtender);
    put(pExtenderSchema, schema);
    put(pExtenderName, extender);

    std::string suffix = fieldText(pHandleX, kBaseSuffix);
    put(pBaseTableName, schema + "." + extender + suffix);
    // The attribute metadata table differs from the base one only in the suffix's first
    // letter. A blank suffix still names a table of its own.
    if (suffix.empty())
      suffix = "A";
    else
      suffix[0] = 'A';
    put(pAttrTableName, schema + "." + extender + suffix);
    put(pUserTable, fieldText(pHandleX, kUserSchema) + "." + fieldText(pHandleX, kUserTable));
    return 0;
  } catch (...) {
    return KMX_RC_NO_MEMORY;
  }
}

#ifdef KMX_BUDF_BUILD
namespace {

// The decimal number at offset of the handle, as atol reads it (0 when there is none).
long tailNumber(const unsigned char* handle, size_t offset, size_t width) {
  std::string s(text(handle) + offset, width);
  return std::strtol(s.c_str(), nullptr, 10);
}

constexpr size_t kTailSeparators[] = {177, 182, 187};

}  // namespace

// The identity reader of the UDF library also needs the partition tail: all twelve
// separators, and the key, partition and node numbers. A handle whose text ends before its 198
// characters is read as blank-padded (the key field ends in blanks, which a tool that prints a
// value without its trailing blanks leaves out, and which the database's comparisons ignore).
extern "C" KMX_API int16_t _bestGetIdentityFromHandle(const unsigned char* pHandle, unsigned char* identity,
                                                      long* pk, long* partition, long* nodenum) noexcept {
  if (!validHandle(pHandle)) return KMX_RC_BAD_HANDLE;
  static_assert(KMX_HANDLE_LENGTH == kmx::kMediaHandleLength);
  unsigned char pHandleX[KMX_HANDLE_LENGTH + 1];
  kmx::padHandle(text(pHandle), strnlen(text(pHandle), KMX_HANDLE_LENGTH), reinterpret_cast<char*>(pHandleX));
  for (size_t at : kTailSeparators)
    if (pHandleX[at] != ':') return KMX_RC_BAD_HANDLE;
  if (identity) {
    std::memset(identity, 0, kIdentity.width + 1);
    std::memcpy(identity, pHandleX, kIdentity.width);
  }
  if (pk) *pk = tailNumber(pHandleX, 188, 10);
  if (partition) *partition = tailNumber(pHandleX, 178, 4);
  if (nodenum) *nodenum = tailNumber(pHandleX, 183, 4);
  return 0;
}
#else
extern "C" KMX_API int16_t _bestGetIdentityFromHandle(const unsigned char* pHandleX,
                                                      unsigned char* identity) noexcept {
  if (!validHandle(pHandleX)) return KMX_RC_BAD_HANDLE;
  if (identity) {
    std::memcpy(identity, pHandleX, kIdentity.width);
    identity[kIdentity.width] = '\0';
  }
  return 0;
}
#endif

extern "C" KMX_API int32_t _bestDecodeTableName(const unsigned char* tableName, unsigned char* tbSchema,
                                                unsigned char* tbName) noexcept {
  if (!tableName) return KMX_RC_BAD_TABLE_NAME;
  try {
    const std::string all(text(tableName));
    size_t dot = all.find('.');
    if (dot == std::string::npos) {
      if (tbSchema) tbSchema[0] = '\0';
      putUpper(tbName, all, kTableNameMax);
      return 0;
    }
    if (dot > kSchemaMax) return KMX_RC_BAD_TABLE_NAME;
    std::string schema = all.substr(0, dot);
    schema.resize(kSchemaMax, ' ');
    putUpper(tbSchema, schema, kSchemaMax);
    putUpper(tbName, all.substr(dot + 1), kTableNameMax);
    return 0;
  } catch (...) {
    return KMX_RC_NO_MEMORY;
  }
}

extern "C" KMX_API void GetCreatorName(const unsigned char* userTable, unsigned char* creator,
                                       unsigned char* name) noexcept {
  if (creator) std::memset(creator, 0, kSchemaMax + 1);
  if (name) std::memset(name, 0, kTableNameMax + 1);
  if (!userTable) return;
  try {
    const std::string all(text(userTable), strnlen(text(userTable), kCreatorInputMax));
    size_t dot = all.find('.');
    if (dot == std::string::npos) {
      putUpper(name, all, kTableNameMax);
      return;
    }
    std::string schema = all.substr(0, dot < kSchemaMax ? dot : kSchemaMax);
    schema.resize(kSchemaMax, ' ');
    putUpper(creator, schema, kSchemaMax);
    putUpper(name, all.substr(dot + 1), kTableNameMax);
  } catch (...) {
    // Only allocation can fail here; the outputs stay cleared.
  }
}

extern "C" KMX_API void GetTableSpaces(const unsigned char* tableSpaceList, unsigned char* pMetaSp,
                                       unsigned char* pIdxSp, unsigned char* pLongSp, long size) noexcept {
  if (size < 1) return;
  unsigned char* outs[3] = {pMetaSp, pIdxSp, pLongSp};
  for (unsigned char* out : outs)
    if (out) std::memset(out, 0, static_cast<size_t>(size));
  try {
    std::string list;
    for (const unsigned char* p = tableSpaceList; p && *p && list.size() < kTableSpaceListMax; ++p)
      if (*p != ' ') list += static_cast<char>(*p);

    std::string parts[3];
    size_t first = list.find(',');
    parts[0] = list.substr(0, first);
    if (first != std::string::npos) {
      size_t second = list.find(',', first + 1);
      parts[1] = list.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
      if (second != std::string::npos) parts[2] = list.substr(second + 1);
    }
    for (int i = 0; i < 3; ++i) {
      if (!outs[i]) continue;
      putCut(outs[i], parts[i].empty() ? std::string(kDefaultTableSpace) : parts[i],
             static_cast<size_t>(size) - 1);
    }
  } catch (...) {
    // Only allocation can fail here; the outputs stay cleared.
  }
}
