// audio_headers_fuzz.cpp: the audio format dispatch and its readers over arbitrary bytes, once
// from a file and once from a locator whose value the input is.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "audf_int.h"

namespace {
const uint8_t* gData = nullptr;
size_t gSize = 0;
}  // namespace

// The database server's locator calls over the current input (every locator names it).
extern "C" int32_t sqludf_length(const sqludf_locator*, int64_t* length) {
  *length = static_cast<int64_t>(gSize);
  return SQLUDF_RC_OK;
}

extern "C" int32_t sqludf_substr(const sqludf_locator*, int64_t start, int64_t n, unsigned char* buffer,
                                 int64_t* returned) {
  if (start < 1 || n < 0) return SQLUDF_RC_BAD_ARGUMENT;
  const int64_t size = static_cast<int64_t>(gSize);
  const int64_t from = start - 1 < size ? start - 1 : size;
  *returned = n < size - from ? n : size - from;
  if (*returned > 0) std::memcpy(buffer, gData + from, static_cast<size_t>(*returned));
  return SQLUDF_RC_OK;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/kmx_fuzz_audio_" + std::to_string(::getpid());
  TAVOAudioAttrs attrs;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) == 0 && ok) kmx::audf::aOpenFileHeaders(path.c_str(), &attrs);
    ::unlink(path.c_str());
  }
  gData = data;
  gSize = size;
  const sqludf_locator locator = 1;
  kmx::audf::aOpenLocHeaders(&locator, &attrs);
  return 0;
}
