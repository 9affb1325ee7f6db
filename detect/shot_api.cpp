// shot_api.cpp: the detection loop: settings, one shot per DBvDetectShot, one frame per
// DBvGetNextShot, the detector dispatch, and the frame buffers of a shot.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kmxshot.h"

namespace {

// Runs the detector of ctrl->method on the current DC image.
int32_t runDetector(DBvIOType* v, DBvShotControl* c, DBvShotType* shot, unsigned char* lum,
                    unsigned char* detected) {
  // Any other method returns 0 without touching detected, which DetectShot has already cleared.
  switch (c->method) {
    case 1:
      return DetectCorrelation(v, c, shot, lum, detected);
    case 2:
      return DetectHistogram(v, c, shot, lum, detected);
    case 3:
      return DetectCorrHist(v, c, shot, lum, detected);
    case 4:
      return DetectCorrHistDiss(v, c, shot, lum, detected);
    default:
      return 0;  // no such detector: nothing is detected
  }
}

// Decodes frame into the shot's planes (allocated here when the shot has none; the caller
// releases them with freeFrameData), keeping the video's current and mark frames.
int32_t readShotFrame(DBvIOType* v, uint32_t frame, DBvShotType* shot) {
  const uint32_t current = v->currentFrame, mark = v->markFrame;
  int32_t rc = DBvSetFrameNumber(v, frame);
  if (rc == 0) rc = DBvGetFrame(v);
  // currentFrame and markFrame are put back even when the seek or decode fails, so the detection
  // position stays where it was.
  v->currentFrame = current;
  v->markFrame = mark;
  if (rc != 0) return rc;
  // Planes that already exist are reused as they are.
  if (!shot->fd.luminance && (rc = allocFrameData(&shot->fd, v->dx, v->dy)) != 0) return rc;
  // Each chroma plane is half size on each side, rounded up: 5 x 3 gives 3 x 2 = 6 bytes.
  const size_t luma = size_t{v->dx} * v->dy, chroma = size_t{(v->dx + 1) / 2} * ((v->dy + 1) / 2);
  std::memcpy(shot->fd.luminance, v->fd.luminance, luma);
  std::memcpy(shot->fd.Cr, v->fd.Cr, chroma);
  std::memcpy(shot->fd.Cb, v->fd.Cb, chroma);
  return 0;
}

}  // namespace

extern "C" KMX_API int32_t DBvInitShotControl(DBvShotControl* ctrl) noexcept {
  if (!ctrl) return DBV_RC_FAILED;
  // The whole record is zeroed first, then the defaults are set.
  std::memset(ctrl, 0, sizeof *ctrl);
  ctrl->reserved = 0;
  ctrl->method = 4;
  ctrl->normalCorrValue = 60;
  ctrl->sceneCutSkipXY = 1;
  ctrl->CorrHistThresh = 10;
  ctrl->DissThresh = 15;
  ctrl->DissCacheSize = 4;
  ctrl->DissNumCaches = 7;
  ctrl->minShotSize = 5;
  return 0;
}

extern "C" KMX_API int32_t DetectShot(DBvIOType* video, DBvFrameData* /*frame*/, unsigned char* shotDetected,
                                      DBvShotControl* ctrl, DBvShotType* shot) noexcept {
  if (!video || !ctrl || !shot || !shotDetected) return DBV_RC_FAILED;
  *shotDetected = 0;
  // The cache limits are checked before any frame is looked at.
  if (ctrl->DissCacheSize > DBV_MAX_CACHE_SIZE || ctrl->DissNumCaches > DBV_MAX_NUM_CACHES)
    return DBV_RC_CACHE_LIMITS;
  if (!video->fdDC.dc0 || !video->fdDC.dc1) {
    std::fputs("\nDetectShot: ERROR: Memory not allocated for DC-image buffers.\n", stderr);
    return DBV_RC_NO_DC_BUFFERS;
  }
  // flip, which callers toggle before each DC read, selects which of the two buffers holds the
  // newest DC image; the other keeps the previous one.
  unsigned char* lum = video->fdDC.flip ? video->fdDC.dc1 : video->fdDC.dc0;
  if (const int32_t rc = runDetector(video, ctrl, shot, lum, shotDetected); rc != 0) return rc;
  if (!*shotDetected) return 0;
  shot->dx = video->dx;
  shot->dy = video->dy;
  // For other methods, the bounds are left as the detector wrote them.
  if (ctrl->method == 1 || ctrl->method == 2) {
    // The frame that differs begins the next shot: the shot ends on the frame before.
    shot->startFrame = video->markFrame;
    shot->endFrame = video->currentFrame - 1;
  }
  // The next shot begins on the frame after this end.
  video->markFrame = shot->endFrame + 1;
  shot->repFrame = shot->startFrame;
  return 0;
}

