// kmxhandle.cpp: a media handle's text blank-padded to its 198 characters.
#include "kmxhandle.h"

#include <cstring>

namespace kmx {

void padHandle(const char* text, size_t length, char* out) noexcept {
  if (!text) length = 0;
  if (length > kMediaHandleLength) length = kMediaHandleLength;
  if (length > 0) std::memcpy(out, text, length);
  std::memset(out + length, ' ', kMediaHandleLength - length);
  out[kMediaHandleLength] = '\0';
}

}  // namespace kmx
