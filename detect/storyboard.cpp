// storyboard.cpp: storyboards (a text file with one JPEG image per key frame) and saved
// frame ranges with thumbnails, both made by the image converter ANYMAIN from the decoded
// frame's RGB bytes. The storyboard as catalog rows is in catalog.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert_int.h"
#include "kmxshot.h"
#include "userfile.h"

namespace kmx::shot {

std::vector<uint32_t> keyFrames(uint32_t s, uint32_t e, const DBvStoryboardCtrl& c) {
  const uint32_t len = e >= s ? e - s : 0;
  // The middle is measured back from the end, so odd lengths round toward it: s = 1, e = 4 gives
  // length 3 and middle 3.
  const uint32_t middle = e - len / 2;
  const bool single = c.thresh1 < 0 || c.thresh2 < 0;
  if (single || static_cast<int64_t>(len) < c.thresh1) return {middle};
  std::vector<uint32_t> k{s + static_cast<uint32_t>(c.delta)};
  if (static_cast<int64_t>(len) >= c.thresh2) k.push_back(middle);
  k.push_back(e - static_cast<uint32_t>(c.delta));
  return k;
}

// Fills c and sb from the caller's structs, or from the library defaults where a pointer is null.
// The caller's structs are only read, so later changes to c and sb stay local.
void storyboardSettings(const DBvShotControl* ctrl, const DBvStoryboardCtrl* sbctrl, DBvShotControl& c,
                        DBvStoryboardCtrl& sb) {
  if (ctrl)
    c = *ctrl;
  else
    DBvInitShotControl(&c);
  if (sbctrl)
    sb = *sbctrl;
  else
    DBvInitStoryboardCtrl(&sb);
}

}  // namespace kmx::shot

using kmx::shot::keyFrames;
using kmx::shot::storyboardSettings;

namespace {

// The storyboard file's work: the lines and images of every key frame. 0, or the first
// failure (a detection error, a frame that cannot be decoded or converted).
int32_t writeBoard(std::FILE* board, DBvIOType* v, DBvShotControl* c, const DBvStoryboardCtrl& sb,
                   std::vector<unsigned char>& rgb) {
  // Frames are numbered from 1, so a current frame of 0 starts at frame 1.
  unsigned long start = v->currentFrame > 1 ? v->currentFrame : 1;
  v->usDeviceID = 1;  // shots come back without frame data
  int key = 0;
  // Each DBvDetectShot call returns one shot and advances start; the loop ends after the first
  // call that reports no cut.
  for (;;) {
    DBvShotType shot{};
    unsigned char detected = 0;
    if (const int32_t rc = DBvDetectShot(v, &start, &detected, c, &shot); rc != 0) return rc;
    // A call without a cut still carries the shot that runs on to the clip's end, so that shot
    // gets its key frames too; a remainder with no length is skipped.
    if (detected || shot.endFrame > shot.startFrame) {
      for (uint32_t f : keyFrames(shot.startFrame, shot.endFrame, sb)) {
        // Seeks and then decodes the key frame; a failure in either step ends the whole board with
        // DBV_RC_FAILED.
        if (DBvSetFrameNumber(v, f) != 0 || DBvGetFrame(v) != 0) return DBV_RC_FAILED;
        char name[32], parms[160];
        // key counts key frames across all shots, so it numbers both the text line and the image:
        // vs001.jpg, vs002.jpg and so on.
        std::snprintf(name, sizeof name, "vs%03d.jpg", ++key);
        std::fprintf(board, "%04d start: %04d end: %04d rep: %04d file: %s\n", key, shot.startFrame,
                     shot.endFrame, f, name);
        if (const int32_t rc = DBvFrameDataTo24BitRGB(rgb.data(), &v->fd, v->dx, v->dy); rc != 0) return rc;
        // The converter is told the raw frame's width and height, and parms names the output file.
        // No output buffer is passed here.
        std::snprintf(parms, sizeof parms,
                      "-e VELLORAN_WIDTH=%d:VELLORAN_HEIGHT=%d -v 12 -s .45 -i irw -o jpg %s",
                      static_cast<int>(v->dx), static_cast<int>(v->dy), name);
        if (kmx::shot::convert(parms, rgb.data(), rgb.size(), nullptr, nullptr) != 0) return DBV_RC_FAILED;
        // Prints one dot per key frame as progress; DBvBuildStoryboardFile ends the row with a
        // newline.
        std::fputs(".", stdout);
        std::fflush(stdout);
      }
    }
    if (!detected) return 0;
  }
}

}  // namespace

// Sets the defaults: shots shorter than 90 frames get one key frame, shots of 150 frames or more
// get three, and end frames sit 5 frames inside the shot.
extern "C" KMX_API int32_t DBvInitStoryboardCtrl(DBvStoryboardCtrl* ctrl) noexcept {
  if (!ctrl) return DBV_RC_FAILED;
  ctrl->thresh1 = 90;
  ctrl->thresh2 = 150;
  ctrl->delta = 5;
  return 0;
}

