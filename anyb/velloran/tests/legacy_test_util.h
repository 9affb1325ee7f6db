// legacy_test_util.h: what the raw and legacy format tests share: the generated fixtures,
// tools run through the shell, whole pages and planes read through the reader API, PNM
// rasters, conversions through the writer API and the any2any command, and a count of the process's open
// descriptors.
#ifndef LEGACY_TEST_UTIL_H
#define LEGACY_TEST_UTIL_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "fixture_sets.h"
#include "velloran.h"

namespace legacy_test {

using filtsys_test::readFile;
using filtsys_test::ScratchDir;

using fixture_sets::run;

// Runs the conversion command any2any with `args` (shell words) in directory `dir`, with
// `env` (shell assignments) before it; its exit status, its standard error in *err.
inline int any2any(const std::string& dir, const std::string& args, std::string* err = nullptr,
                   const std::string& env = "") {
  int status = 0;
  const std::string out =
      run("cd '" + dir + "' && " + env + " '" KMX_ANY2ANY "' " + args + " 2>&1 >/dev/null", &status);
  if (err != nullptr) *err = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The open descriptors of the process.
inline int openFds() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

// The raster after a netpbm header of `lines` lines.
inline std::string rasterOf(const std::string& pnm, int lines) {
  size_t at = 0;
  for (int i = 0; i < lines; ++i) at = pnm.find('\n', at) + 1;
  return pnm.substr(at);
}

struct Pnm {
  std::string magic;
  int width = 0;
  int height = 0;
  std::string raster;
};

// A raw PNM file's header and raster (its maximum value is skipped).
inline Pnm readPnm(const std::string& path) {
  Pnm p;
  const std::string data = readFile(path);
  if (data.size() < 2) return p;
  p.magic = data.substr(0, 2);
  size_t i = 2;
  const int fields = p.magic == "P4" ? 2 : 3;
  long values[3] = {0, 0, 0};
  for (int f = 0; f < fields; ++f) {
    while (i < data.size() && (isspace(static_cast<unsigned char>(data[i])) || data[i] == '#')) {
      if (data[i] == '#')
        while (i < data.size() && data[i] != '\n') ++i;
      else
        ++i;
    }
    values[f] = std::strtol(data.c_str() + i, nullptr, 10);
    while (i < data.size() && isdigit(static_cast<unsigned char>(data[i]))) ++i;
  }
  p.width = static_cast<int>(values[0]);
  p.height = static_cast<int>(values[1]);
  p.raster = data.substr(i + 1);
  return p;
}

// A page read whole through the reader API, each plane as the reader delivers it.
struct Page {
  bool ok = false;
  image_transform final{};
  int nplanes = 0;
  std::vector<std::string> planes;
};

inline Page readPage(public_imageread* r, int page, const image_transform* want = nullptr) {
  Page out;
  if (want != nullptr) {
    image_transform w = *want;
    IrdReplaceTransform(r, &w);
  }
  image_page* pg = IrdPosition(r, page);
  if (pg == nullptr) return out;
  out.final = pg->final;
  out.nplanes = pg->nplanes;
  std::vector<unsigned char> buf(65536);
  for (int p = 0; p < pg->nplanes; ++p) {
    IrdSetPlane(r, p);
    std::string data;
    for (;;) {
      const int32_t got = IrdRead(r, buf.data(), static_cast<int32_t>(buf.size()));
      if (got <= 0) break;
      data.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(got));
    }
    out.planes.push_back(data);
  }
  IrdSetPlane(r, 0);
  out.ok = true;
  return out;
}

inline Page readFilePage(const std::string& path, const char* type, int page = 0,
                         const image_transform* want = nullptr) {
  public_imageread* r = IrdOpen(path.c_str(), IrdTypeIndex(nullptr, type));
  if (r == nullptr) return Page{};
  Page p = readPage(r, page, want);
  IrdClose(r);
  return p;
}

// Every plane of the first page of a file of reader type `type` in colour model `model`,
// each read whole in pieces of `piece` bytes.
inline std::vector<std::string> readPlanes(const std::string& name, const char* type, int32_t model = -1,
                                           size_t piece = 700) {
  std::vector<std::string> out;
  public_imageread* r = IrdOpen(name.c_str(), IrdTypeIndex(nullptr, type));
  if (r == nullptr) return out;
  image_transform t{model, -1, -1, -1, -1, -1, -1, -1, -1};
  IrdReplaceTransform(r, &t);
  image_page* pg = IrdPosition(r, 0);
  if (pg != nullptr) {
    std::vector<unsigned char> buf(piece);
    for (int p = 0; p < pg->nplanes; ++p) {
      std::string s;
      if (IrdSetPlane(r, p) != nullptr) {
        int32_t n = 0;
        while ((n = IrdRead(r, buf.data(), static_cast<int32_t>(piece))) > 0)
          s.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
      }
      out.push_back(s);
    }
  }
  IrdClose(r);
  return out;
}

// The planes of the first page of a file of reader type `type`, read in turns of `piece`
// bytes per plane in the order given (every plane when empty); `want` replaces the
// reader's transform when given.
inline std::vector<std::string> readInterleaved(const std::string& name, const char* type,
                                                const image_transform* want, std::vector<int> order,
                                                int32_t piece) {
  std::vector<std::string> out;
  public_imageread* r = IrdOpen(name.c_str(), IrdTypeIndex(nullptr, type));
  if (r == nullptr) return out;
  if (want != nullptr) {
    image_transform t = *want;
    IrdReplaceTransform(r, &t);
  }
  image_page* pg = IrdPosition(r, 0);
  if (pg != nullptr) {
    out.resize(static_cast<size_t>(pg->nplanes));
    if (order.empty())
      for (int p = 0; p < pg->nplanes; ++p) order.push_back(p);
    std::vector<unsigned char> buf(static_cast<size_t>(piece));
    bool more = true;
    while (more) {
      more = false;
      for (int p : order) {
        if (IrdSetPlane(r, p) == nullptr) continue;
        const int32_t n = IrdRead(r, buf.data(), piece);
        if (n > 0)
          out[static_cast<size_t>(p)].append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
        if (n == piece) more = true;
      }
    }
  }
  IrdClose(r);
  return out;
}

inline image_transform noChange() { return image_transform{-1, -1, -1, -1, -1, -1, -1, -1, -1}; }

// Writes pages of `from` (read as type index `readerType`; -4: by content) through the
// writer `open` returns, one IwrWriteFromFile per entry of `pages` with that page argument,
// stopping at the first failure (-100: no reader, -101: no writer).
template <class OpenWriter>
int writeThrough(const std::string& from, OpenWriter open, const std::vector<int>& pages = {0},
                 int readerType = -4) {
  public_imageread* r = IrdOpen(from.c_str(), readerType);
  if (r == nullptr) return -100;
  public_imagewrite* w = open();
  if (w == nullptr) {
    IrdClose(r);
    return -101;
  }
  int rc = 0;
  for (size_t i = 0; i < pages.size() && rc == 0; ++i) rc = IwrWriteFromFile(w, r, pages[i]);
  const int rc2 = IwrClose(w);
  IrdClose(r);
  return rc != 0 ? rc : rc2;
}

// The writer of type `type` on file `to`.
inline auto writerOf(const std::string& to, const char* type) {
  return [to, type] { return IwrOpenFile(to.c_str(), IwrTypeIndex(nullptr, type)); };
}

// Page arguments 0 .. count-1.
inline std::vector<int> firstPages(int count) {
  std::vector<int> out;
  for (int p = 0; p < count; ++p) out.push_back(p);
  return out;
}

// Converts `from` (of type `fromType`, or by content when null) to `to` of type `type`.
inline int convert(const std::string& from, const char* fromType, const std::string& to, const char* type,
                   int pages = 1) {
  return writeThrough(from, writerOf(to, type), std::vector<int>(static_cast<size_t>(pages), 0),
                      fromType != nullptr ? IrdTypeIndex(nullptr, fromType) : -4);
}

// Pixels that differ between two images by ImageMagick's compare (-1: it failed).
inline long differing(const std::string& a, const std::string& b, const char* fuzz = "0%") {
  int status = 0;
  const std::string out =
      run(std::string("compare -metric AE -fuzz ") + fuzz + " '" + a + "' '" + b + "' null: 2>&1", &status);
  if (out.empty() || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) return -1;
  return std::strtol(out.c_str(), nullptr, 10);
}

// Writes a page of `height` rows described by t whose source holds only `bytes` bytes.
inline int writeShortSource(const std::string& to, const char* type, image_transform t, int bytes) {
  std::vector<unsigned char> buf(static_cast<size_t>(bytes), 0x55);
  public_imageread* r = IrdOpenMemory(buf.data(), bytes, &t);
  if (r == nullptr) return -100;
  public_imagewrite* w = IwrOpenFile(to.c_str(), IwrTypeIndex(nullptr, type));
  const int rc = w != nullptr ? IwrWriteFromFile(w, r, 0) : -101;
  if (w != nullptr) IwrClose(w);
  IrdClose(r);
  return rc;
}

// The fixtures of make_legacy_fixtures.py, made once per test program.
class Fixtures : public ::testing::Test {
 protected:
  static ScratchDir& dir() {
    static ScratchDir d;  // removed at exit
    return d;
  }
  static void SetUpTestSuite() {
    static bool made = false;
    if (made) return;
    ASSERT_TRUE(fixture_sets::made("make_legacy_fixtures.py", dir().path()));
    made = true;
  }
  static std::string in(const std::string& name) { return dir().file(name); }
};

}  // namespace legacy_test

#endif
