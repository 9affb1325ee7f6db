// byte_connection.h: a connection over a byte array for the fuzz targets that receive
// packets: reads come from the array, writes are dropped.
#ifndef FUZZ_BYTE_CONNECTION_H
#define FUZZ_BYTE_CONNECTION_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "connection.h"

namespace kmxfuzz {

class ByteConnection : public Connection {
 public:
  // uneven: hand the bytes out in uneven steps, as a stream may deliver them; otherwise
  // every read gets as much as it asks for.
  ByteConnection(const uint8_t* data, size_t size, bool uneven = false)
      : data_(data), size_(size), uneven_(uneven) {
    _isOpen = 1;
  }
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
    size_t n = std::min(static_cast<size_t>(len), size_ - pos_);
    if (uneven_) n = std::min(n, static_cast<size_t>(1 + (pos_ * 7919u) % 97u));
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    *done = static_cast<long>(n);
    return trGood;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  bool uneven_;
  size_t pos_ = 0;
};

}  // namespace kmxfuzz

#endif
