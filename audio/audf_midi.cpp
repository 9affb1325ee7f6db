// audf_midi.cpp: the MIDI file reader: track count, division, channels used, the playing time
// from the first sounding note to the last release, and the track and instrument names.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "audf_int.h"

namespace kmx::audf {

namespace {

// A tempo taking effect at a tick (microseconds per quarter note).
struct TempoChange {
  uint64_t unit;
  uint32_t tempo;
};

constexpr uint32_t kDefaultTempo = 500000;
constexpr uint32_t kNamedTracks = 99;  // tracks 1 to 99 get name slots

class ImidiAudio {
 public:
  explicit ImidiAudio(Ibitstream* stream) : stream_(stream) {
    std::memset(tracknames_, ' ', sizeof tracknames_);
    std::memset(instruments_, ' ', sizeof instruments_);
  }
  int attributes(PTAVOAudioAttrs attrs);

 private:
  int read_header();
  int read_track(uint32_t n);
  int read_event(uint32_t n, unsigned& running, uint64_t tick);
  int midicommand(unsigned status, unsigned& running, uint64_t tick);
  int meta(uint32_t n, uint64_t tick);
  int scan_sysevent();
  uint32_t get_vardata();
  uint32_t gettri();
  void add_tempochange(uint64_t tick, uint32_t tempo);
  void sortTempoMap();
  uint64_t calctime(uint64_t tick) const;
  int skip(uint32_t n) { return stream_->skip_bytes(n) == n ? 0 : kTruncated; }