extern "C" KMX_API int32_t DBvGetNextShot(DBvIOType* video, unsigned char* shotDetected, DBvShotControl* ctrl,
                                          DBvShotType* shot) noexcept {
  if (!video || !shotDetected || !ctrl || !shot) return DBV_RC_FAILED;
  *shotDetected = 0;
  // Advancing and toggling before the read keeps the previous DC image in the other buffer.
  ++video->currentFrame;
  video->fdDC.flip = !video->fdDC.flip;
  if (DBvGetDCFrame(video) != 0) return DBV_RC_FAILED;
  const int32_t rc = DetectShot(video, &video->fd, shotDetected, ctrl, shot);
  // firstshot is cleared even when detection fails.
  video->firstshot = 0;
  return rc;
}

extern "C" KMX_API int32_t DBvDetectShot(DBvIOType* video, unsigned long* start_frame,
                                         unsigned char* shotDetected, DBvShotControl* ctrl,
                                         DBvShotType* shot) noexcept {
  if (!video || !start_frame || !shotDetected || !ctrl || !shot) return DBV_RC_FAILED;
  *shotDetected = 0;
  const unsigned long start = *start_frame;
  const bool first = video->firstshot == 1;
  video->currentFrame = static_cast<uint32_t>(start);
  if (first) {
    shot->startFrame = static_cast<uint32_t>(start);
    video->markFrame = static_cast<uint32_t>(start);  // the first shot begins where detection does
  }
  // The first pass does not advance, so the start frame itself is read.
  for (bool pass = false, last = false; !last; pass = true) {
    if (pass) ++video->currentFrame;
    video->fdDC.flip = !video->fdDC.flip;
    const int32_t rc = DBvGetDCFrame(video);
    if (rc == DBV_RC_END_OF_VIDEO) {
      // At the end of the video, the open shot runs from markFrame to the last frame while
      // shotDetected stays 0; listShots in kmxshotls takes that as the final shot.
      shot->startFrame = video->markFrame;
      shot->endFrame = video->totalFrames;
      shot->repFrame = shot->startFrame;
      shot->dx = video->dx;
      shot->dy = video->dy;
      last = true;
    } else if (rc != 0) {
      return rc;
    } else {
      if (const int32_t drc = DetectShot(video, &video->fd, shotDetected, ctrl, shot); drc != 0) {
        // Only these codes are passed on; any other detector code becomes DBV_RC_FAILED.
        const bool own = drc == DBV_RC_CACHE_LIMITS || drc == DBV_RC_NO_DC_BUFFERS || drc == DBV_RC_NO_MEMORY;
        return own ? drc : DBV_RC_FAILED;
      }
      video->firstshot = 0;
      if (!*shotDetected) continue;
      last = true;
    }
    // On the first call, the shot keeps the caller's start frame.
    if (first) shot->startFrame = static_cast<uint32_t>(start);
    *start_frame = video->currentFrame + 1;
    // Only a device id of 0 decodes the start frame into the shot's planes; kmxshotls sets 1 and
    // so skips this.
    if (video->usDeviceID == 0) {
      if (const int32_t frc = readShotFrame(video, shot->startFrame, shot); frc != 0) return frc;
    }
  }
  return 0;
}

extern "C" KMX_API int32_t allocFrameData(DBvFrameData* fd, uint32_t dx, uint32_t dy) noexcept {
  if (!fd) return DBV_RC_NO_MEMORY;
  const size_t luma = size_t{dx} * dy, chroma = size_t{(dx + 1) / 2} * ((dy + 1) / 2);
  // Owned by the caller, released with freeFrameData.
  fd->luminance = static_cast<unsigned char*>(std::malloc(luma ? luma : 1));
  fd->Cr = static_cast<unsigned char*>(std::malloc(chroma ? chroma : 1));
  fd->Cb = static_cast<unsigned char*>(std::malloc(chroma ? chroma : 1));
  fd->reserved = nullptr;
  if (fd->luminance && fd->Cr && fd->Cb) return 0;
  // On a partial failure, the planes that were allocated are released; free of a null pointer does
  // nothing.
  freeFrameData(fd, dx, dy);
  return DBV_RC_NO_MEMORY;
}

extern "C" KMX_API int32_t freeFrameData(DBvFrameData* fd, uint32_t /*dx*/, uint32_t /*dy*/) noexcept {
  if (!fd) return 0;
  std::free(fd->luminance);
  std::free(fd->Cr);
  std::free(fd->Cb);
  // Nulling the pointers makes a second call free nothing and lets readShotFrame see that no
  // planes exist.
  fd->luminance = fd->Cr = fd->Cb = nullptr;
  return 0;
}
