// vudf_int.h: helpers shared by the sources of kmxvudf.
#ifndef KMX_VIDEO_VUDF_INT_H
#define KMX_VIDEO_VUDF_INT_H

#include <cstdint>
#include <string>

#include "kmxvudf.h"

namespace kmx::vudf {

// SQLSTATE and message text (cut at 70 bytes, without a trailing line end); either may be null.
void setError(char* sqlstate, char* msgtext, const char* state, const std::string& text);
// The catalogue text of message id without its 10-character identifier.
void setCatalogue(char* sqlstate, char* msgtext, const char* state, unsigned long id, const char* text,
                  const char* insert = nullptr);

// The bytes [data, data + size) of a header, read with bounds: every read tells whether the
// field lies inside, and positions are 64-bit so that no sum of 32-bit fields wraps.
class HeaderView {
 public:
  HeaderView(const unsigned char* data, uint64_t size) : data_(data), size_(data ? size : 0) {}
  uint64_t size() const { return size_; }
  bool has(uint64_t pos, uint64_t n) const { return pos <= size_ && n <= size_ - pos; }
  bool tag(uint64_t pos, const char* fourcc) const;
  bool le32(uint64_t pos, uint32_t* v) const;
  bool le16(uint64_t pos, uint16_t* v) const;
  const unsigned char* at(uint64_t pos) const { return data_ + pos; }

 private:
  const unsigned char* data_;
  uint64_t size_;
};

}  // namespace kmx::vudf

#endif
