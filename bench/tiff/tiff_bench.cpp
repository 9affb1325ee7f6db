// tiff_bench.cpp: TIFF conversions through IrdOpen, IwrOpenFile, IwrWriteFromFile and
// IwrClose beside libtiff's library doing the same copies in-process (scanline copies
// with strips of TIFFDefaultStripSize, as tiffcp makes them), on the same files in the
// page cache.
//
// Cases (each side in a child process of its own, so that its wall time and peak
// resident memory, ru_maxrss from wait4, are its alone; five rounds, the two sides taken
// alternately so that the load of the shared machine falls on both alike; minimum and
// median, and the load average at the end):
//   RGB LZW to none    5000 x 5000 RGB, LZW in, uncompressed out
//   RGB none to LZW    the same image back to LZW (output sizes compared)
//   G4 to none         twenty 2480 x 3508 bilevel pages (ten text pages of pbmtext, ten
//                      photos halftoned by pamditherbw), Group 4 in, uncompressed out
//   none to G4         back to Group 4 (output sizes compared)
// Goals: at most 1.2 times libtiff's wall time for the RGB cases and 1.0 for the G4 cases;
// LZW output at most 1.02 times libtiff's size, G4 at most 1.01; peak at most 300 MB.
//
// Usage: tiff_bench [side]   (side of the RGB image, default 5000)

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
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

std::string path(const char* name) { return dir + "/tiff_bench_" + name; }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

bool makeFixtures() {
  {
    std::vector<unsigned char> row(static_cast<size_t>(side) * 3);
    std::ofstream ppm(path("rgb.ppm"), std::ios::binary);
    ppm << "P6\n" << side << " " << side << "\n255\n";
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x)
        for (int c = 0; c < 3; ++c)
          row[static_cast<size_t>(3 * x + c)] =
              static_cast<unsigned char>(((x / 3) * (c + 1) + (y / 5) * (3 - c)) % 256);
      ppm.write(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row.size()));
    }
  }
  if (sh("pnmtotiff " + path("rgb.ppm") + " 2>/dev/null | tiffcp -c lzw - " + path("rgb_lzw.tif") +
         " 2>/dev/null || (pnmtotiff " + path("rgb.ppm") + " > " + path("rgb_raw.tif") +
         " 2>/dev/null && tiffcp -c lzw " + path("rgb_raw.tif") + " " + path("rgb_lzw.tif") + ")") != 0)
    return false;
  // Ten text pages and ten halftoned photos, 2480 x 3508, in one Group 4 file.
  std::string pages;
  for (int p = 0; p < 10; ++p) {
    const std::string txt = path(("text" + std::to_string(p) + ".txt").c_str());
    std::ofstream t(txt);
    for (int l = 0; l < 60; ++l)
      t << "Page " << p << " line " << l << ": the quick brown fox jumps over the lazy dog "
        << (l * 7919 + p) % 1000 << "\n";
    t.close();
    const std::string tp = path(("text" + std::to_string(p) + ".tif").c_str());
    if (sh("pbmtext -builtin fixed < " + txt +
           " 2>/dev/null | pnmscale -width 2480 2>/dev/null | pamthreshold 2>/dev/null"
           " | pamcut -height 3508 -pad 2>/dev/null | pnmtotiff -g4 > " +
           tp + " 2>/dev/null") != 0)
      return false;
    std::vector<unsigned char> g(2480);
    const std::string pgm = path(("photo" + std::to_string(p) + ".pgm").c_str());
    std::ofstream ph(pgm, std::ios::binary);
    ph << "P5\n2480 3508\n255\n";
    for (int y = 0; y < 3508; ++y) {
      for (int x = 0; x < 2480; ++x) {
        const int dx = x - 1240 - p * 50;
        const int dy = y - 1754;
        g[static_cast<size_t>(x)] = static_cast<unsigned char>((dx * dx + dy * dy) / (3000 + p * 400) % 256);
      }
      ph.write(reinterpret_cast<char*>(g.data()), 2480);
    }
    ph.close();
    const std::string pp = path(("photo" + std::to_string(p) + ".tif").c_str());
    if (sh("pamditherbw -floyd " + pgm + " 2>/dev/null | pamtopnm | pnmtotiff -g4 > " + pp +
           " 2>/dev/null") != 0)
      return false;
    pages += " " + tp + " " + pp;
  }
  if (sh("tiffcp -c g4" + pages + " " + path("pages_g4.tif")) != 0) return false;
  if (sh("tiffcp -c none " + path("pages_g4.tif") + " " + path("pages_none.tif")) != 0) return false;
  if (sh("tiffcp -c none " + path("rgb_lzw.tif") + " " + path("rgb_none.tif")) != 0) return false;
  sh("cat " + path("rgb_lzw.tif") + " " + path("rgb_none.tif") + " " + path("pages_g4.tif") + " " +
     path("pages_none.tif") + " > /dev/null");
  return true;
}

