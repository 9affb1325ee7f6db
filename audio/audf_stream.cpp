// audf_stream.cpp: the buffered byte streams of the audio header readers, over a C file or a
// locator.
#include <cstring>
#include <new>

#include "audf_int.h"

namespace kmx::audf {

Ibitstream::~Ibitstream() { close(); }

void Ibitstream::close() {
  delete[] buf_;
  buf_ = nullptr;
}

// Frees any earlier buffer, then allocates a zeroed one of 1 byte to 1 MiB and fills it with one
// fetch. eob_ is the index of the last valid byte, so an empty input leaves it at -1.
int Ibitstream::open(unsigned int size) {
  close();
  if (size == 0 || size > 1u << 20) return kNoMemory;
  buf_ = new (std::nothrow) unsigned char[size]();
  if (buf_ == nullptr) return kNoMemory;
  buf_size_ = static_cast<int32_t>(size);
  buf_byte_idx_ = 0;
  eos_ = 0;
  const int got = fetch(buf_, buf_size_);
  eob_ = got - 1;
  return 0;
}

// Makes len bytes available from the current index. A request larger than the buffer cannot be met
// and sets end of stream.
void Ibitstream::fill_buf(int len) {
  if (buf_ == nullptr || len > buf_size_) {
    eos_ = 1;
    return;
  }
  if (available() >= len) return;
  // A fill that left the buffer short found the end of the input.
  if (eob_ + 1 != buf_size_) {
    eos_ = 1;
    return;
  }
  const int kept = available();
  // Unread bytes move to the front so the fetch can refill the rest of the buffer behind them.
  std::memmove(buf_, buf_ + buf_byte_idx_, static_cast<size_t>(kept));
  buf_byte_idx_ = 0;
  const int got = fetch(buf_ + kept, buf_size_ - kept);
  eob_ = kept + got - 1;
  if (available() < len) eos_ = 1;
}

// Consumes up to n available bytes (copied into dst unless it is null): the count.
uint32_t Ibitstream::take(uint32_t n, unsigned char* dst) {
  const uint32_t have = static_cast<uint32_t>(available());
  const uint32_t k = n < have ? n : have;
  if (dst != nullptr && k > 0) std::memcpy(dst, buf_ + buf_byte_idx_, k);
  buf_byte_idx_ += static_cast<int32_t>(k);
  curbyte_ += k;
  totbits_ += k * 8;
  return k;
}

// Reads width bytes (at most 4) most significant first, or least significant first after set_swap.
// For example, 2E 73 6E 64 gives 0x2E736E64, or 0x646E732E when swapped.
uint32_t Ibitstream::get_uint(int width) {
  fill_buf(width);
  unsigned char b[4] = {0, 0, 0, 0};  // bytes past the end of the data read as zeros
  take(static_cast<uint32_t>(width), b);
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) {
    const int k = swap_ ? width - 1 - i : i;
    v = (v << 8) | b[k];
  }
  return v;
}

uint32_t Ibitstream::get_uint32() { return get_uint(4); }

uint16_t Ibitstream::get_uint16() { return static_cast<uint16_t>(get_uint(2)); }

// Refills whenever the buffer runs dry, so n may exceed the buffer size. A count below n means the
// input ended.
uint32_t Ibitstream::get_bytes(unsigned char* dst, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    if (available() == 0) {
      fill_buf(1);
      if (available() == 0) break;
    }
    done += take(n - done, dst == nullptr ? nullptr : dst + done);
  }
  return done;
}

uint32_t Ibitstream::skip_bytes(uint32_t n) { return get_bytes(nullptr, n); }

// The pointer stays good only until the next read, because fill_buf moves bytes within the buffer.
const unsigned char* Ibitstream::look_ahead(int n) {
  if (n < 0 || n > buf_size_) return nullptr;
  fill_buf(n);
  if (available() < n) return nullptr;
  return buf_ + buf_byte_idx_;
}

Ifilestream::~Ifilestream() = default;

int Ifilestream::fetch(unsigned char* dst, int n) {
  if (n <= 0) return 0;
  return static_cast<int>(std::fread(dst, 1, static_cast<size_t>(n), fp_));
}

Ilocatorstream::~Ilocatorstream() = default;

int Ilocatorstream::fetch(unsigned char* dst, int n) {
  if (n <= 0) return 0;
  int64_t total = 0;
  if (sqludf_length(lp_, &total) != 0) return 0;
  // lastpos_ is the 1-based position of the next byte: with total 10 and lastpos_ 1, 10 bytes are
  // left. Any locator error returns 0, which fill_buf reads as end of input.
  const int64_t left = total - lastpos_ + 1;
  const int64_t want = left < n ? left : n;
  if (want <= 0) return 0;
  int64_t got = 0;
  if (sqludf_substr(lp_, lastpos_, want, dst, &got) != 0 || got < 0 || got > want) return 0;
  lastpos_ += got;
  return static_cast<int>(got);
}

}  // namespace kmx::audf