  std::unique_ptr<Ibitstream> stream_;
  uint32_t version_ = 0;
  uint32_t tracks_ = 0;
  uint16_t ticksperqnote_ = 0;
  uint16_t tickspersec_ = 0;
  char tracknames_[KMX_AUDIO_NAMES];
  uint32_t namelen_ = KMX_AUDIO_NAMES;
  char instruments_[KMX_AUDIO_NAMES];
  uint16_t numchannels_ = 0;
  // The tempo map: changes in the order met, sorted by tick once every track is read (a later
  // change at the same tick wins), then searched by bisection.
  std::vector<TempoChange> tchanges_;
  bool sorted_ = true;
  bool haveFirstOn_ = false;
  bool haveLastOff_ = false;
  uint64_t notefirston_ = 0;
  uint64_t notelastoff_ = 0;
  uint64_t lasttick_ = 0;   // the largest tick any track reached
  bool badLength_ = false;  // a variable-length quantity of more than four bytes was met
};

int ImidiAudio::attributes(PTAVOAudioAttrs attrs) {
  std::memset(attrs->sTrackNames, ' ', sizeof attrs->sTrackNames);
  std::memset(attrs->sInstruments, ' ', sizeof attrs->sInstruments);
  if (int rc = stream_->open(4096); rc != 0) return rc;
  if (int rc = read_header(); rc != 0) return rc;
  for (uint32_t n = 1; n <= tracks_; ++n) {
    const int rc = read_track(n);
    if (rc < 0) return rc;
  }
  sortTempoMap();
  attrs->usNumTracks = static_cast<uint16_t>(tracks_);
  attrs->usTicksPerSec = tickspersec_;
  attrs->usTicksPerQNote = ticksperqnote_;
  attrs->usNumChannels = numchannels_;
  uint64_t seconds = 0;
  if (haveFirstOn_) {
    // Notes that sound without a release end where the longest track ends.
    const uint64_t end = haveLastOff_ ? notelastoff_ : lasttick_;
    if (end > notefirston_) seconds = (calctime(end) - calctime(notefirston_)) / 1000000;
  }
  attrs->ulDuration = seconds > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds);
  std::memcpy(attrs->sTrackNames, tracknames_, sizeof tracknames_);
  std::memcpy(attrs->sInstruments, instruments_, sizeof instruments_);
  std::memset(attrs->cFormat, 0, sizeof attrs->cFormat);
  std::memcpy(attrs->cFormat, "midi", 4);
  return 0;
}

int ImidiAudio::read_header() {
  if (stream_->get_uint32() != 0x4D546864u || stream_->eos()) return kMalformed;
  const uint32_t length = stream_->get_uint32();
  if (stream_->eos() || length < 6) return kMalformed;
  version_ = stream_->get_uint16();
  tracks_ = stream_->get_uint16();
  unsigned char division[2] = {0, 0};
  stream_->get_bytes(division, 2);
  if (stream_->eos()) return kMalformed;
  const unsigned h = division[0], l = division[1];
  if (h & 0x80) {
    // Time code: ticks per frame times frames per second (the negative frame rate).
    tickspersec_ = static_cast<uint16_t>(l * (((~h) & 0x7F) + 1));
  } else {
    ticksperqnote_ = static_cast<uint16_t>(((h & 0x7F) << 8) + l);
  }
  namelen_ = tracks_ == 0 ? KMX_AUDIO_NAMES : tracks_ <= 100 ? KMX_AUDIO_NAMES / tracks_ : 15;
  add_tempochange(0, kDefaultTempo);
  skip(length - 6);
  return 0;
}

int ImidiAudio::read_track(uint32_t n) {
  if (stream_->get_uint32() != 0x4D54726Bu || stream_->eos()) return kNoTrack;
  // A track ends at its end-of-track event; bytes of its chunk behind that event are passed
  // over, so a chunk that claims more than the data holds fails the parse.
  const uint32_t length = stream_->get_uint32();
  if (stream_->eos()) return kTruncated;
  const uint32_t start = stream_->curbyte();
  unsigned running = 0;
  uint64_t tick = 0;
  int rc = 0;
  for (;;) {
    const uint32_t delta = get_vardata();
    if (stream_->eos()) break;
    if (badLength_) return kMalformed;
    tick += delta;
    lasttick_ = std::max(lasttick_, tick);
    rc = read_event(n, running, tick);
    if (badLength_) return kMalformed;
    if (rc != 0 || stream_->eos()) break;
  }
  if (stream_->eos()) return kTruncated;
  const uint32_t used = stream_->curbyte() - start;
  if (rc == 1 && used < length && skip(length - used) != 0) return kMalformed;
  return rc;
}

uint32_t ImidiAudio::get_vardata() {
  uint32_t value = 0;
  // A variable-length quantity has at most four bytes (28 bits); a longer one is damage.
  for (int k = 0; k < 4; ++k) {
    unsigned char b = 0;
    if (stream_->get_bytes(&b, 1) != 1) return value;
    value = (value << 7) + (b & 0x7Fu);
    if ((b & 0x80) == 0) return value;
  }
  badLength_ = true;
  return value;
}

uint32_t ImidiAudio::gettri() {
  unsigned char b[3] = {0, 0, 0};
  if (stream_->get_bytes(b, 3) != 3) return 0;
  return (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
}

int ImidiAudio::read_event(uint32_t n, unsigned& running, uint64_t tick) {
  const unsigned char* next = stream_->look_ahead(1);
  if (next == nullptr) return kTruncated;
  unsigned status;
  if (*next < 0x80 && running != 0) {
    status = running;  // running status: the byte stays for the message
  } else {
    unsigned char b = 0;
    stream_->get_bytes(&b, 1);
    status = b;
  }
  switch (status) {
    case 0xF0:
      running = 0;
      return scan_sysevent();
    case 0xF1:
    case 0xF3:
      return skip(1);
    case 0xF2:
      return skip(2);
    case 0xF4:
    case 0xF5:
    case 0xF6:
    case 0xF8:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFE:
      return 0;
    case 0xFF:
      return meta(n, tick);
    default:
      return midicommand(status, running, tick);
  }
}

int ImidiAudio::midicommand(unsigned status, unsigned& running, uint64_t tick) {
  if (status < 0x80) return kNoStatus;
  const unsigned channel = status & 0x0F;
  if (channel + 1 > numchannels_) numchannels_ = static_cast<uint16_t>(channel + 1);
  unsigned char d[2] = {0, 0};
  auto read = [&](uint32_t k) { return stream_->get_bytes(d, k) == k ? 0 : kTruncated; };
  switch (status & 0xF0) {
    case 0x80:
    case 0x90: {
      running = status;
      if (read(2) != 0) return kTruncated;
      if ((status & 0xF0) == 0x90 && d[1] != 0) {
        if (!haveFirstOn_ || tick < notefirston_) notefirston_ = tick;
        haveFirstOn_ = true;
      } else {
        if (!haveLastOff_ || tick > notelastoff_) notelastoff_ = tick;
        haveLastOff_ = true;
      }
      return 0;
    }
    case 0xA0:
      running = status;
      return skip(2);
    case 0xB0: {
      if (read(2) != 0) return kTruncated;
      running = status;
      // A whole registered-parameter setting with zero delta times is passed over at once.
      if (d[0] == 101) {
        const unsigned char* p = stream_->look_ahead(8);
        if (p != nullptr && p[0] == 0 && p[1] == status && p[2] == 100 && p[3] == 0 && p[4] == 0 &&
            p[5] == status && p[6] == 6)
          return skip(8);
        if (p == nullptr && stream_->eos()) return kTruncated;
      }
      return 0;
    }
    case 0xC0:
      running = status;
      return read(1);
    case 0xD0:
      running = status;
      return skip(1);
    case 0xE0:
      running = status;
      return skip(2);
    default:
      return kTruncated;  // F7, F9, FD
  }
}

int ImidiAudio::meta(uint32_t n, uint64_t tick) {
  unsigned char type = 0;
  if (stream_->get_bytes(&type, 1) != 1) return kTruncated;
  const uint32_t length = get_vardata();
  if (stream_->eos()) return kTruncated;
  switch (type) {
    case 0x03:
    case 0x04: {
      if (n > kNamedTracks) return skip(length);
      char* slots = type == 0x03 ? tracknames_ : instruments_;
      const size_t offset = static_cast<size_t>(n - 1) * namelen_;
      if (offset + namelen_ > KMX_AUDIO_NAMES) return skip(length);
      const uint32_t k = std::min(length, namelen_);
      if (stream_->get_bytes(reinterpret_cast<unsigned char*>(slots + offset), k) != k) return kTruncated;
      return skip(length - k);
    }
    case 0x2F:
      return skip(length) == 0 ? 1 : kTruncated;
    case 0x51:
      // The tempo is the next three bytes, whatever the length says.
      add_tempochange(tick, gettri());
      return 0;
    default:
      return skip(length);
  }
}

int ImidiAudio::scan_sysevent() {
  for (;;) {
    const uint32_t length = get_vardata();
    if (stream_->eos()) return kTruncated;
    if (length > 0) {
      if (length > 0x7FFFFFFFu) return kTruncated;
      const unsigned char* p = stream_->look_ahead(static_cast<int>(length));
      if (p == nullptr) return kTruncated;
      const bool complete = p[length - 1] == 0xF7;
      skip(length);
      if (complete) return 0;
    }
    // A packet continues: its delta time and F7 status byte come before the next length.
    get_vardata();
    if (stream_->eos()) return kTruncated;
    if (skip(1) != 0) return kTruncated;
  }
}

void ImidiAudio::add_tempochange(uint64_t tick, uint32_t tempo) {
  try {
    if (!tchanges_.empty() && tick < tchanges_.back().unit) sorted_ = false;
    if (!tchanges_.empty() && tick == tchanges_.back().unit) {
      tchanges_.back().tempo = tempo;
      return;
    }
    tchanges_.push_back({tick, tempo});
  } catch (const std::bad_alloc&) {
    // Without memory the change is not entered; the duration then uses the map as it is.
  }
}

void ImidiAudio::sortTempoMap() {
  if (sorted_) return;
  std::stable_sort(tchanges_.begin(), tchanges_.end(),
                   [](const TempoChange& a, const TempoChange& b) { return a.unit < b.unit; });
  // Of the changes at one tick the one met last stays.
  std::vector<TempoChange> unique;
  unique.reserve(tchanges_.size());
  for (const TempoChange& c : tchanges_) {
    if (!unique.empty() && unique.back().unit == c.unit)
      unique.back() = c;
    else
      unique.push_back(c);
  }
  tchanges_.swap(unique);
  sorted_ = true;
}

// Microseconds from tick 0 to tick, in 64 bits.
uint64_t ImidiAudio::calctime(uint64_t tick) const {
  if (tickspersec_ != 0) return tick * 1000000u / tickspersec_;
  if (ticksperqnote_ == 0 || tchanges_.empty()) return 0;  // no time base
  // The last change not after tick (the first one when none qualifies).
  auto it = std::upper_bound(tchanges_.begin(), tchanges_.end(), tick,
                             [](uint64_t t, const TempoChange& c) { return t < c.unit; });
  size_t i = it == tchanges_.begin() ? 0 : static_cast<size_t>(it - tchanges_.begin()) - 1;
  uint64_t sum = 0;
  uint64_t end = tick;
  for (;;) {
    const TempoChange& c = tchanges_[i];
    const uint64_t span = end > c.unit ? end - c.unit : 0;
    const long double segment =
        static_cast<long double>(span) * (static_cast<long double>(c.tempo) / ticksperqnote_);
    sum = static_cast<uint64_t>(static_cast<long double>(sum) + segment);
    if (i == 0) break;
    end = c.unit;
    --i;
  }
  return sum;
}

}  // namespace

int aScanMIDIFileHeader(FILE* fp, PTAVOAudioAttrs attrs) {
  std::rewind(fp);
  return runReader<ImidiAudio>(new (std::nothrow) Ifilestream(fp), attrs);
}

int aScanMIDILocHeader(const sqludf_locator* locator, PTAVOAudioAttrs attrs) {
  return runReader<ImidiAudio>(new (std::nothrow) Ilocatorstream(locator), attrs);
}

}  // namespace kmx::audf
