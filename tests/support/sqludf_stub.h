// sqludf_stub.h: the database server's locator run-time for unit tests of UDF libraries, which
// resolve these functions against the server's module: locator 7 stands for the bytes of
// gLocatorBytes, every other locator is unknown; new locators cannot be made. Include it in one
// source file of a test program.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "kmxapi.h"
#include "sqludf.h"

inline std::string gLocatorBytes;

extern "C" {
KMX_API int32_t sqludf_length(const sqludf_locator* loc, int64_t* length) {
  if (loc == nullptr || *loc != 7) return SQLUDF_RC_BAD_LOCATOR;
  *length = static_cast<int64_t>(gLocatorBytes.size());
  return SQLUDF_RC_OK;
}
KMX_API int32_t sqludf_substr(const sqludf_locator* loc, int64_t start, int64_t n, unsigned char* buffer,
                              int64_t* returned) {
  if (loc == nullptr || *loc != 7) return SQLUDF_RC_BAD_LOCATOR;
  const int64_t size = static_cast<int64_t>(gLocatorBytes.size());
  const int64_t from = start - 1 < size ? start - 1 : size;
  *returned = n < size - from ? n : size - from;
  std::memcpy(buffer, gLocatorBytes.data() + from, static_cast<size_t>(*returned));
  return SQLUDF_RC_OK;
}
KMX_API int32_t sqludf_create_locator(int32_t, sqludf_locator**) { return SQLUDF_RC_NOT_IN_CALL; }
KMX_API int32_t sqludf_append(sqludf_locator*, const unsigned char*, int64_t, int64_t*) {
  return SQLUDF_RC_NOT_IN_CALL;
}
}
