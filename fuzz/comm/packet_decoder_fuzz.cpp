// packet_decoder_fuzz.cpp: fuzz target of the packet decoder. The input is what a peer
// sends on a connection: it is received packet by packet, exactly as a handler receives
// it, and each packet is read with a sequence of field reads that its own first payload
// bytes choose. Nothing may crash, read out of bounds or allocate beyond the limits.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "connection.h"
#include "packet.h"

namespace {

// A connection over a byte array: reads come from the input, writes are dropped.
class ByteConnection : public Connection {
 public:
  ByteConnection(const uint8_t* data, size_t size) : data_(data), size_(size) { _isOpen = 1; }
  int create() override { return 0; }
  Connection* c_accept() override { return nullptr; }
  int connect() override { return 0; }
  void open() override { _isOpen = 1; }
  void close() override { _isOpen = 0; }
  transReturn doWrite(long len, long* done, void*) override {
    *done = len;
    return trGood;
  }
  transReturn doRead(long len, long* done, void* buffer) override {
    *done = 0;
    if (pos_ >= size_) return trEof;
    // Hand the bytes out in uneven steps, as a stream may deliver them.
    size_t step = 1 + (pos_ * 7919u) % 97u;
    size_t n = std::min({static_cast<size_t>(len), size_ - pos_, step});
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    *done = static_cast<long>(n);
    return trGood;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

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
  ByteConnection c(data, size);
  for (int i = 0; i < 64; ++i) {
    std::unique_ptr<CommPacket> p(c.receive());
    if (!p) break;
    readFields(*p);
  }
  return 0;
}
