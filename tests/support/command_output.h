// command_output.h: the standard output of a shell command, for tests that ask an independent
// tool (ffprobe, ffmpeg, ImageMagick) what it makes of a file.
#ifndef KMX_TEST_COMMAND_OUTPUT_H
#define KMX_TEST_COMMAND_OUTPUT_H

#include <cstdio>
#include <string>

namespace kmx::test {

// Runs a shell command and returns its standard output (empty on failure).
inline std::string commandOutput(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace kmx::test

#endif
