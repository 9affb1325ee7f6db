// detect_state_int.h: the process-wide state of the shot detectors.
//
// The detectors keep what they need from one frame to the next (previous histograms, the
// pending cut, the dissolve ring) for the one video a process detects in at a time; the
// library's interface has no place to hang it on a video. Restarted when the frame size
// changes and, in part, when the video's videoReset flag is set.
#ifndef KMX_DETECT_STATE_INT_H
#define KMX_DETECT_STATE_INT_H

#include <array>
#include <cstdint>
#include <vector>

#include "kmxshot.h"

namespace kmx::shot {

constexpr int kHistogramBins = 64;
constexpr int kMaxRing = DBV_MAX_CACHE_SIZE + DBV_MAX_NUM_CACHES - 1;

struct DissolveState {
  int32_t maximum = 0;
  bool started = false;
  bool inProgress = false;
  bool prevInProgress = false;  // inProgress as it was after the previous frame
  int32_t start = 0;
  int32_t end = 0;
};

struct DetectorState {
  // diagnostic switches
  bool debug = false;
  bool extraDebug = false;
  int32_t histFrame = 0;  // the frame whose histograms go to the diagnostic files
  // frame size last seen by each detector
  uint32_t corrX = 0, corrY = 0, histX = 0, histY = 0, combX = 0, combY = 0, dissX = 0, dissY = 0;
  // histogram detector: the two histograms swap roles every frame (index flip)
  std::array<std::vector<int32_t>, 2> hist;
  // combined detectors: the previous and the current frame's histogram
  std::array<std::vector<int32_t>, 2> combHist;
  // pending cut of the combined detectors
  bool pending = false;
  int64_t pendingFrame = 0;
  float pendingScore = 0;
  // dissolve ring
  std::array<std::vector<unsigned char>, kMaxRing> ring;
  int32_t ringSize = 0;  // R
  int32_t filled = 0;
  int32_t oldest = 0;
  int32_t fill = 0;
  DissolveState diss;
};

DetectorState& state();

}  // namespace kmx::shot

#endif
