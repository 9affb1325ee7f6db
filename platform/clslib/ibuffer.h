// ibuffer.h: IBuffer, the class library's growable byte buffer.
#ifndef KMX_IBUFFER_H
#define KMX_IBUFFER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kmxapi.h"

// Holds its bytes in a std::vector: the size-only constructor and resize add zero bytes, the
// pointer constructor copies size bytes.
class KMX_API IBuffer {
 public:
  IBuffer() = default;
  explicit IBuffer(size_t size) : b_(size) {}
  IBuffer(const void* bytes, size_t size)
      : b_(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size) {}

  uint8_t* data() noexcept { return b_.data(); }
  const uint8_t* data() const noexcept { return b_.data(); }
  size_t size() const noexcept { return b_.size(); }
  void resize(size_t n) { b_.resize(n); }
  // Copies n bytes onto the end; the vector may reallocate, so earlier data() pointers can dangle.
  void append(const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    b_.insert(b_.end(), p, p + n);
  }
  void clear() noexcept { b_.clear(); }

 private:
  std::vector<uint8_t> b_;
};

#endif
