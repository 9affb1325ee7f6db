// raster_filters_bench.cpp: the raster filters side by side with netpbm (and
// GraphicsMagick for palette reduction) on the same 5000 x 5000 8-bit plane.
//
// The plane is written once as a PGM (and an RGB image as a PPM) under the temporary
// directory and read once so that it sits in the page cache. Each case runs in a child
// process of its own, so that its wall time and peak memory (ru_maxrss from wait4) are
// its alone:
//   ours    reads the file into memory, puts a memory stream over the plane, stacks the
//           filter on it and reads every output byte;
//   anchor  runs the netpbm or gm command on the file, writing to /dev/null.
// Each side runs three times; the table shows the fastest time, the largest peak, the
// ratio ours / anchor (goal: at most 1.0) and the anchor's peak plus one plane (goal:
// ours at most that).
//
// Usage: raster_filters_bench [size]   (size defaults to 5000)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "filtsys.h"
#include "velrfilt.h"

namespace {

int side = 5000;
std::string pgmPath;
std::string ppmPath;

// A photograph-like plane: smooth gradients, a few edges and some noise.
unsigned char sample(int x, int y, int channel) {
  unsigned h =
      static_cast<unsigned>(x * 73856093) ^ static_cast<unsigned>(y * 19349663) ^ (channel * 83492791u);
  h ^= h >> 13;
  const int noise = static_cast<int>(h % 17) - 8;
  const int base = (x * 255 / side + y * 128 / side + channel * 60 + ((x / 400 + y / 300) % 2) * 40) % 256;
  return static_cast<unsigned char>(std::clamp(base + noise, 0, 255));
}

void writeFixtures() {
  const std::string dir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
  pgmPath = dir + "/raster_filters_bench.pgm";
  ppmPath = dir + "/raster_filters_bench.ppm";
  std::vector<unsigned char> row(static_cast<size_t>(side) * 3);
  {
    std::ofstream pgm(pgmPath, std::ios::binary);
    pgm << "P5\n" << side << " " << side << "\n255\n";
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) row[static_cast<size_t>(x)] = sample(x, y, 0);
      pgm.write(reinterpret_cast<const char*>(row.data()), side);
    }
  }
  {
    std::ofstream ppm(ppmPath, std::ios::binary);
    ppm << "P6\n" << side << " " << side << "\n255\n";
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x)
        for (int c = 0; c < 3; ++c) row[static_cast<size_t>(3 * x + c)] = sample(x, y, c);
      ppm.write(reinterpret_cast<const char*>(row.data()), 3 * side);
    }
  }
}

