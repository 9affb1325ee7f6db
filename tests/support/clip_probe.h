// clip_probe.h: what the video tests learn of a clip from outside our code: ffprobe's answers,
// the file's size and the rate bound the system headers of an MPEG-1 system stream state.
#ifndef KMX_TEST_CLIP_PROBE_H
#define KMX_TEST_CLIP_PROBE_H

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "command_output.h"

namespace kmx::test {

// A shell command's standard output, its trailing line ends dropped (empty on failure).
inline std::string shellOutput(const std::string& cmd) {
  std::string out = commandOutput(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// ffprobe's count of the frames of the first video stream, decoded one by one.
inline long probedFrames(const std::string& path) {
  return std::stol(
      shellOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                  "stream=nb_read_frames -of csv=p=0 '" +
                  path + "'"));
}

// ffprobe's bit rate of the first video stream (bit/s).
inline long probedBitRate(const std::string& path) {
  return std::stol(shellOutput(
      "ffprobe -v error -select_streams v:0 -show_entries stream=bit_rate -of csv=p=0 '" + path + "'"));
}

// The size of the file in bytes; -1 when it cannot be read.
inline long fileSize(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0 ? static_cast<long>(sb.st_size) : -1;
}

// The rate bound (x 50: bytes a second) every system header of an MPEG-1 system stream states:
// its start code 00 00 01 BB, a length of 6 and 3 bytes a stream, and the bound between its
// marker bits. -1 when the file holds no system header, or its system headers state different
// bounds.
inline long rateBound(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string d = ss.str();
  const auto b = [&](size_t k) { return static_cast<long>(static_cast<unsigned char>(d[k])); };
  long bound = -1;
  for (size_t i = d.find(std::string("\0\0\1\xBB", 4)); i != std::string::npos && i + 12 <= d.size();
       i = d.find(std::string("\0\0\1\xBB", 4), i + 1)) {
    const long len = b(i + 4) << 8 | b(i + 5);
    if (len < 6 || (len - 6) % 3 != 0 || (b(i + 6) & 0x80) == 0 || (b(i + 8) & 0x01) == 0) continue;
    const long v = ((b(i + 6) & 0x7F) << 15 | b(i + 7) << 7 | b(i + 8) >> 1) * 50;
    if (bound >= 0 && v != bound) return -1;
    bound = v;
  }
  return bound;
}

}  // namespace kmx::test

#endif
