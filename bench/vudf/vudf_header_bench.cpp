// vudf_header_bench.cpp: the header preparation of the video UDFs (the file's first 64 KiB read,
// the format identified, the MPEG-1 or AVI parser run) over 1,000 clips of about 300 KB (a
// third each MPEG-1 system stream, MPEG-1 video, AVI), in this process, next to
// `mediainfo --ParseSpeed=0` over the same files in one process. Warm cache, best of three,
// the width and height of every clip compared between the two; prints both times, the ratio
// and the load average. Then the count of pictures of the MPEG-1 clips (their headers state no
// data rate: the whole file read, vCountMPEG1Pictures) next to `mediainfo --ParseSpeed=1`'s
// frame count over the same files, the counts compared.
//
// Usage: vudf_header_bench [clips]   (ffmpeg and mediainfo on PATH)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kmxvudf.h"
#include "sqludf_stub.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The content of a file through pread, for the count.
int64_t readFile(void* context, uint64_t offset, unsigned char* buffer, uint32_t n) {
  return ::pread(*static_cast<int*>(context), buffer, n, static_cast<off_t>(offset));
}

// The whole-file frame counts of files ("n\n" each), ours or mediainfo's, and the best time.
std::string countOurs(const std::vector<std::string>& files, double* best) {
  std::string out;
  *best = 1e9;
  for (int round = 0; round < 4; ++round) {  // one warm-up, three timed
    const auto t0 = std::chrono::steady_clock::now();
    out.clear();
    for (const std::string& f : files) {
      auto* inst = static_cast<VHdrInstance*>(std::calloc(1, sizeof(VHdrInstance)));
      _TAVOVideoAttrs a{};
      char state[6] = "00000";
      char msg[71] = "";
      int fd = -1;
      if (vGetVideoFileHeader(f.c_str(), inst) == 0 && vParseHeader("MPEG", &a, inst, state, msg) == 0 &&
          (fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC)) >= 0 &&
          vCountMPEG1Pictures(&a, inst, readFile, &fd) == 0)
        out += std::to_string(a.ulNumFrames);
      out += "\n";
      if (fd >= 0) ::close(fd);
      vCleanUp(inst);
    }
    if (round > 0) *best = std::min(*best, seconds(t0));
  }
  return out;
}

