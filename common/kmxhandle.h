// kmxhandle.h: a media handle's text as the database holds it. A handle is 198 characters whose
// last ones are often blanks (the key field of its partition tail); a tool that prints a value
// without its trailing blanks (rql sql does) gives a shorter text, which the database's own
// comparisons take for the same value. Every road that reads a handle (the UDFs, the identity
// reader, the image-query requests, the catalog's keys) takes it blank-padded to its 198
// characters through this one rule, so that the short text is the same handle everywhere.
#ifndef KMX_COMMON_KMXHANDLE_H
#define KMX_COMMON_KMXHANDLE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "kmxapi.h"

namespace kmx {

// Characters of a media handle, without its NUL.
constexpr size_t kMediaHandleLength = 198;

// Copies the length characters of text (at most kMediaHandleLength are taken) into out, which
// holds kMediaHandleLength + 1 bytes, blank-pads them to kMediaHandleLength characters and ends
// them with a NUL.
KMX_API void padHandle(const char* text, size_t length, char* out) noexcept;

// A handle's text as its 198 characters: a shorter text blank-padded (padHandle); a text of 198
// characters or more, or one holding a NUL (no handle), as it stands.
inline std::string paddedHandle(std::string_view text) {
  if (text.size() >= kMediaHandleLength || text.find('\0') != std::string_view::npos)
    return std::string(text);
  char out[kMediaHandleLength + 1];
  padHandle(text.data(), text.size(), out);
  return std::string(out, kMediaHandleLength);
}

}  // namespace kmx

#endif