// Writes three header lines (the video file, the shot control values and the storyboard values),
// then one line and one JPEG per key frame. A null argument returns DBV_RC_FAILED, and a file that
// cannot be opened returns DBV_RC_CACHE_LIMITS.
extern "C" KMX_API int32_t DBvBuildStoryboardFile(const char* fileName, DBvIOType* video,
                                                  DBvShotControl* ctrl, DBvStoryboardCtrl* sbctrl) noexcept {
  if (!video || !fileName) return DBV_RC_FAILED;
  DBvShotControl c;
  DBvStoryboardCtrl sb;
  storyboardSettings(ctrl, sbctrl, c, sb);
  std::FILE* board = kmx::os::openRegularStream(fileName, "w");
  if (!board) return DBV_RC_CACHE_LIMITS;
  std::fprintf(board, "%s\n", video->vFile);
  std::fprintf(board, "ShotControl=[%d,%d,%d,%d,%d,%d,%d]\n", static_cast<int>(c.method), c.normalCorrValue,
               c.CorrHistThresh, c.minShotSize, c.DissThresh, c.DissNumCaches, c.DissCacheSize);
  std::fprintf(board, "StoryboardCtrl=[%d,%d,%d]\n", sb.thresh1, sb.thresh2, sb.delta);
  int32_t rc = 0;
  try {
    // The size is computed in size_t, so the product cannot overflow 32 bits; 352 x 288 gives
    // 304128 bytes. bad_alloc is caught because an exception leaving this noexcept function would
    // terminate the program.
    std::vector<unsigned char> rgb(size_t{video->dx} * video->dy * 3);
    rc = writeBoard(board, video, &c, sb, rgb);
  } catch (const std::bad_alloc&) {
    rc = DBV_RC_NO_MEMORY;
  }
  std::fputs("\n", stdout);
  std::fflush(stdout);
  // The file is closed on every path. A close failure is reported only when nothing failed before
  // it, so the first error is the one returned.
  if (std::fclose(board) != 0 && rc == 0) rc = DBV_RC_FAILED;
  return rc;
}

// Saves each frame from center_frame - half_width to center_frame + half_width as file_name.N.jpg,
// unless thumb_only is set, and as file_name.N.thumbnail.jpg. It returns 0 without saving anything
// when isIdx is 0.
extern "C" KMX_API int32_t storeFrames(DBvIOType* video, const char* file_name, int32_t center_frame,
                                       int32_t half_width, int32_t thumb_only) noexcept {
  if (!video || !file_name) return DBV_RC_FAILED;
  if (!video->isIdx) return 0;
  // The sum is taken in 64 bits and the first frame is clamped to 1: center 3 with half width 10
  // gives -7, which becomes 1.
  const int64_t first = int64_t{center_frame} - half_width > 1 ? int64_t{center_frame} - half_width : 1;
  int64_t last = std::min<int64_t>(int64_t{center_frame} + half_width, video->totalFrames);
  // A last frame below 2 becomes 1: center 0 with half width 0 gives last 0, and frame 1 is then
  // saved.
  if (last < 2) last = 1;
  const uint32_t dx = video->dx, dy = video->dy;
  const std::string common = " -o jpg -e VELLORAN_WIDTH=" + std::to_string(dx) +
                             ":VELLORAN_HEIGHT=" + std::to_string(dy) + ":JPEG_QUALITY=" + std::to_string(75);
  const std::string full = common + " -i iraw";
  char scale[64];
  // The scale brings the longer side to about 100 pixels: for 352 x 288 it is 0.284091.
  std::snprintf(scale, sizeof scale, "%f", 100.0 / std::max(dx, dy));
  // The thumbnail is made from the JPEG just produced, not from the raw frame.
  const std::string thumb = common + " -i jpg" + " -s " + scale;
  std::printf("raf: saving frames %d thru %d\n", static_cast<int>(first), static_cast<int>(last));
  const uint32_t bytes = dx * dy * 3;
  // Both buffers are ours and released on every path below.
  unsigned char* rgb = MyAllocateByte(bytes);
  unsigned char* jpeg = MyAllocateByte(bytes);
  // If either allocation fails, the loop never runs and the result is DBV_RC_NO_MEMORY.
  int32_t rc = rgb && jpeg ? 0 : DBV_RC_NO_MEMORY;
  for (int64_t f = first; rc == 0 && f <= last; ++f) {
    // The frame is chosen by setting currentFrame directly before decoding.
    video->currentFrame = static_cast<uint32_t>(f);
    if (DBvGetFrame(video) != 0) {
      // The frames saved so far stay; the caller's process goes on.
      std::printf("storeFrames: ERROR: Can't get frame no. %d\n", static_cast<int>(f));
      rc = DBV_RC_FAILED;
      break;
    }
    if ((rc = DBvFrameDataTo24BitRGB(rgb, &video->fd, dx, dy)) != 0) break;
    // Passed in as the capacity of the jpeg buffer; the converter reports the length it wrote
    // through the same pointer.
    uint32_t jpegLen = bytes;
    if (kmx::shot::convert(full.c_str(), rgb, bytes, jpeg, &jpegLen) != 0) {
      rc = DBV_RC_FAILED;
      break;
    }
    // With file_name "out" and frame 12, the files are out.12.jpg and out.12.thumbnail.jpg.
    const std::string base = std::string(file_name) + "." + std::to_string(f);
    if (!thumb_only && MyWriteByteFile((base + ".jpg").c_str(), jpegLen, jpeg) != 0) {
      rc = DBV_RC_FAILED;
      break;
    }
    uint32_t thumbLen = bytes;
    // The thumbnail is written into the rgb buffer, which the next frame fills again anyway. A
    // failure here ends the loop through its rc condition.
    if (kmx::shot::convert(thumb.c_str(), jpeg, jpegLen, rgb, &thumbLen) != 0 ||
        MyWriteByteFile((base + ".thumbnail.jpg").c_str(), thumbLen, rgb) != 0)
      rc = DBV_RC_FAILED;
  }
  MyFreeByte(rgb);
  MyFreeByte(jpeg);
  return rc;
}