// Ours: every page of `from` to `to` with the wanted compression.
int ours(const std::string& from, const std::string& to, int32_t format) {
  public_imageread* r = IrdOpen(from.c_str(), -4);
  if (r == nullptr) return 1;
  public_imagewrite* w = IwrOpenFile(to.c_str(), IwrTypeIndex(nullptr, "tif"));
  if (w == nullptr) return 2;
  w->wrwant.format = format;
  int rc = 0;
  for (int p = 0; p < r->pagecount && rc == 0; ++p) rc = IwrWriteFromFile(w, r, p);
  IwrClose(w);
  IrdClose(r);
  return rc == 0 ? 0 : 3;
}

// libtiff: every directory copied scanline by scanline with the given compression.
int libtiff(const std::string& from, const std::string& to, uint16_t compression) {
  TIFFSetWarningHandler(nullptr);
  TIFF* in = TIFFOpen(from.c_str(), "r");
  TIFF* out = TIFFOpen(to.c_str(), "w");
  if (in == nullptr || out == nullptr) return 1;
  do {
    uint32_t w = 0, h = 0;
    uint16_t spp = 1, bps = 1, photo = 0, planar = 1;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photo);
    TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &planar);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photo);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, planar);
    TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(out, 0));
    std::vector<unsigned char> line(static_cast<size_t>(TIFFScanlineSize(in)));
    for (uint32_t y = 0; y < h; ++y) {
      if (TIFFReadScanline(in, line.data(), y, 0) < 0) return 2;
      if (TIFFWriteScanline(out, line.data(), y, 0) < 0) return 3;
    }
    if (!TIFFWriteDirectory(out)) return 4;
  } while (TIFFReadDirectory(in));
  TIFFClose(in);
  TIFFClose(out);
  return 0;
}

struct Result {
  double seconds = 0;  // median
  double best = 0;     // minimum
  double megabytes = 0;
  bool ok = false;
};

// One run of a job in a child process: its wall time, and its peak into `r`.
bool runOnce(const std::function<int()>& job, Result& r, std::vector<double>& times) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(job());
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.megabytes = std::max(r.megabytes, ru.ru_maxrss / 1024.0);
  return r.ok;
}

// Five rounds of ours then theirs.
void measure(const std::function<int()>& ours, const std::function<int()>& theirs, Result& o, Result& a) {
  std::vector<double> to, ta;
  for (int i = 0; i < 5; ++i)
    if (!runOnce(ours, o, to) || !runOnce(theirs, a, ta)) return;
  for (auto* v : {&to, &ta}) std::sort(v->begin(), v->end());
  o.seconds = to[2];
  o.best = to[0];
  a.seconds = ta[2];
  a.best = ta[0];
}

double sizeOf(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
}

void row(const char* name, const std::function<int()>& ours, const std::function<int()>& theirs,
         const std::string& oursOut, const std::string& theirsOut) {
  Result o, a;
  measure(ours, theirs, o, a);
  if (!o.ok || !a.ok) {
    std::printf("| %s | %s | %s |\n", name, o.ok ? "ok" : "ours failed", a.ok ? "ok" : "libtiff failed");
    return;
  }
  const double so = sizeOf(oursOut);
  const double sa = sizeOf(theirsOut);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("| %s | %.3f / %.3f | %.3f / %.3f | %.2f / %.2f | %.0f | %.0f | %.3f | %.1f | %.1f | %.1f |\n",
              name, o.best, o.seconds, a.best, a.seconds, o.best / a.best, o.seconds / a.seconds, so, sa,
              sa > 0 ? so / sa : 0.0, o.megabytes, a.megabytes, load[0]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) side = std::atoi(argv[1]);
  dir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
  if (!makeFixtures()) {
    std::fprintf(stderr, "could not make the fixtures (netpbm and libtiff-tools are needed)\n");
    return 1;
  }
  std::printf(
      "| case | ours s min / median | libtiff s min / median | ratio min / median | ours bytes "
      "| libtiff bytes | size ratio | ours MB | libtiff MB | load |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  row(
      "RGB LZW to none", [] { return ours(path("rgb_lzw.tif"), path("o1.tif"), IMAGE_COMPRESS_NONE); },
      [] { return libtiff(path("rgb_lzw.tif"), path("l1.tif"), COMPRESSION_NONE); }, path("o1.tif"),
      path("l1.tif"));
  row(
      "RGB none to LZW", [] { return ours(path("rgb_none.tif"), path("o2.tif"), IMAGE_COMPRESS_TIFF_LZW); },
      [] { return libtiff(path("rgb_none.tif"), path("l2.tif"), COMPRESSION_LZW); }, path("o2.tif"),
      path("l2.tif"));
  row(
      "G4 to none (20 pages)", [] { return ours(path("pages_g4.tif"), path("o3.tif"), IMAGE_COMPRESS_NONE); },
      [] { return libtiff(path("pages_g4.tif"), path("l3.tif"), COMPRESSION_NONE); }, path("o3.tif"),
      path("l3.tif"));
  row(
      "none to G4 (20 pages)",
      [] { return ours(path("pages_none.tif"), path("o4.tif"), IMAGE_COMPRESS_GROUP4); },
      [] { return libtiff(path("pages_none.tif"), path("l4.tif"), COMPRESSION_CCITTFAX4); }, path("o4.tif"),
      path("l4.tif"));
  sh("rm -f " + dir + "/tiff_bench_*");
  return 0;
}
