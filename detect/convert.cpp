// convert.cpp: calls of the image converter ANYMAIN under one process-wide lock.
#include <mutex>

#include "convert_int.h"
#include "velloran.h"

namespace kmx::shot {

int32_t convert(const char* parms, const unsigned char* in, size_t inLen, unsigned char* out,
                uint32_t* outLen) {
  static std::mutex lock;
  const std::lock_guard<std::mutex> hold(lock);
  if (inLen > INT32_MAX || (out && (!outLen || *outLen > INT32_MAX))) return -1;
  int32_t inlen = static_cast<int32_t>(inLen);
  int32_t outlen = out ? static_cast<int32_t>(*outLen) : 0;
  int32_t reason = 0;
  // ANYMAIN only reads the input buffer; it takes it as non-const.
  const int32_t rc =
      ANYMAIN(parms, &inlen, const_cast<unsigned char*>(in), out ? &outlen : nullptr, out, &reason);
  if (rc == 0 && out) {
    if (outlen < 0 || static_cast<uint32_t>(outlen) > *outLen) return -1;
    *outLen = static_cast<uint32_t>(outlen);
  }
  return rc;
}

}  // namespace kmx::shot
