// query_results.cpp: example images of colour and histogram texts, and the result forms.
#include "query_results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "kmxlimits.h"
#include "kmxvexo.h"
#include "packet.h"
#include "query_parser.h"

namespace kmx::qry {

namespace {
// A word as a base-10 integer from its start: 0 when it starts with no number.
long wordValue(const IString& word) noexcept { return word.asLong(); }
}  // namespace

long queryFileRefusal(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open. O_NOFOLLOW makes a final symbolic link fail to
  // open, which returns 0 here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  // A failed fstat refuses too. A directory opens read-only but fails S_ISREG and gets
  // kRcFileNotValid.
  const bool fits = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kmx::kMaxContentBytes;
  ::close(fd);
  return fits ? 0 : kRcFileNotValid;
}

void colourImage(const IString& text, ExampleImage& out) {
  out.width = 1;
  out.height = 1;
  out.index.assign(1, 0);
  out.mask.assign(1, 0xFF);
  out.lut.assign(768, 0);
  const std::vector<IString> w = text.words();
  for (size_t c = 0; c < 3; ++c)
    out.lut[c * 256] = static_cast<unsigned char>(c < w.size() ? wordValue(w[c]) & 0xFF : 0);
}

long histogramImage(const IString& text, ExampleImage& out) {
  const std::vector<IString> w = text.words();
  // The image has one pixel per percentage point: a text whose percentages add up to
  // more than 100 would not fit and is refused as a whole.
  long total = 0;
  // Testing p > 100 - total rather than total + p > 100 cannot overflow. "60 … 50 …" is refused
  // since 50 > 40.
  for (size_t i = 0; i < 64 && w.size() >= 4 * i + 4; ++i) {
    const long p = wordValue(w[4 * i]);
    if (p <= 0) continue;
    if (p > 100 - total) return kRcHistogramOver100;
    total += p;
  }
  out.width = 100;
  out.height = 1;
  out.index.assign(100, 0);
  out.mask.assign(100, 0);
  out.lut.assign(768, 0);
  size_t position = 0;
  // The first pass keeps position below 100. For "40 255 0 0 60 0 0 255", pixels 0–39 use index 0
  // (red[0]=255) and 40–99 index 1 (blue[1]=255). Pixels past the total stay masked out.
  for (size_t i = 0; i < 64 && w.size() >= 4 * i + 4; ++i) {
    const long p = wordValue(w[4 * i]);
    if (p <= 0) continue;
    for (size_t c = 0; c < 3; ++c)
      out.lut[c * 256 + i] = static_cast<unsigned char>(wordValue(w[4 * i + 1 + c]) & 0xFF);
    for (long k = 0; k < p; ++k, ++position) {
      out.index[position] = static_cast<unsigned char>(i);
      out.mask[position] = 0xFF;
    }
  }
  return 0;
}

void appendListRow(IString& hits, IString& distances, const IString& key, float distance) {
  hits += key;
  hits += '?';
  distances += doubleText(static_cast<double>(distance));
  distances += ' ';
}

IString keyText(const void* bytes, uint32_t size) {
  if (!bytes || size == 0) return IString();
  const char* b = static_cast<const char*>(bytes);
  // Only one final NUL is dropped; earlier zero bytes stay in the text.
  if (b[size - 1] == '\0') --size;
  return IString(b, size);
}

float rowDistance(const void* bytes, uint32_t size) {
  if (!bytes || size < 4) return -2.0f;
  float d;
  // memcpy avoids an unaligned float read; the bytes are taken in the host's byte order.
  std::memcpy(&d, bytes, sizeof d);
  return d;
}

void appendRowForm(CommPacket& p, const std::vector<ResultRow>& rows) {
  p.add(static_cast<long>(rows.size()));
  for (const auto& r : rows) {
    p.add(r.key);
    p.add(doubleText(static_cast<double>(r.distance)));
  }
}

bool ScoreIndex::build(const std::vector<ZvKeyDatabaseClass*>& lists) {
  _distances.clear();
  for (ZvKeyDatabaseClass* list : lists) {
    if (!list) continue;
    std::unique_ptr<ZvDbIteratorClass> it(list->CreateIterator());
    if (!it) {
      // Clearing again on failure leaves no part of the lists already read.
      _distances.clear();
      return false;
    }
    _distances.reserve(_distances.size() + list->GetNumberOfKeys());
    while (it->More()) {
      ZvDatumClass key, data;
      if (it->Next(key, data, NextKey) != 0) {
        _distances.clear();
        return false;
      }
      const char* text = reinterpret_cast<const char*>(key.bytes);
      // An earlier list, or an earlier entry of this one, keeps the key.
      _distances.emplace(text ? std::string(text, strnlen(text, key.size)) : std::string(),
                         list->GetDistance(data));
    }
  }
  return true;
}

bool ScoreIndex::find(std::string_view handle, float& distance) const {
  // npos from find makes substr take the whole handle when it holds no zero byte.
  const auto found = _distances.find(std::string(handle.substr(0, handle.find('\0'))));
  if (found == _distances.end()) return false;
  distance = found->second;
  return true;
}

void RankIndex::build(const std::vector<ResultRow>& rows) {
  _ranks.clear();
  _ranks.reserve(rows.size());
  // emplace keeps a duplicate key's first, lowest rank; ranks count from 1.
  for (size_t i = 0; i < rows.size(); ++i) _ranks.emplace(rows[i].key.str(), static_cast<long>(i + 1));
}

long RankIndex::find(std::string_view key) const {
  const auto found = _ranks.find(std::string(key));
  return found == _ranks.end() ? kAbsent : found->second;
}

}  // namespace kmx::qry