std::string countTheirs(const std::vector<std::string>& files, double* best) {
  std::string list;
  for (const std::string& f : files) list += " " + f;
  const std::string cmd = "mediainfo --ParseSpeed=1 '--Inform=Video;%FrameCount%\\n'" + list;
  std::string out;
  *best = 1e9;
  for (int round = 0; round < 4; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    out.clear();
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    if (round > 0) *best = std::min(*best, seconds(t0));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int clips = argc > 1 ? std::atoi(argv[1]) : 1000;
  char tmpl[] = "/tmp/vudfbench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  struct Kind {
    const char* ext;
    const char* word;
    std::string args;
  } kinds[] = {
      {"mpg", "MPEG",
       "-f lavfi -i testsrc=size=352x288:rate=25:duration=3 -f lavfi -i sine=duration=3 -c:v mpeg1video -b:v "
       "700k "
       "-c:a mp2 -ac 1 -f mpeg"},
      {"m1v", "",
       "-f lavfi -i testsrc=size=352x240:rate=25:duration=3 -c:v mpeg1video -b:v 800k -f mpeg1video"},
      {"avi", "", "-f lavfi -i testsrc=size=320x240:rate=30:duration=3 -c:v mpeg4 -b:v 800k -an"},
  };
  std::vector<std::string> files;
  for (const Kind& k : kinds) {
    const std::string first = dir + "/c0." + k.ext;
    if (std::system(("ffmpeg -v error -y " + k.args + " " + first).c_str()) != 0) return 1;
    const std::string bytes = slurp(first);
    for (int i = 0; i < clips / 3 + (k.ext[0] == 'a' ? clips % 3 : 0); ++i) {
      const std::string p = dir + "/c" + std::to_string(files.size()) + "." + k.ext;
      if (i > 0)
        std::ofstream(p, std::ios::binary) << bytes;
      else if (std::rename(first.c_str(), p.c_str()) != 0)
        return 1;
      files.push_back(p);
    }
  }
  // Ours: the parsers' listing goes to the standard output, here to /dev/null.
  std::vector<std::string> ours(files.size());
  std::fflush(stdout);
  const int saved = ::dup(1);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  double best = 1e9;
  for (int round = 0; round < 4; ++round) {  // one warm-up, three timed
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < files.size(); ++i) {
      auto* inst = static_cast<VHdrInstance*>(std::calloc(1, sizeof(VHdrInstance)));
      _TAVOVideoAttrs a{};
      char state[6] = "00000";
      char msg[71] = "";
      const char* word = files[i].substr(files[i].size() - 3) == "mpg" ? "MPEG" : "";
      if (vGetVideoFileHeader(files[i].c_str(), inst) == 0 && vParseHeader(word, &a, inst, state, msg) == 0)
        ours[i] = std::to_string(a.vtAttrs.ulWidth) + "x" + std::to_string(a.vtAttrs.ulHeight);
      vCleanUp(inst);
    }
    if (round > 0) best = std::min(best, seconds(t0));
  }
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  // mediainfo: one process over every file, width and height of each.
  std::string list;
  for (const std::string& f : files) list += " " + f;
  const std::string cmd = "mediainfo --ParseSpeed=0 '--Inform=Video;%Width%x%Height%\\n'" + list;
  double theirsBest = 1e9;
  std::string theirs;
  for (int round = 0; round < 4; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    theirs.clear();
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) theirs.append(buf, n);
      ::pclose(p);
    }
    if (round > 0) theirsBest = std::min(theirsBest, seconds(t0));
  }
  std::istringstream lines(theirs);
  size_t same = 0;
  size_t i = 0;
  for (std::string line; std::getline(lines, line) && i < files.size();)
    if (!line.empty()) same += line == ours[i++] ? 1 : 0;
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf(
      "%zu clips: header preparation %.3f s, mediainfo --ParseSpeed=0 %.3f s, ratio %.2f; "
      "%zu of %zu sizes equal; load average %.2f %.2f %.2f\n",
      files.size(), best, theirsBest, best / theirsBest, same, files.size(), load[0], load[1], load[2]);
  // The count of pictures of the MPEG-1 clips, the parsers' listing to /dev/null again.
  std::vector<std::string> mpeg;
  for (const std::string& f : files)
    if (f.substr(f.size() - 3) != "avi") mpeg.push_back(f);
  double countBest = 0;
  double mediainfoBest = 0;
  std::fflush(stdout);
  const int kept = ::dup(1);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  const std::string counted = countOurs(mpeg, &countBest);
  std::fflush(stdout);
  ::dup2(kept, 1);
  ::close(kept);
  const std::string framed = countTheirs(mpeg, &mediainfoBest);
  std::istringstream ourLines(counted);
  std::istringstream theirLines(framed);
  size_t equal = 0;
  for (std::string a, b; std::getline(ourLines, a) && std::getline(theirLines, b);)
    equal += a == b && !a.empty();
  ::getloadavg(load, 3);
  std::printf(
      "%zu MPEG-1 clips: count of pictures %.3f s, mediainfo --ParseSpeed=1 %.3f s, ratio %.2f; "
      "%zu of %zu counts equal; load average %.2f %.2f %.2f\n",
      mpeg.size(), countBest, mediainfoBest, countBest / mediainfoBest, equal, mpeg.size(), load[0], load[1],
      load[2]);
  std::system(("rm -rf " + dir).c_str());
  return same == files.size() && equal == mpeg.size() ? 0 : 2;
}