// Reads a whole file (and so puts it into the page cache).
std::vector<unsigned char> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<unsigned char> bytes(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The raster of a PGM or PPM written by writeFixtures (a header of three lines).
size_t rasterStart(const std::vector<unsigned char>& file) {
  size_t pos = 0;
  for (int lines = 0; lines < 3 && pos < file.size(); ++pos)
    if (file[pos] == '\n') ++lines;
  return pos;
}

struct Outcome {
  double seconds = 0;
  long peakKb = 0;
};

// Runs fn in a child process: its wall time and peak resident memory.
Outcome inChild(const std::function<int()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "a run failed (status %d)\n", status);
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

// Runs a command with its standard output on /dev/null.
int runCommand(const std::vector<std::string>& argv) {
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  return 127;
}

// Reads every byte a stream delivers.
long long drain(F_FILE* f) {
  static std::vector<unsigned char> buf(1 << 16);
  long long total = 0;
  for (;;) {
    const int n = F_fread(buf.data(), 1, static_cast<int>(buf.size()), f);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

// Our side of a gray case: the plane from a memory stream through desc.
template <typename P>
int ours(filter* desc, P parms, long long expected) {
  std::vector<unsigned char> file = slurp(pgmPath);
  const size_t at = rasterStart(file);
  F_FILE* mem = F_ffilter(nullptr, &VelrBitpadFilter, nullptr);
  if (mem == nullptr || F_setvbuf(mem, file.data() + at, 4, static_cast<int>(file.size() - at)) != 0)
    return 2;
  F_FILE* f = F_ffilter(mem, desc, &parms);
  if (f == nullptr) return 3;
  const long long got = drain(f);
  F_fclose(f);
  F_fclose(mem);
  return got == expected ? 0 : 4;
}

// Our side of the palette case: three planes from the PPM through RGB2LUT.
int oursPalette() {
  std::vector<unsigned char> file = slurp(ppmPath);
  const size_t at = rasterStart(file);
  const size_t pixels = static_cast<size_t>(side) * side;
  std::vector<unsigned char> planes(3 * pixels);
  const unsigned char* rgb = file.data() + at;
  for (size_t i = 0; i < pixels; ++i) {
    planes[i] = rgb[3 * i];
    planes[pixels + i] = rgb[3 * i + 1];
    planes[2 * pixels + i] = rgb[3 * i + 2];
  }
  file = std::vector<unsigned char>();  // the interleaved copy is no longer needed
  F_FILE* s[3];
  for (int c = 0; c < 3; ++c) {
    s[c] = F_ffilter(nullptr, &VelrBitpadFilter, nullptr);
    if (s[c] == nullptr || F_setvbuf(s[c], planes.data() + c * pixels, 4, static_cast<int>(pixels)) != 0)
      return 2;
  }
  rgb2lutflt_param p{8, s[0], s[1], s[2], nullptr, 0, side, side};
  F_FILE* index = F_ffilter(nullptr, &VelrRgb2lutFilter, &p);
  if (index == nullptr) return 3;
  p.basefd = index;
  p.plane = 1;
  F_FILE* lut = F_ffilter(nullptr, &VelrRgb2lutFilter, &p);
  if (lut == nullptr) return 3;
  const long long got = drain(index);
  const long long colours = drain(lut);
  F_fclose(lut);
  F_fclose(index);
  for (F_FILE* f : s) F_fclose(f);
  return got == static_cast<long long>(pixels) && colours > 0 && colours <= 768 ? 0 : 4;
}

struct Case {
  const char* name;
  std::function<int()> ours;
  std::vector<std::string> anchor;
};

Outcome best(const std::function<int()>& fn) {
  Outcome b{1e30, 0};
  for (int i = 0; i < 3; ++i) {
    const Outcome o = inChild(fn);
    b.seconds = std::min(b.seconds, o.seconds);
    b.peakKb = std::max(b.peakKb, o.peakKb);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) side = std::max(16, std::atoi(argv[1]));
  F_init(filterlist);
  writeFixtures();
  slurp(pgmPath);
  slurp(ppmPath);
  const long long plane = static_cast<long long>(side) * side;
  const int small = side / 10;
  const int large = side * 9 / 10;
  const std::string s = std::to_string(small);
  const std::string l = std::to_string(large);
  const std::vector<Case> cases = {
      {"rotate clockwise",
       [&] {
         return ours(&VelrRotateFilter, rotateflt_param{side, side, 2}, plane);
       },
       {"pamflip", "-cw", pgmPath}},
      {"scale to 9/10",
       [&] {
         return ours(&VelrScalingFilter, scalingflt_param{side, side, large, large}, 1LL * large * large);
       },
       {"pamscale", "-xsize", l, "-ysize", l, pgmPath}},
      {"scale to 1/10",
       [&] {
         return ours(&VelrScalingFilter, scalingflt_param{side, side, small, small}, 1LL * small * small);
       },
       {"pamscale", "-xsize", s, "-ysize", s, pgmPath}},
      {"ordered dither",
       [&] {
         return ours(&VelrDitherFilter, ditherflt_param{side, side, 8}, 1LL * (side + 7) / 8 * side);
       },
       {"pamditherbw", "-dither8", pgmPath}},
      {"RGB to 256 colours",
       oursPalette,
       {"gm", "convert", ppmPath, "-colors", "256", "+dither", "miff:/dev/null"}},
  };
  std::printf("plane %d x %d (%lld bytes); times are the fastest of 3, memory the largest peak\n\n", side,
              side, plane);
  std::printf("%-20s %9s %9s %7s %10s %10s %12s\n", "case", "ours s", "anchor s", "ratio", "ours MB",
              "anchor MB", "anchor+plane");
  for (const auto& c : cases) {
    const Outcome o = best(c.ours);
    const std::vector<std::string> argvAnchor = c.anchor;
    const Outcome a = best([&] { return runCommand(argvAnchor); });
    std::printf("%-20s %9.3f %9.3f %7.2f %10.1f %10.1f %12.1f   (%s)\n", c.name, o.seconds, a.seconds,
                o.seconds / a.seconds, o.peakKb / 1024.0, a.peakKb / 1024.0,
                a.peakKb / 1024.0 + plane / 1048576.0, c.anchor[0].c_str());
  }
  std::remove(pgmPath.c_str());
  std::remove(ppmPath.c_str());
  return 0;
}
