// audf_headers_bench.cpp: the audio header readers (aOpenFileHeaders) over 1,000 files -- 200
// each of a 1 s WAVE, AIFF and AU, a 10 s MP3 and a 600-note MIDI file, made here by sox, ffmpeg
// and mido -- next to "mediainfo --ParseSpeed=0" over the same files in one process, warm cache
// (each side runs once before it is timed), best of five runs each. Prints both times, the
// ratio (goal: at most 0.5) and the load average.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audf_int.h"

// The locator calls the readers link against; this program reads files only.
extern "C" int32_t sqludf_length(const sqludf_locator*, int64_t*) { return SQLUDF_RC_BAD_LOCATOR; }
extern "C" int32_t sqludf_substr(const sqludf_locator*, int64_t, int64_t, unsigned char*, int64_t*) {
  return SQLUDF_RC_BAD_LOCATOR;
}

namespace {

using Clock = std::chrono::steady_clock;

int run(const std::string& cmd) { return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()); }

const char kMidiScript[] =
    "import sys, mido\n"
    "f = mido.MidiFile(ticks_per_beat=96)\n"
    "t = mido.MidiTrack()\n"
    "t.append(mido.MetaMessage('track_name', name='notes', time=0))\n"
    "for i in range(600):\n"
    "    t.append(mido.Message('note_on', note=40 + i % 40, velocity=64, time=24))\n"
    "    t.append(mido.Message('note_off', note=40 + i % 40, velocity=0, time=24))\n"
    "f.tracks.append(t)\n"
    "f.save(sys.argv[1])\n";

}  // namespace

int main() {
  char tmpl[] = "/tmp/audf_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string ff = "ffmpeg -nostdin -loglevel error -y -f lavfi -i ";
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"wav", "sox -n -r 44100 -c 2 -b 16 " + dir + "/seed.wav synth 1 sine 440"},
      {"aiff", "sox -n -r 44100 -c 2 -b 16 " + dir + "/seed.aiff synth 1 sine 440"},
      {"au", "sox -n -r 8000 -c 1 -b 16 -e signed-integer " + dir + "/seed.au synth 1 sine 440"},
      {"mp3", ff + "sine=sample_rate=44100:duration=10 -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 0 " +
                  "-write_xing 0 " + dir + "/seed.mp3"},
      {"mid", "cd /tmp && /usr/bin/python3 -c \"" + std::string(kMidiScript) + "\" " + dir + "/seed.mid"},
  };
  std::vector<std::string> files;
  for (const auto& [ext, make] : kinds) {
    if (run(make) != 0) {
      std::fprintf(stderr, "could not make the %s seed: %s\n", ext.c_str(), make.c_str());
      return 1;
    }
    for (int i = 0; i < 200; ++i) {
      const std::string f = dir + "/f" + std::to_string(i) + "." + ext;
      if (run("cp " + dir + "/seed." + ext + " " + f) != 0) return 1;
      files.push_back(f);
    }
  }
  std::string list;
  for (const std::string& f : files) list += " " + f;

  // Our readers: every file must be read.
  auto ours = [&] {
    TAVOAudioAttrs a;
    int failed = 0;
    for (const std::string& f : files) failed += kmx::audf::aOpenFileHeaders(f.c_str(), &a) != 0;
    return failed;
  };
  auto theirs = [&] { return run("mediainfo --ParseSpeed=0" + list); };
  if (ours() != 0 || theirs() != 0) {
    std::fprintf(stderr, "a file was not read by both\n");
    return 1;
  }
  double best[2] = {1e9, 1e9};
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    ours();
    best[0] = std::min(best[0], std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    theirs();
    best[1] = std::min(best[1], std::chrono::duration<double>(Clock::now() - t0).count());
  }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("header reading of %zu files (best of 5)\n", files.size());
  std::printf("  aOpenFileHeaders, one process   %8.4f s\n", best[0]);
  std::printf("  mediainfo --ParseSpeed=0        %8.4f s\n", best[1]);
  std::printf("  ratio (goal at most 0.5)        %8.3f\n", best[0] / best[1]);
  std::printf("  load average                    %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  run("rm -rf " + dir);
  return 0;
}
