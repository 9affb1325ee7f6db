// feature_memory_int.h: feature tables held in memory for ranking (engine-internal).
//
// A query scan reads every record of a feature table. The first scan of a table loads its
// keys and records, in the table's key order, into one read-only snapshot shared by every
// query of the process; later scans use the snapshot while the table file is unchanged
// (the same device, inode, size, modification and change times). A file changed by this
// process or another is loaded again by the next scan. A snapshot whose file was modified
// within the last two seconds before loading is used by that scan only: the file system's
// clock may not tell two changes within one tick apart.
#ifndef KMX_VEXOAPIB_FEATURE_MEMORY_INT_H
#define KMX_VEXOAPIB_FEATURE_MEMORY_INT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kmxvexo.h"

namespace kmx::vexo {

// The colour histogram records of a snapshot in the form the quadratic form's bound needs,
// one array per value so that the bound's passes read only what they use: each record's
// non-zero cells (cell index, per-mille value), its stored norm and the sum of its cells'
// absolute values.
struct HistogramRows {
  std::vector<uint32_t> start;   // size() + 1: record i's cells are [start[i], start[i + 1])
  std::vector<double> norm;      // the stored norm times 1e-6 (0 where the fast form does not apply)
  std::vector<double> absSum;    // the sum of the cells' absolute values
  std::vector<uint8_t> fast;     // 1: a 520-byte record with a norm above 0 (the fast form applies)
  std::vector<uint32_t> others;  // the records the fast form does not apply to, in key order
  std::vector<uint8_t> cells;    // each record's non-zero cells, then zero values to an even
  std::vector<int32_t> values;   // number of at least two (none of them non-zero when not fast)
};

// The average colour records of a snapshot in the form the distance reads them: each
// record's three stored values (new MTM times 4096) in three arrays, so that a ranking pass
// reads 12 bytes per record instead of every record's key beside it.
struct ColourRows {
  std::vector<int32_t> first, second, third;  // one per snapshot record, in key order
  std::vector<uint8_t> decoded;               // 0: the record is not an average colour (12 bytes)
};

// One feature table's keys and records in key order; never changed once loaded.
class FeatureSnapshot {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  size_t size() const { return keyAt_.size(); }
  // The key and record of entry i, referring to the snapshot's bytes (leaveAlone).
  void key(size_t i, ZvDatumClass& out) const;
  void record(size_t i, ZvDatumClass& out) const;
  // The entry of key, or npos: an exact match, else the key with a zero byte added when it
  // does not end with one (as a table lookup does).
  size_t find(const ZvDatumClass& key) const;
  // The colour histogram form of the records, made on first use.
  const HistogramRows& histogramRows() const;
  // The average colour form of the records, made on first use.
  const ColourRows& colourRows() const;
  size_t bytes() const { return bytes_.size() + keyAt_.size() * 2 * sizeof(size_t); }

  // Room for about this many bytes of keys and records (the table file's size).
  void reserve(size_t bytes) { bytes_.reserve(bytes); }
  // Appends one record; entries must come in the table's key order.
  void append(const void* key, size_t keySize, const void* record, size_t recordSize);

 private:
  size_t findExact(const unsigned char* key, size_t size) const;

  std::vector<unsigned char> bytes_;
  std::vector<size_t> keyAt_;     // entry i's key starts here ...
  std::vector<size_t> recordAt_;  // ... and ends where its record starts
  mutable std::once_flag histogramOnce_;
  mutable HistogramRows histogram_;
  mutable std::once_flag colourOnce_;
  mutable ColourRows colour_;
};

// The snapshot of the btree file at path, loaded or checked now; none when the file cannot
// be read whole or changed while it was read (the caller then reads the table itself).
std::shared_ptr<const FeatureSnapshot> featureSnapshot(const char* path);

// Whether a snapshot of path is kept and the file is still the one it was loaded from whole
// (same device, inode, size and times): such a file opens, and its records are the
// snapshot's. Loads nothing.
bool featureSnapshotKept(const char* path);

// Drops the snapshot of path: this process changed the file.
void featureTableChanged(const char* path);

// Turns the snapshots on (the default) or off, for tests and benchmarks that compare both
// evaluations; snapshots already loaded are kept (and checked against their files again).
void setFeatureSnapshotsEnabled(bool enabled);

// How many snapshots were loaded from their files since the process started.
uint64_t featureSnapshotLoads();

// The catalog's global information for className, as GetGlobalFeatureInfo answers it, read
// from the snapshot of the catalog index file (checked against the file as every snapshot
// is) instead of opening the file: a query reads it for each of its features. Without a
// snapshot (turned off, a file that cannot be read whole) the catalog reads it.
int readGlobalFeatureInfo(ZvCatalogClass& catalog, const char* className, ZvDatumClass& info);

}  // namespace kmx::vexo

#endif  // KMX_VEXOAPIB_FEATURE_MEMORY_INT_H
