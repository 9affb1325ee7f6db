// shot_clips.h: the video clips of the shot detection tests and benchmark, and the
// independent tools that check what our decoder makes of them (ffprobe, ffmpeg,
// ImageMagick's compare).
//
// A user defines KMX_SHOT_CLIPS (the generator tests/support/shot_clips.py) and
// KMX_SHOT_CLIP_DIR (where the clips go, inside the build tree).
#ifndef KMX_TEST_SHOT_CLIPS_H
#define KMX_TEST_SHOT_CLIPS_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"

namespace kmx::test {

// The directory holding the clips (made on first use; empty when they cannot be made).
inline std::string shotClipDir(bool withLong = false) {
  const std::string dir = KMX_SHOT_CLIP_DIR;
  const std::string cmd =
      std::string("/usr/bin/python3 '") + KMX_SHOT_CLIPS + "' '" + dir + "'" + (withLong ? " --long" : "");
  return std::system(cmd.c_str()) == 0 ? dir : std::string();
}

inline std::string shotClip(const std::string& name) { return shotClipDir() + "/" + name; }

// ffprobe's decoded frame count, width and height of the first video stream.
struct ProbeFacts {
  unsigned frames = 0, width = 0, height = 0;
};
inline ProbeFacts probe(const std::string& path) {
  std::istringstream in(
      commandOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                    "stream=nb_read_frames,width,height -of default=nw=1 '" +
                    path + "'"));
  ProbeFacts f;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const unsigned v = static_cast<unsigned>(std::strtoul(line.c_str() + eq + 1, nullptr, 10));
    if (key == "nb_read_frames") f.frames = v;
    if (key == "width") f.width = v;
    if (key == "height") f.height = v;
  }
  return f;
}

// Writes ffmpeg's frame n (0-based) of path as a binary PPM; true on success.
inline bool ffmpegFrame(const std::string& path, unsigned n, const std::string& ppm) {
  const std::string cmd = "ffmpeg -v error -y -threads 1 -i '" + path + "' -vf 'select=eq(n\\," +
                          std::to_string(n) + ")' -frames:v 1 -pix_fmt rgb24 -f image2 -c:v ppm '" + ppm +
                          "'";
  return std::system(cmd.c_str()) == 0;
}

// Writes dx x dy RGB bytes as a binary PPM.
inline bool writePpm(const std::string& path, const unsigned char* rgb, unsigned dx, unsigned dy) {
  std::ofstream f(path, std::ios::binary);
  f << "P6\n" << dx << " " << dy << "\n255\n";
  f.write(reinterpret_cast<const char*>(rgb), static_cast<std::streamsize>(size_t{dx} * dy * 3));
  return static_cast<bool>(f);
}

// ImageMagick's PSNR of two images in dB (identical images: a large value); -1 on failure.
inline double psnr(const std::string& a, const std::string& b) {
  const std::string out = commandOutput("compare -metric PSNR '" + a + "' '" + b + "' null: 2>&1");
  if (out.empty()) return -1;
  if (out.rfind("inf", 0) == 0) return 1000;
  return std::strtod(out.c_str(), nullptr);
}

}  // namespace kmx::test

#endif
