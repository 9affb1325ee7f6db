// kmxshotls: runs shot detection on a video file.
//
//   kmxshotls [-p PARAMFILE] FILE      one line per shot: "start end rep" (frames from 1)
//   kmxshotls -i FILE                  "totalFrames dx dy"
//   kmxshotls -x N OUT.ppm FILE        frame N as a binary PPM
//   kmxshotls [-p PARAMFILE] -s BOARD FILE   the storyboard file BOARD (images in the
//                                      current directory)
//
// Errors go to standard error with the library's code; the exit code is then 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kmxshot.h"
#include "userfile.h"

namespace {

// The usage line: on standard output and 0 when asked for, else on standard error and 1.
int usage(bool asked = false) {
  std::fputs(
      "usage: kmxshotls [-p PARAMFILE] FILE | -i FILE | -x N OUT.ppm FILE | [-p PARAMFILE] -s BOARD FILE\n",
      asked ? stdout : stderr);
  return asked ? 0 : 1;
}

int fail(const char* what, int32_t rc) {
  std::fprintf(stderr, "kmxshotls: %s failed with code %d\n", what, static_cast<int>(rc));
  return 1;
}

int listShots(DBvIOType* v, DBvShotControl* c) {
  unsigned long start = 1;
  for (;;) {
    DBvShotType shot{};
    unsigned char detected = 0;
    if (const int32_t rc = DBvDetectShot(v, &start, &detected, c, &shot); rc != 0)
      return fail("DBvDetectShot", rc);
    std::printf("%u %u %u\n", shot.startFrame, shot.endFrame, shot.repFrame);
    if (!detected) return 0;
  }
}

int extractFrame(DBvIOType* v, const char* number, const char* out) {
  char* end = nullptr;
  const unsigned long n = std::strtoul(number, &end, 10);
  if (!end || *end || n == 0 || n > v->totalFrames) return fail("frame number", DBV_RC_FAILED);
  int32_t rc = DBvSetFrameNumber(v, static_cast<uint32_t>(n));
  if (rc == 0) rc = DBvGetFrame(v);
  if (rc != 0) return fail("DBvGetFrame", rc);
  std::vector<unsigned char> rgb(size_t{v->dx} * v->dy * 3);
  if ((rc = DBvFrameDataTo24BitRGB(rgb.data(), &v->fd, v->dx, v->dy)) != 0)
    return fail("DBvFrameDataTo24BitRGB", rc);
  std::FILE* f = kmx::os::openRegularStream(out, "wb");
  if (!f) return fail("writing the frame", DBV_RC_FAILED);
  std::fprintf(f, "P6\n%u %u\n255\n", v->dx, v->dy);
  const bool ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  if (std::fclose(f) != 0 || !ok) return fail("writing the frame", DBV_RC_FAILED);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* params = nullptr;
  const char* board = nullptr;
  const char* frame = nullptr;
  const char* ppm = nullptr;
  bool info = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string opt = argv[i];
    if (opt == "-h" || opt == "-?" || opt == "--help") return usage(true);
    if (opt == "-p" && i + 1 < argc) {
      params = argv[++i];
    } else if (opt == "-s" && i + 1 < argc) {
      board = argv[++i];
    } else if (opt == "-x" && i + 2 < argc) {
      frame = argv[++i];
      ppm = argv[++i];
    } else if (opt == "-i") {
      info = true;
    } else {
      return usage();
    }
  }
  if (i + 1 != argc) return usage();
  DBvShotControl ctrl;
  DBvInitShotControl(&ctrl);
  if (params && !getparams(ctrl, params)) return fail("getparams", DBV_RC_FAILED);
  DBvIOType* v = nullptr;
  if (const int32_t rc = DBvOpenFile(&v, argv[i]); rc != 0) {
    // The file's name, why it could not be opened, and the code.
    std::fprintf(stderr, "kmxshotls: cannot open the video %s\n", DBvOpenFileError());
    return 1;
  }
  v->usDeviceID = 1;
  int result = 0;
  if (info) {
    std::printf("%u %u %u\n", v->totalFrames, v->dx, v->dy);
  } else if (frame) {
    result = extractFrame(v, frame, ppm);
  } else if (board) {
    if (const int32_t rc = DBvBuildStoryboardFile(board, v, &ctrl, nullptr); rc != 0)
      result = fail("DBvBuildStoryboardFile", rc);
  } else {
    result = listShots(v, &ctrl);
  }
  DBvClose(v);
  return result;
}
