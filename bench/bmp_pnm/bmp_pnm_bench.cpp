// bmp_pnm_bench.cpp: conversions through IrdOpen, IwrOpenFile, IwrWriteFromFile and
// IwrClose beside the independent tools, on the same files in the page cache.
//
// Cases (each side in a child process of its own, so that its wall time and peak
// resident memory, ru_maxrss from wait4, are its alone; the fastest of three runs):
//   BMP to PPM   5000 x 5000 24-bit: ours; bmptopnm; gm convert; vips copy
//   PPM to BMP   the same image:     ours; ppmtobmp; gm convert; vips copy
//   bilevel to gray at a third       2480 x 3508 PBM read as 8-bit gray at a third of its
//                resolution (run-end reduction), written as PGM: ours; pamscale -reduce 3
// The table shows each time, each peak, and the ratio ours / anchor (goal: at most 1.0
// against gm convert; peak at most 300 MB).
//
// Usage: bmp_pnm_bench [side]   (side defaults to 5000)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "velloran.h"

namespace {

int side = 5000;
std::string dir;

std::string path(const char* name) { return dir + "/bmp_pnm_bench_" + name; }

void writeFixtures() {
  std::vector<unsigned char> row(static_cast<size_t>(side) * 3);
  {
    std::ofstream ppm(path("in.ppm"), std::ios::binary);
    ppm << "P6\n" << side << " " << side << "\n255\n";
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x)
        for (int c = 0; c < 3; ++c)
          row[static_cast<size_t>(3 * x + c)] =
              static_cast<unsigned char>((x * 255 / side + y * 7 + c * 60) % 256);
      ppm.write(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row.size()));
    }
  }
  const int bw = 2480;
  const int bh = 3508;
  std::ofstream pbm(path("page.pbm"), std::ios::binary);
  pbm << "P4\n" << bw << " " << bh << "\n";
  std::vector<unsigned char> bits(static_cast<size_t>((bw + 7) / 8));
  for (int y = 0; y < bh; ++y) {
    for (size_t i = 0; i < bits.size(); ++i)
      bits[i] = ((y / 40) % 3 == 0 && (i % 9) < 6) ? static_cast<unsigned char>(0x3C ^ (y & 0x11)) : 0;
    pbm.write(reinterpret_cast<char*>(bits.data()), static_cast<std::streamsize>(bits.size()));
  }
}

// Converts `from` to `to` of type `type`, with an optional request.
int convert(const std::string& from, const std::string& to, const char* type, const image_transform* want) {
  public_imageread* r = IrdOpen(from.c_str(), -4);
  if (r == nullptr) return 1;
  public_imagewrite* w = IwrOpenFile(to.c_str(), IwrTypeIndex(nullptr, type));
  if (w == nullptr) return 2;
  if (want != nullptr) w->wrwant = *want;
  const int rc = IwrWriteFromFile(w, r, 0);
  IwrClose(w);
  IrdClose(r);
  return rc == 0 ? 0 : 3;
}

struct Result {
  double seconds = 0;
  double megabytes = 0;
  bool ok = false;
};

Result measure(const std::function<int()>& job) {
  Result best;
  best.seconds = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(job());
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!best.ok) return best;
    best.seconds = std::min(best.seconds, s);
    best.megabytes = std::max(best.megabytes, ru.ru_maxrss / 1024.0);
  }
  return best;
}

int shell(const std::string& cmd) {
  execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
  return 127;
}

void row(const char* name, const Result& ours, const char* anchor, const Result& a) {
  if (!ours.ok) {
    std::printf("| %s | (failed) | %s | %.3f | - | - | %.1f |\n", name, anchor, a.seconds, a.megabytes);
    return;
  }
  if (!a.ok) {
    std::printf("| %s | %.3f | %s | (not run) | - | %.1f | - |\n", name, ours.seconds, anchor,
                ours.megabytes);
    return;
  }
  std::printf("| %s | %.3f | %s | %.3f | %.2f | %.1f | %.1f |\n", name, ours.seconds, anchor, a.seconds,
              ours.seconds / a.seconds, ours.megabytes, a.megabytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) side = std::atoi(argv[1]);
  dir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
  writeFixtures();
  // Our own BMP of the image is the input of the BMP cases (every tool reads it).
  if (convert(path("in.ppm"), path("in.bmp"), "bmp", nullptr) != 0) {
    std::fprintf(stderr, "could not make the BMP input\n");
    return 1;
  }
  std::system(
      ("cat " + path("in.ppm") + " " + path("in.bmp") + " " + path("page.pbm") + " > /dev/null").c_str());

  std::printf(
      "| case | ours s | anchor | anchor s | ratio | ours MB | anchor MB |\n|---|---|---|---|---|---|---|\n");
  const Result b2p = measure([] { return convert(path("in.bmp"), path("out.ppm"), "ppm", nullptr); });
  row("BMP to PPM", b2p, "bmptopnm",
      measure([] { return shell("bmptopnm " + path("in.bmp") + " > /dev/null 2>&1"); }));
  row("BMP to PPM", b2p, "gm convert",
      measure([] { return shell("gm convert " + path("in.bmp") + " ppm:" + path("gm.ppm")); }));
  row("BMP to PPM", b2p, "vips copy",
      measure([] { return shell("vips copy " + path("in.bmp") + " " + path("vips.ppm") + " 2>/dev/null"); }));
  const Result p2b = measure([] { return convert(path("in.ppm"), path("out.bmp"), "bmp", nullptr); });
  row("PPM to BMP", p2b, "ppmtobmp",
      measure([] { return shell("ppmtobmp " + path("in.ppm") + " > /dev/null 2>&1"); }));
  row("PPM to BMP", p2b, "gm convert",
      measure([] { return shell("gm convert " + path("in.ppm") + " bmp3:" + path("gm.bmp")); }));
  row("PPM to BMP", p2b, "vips copy",
      measure([] { return shell("vips copy " + path("in.ppm") + " " + path("vips.bmp") + " 2>/dev/null"); }));
  const Result gray = measure([] {
    image_transform want{-1, -1, 8, -1, -1, 33, 33, -1, -1};
    return convert(path("page.pbm"), path("gray.pgm"), "pgm", &want);
  });
  row("bilevel to gray / 3", gray, "pamscale -reduce 3",
      measure([] { return shell("pamscale -reduce 3 " + path("page.pbm") + " > /dev/null 2>&1"); }));
  if (!gray.ok) std::printf("(bilevel to gray: the run-end filters are not built)\n");
  for (const char* f : {"in.ppm", "in.bmp", "page.pbm", "out.ppm", "out.bmp", "gm.ppm", "gm.bmp", "vips.ppm",
                        "vips.bmp", "gray.pgm"})
    std::remove(path(f).c_str());
  return 0;
}
