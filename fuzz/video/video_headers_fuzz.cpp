// video_headers_fuzz.cpp: the video header identification and the MPEG-1, AVI and QuickTime
// parsers over arbitrary header bytes, as the header preparation runs them on a locator's
// first bytes: the first input byte chooses the format word, the second and third a content
// length (the header's own length, or a longer content), the rest is the header. A stream
// whose header gives no playing time then has its pictures counted over the same bytes, as the
// whole content.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kmxvudf.h"

namespace {

struct Whole {
  const uint8_t* data;
  size_t size;
};

int64_t readWhole(void* context, uint64_t offset, unsigned char* buffer, uint32_t n) {
  const auto* w = static_cast<const Whole*>(context);
  if (offset >= w->size) return 0;
  const size_t k = w->size - offset < n ? w->size - offset : n;
  std::memcpy(buffer, w->data + offset, k);
  return static_cast<int64_t>(k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const char* const kWords[] = {"", "MPEG", "MPEG1", "MPEG2", "AVI", "QT"};
  char word[9];
  std::strcpy(word, kWords[data[0] % 6]);
  const uint32_t extra = static_cast<uint32_t>(data[1]) << 16 | static_cast<uint32_t>(data[2]) << 8;
  data += 3;
  size -= 3;
  const size_t n = size < KMX_V_HEADER_MAX ? size : KMX_V_HEADER_MAX;
  // The header holds exactly the content's first n bytes; a longer content adds length only.
  auto* buf = static_cast<unsigned char*>(std::malloc(n ? n : 1));
  if (buf == nullptr) return 0;
  if (n) std::memcpy(buf, data, n);
  auto* inst = static_cast<VHdrInstance*>(std::calloc(1, sizeof(VHdrInstance)));
  if (inst == nullptr) {
    std::free(buf);
    return 0;
  }
  const uint32_t length = n < KMX_V_HEADER_MAX ? static_cast<uint32_t>(n) : static_cast<uint32_t>(n) + extra;
  vGetVideoBlobHeader(length, buf, inst);
  _TAVOVideoAttrs attrs;
  char state[6] = "00000";
  char msg[71] = "";
  Whole whole{data, size};
  if (vCheckFormatWord(word) == 0 && vParseHeader(word, &attrs, inst, state, msg) == 0)
    vCountMPEG1Pictures(&attrs, inst, readWhole, &whole);
  vCleanUp(inst);
  return 0;
}
