// clip_probe.h: what the video tests learn of a clip from outside our code: ffprobe's answers,
// the file's size and the rate the first pack header of an MPEG-1 system stream states.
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

// The rate the first pack header of a system stream states, in bytes a second (mux_rate x 50);
// -1 when the file holds no whole pack header.
inline long packRate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string d = ss.str();
  const size_t i = d.find(std::string("\0\0\1\xBA", 4));
  if (i == std::string::npos || i + 12 > d.size()) return -1;
  const auto b = [&](size_t k) { return static_cast<long>(static_cast<unsigned char>(d[i + k])); };
  return ((b(9) & 0x7F) << 15 | b(10) << 7 | b(11) >> 1) * 50;
}

}  // namespace kmx::test

#endif
