// feature_memory.cpp: feature tables held in memory for ranking (see feature_memory_int.h).
#include "feature_memory_int.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <unordered_map>

#include "file_identity.h"

namespace kmx::vexo {

namespace {

// Snapshots of all tables together stay below this many bytes; the least recently used
// go first.
constexpr size_t kMemoryBudget = size_t{1} << 30;

using kmx::os::FileIdentity;
using kmx::os::identifyFile;
using kmx::os::kRacyFileNanoseconds;
using kmx::os::nanoseconds;

// A snapshot is reused only while reusable is set and the file's identity still equals id.
struct Entry {
  FileIdentity id;
  bool reusable = false;  // false: loaded too soon after a change to be trusted later
  std::shared_ptr<const FeatureSnapshot> snapshot;
  std::list<std::string>::iterator use;  // position in the recency list
};

// Every field is guarded by mutex. bytes is the sum of the stored snapshots' sizes, and each
// entry's use points at its own key in recency. loads counts loads whose file stayed the same
// throughout.
struct Store {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  std::list<std::string> recency;  // most recently used first
  size_t bytes = 0;
  bool enabled = true;
  uint64_t loads = 0;

  // Keeps bytes, recency and entries in step. The caller holds the mutex and passes a valid
  // iterator.
  void drop(std::unordered_map<std::string, Entry>::iterator at) {
    bytes -= at->second.snapshot->bytes();
    recency.erase(at->second.use);
    entries.erase(at);
  }
};

Store& store() {
  static Store* s = new Store;  // never destroyed: queries may run while the process exits
  return *s;
}

// The whole table in key order; none on a read error.
std::shared_ptr<FeatureSnapshot> load(const char* path, off_t fileSize) {
  DbFileType* handle = nullptr;
  if (ZvDbOpen(path, O_RDONLY, &handle) != 0) return nullptr;
  auto snapshot = std::make_shared<FeatureSnapshot>();
  snapshot->reserve(static_cast<size_t>(fileSize));
  DBT key{nullptr, 0};
  DBT data{nullptr, 0};
  int rc = ZvDbNext(handle, R_FIRST, &key, &data);
  while (rc == 0) {
    snapshot->append(key.data, key.size, data.data, data.size);
    rc = ZvDbNext(handle, R_NEXT, &key, &data);
  }
  handle->close(handle);
  return rc == 1 ? snapshot : nullptr;
}

// Bytewise, with a prefix first: "ab" sorts before "abc".
int compareKeys(const unsigned char* a, size_t an, const unsigned char* b, size_t bn) {
  const int c = std::memcmp(a, b, std::min(an, bn));
  if (c != 0) return c;
  return an < bn ? -1 : an > bn ? 1 : 0;
}

}  // namespace

// out points into the snapshot's own bytes, so it stays usable only while the snapshot lives. The
// key spans keyAt_[i] to recordAt_[i].
void FeatureSnapshot::key(size_t i, ZvDatumClass& out) const {
  out.Set(static_cast<uint32_t>(recordAt_[i] - keyAt_[i]), bytes_.data() + keyAt_[i], leaveAlone);
}

// A record runs to the next key, or to the end of bytes_ for the last one.
void FeatureSnapshot::record(size_t i, ZvDatumClass& out) const {
  const size_t end = i + 1 < keyAt_.size() ? keyAt_[i + 1] : bytes_.size();
  out.Set(static_cast<uint32_t>(end - recordAt_[i]), bytes_.data() + recordAt_[i], leaveAlone);
}

// Key bytes then record bytes, with offsets kept. Binary search needs appends in key order, which
// load gives.
void FeatureSnapshot::append(const void* key, size_t keySize, const void* record, size_t recordSize) {
  keyAt_.push_back(bytes_.size());
  const auto* k = static_cast<const unsigned char*>(key);
  const auto* r = static_cast<const unsigned char*>(record);
  bytes_.insert(bytes_.end(), k, k + keySize);
  recordAt_.push_back(bytes_.size());
  bytes_.insert(bytes_.end(), r, r + recordSize);
}

// Binary search over the offsets; npos when absent.
size_t FeatureSnapshot::findExact(const unsigned char* key, size_t size) const {
  size_t lo = 0;
  size_t hi = keyAt_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = compareKeys(bytes_.data() + keyAt_[mid], recordAt_[mid] - keyAt_[mid], key, size);
    if (c == 0) return mid;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return npos;
}

// A key without a trailing zero is tried as given, then with one appended. So "abc" in 3 bytes
// also finds a stored "abc\0".
size_t FeatureSnapshot::find(const ZvDatumClass& key) const {
  const unsigned char* bytes = key.bytes;
  const size_t size = bytes != nullptr ? key.size : 0;
  const size_t at = findExact(bytes, size);
  if (at != npos || (size > 0 && bytes[size - 1] == '\0')) return at;
  std::vector<unsigned char> withZero(size + 1, 0);
  if (size > 0) std::memcpy(withZero.data(), bytes, size);
  return findExact(withZero.data(), withZero.size());
}

// Built once on first use, with call_once, so concurrent callers wait for one build. Record i's
// non-zero cells lie at start[i]..start[i+1]. Undecodable records, or those without a norm
// distance, go to others with fast 0.
const HistogramRows& FeatureSnapshot::histogramRows() const {
  std::call_once(histogramOnce_, [this] {
    ZvColorHistogramFeatureClass decoder;
    ZvDatumClass bytes;
    histogram_.start.assign(size() + 1, 0);
    histogram_.norm.assign(size(), 0);
    histogram_.absSum.assign(size(), 0);
    histogram_.fast.assign(size(), 0);
    for (size_t i = 0; i < size(); ++i) {
      record(i, bytes);
      const bool decoded = decoder.FromByteString(bytes) == 0;
      bytes.Set(0, nullptr, leaveAlone);
      if (decoded && decoder.ZvNormDistExist() != False) {
        histogram_.fast[i] = 1;
        histogram_.norm[i] = decoder.ColorFeatures.ColorNormDist * 1e-6;
        for (int c = 0; c < 256; ++c) {
          const int16_t v = decoder.ColorFeatures.RGBHist[c];
          if (v == 0) continue;
          histogram_.cells.push_back(static_cast<uint8_t>(c));
          histogram_.values.push_back(v);
          histogram_.absSum[i] += std::abs(static_cast<int32_t>(v));
        }
      } else {
        histogram_.others.push_back(static_cast<uint32_t>(i));
      }
      // Every record holds an even number of cells, at least two (zero values added): the
      // bound takes them two at a time without a test for an odd or empty last one.
      const size_t held = histogram_.cells.size() - histogram_.start[i];
      // Padding: none held gives 2 zeros, 3 held gives 1 and 4 held gives none.
      for (size_t pad = held == 0 ? 2 : held % 2; pad > 0; --pad) {
        histogram_.cells.push_back(0);
        histogram_.values.push_back(0);
      }
      histogram_.start[i + 1] = static_cast<uint32_t>(histogram_.cells.size());
    }
  });
  return histogram_;
}

// Built once on first use. An undecodable record keeps zeros and decoded 0.
const ColourRows& FeatureSnapshot::colourRows() const {
  std::call_once(colourOnce_, [this] {
    ZvColorFeatureClass decoder;
    ZvDatumClass bytes;
    colour_.first.assign(size(), 0);
    colour_.second.assign(size(), 0);
    colour_.third.assign(size(), 0);
    colour_.decoded.assign(size(), 0);
    for (size_t i = 0; i < size(); ++i) {
      record(i, bytes);
      const bool decoded = decoder.FromByteString(bytes) == 0;
      bytes.Set(0, nullptr, leaveAlone);
      if (!decoded) continue;
      colour_.first[i] = decoder.newLongMTM[0];
      colour_.second[i] = decoder.newLongMTM[1];
      colour_.third[i] = decoder.newLongMTM[2];
      colour_.decoded[i] = 1;
    }
  });
  return colour_;
}

// Reuses a stored snapshot only if it is reusable and the identity is unchanged, moving it to the
// recency front; a stale one is dropped. Loading runs outside the lock, and any identity change
// during it returns null. A table modified within the racy window of now, or larger than the
// budget, is returned but not stored.
std::shared_ptr<const FeatureSnapshot> featureSnapshot(const char* path) {
  if (path == nullptr) return nullptr;
  Store& s = store();
  FileIdentity before;
  if (!identifyFile(path, before)) return nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.enabled) return nullptr;
    auto at = s.entries.find(path);
    if (at != s.entries.end()) {
      if (at->second.reusable && at->second.id == before) {
        s.recency.splice(s.recency.begin(), s.recency, at->second.use);
        return at->second.snapshot;
      }
      s.drop(at);
    }
  }
  // Read before loading, so the racy test measures against the earlier time.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::shared_ptr<FeatureSnapshot> snapshot = load(path, before.size);
  FileIdentity after;
  if (snapshot == nullptr || !identifyFile(path, after) || !(after == before)) return nullptr;
  // Writes of records set the modification time (a change of the inode's status alone
  // does not change what the table holds).
  const bool reusable = before.modified < nanoseconds(now) - kRacyFileNanoseconds;
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.loads;
  if (!reusable || snapshot->bytes() > kMemoryBudget) return snapshot;
  auto at = s.entries.find(path);
  // Another thread may have stored this path while the lock was released; dropping it first keeps
  // bytes from counting it twice.
  if (at != s.entries.end()) s.drop(at);
  // Evicts from the least recently used end until the new snapshot fits.
  while (s.bytes + snapshot->bytes() > kMemoryBudget && !s.recency.empty())
    s.drop(s.entries.find(s.recency.back()));
  s.recency.push_front(path);
  Entry& e = s.entries[path];
  e.id = before;
  e.reusable = true;
  e.snapshot = snapshot;
  e.use = s.recency.begin();
  s.bytes += snapshot->bytes();
  return snapshot;
}

// Answers from the store only, without loading or reordering: true just when a reusable snapshot
// matches the file as it is now.
bool featureSnapshotKept(const char* path) {
  if (path == nullptr) return false;
  FileIdentity now;
  if (!identifyFile(path, now)) return false;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.enabled) return false;
  const auto at = s.entries.find(path);
  return at != s.entries.end() && at->second.reusable && at->second.id == now;
}

// The next lookup reloads. Callers still holding the old shared snapshot keep it.
void featureTableChanged(const char* path) {
  if (path == nullptr) return;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto at = s.entries.find(path);
  if (at != s.entries.end()) s.drop(at);
}

// While disabled, lookups return null and featureSnapshotKept gives false, though stored entries
// stay in memory.
void setFeatureSnapshotsEnabled(bool enabled) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.enabled = enabled;
}

uint64_t featureSnapshotLoads() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.loads;
}

}  // namespace kmx::vexo
