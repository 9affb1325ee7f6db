// packet_decoder_fuzz.cpp: fuzz target of the packet decoder. The input is what a peer
// sends on a connection: it is received packet by packet, exactly as a handler receives
// it, and each packet is read with a sequence of field reads that its own first payload
// bytes choose. Nothing may crash, read out of bounds or allocate beyond the limits.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "byte_connection.h"
#include "connection.h"
#include "packet.h"

namespace {

void readFields(CommPacket& p) {
  uint8_t plan[8] = {};
  p.nextBlock(8L, plan);
  for (uint8_t op : plan) {
    switch (op % 7) {
      case 0:
        (void)p.next16();
        break;
      case 1:
        (void)p.nextu16();
        break;
      case 2:
        (void)p.next32();
        break;
      case 3:
        (void)p.nextu32();
        break;
      case 4:
        (void)p.nextString();
        break;
      case 5: {
        char buf[64];
        p.nextBlock(static_cast<long>(op % 64), buf);
        break;
      }
      case 6:
        p.skipBlock(op);
        break;
    }
  }
  CommPacket copy(p);  // and the copy of what was received
  (void)copy.nextString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;  // inputs above 1 MiB tell nothing new
  kmxfuzz::ByteConnection c(data, size, true);
  for (int i = 0; i < 64; ++i) {
    std::unique_ptr<CommPacket> p(c.receive());
    if (!p) break;
    readFields(*p);
  }
  return 0;
}
