// vudf_attrs.cpp: the video attribute record's exchange form, the big-endian byte readers, the
// format words, the choice of parser by word or by first bytes, the parse of one header as the
// header preparation runs it, and the scratchpad's work record.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

#include "kmxmsg.h"
#include "kmxmsgs.h"
#include "kmxvudf.h"
#include "vudf_int.h"

namespace kmx::vudf {

// True only when all four bytes at pos lie inside the header and equal fourcc; memcmp is used, so
// fourcc needs no terminator.
bool HeaderView::tag(uint64_t pos, const char* fourcc) const {
  return has(pos, 4) && std::memcmp(data_ + pos, fourcc, 4) == 0;
}

// AVI chunk fields are little-endian: bytes 01 02 03 04 give 0x04030201. When the bytes run past
// the header it returns false and *v is left untouched.
bool HeaderView::le32(uint64_t pos, uint32_t* v) const {
  if (!has(pos, 4)) return false;
  const unsigned char* p = data_ + pos;
  *v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
       static_cast<uint32_t>(p[3]) << 24;
  return true;
}

// Little-endian as well: bytes 34 12 give 0x1234.
bool HeaderView::le16(uint64_t pos, uint16_t* v) const {
  if (!has(pos, 2)) return false;
  *v = static_cast<uint16_t>(data_[pos] | data_[pos + 1] << 8);
  return true;
}

}  // namespace kmx::vudf

namespace {

// The accepted words and the parser each selects.
struct FormatWord {
  const char* word;
  int32_t parser;
};
// The six MPEG spellings all select the MPEG-1 parser. The stored name comes from the word,
// through mpegName, and not from the parser. Matching is exact and case-sensitive.
constexpr FormatWord kWords[] = {
    {"MPEG1", KMX_V_PARSER_MPEG1}, {"MPG1", KMX_V_PARSER_MPEG1},  {"MPEG", KMX_V_PARSER_MPEG1},
    {"MPG", KMX_V_PARSER_MPEG1},   {"MPEG2", KMX_V_PARSER_MPEG1}, {"MPG2", KMX_V_PARSER_MPEG1},
    {"AVI", KMX_V_PARSER_AVI},     {"QT", KMX_V_PARSER_QT},
};

// The name an MPEG-1 parse stores in FORMAT and COMPRESSION for a word (empty: identified).
const char* mpegName(const char* word) {
  // A missing word (parser chosen by the first bytes), "MPEG" or "MPG" stores "MPEG". "MPEG2" or
  // "MPG2" stores "MPEG2", and any other word, such as "MPG1", stores "MPEG1".
  if (word == nullptr || *word == '\0' || std::strcmp(word, "MPEG") == 0 || std::strcmp(word, "MPG") == 0)
    return "MPEG";
  if (std::strcmp(word, "MPEG2") == 0 || std::strcmp(word, "MPG2") == 0) return "MPEG2";
  return "MPEG1";
}

}  // namespace

using kmx::vudf::setCatalogue;

extern "C" {

// The MPEG-1 sequence header start code, which identifies an unnamed header by its first four
// bytes.
const unsigned char mpeg_s[4] = {0x00, 0x00, 0x01, 0xB3};

// Big-endian, the opposite order to HeaderView's readers: bytes 01 02 give 0x0102. There is no
// bounds check, so two bytes (four for GET_ULONG) must be readable.
KMX_API uint16_t GET_USHORT(const unsigned char* p) noexcept {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

KMX_API uint32_t GET_ULONG(const unsigned char* p) noexcept {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// Upper-cases the word in place, so "mpeg1" passes and later matches kWords exactly. A null or
// empty word is accepted: the parser is then chosen from the bytes.
KMX_API int32_t vCheckFormatWord(char* word) noexcept {
  if (word == nullptr) return 0;
  for (char* c = word; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  if (*word == '\0') return 0;
  for (const FormatWord& w : kWords)
    if (std::strcmp(word, w.word) == 0) return 0;
  return KMX_V_RC_FORMAT;
}

// A non-empty word decides alone, and an unknown word fails without the bytes being examined.
// Otherwise the bytes are checked in order: MPEG start code at 0, then "mdat" at 4, then "AVI " at
// 8.
KMX_API int32_t vChooseParser(const char* word, const unsigned char* header, uint32_t headerSize) noexcept {
  if (word != nullptr && *word != '\0') {
    for (const FormatWord& w : kWords)
      if (std::strcmp(word, w.word) == 0) return w.parser;
    return KMX_V_RC_FORMAT;
  }
  const kmx::vudf::HeaderView h(header, headerSize);
  if (h.has(0, 4) && std::memcmp(header, mpeg_s, 4) == 0) return KMX_V_PARSER_MPEG1;
  if (h.tag(4, "mdat")) return KMX_V_PARSER_QT;
  if (h.tag(8, "AVI ")) return KMX_V_PARSER_AVI;
  return KMX_V_RC_FORMAT;
}

KMX_API int32_t vParseHeader(const char* word, PTAVOVideoAttrs attrs, VHdrInstance* inst, char* sqlstate,
                             char* msgtext) noexcept {
  // inst is dereferenced unchecked and must not be null.
  const int32_t parser = vChooseParser(word, inst->pHeader, inst->ulHeaderSize);
  int32_t rc = 0;
  switch (parser) {
    case KMX_V_PARSER_MPEG1:
      rc = vOpenMPEG1Headers(attrs, inst);
      if (rc != 0) {
        setCatalogue(sqlstate, msgtext, "38V03", 105, KMX0105E_msg);
        return rc;
      }
      // Written after the parse, so these names replace what vOpenMPEG1Headers stored; snprintf
      // keeps at most 8 characters and a terminator.
      std::snprintf(attrs->cFormat, sizeof attrs->cFormat, "%s", mpegName(word));
      std::snprintf(attrs->cCompressType, sizeof attrs->cCompressType, "%s", mpegName(word));
      return 0;
    case KMX_V_PARSER_AVI:
      rc = vOpenAVIHeaders(attrs, inst, 0);
      if (rc != 0) setCatalogue(sqlstate, msgtext, "38V05", 106, KMX0106E_msg);
      return rc;
    case KMX_V_PARSER_QT:
      rc = vOpenQTHeaders(attrs, inst);
      if (rc != 0) setCatalogue(sqlstate, msgtext, "38V06", 106, KMX0106E_msg);
      return rc;
    // Also reached when vChooseParser returns KMX_V_RC_FORMAT.
    default:
      setCatalogue(sqlstate, msgtext, "38600", 103, KMX0103E_msg);
      return KMX_V_RC_FORMAT;
  }
}

KMX_API _VideoPad* _vVideoPad(const SCRATCHPAD* scratch) noexcept {
  if (scratch == nullptr) return nullptr;
  _VideoPad* p = nullptr;
  // The pad pointer is stored as raw bytes in the scratchpad, and memcpy puts no alignment demand
  // on that offset.
  std::memcpy(&p, scratch->data + KMX_SP_MEDIA, sizeof p);
  return p;
}

KMX_API void _vSetVideoPad(SCRATCHPAD* scratch, _VideoPad* pad) noexcept {
  // Storing nullptr clears the slot; runGetter's null check after getterFinal depends on it.
  if (scratch != nullptr) std::memcpy(scratch->data + KMX_SP_MEDIA, &pad, sizeof pad);
}

}  // extern "C"
