// shot_scoring.h: scoring detected shot boundaries against the clips' truth, and ffmpeg's
// scene detector (scdet) on the same clips, for the shot detection tests and benchmark.
#ifndef KMX_TEST_SHOT_SCORING_H
#define KMX_TEST_SHOT_SCORING_H

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shot_clips.h"

namespace kmx::test {

struct ShotTruth {
  std::vector<int> cuts;                       // 0-based first frame after each cut
  std::vector<std::pair<int, int>> dissolves;  // first and last frame of each dissolve
};

// The truth of clip ("clip1", "clip2") from truth.json.
inline ShotTruth shotTruth(const std::string& clip) {
  const std::string cmd = "/usr/bin/python3 -c \"import json,sys; t=json.load(open('" + shotClipDir() +
                          "/truth.json'))['" + clip +
                          "']; print(' '.join(map(str,t['cuts']))); "
                          "print(' '.join('%d %d' % (a,b) for a,b in t['dissolves']))\"";
  std::istringstream in(commandOutput(cmd));
  ShotTruth t;
  std::string line;
  std::getline(in, line);
  std::istringstream cuts(line);
  for (int c; cuts >> c;) t.cuts.push_back(c);
  std::getline(in, line);
  std::istringstream diss(line);
  for (int a, b; diss >> a >> b;) t.dissolves.emplace_back(a, b);
  return t;
}

struct Counts {
  int tp = 0, fp = 0, fn = 0;
  Counts& operator+=(const Counts& o) {
    tp += o.tp;
    fp += o.fp;
    fn += o.fn;
    return *this;
  }
  double f1() const { return tp == 0 ? 0.0 : 2.0 * tp / (2.0 * tp + fp + fn); }
};

// Boundaries (0-based first frame of a new shot) against the truth: a cut matches within
// one frame, a dissolve from two frames before its first to two after its last; each event
// matches once; every other boundary is a false positive.
inline Counts score(const std::vector<int>& boundaries, const ShotTruth& t) {
  std::vector<bool> cutUsed(t.cuts.size()), dissUsed(t.dissolves.size());
  Counts c;
  for (int b : boundaries) {
    bool hit = false;
    for (size_t k = 0; k < t.cuts.size() && !hit; ++k)
      if (!cutUsed[k] && std::abs(b - t.cuts[k]) <= 1) hit = cutUsed[k] = true;
    for (size_t k = 0; k < t.dissolves.size() && !hit; ++k)
      if (!dissUsed[k] && b >= t.dissolves[k].first - 2 && b <= t.dissolves[k].second + 2)
        hit = dissUsed[k] = true;
    hit ? ++c.tp : ++c.fp;
  }
  for (bool u : cutUsed) c.fn += !u;
  for (bool u : dissUsed) c.fn += !u;
  return c;
}

// The boundaries of kmxshotls's output ("start end rep" per shot): the end of every shot
// but the last.
inline std::vector<int> shotlsBoundaries(const std::string& output) {
  std::istringstream in(output);
  std::vector<int> ends;
  for (int s, e, r; in >> s >> e >> r;) ends.push_back(e);
  if (!ends.empty()) ends.pop_back();
  return ends;
}

// ffmpeg's scene score per frame (0-based), single-threaded.
inline std::map<int, double> scdetScores(const std::string& clip, const std::string& scratchFile) {
  const std::string cmd = "ffmpeg -v error -threads 1 -filter_threads 1 -i '" + clip +
                          "' -vf 'scdet=threshold=100,metadata=mode=print:file=" + scratchFile +
                          "' -f null -";
  std::map<int, double> scores;
  if (std::system(cmd.c_str()) != 0) return scores;
  std::ifstream f(scratchFile);
  int frame = -1;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("frame:", 0) == 0) frame = std::atoi(line.c_str() + 6);
    const std::string key = "lavfi.scd.score=";
    if (line.rfind(key, 0) == 0 && frame >= 0) scores[frame] = std::atof(line.c_str() + key.size());
  }
  return scores;
}

inline std::vector<int> scdetBoundaries(const std::map<int, double>& scores, double threshold) {
  std::vector<int> b;
  for (const auto& [frame, s] : scores)
    if (s > threshold) b.push_back(frame);
  return b;
}

}  // namespace kmx::test

#endif
