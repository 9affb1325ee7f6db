// Fuzz target of the demultiplexer, the index scan and the index file reader.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mpeg_stream_int.h"

using namespace kmx::mpeg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource src(data, size);
  StreamIndex ix;
  // When the scan succeeds, the index is written as a file and parsed back with the same size and
  // arguments 1 and 2; a refused parse or a changed display value traps.
  if (buildIndex(src, ix) == 0) {
    const std::vector<uint8_t> file = serializeIndex(ix, size, 1, 2);
    StreamIndex back;
    if (!parseIndex(file.data(), file.size(), size, 1, 2, back) || back.display != ix.display)
      __builtin_trap();
    Demuxer d(src, ix.container, ix.streamId);
    // Up to four runs are read after each access point; reading the first and last byte touches
    // every run end to end.
    for (const AccessPoint& p : ix.points) {
      d.seek(p.at);
      const uint8_t* run = nullptr;
      size_t n = 0;
      Position at;
      for (int k = 0; k < 4 && d.next(run, n, at); ++k) {
        volatile uint8_t sink = run[0] ^ run[n - 1];
        (void)sink;
      }
    }
    // Every frame must map to an existing access point.
    for (uint32_t f = 0; f < ix.frames(); ++f)
      if (ix.pointFor(f) >= ix.points.size()) __builtin_trap();
  }
  StreamIndex other;
  // The raw input is also parsed as an index file, whatever the scan returned.
  parseIndex(data, size, size, 0, 0, other);
  return 0;
}
