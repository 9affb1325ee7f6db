// short_pictures.h: pictures made short of a whole file, for the tests of what the image readers
// answer about data that end early, on the conversion library's roads and on the SQL roads.
#ifndef KMX_TESTS_SUPPORT_SHORT_PICTURES_H
#define KMX_TESTS_SUPPORT_SHORT_PICTURES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kmx::test {

// A GIF file of one image whose LZW data end with their end code after the first pixel, made
// of a whole one: the picture it describes is not whole, though the file is.
inline std::string endCodeAfterOnePixel(const std::string& gif) {
  const auto byte = [&gif](size_t at) { return static_cast<unsigned char>(gif[at]); };
  const auto table = [](unsigned char flags) { return (flags & 0x80) != 0 ? 3u * (2u << (flags & 7)) : 0u; };
  size_t at = 13 + table(byte(10));
  while (byte(at) == 0x21) {  // extensions: label, then sub-blocks to their terminator
    for (at += 2; byte(at) != 0; at += 1 + byte(at)) {
    }
    ++at;
  }
  at += 10 + table(byte(at + 9));
  const int size = byte(at);
  const uint32_t codes = 1u << size | ((1u << size) + 1) << (2 * (size + 1));  // clear, pixel 0, end
  std::string data;
  for (int bits = 0; bits < 3 * (size + 1); bits += 8) data += static_cast<char>(codes >> bits);
  return gif.substr(0, at + 1) + static_cast<char>(data.size()) + data + '\0' + ';';
}

// An 8-bit PCX file cut in its palette (the mark and 768 bytes after its rows) where a byte 12 of
// its rows stands 769 bytes before the cut, as the palette's mark would at the end of a whole
// file; unchanged when there is none.
inline std::string cutWhereItsRowsHoldAMark(const std::string& pcx) {
  for (size_t keep = pcx.size() - 768; keep < pcx.size(); ++keep)
    if (pcx[keep - 769] == '\x0c') return pcx.substr(0, keep);
  return pcx;
}

}  // namespace kmx::test

#endif
