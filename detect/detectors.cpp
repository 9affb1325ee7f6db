// detectors.cpp: the four shot-change detectors that DetectShot chooses by method:
// correlation, histogram difference, both (with a pending cut filtered by the minimum shot
// size), and both with dissolves found by a ring of cached DC images.
//
// Every detector compares the current DC image (lum, the buffer flip selects) with the
// previous one (the other buffer). The first frame a detection examines has no previous
// frame of its own, so no detector reports a cut on it.
#include <cstdio>
#include <new>
#include <string>

#include "detect_state_int.h"
#include "kmxshot.h"
#include "userfile.h"

namespace kmx::shot {

DetectorState& state() {
  static DetectorState s;
  return s;
}

namespace {

struct Frames {
  const unsigned char* previous;
  const unsigned char* current;
  uint32_t x, y, n;
  bool comparable;  // a previous frame of this detection exists
};

Frames framesOf(const DBvIOType* v, const unsigned char* lum) {
  Frames f{};
  f.current = lum;
  f.previous = v->fdDC.flip ? v->fdDC.dc0 : v->fdDC.dc1;
  AvgRedImageSizeForCorrHist(v->dx, v->dy, &f.x, &f.y);
  f.n = f.x * f.y;
  f.comparable = v->currentFrame > 1 && !v->firstshot && f.n > 0;
  return f;
}

// true once when the video asks for a reset (the flag is cleared).
bool takeReset(DBvIOType* v) {
  const bool r = v->videoReset != 0;
  v->videoReset = 0;
  return r;
}

// Appends one line to a diagnostic file in the current directory (debug switch on only).
void logLine(const char* file, const std::string& line) {
  if (std::FILE* f = kmx::os::openRegularStream(file, "ab")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

void debugScores(const DBvIOType* v, double r2, float score, int32_t signal) {
  DetectorState& s = state();
  if (!s.debug) return;
  char line[160];
  std::snprintf(line, sizeof line, "%u %f %f %d\n", v->currentFrame, r2, static_cast<double>(score), signal);
  std::fputs(line, stdout);
  logLine(signal >= 0 ? "FDout.log" : "out.log", line);
  if (s.extraDebug && s.histFrame == static_cast<int32_t>(v->currentFrame) && !s.combHist[0].empty()) {
    std::string h1, h2, hd;
    for (int i = 0; i < kHistogramBins; ++i) {
      h1 += std::to_string(s.combHist[0][i]) + "\n";
      h2 += std::to_string(s.combHist[1][i]) + "\n";
      hd += std::to_string(s.combHist[1][i] - s.combHist[0][i]) + "\n";
    }
    logLine("hist1.out", h1);
    logLine("hist2.out", h2);
    logLine(("histdiff_" + std::to_string(v->currentFrame) + ".out").c_str(), hd);
  }
}

void report(const DBvIOType* v, DBvShotType* shot, int64_t end, unsigned char* detected) {
  shot->startFrame = v->markFrame;
  shot->endFrame = static_cast<uint32_t>(end);
  *detected = 1;
}

// Filters a candidate cut through the pending cut of the combined detectors. The
// candidate would end its shot at frame end; at is the frame it stands at in the distances
// (the current frame for an ordinary cut under method 3, the candidate's own frame under
// method 4); a missing candidate is measured from the current frame.
void filterCandidate(const DBvIOType* v, const DBvShotControl* c, DBvShotType* shot, bool candidate,
                     int64_t end, int64_t at, float score, unsigned char* detected) {
  DetectorState& s = state();
  const int64_t m = c->minShotSize, cur = v->currentFrame, mark = v->markFrame;
  if (!s.pending) {
    if (candidate && at >= mark + m) {
      s.pending = true;
      s.pendingFrame = end;
      s.pendingScore = score;
    }
    return;
  }
  if (!candidate) {
    if (cur >= s.pendingFrame + m) {
      report(v, shot, s.pendingFrame, detected);
      s.pending = false;
    }
    return;
  }
  if (at <= s.pendingFrame + m) {
    if (score > s.pendingScore) {
      report(v, shot, end, detected);
      s.pending = false;
    } else {
      report(v, shot, s.pendingFrame, detected);
      s.pending = at == s.pendingFrame + m;
      s.pendingFrame = end;
      s.pendingScore = score;
    }
    return;
  }
  report(v, shot, s.pendingFrame, detected);
  s.pendingFrame = end;
  s.pendingScore = score;
}

// The histograms of the combined detectors for both frames, and the candidate test.
bool combinedCandidate(const Frames& f, const DBvShotControl* c, float& score, double& r2) {
  DetectorState& s = state();
  for (auto& h : s.combHist) h.resize(kHistogramBins);
  Histogram8BitPelBasic(f.previous, f.n, s.combHist[0].data());
  Histogram8BitPelBasic(f.current, f.n, s.combHist[1].data());
  score = 0;
  r2 = 1;
  if (!f.comparable) return false;
  const bool corr = measureCorrelation(f.previous, f.current, f.n, c->normalCorrValue, &r2) != 0;
  const bool hist =
      HistDiffThreshDet(s.combHist[0].data(), s.combHist[1].data(), c->CorrHistThresh, &score) != 0;
  return corr && hist;
}

// Restarts the dissolve state; keeps the ring's buffers unless the frame grew.
void resetDissolve(const Frames& f, int32_t ringSize) {
  DetectorState& s = state();
  const size_t bytes = f.n ? f.n : 1;
  for (auto& img : s.ring) {
    if (img.size() < bytes) std::vector<unsigned char>().swap(img);
  }
  for (int32_t k = 0; k < ringSize; ++k) s.ring[static_cast<size_t>(k)].resize(bytes);
  s.ringSize = ringSize;
  s.filled = 0;
  s.oldest = 0;
  s.fill = ringSize - 1;
  s.diss = DissolveState{};
}

int32_t guarded(void (*fn)(DBvIOType*, DBvShotControl*, DBvShotType*, unsigned char*, unsigned char*),
                DBvIOType* v, DBvShotControl* c, DBvShotType* shot, unsigned char* lum,
                unsigned char* detected) {
  if (!v || !c || !shot || !lum || !detected) return DBV_RC_FAILED;
  try {
    *detected = 0;
    fn(v, c, shot, lum, detected);
    return 0;
  } catch (const std::bad_alloc&) {
    freeHistogram();
    return DBV_RC_NO_MEMORY;
  }
}

void correlation(DBvIOType* v, DBvShotControl* c, DBvShotType*, unsigned char* lum, unsigned char* detected) {
  DetectorState& s = state();
  const Frames f = framesOf(v, lum);
  takeReset(v);
  s.corrX = f.x;
  s.corrY = f.y;
  double r2 = 1;
  if (f.comparable) *detected = measureCorrelation(f.previous, f.current, f.n, c->normalCorrValue, &r2) != 0;
  debugScores(v, r2, 0, -1);
}

void histogram(DBvIOType* v, DBvShotControl* c, DBvShotType*, unsigned char* lum, unsigned char* detected) {
  DetectorState& s = state();
  const Frames f = framesOf(v, lum);
  takeReset(v);
  if (f.x != s.histX || f.y != s.histY || s.hist[0].empty()) {
    for (auto& h : s.hist) h.assign(kHistogramBins, 0);
    s.histX = f.x;
    s.histY = f.y;
  }
  const int cur = v->fdDC.flip ? 1 : 0;
  Histogram8BitPelBasic(f.current, f.n, s.hist[static_cast<size_t>(cur)].data());
  float score = 0;
  if (f.comparable)
    *detected = HistDiffThreshDet(s.hist[static_cast<size_t>(1 - cur)].data(),
                                  s.hist[static_cast<size_t>(cur)].data(), c->CorrHistThresh, &score) != 0;
  debugScores(v, 0, score, -1);
}

void corrHist(DBvIOType* v, DBvShotControl* c, DBvShotType* shot, unsigned char* lum,
              unsigned char* detected) {
  DetectorState& s = state();
  const Frames f = framesOf(v, lum);
  if (takeReset(v) || f.x != s.combX || f.y != s.combY) s.pending = false;
  s.combX = f.x;
  s.combY = f.y;
  float score = 0;
  double r2 = 1;
  const bool candidate = combinedCandidate(f, c, score, r2);
  debugScores(v, r2, score, -1);
  filterCandidate(v, c, shot, candidate, int64_t{v->currentFrame} - 1, v->currentFrame, score, detected);
}

void corrHistDiss(DBvIOType* v, DBvShotControl* c, DBvShotType* shot, unsigned char* lum,
                  unsigned char* detected) {
  DetectorState& s = state();
  const Frames f = framesOf(v, lum);
  const int32_t n = c->DissCacheSize, m = c->DissNumCaches, r = n + m - 1;
  const bool reset = takeReset(v);
  if (reset || f.x != s.dissX || f.y != s.dissY || r != s.ringSize) {
    if (reset || f.x != s.combX || f.y != s.combY) s.pending = false;
    resetDissolve(f, r);
    s.dissX = s.combX = f.x;
    s.dissY = s.combY = f.y;
  }
  // Filling the ring; once full, the newest image also goes into the fill slot.
  if (s.filled < r - 1) {
    std::copy(f.current, f.current + f.n, s.ring[static_cast<size_t>(s.filled)].begin());
    ++s.filled;
  }
  if (s.filled == r - 1) std::copy(f.current, f.current + f.n, s.ring[static_cast<size_t>(s.fill)].begin());

  float score = 0;
  double r2 = 1;
  bool candidate = combinedCandidate(f, c, score, r2);
  int64_t end = int64_t{v->currentFrame} - 1;
  int32_t signal = -1;
  if (!candidate && v->currentFrame != 1 && s.filled == r - 1) {
    std::array<unsigned char*, kMaxRing> ring{};
    for (int32_t k = 0; k < r; ++k) ring[static_cast<size_t>(k)] = s.ring[static_cast<size_t>(k)].data();
    signal = GetLinearMeasure(ring.data(), r, s.oldest, n, m, f.x, f.y);
    ProcessDissolveSignal(signal, c->DissThresh, static_cast<int32_t>(v->currentFrame) - r, m);
    if (s.diss.prevInProgress && !s.diss.inProgress) {
      candidate = true;
      end = s.diss.end;
      score = -1.0f;  // a pending cut always outranks a dissolve
    }
  }
  s.diss.prevInProgress = s.diss.inProgress;
  if (s.filled == r - 1) {
    s.fill = (s.fill + 1) % r;
    s.oldest = (s.oldest + 1) % r;
  }
  debugScores(v, r2, score, signal);
  filterCandidate(v, c, shot, candidate, end, end, score, detected);
}

}  // namespace
}  // namespace kmx::shot

using namespace kmx::shot;

extern "C" KMX_API int32_t DetectCorrelation(DBvIOType* video, DBvShotControl* ctrl, DBvShotType* shot,
                                             unsigned char* lum, unsigned char* shotDetected) noexcept {
  return guarded(correlation, video, ctrl, shot, lum, shotDetected);
}

extern "C" KMX_API int32_t DetectHistogram(DBvIOType* video, DBvShotControl* ctrl, DBvShotType* shot,
                                           unsigned char* lum, unsigned char* shotDetected) noexcept {
  return guarded(histogram, video, ctrl, shot, lum, shotDetected);
}

extern "C" KMX_API int32_t DetectCorrHist(DBvIOType* video, DBvShotControl* ctrl, DBvShotType* shot,
                                          unsigned char* lum, unsigned char* shotDetected) noexcept {
  return guarded(corrHist, video, ctrl, shot, lum, shotDetected);
}

extern "C" KMX_API int32_t DetectCorrHistDiss(DBvIOType* video, DBvShotControl* ctrl, DBvShotType* shot,
                                              unsigned char* lum, unsigned char* shotDetected) noexcept {
  return guarded(corrHistDiss, video, ctrl, shot, lum, shotDetected);
}

extern "C" KMX_API void freeHistogram(void) noexcept {
  DetectorState& s = state();
  for (auto& h : s.hist) std::vector<int32_t>().swap(h);
  for (auto& h : s.combHist) std::vector<int32_t>().swap(h);
  s.histX = s.histY = 0;
}
