// thumbnail_bench.cpp: the thumbnail the image import makes (the conversion command scaling
// into the box 112 x 84 and writing a GIF, whose palette comes from the RGB-to-palette
// filter), run in this process on generated pictures.
//
// Two pictures of 208 x 160 (about 100 KB, as the import benchmark's files) are written once
// as PPM files under the temporary directory: smooth gradients with noise (photo-like) and
// gradients with a bit pattern in blue (the import benchmark's pattern). Both use more colour
// cells than a palette holds, so that the filter searches the nearest colour for most cells. Each round
// converts each picture once; the program prints the fastest and the median time per thumbnail, the load
// average and a digest of each GIF, so that two builds run alternately (see README.md) compare like with like
// and byte for byte.
//
// Usage: thumbnail_bench [rounds]   (rounds defaults to 200)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "filtsys.h"
#include "velloran.h"

namespace {

constexpr int kWidth = 208;
constexpr int kHeight = 160;

// A PPM of kWidth x kHeight: gradients plus noise of the given amplitude, or (noise 0) red
// and green gradients with the bits of x ^ y in blue.
std::string picture(unsigned noise, unsigned seed) {
  std::string out = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
  unsigned state = seed;
  const auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const unsigned base[3] = {
          static_cast<unsigned>(x) * 255 / kWidth, static_cast<unsigned>(y) * 255 / kHeight,
          noise == 0 ? ((static_cast<unsigned>(x) ^ static_cast<unsigned>(y)) * 3) & 0xff
                     : static_cast<unsigned>(x + y) * 255 / (kWidth + kHeight)};
      for (const unsigned v : base) {
        const unsigned n = noise == 0 ? v : v + next() % (2 * noise + 1);
        out += static_cast<char>(std::min(255u, n > noise ? n - noise : 0u));
      }
    }
  return out;
}

// The conversion command in this process, its page reports to /dev/null; false on failure.
bool thumbnail(const std::string& in, const std::string& out) {
  std::vector<std::string> words = {"ANYMAIN", "-x",  "112", "-y", "84", "-i", "ppm",
                                    "-o",      "gif", "-c",  "14", in,   out};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  ::close(null);
  int32_t reason = 0;
  const int32_t rc = any2any(static_cast<int>(words.size()), argv.data(), &reason);
  ::dup2(saved, 2);
  ::close(saved);
  return rc == 0;
}

// FNV-1a of a file's bytes.
unsigned long long digest(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  unsigned long long h = 1469598103934665603ull;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir =
      std::string(tmp != nullptr ? tmp : "/tmp") + "/thumbnail_bench." + std::to_string(::getpid());
  if (::mkdir(dir.c_str(), 0700) != 0) return 1;
  struct Case {
    const char* name;
    unsigned noise;
    std::string in, out;
    std::vector<double> ms;
  };
  std::vector<Case> cases = {{"photo-like", 40, dir + "/photo.ppm", dir + "/photo.gif", {}},
                             {"bit pattern", 0, dir + "/pattern.ppm", dir + "/pattern.gif", {}}};
  for (Case& c : cases) std::ofstream(c.in, std::ios::binary) << picture(c.noise, 12345);
  IutSetVerbosity(4);
  for (int r = 0; r < rounds; ++r)
    for (Case& c : cases) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!thumbnail(c.in, c.out)) {
        std::fprintf(stderr, "the thumbnail of %s failed\n", c.name);
        return 1;
      }
      c.ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("thumbnail 112 x 84 of %d x %d, %d rounds, load average %.2f\n", kWidth, kHeight, rounds,
              load[0]);
  for (Case& c : cases) {
    std::sort(c.ms.begin(), c.ms.end());
    std::printf("%-13s min %.3f ms  median %.3f ms  gif %016llx\n", c.name, c.ms.front(),
                c.ms[c.ms.size() / 2], digest(c.out));
    ::unlink(c.in.c_str());
    ::unlink(c.out.c_str());
  }
  ::rmdir(dir.c_str());
  return 0;
}
