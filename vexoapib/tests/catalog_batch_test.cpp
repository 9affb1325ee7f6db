// A batch adds images to a catalog as AddRecord does one by one: the same records and
// global information; an image every table holds is left as it is; and a batch cut off in
// the middle (its process killed) is undone by the next writer, so that adding its images
// again gives the catalog a run without the cut would have given.
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "catalog_batch.h"
#include "kmxvexo.h"
#include "query_test_features.h"
#include "test_dir.h"

namespace {

using vexotest::randomImage;

const std::vector<std::string> kClasses = {"ZvColorHistogramFeatureClass", "ZvColorFeatureClass",
                                           "ZvTextureFeatureClass", "ZvDrawFeatureClass"};

// Every class's records (key -> bytes) and global information block.
struct Contents {
  std::map<std::string, std::map<std::string, std::string>> records;
  std::map<std::string, std::string> info;
  bool operator==(const Contents& o) const { return records == o.records && info == o.info; }
};

Contents contentsOf(ZvCatalogClass& catalog, const char* name) {
  Contents out;
  EXPECT_EQ(catalog.OpenCatalog(name), 0);
  for (const std::string& c : kClasses) {
    ZvDatumClass info;
    EXPECT_EQ(catalog.GetGlobalFeatureInfo(c.c_str(), info), 0);
    out.info[c] = std::string(reinterpret_cast<const char*>(info.bytes), info.size);
    ZvStringClass table;
    EXPECT_EQ(catalog.GetFeatureTableName(c.c_str(), table), 0);
    if (catalog.db->Open(table, "r") != 0) continue;  // no record yet
    std::unique_ptr<ZvDbIteratorClass> it(catalog.db->CreateIterator());
    ZvDatumClass key, value;
    while (it->More() && it->Next(key, value, NextKey) == 0)
      out.records[c][std::string(reinterpret_cast<const char*>(key.bytes), key.size)] =
          std::string(reinterpret_cast<const char*>(value.bytes), value.size);
    it.reset();
    catalog.db->Close();
  }
  return out;
}

class CatalogBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"one", "batch"}) ASSERT_EQ(q.create(name, kClasses), 0);
  }
  static constexpr size_t kImages = 24;
  // Image k, made anew for every use (computing a feature may change an image's buffers).
  static std::unique_ptr<ZvGenericImageDataClass> image(size_t k) {
    std::mt19937 rng(static_cast<unsigned>(5309 + k));
    return randomImage(rng, k % 3 == 0, 2 + static_cast<uint32_t>(k % 2));
  }
  static std::string keyOf(size_t k) { return "img" + std::to_string(k); }
  // Catalogues images [from, to) of the list into "one" by AddRecord.
  void addOneByOne(size_t from, size_t to) {
    ASSERT_EQ(q.catalog->OpenCatalog("one"), 0);
    for (size_t k = from; k < to; ++k)
      ASSERT_EQ(q.catalog->AddRecord(keyOf(k).c_str(), *image(k), nullptr, insertRecord, nullptr), 0);
  }
  // The same into "batch" in one batch: each Add's result.
  std::vector<int> addInBatch(size_t from, size_t to) {
    std::vector<int> results;
    EXPECT_EQ(q.catalog->OpenCatalog("batch"), 0);
    ZvCatalogBatchClass batch(*q.catalog);
    EXPECT_EQ(batch.Begin(), 0);
    for (size_t k = from; k < to; ++k) results.push_back(batch.Add(keyOf(k).c_str(), *image(k)));
    EXPECT_EQ(batch.Finish(), 0);
    return results;
  }
  std::string pendingFile() const { return dir.path() + "/ds/Pending.batch"; }

  vexotest::TempDir dir;
  vexotest::QueryCatalog q{dir.path()};
};

TEST_F(CatalogBatch, GivesTheRecordsAndGlobalInformationOfAddRecord) {
  addOneByOne(0, kImages);
  // Two batches, the second after the first has finished.
  EXPECT_EQ(addInBatch(0, 10), std::vector<int>(10, 0));
  EXPECT_EQ(addInBatch(10, kImages), std::vector<int>(kImages - 10, 0));
  const Contents one = contentsOf(*q.catalog, "one");
  EXPECT_EQ(one.records.size(), kClasses.size());
  EXPECT_EQ(one.records.begin()->second.size(), kImages);
  EXPECT_TRUE(contentsOf(*q.catalog, "batch") == one);
  EXPECT_NE(::access(pendingFile().c_str(), F_OK), 0);
}

TEST_F(CatalogBatch, ImagesHeldAlreadyAreLeftAndHalfHeldOnesCompleted) {
  addOneByOne(0, 6);
  ASSERT_EQ(q.catalog->OpenCatalog("batch"), 0);
  ASSERT_EQ(q.catalog->AddRecord(keyOf(0).c_str(), *image(0), nullptr, insertRecord, nullptr), 0);
  // Image 1 held by two of the four classes only.
  ASSERT_EQ(q.catalog->AddRecord(keyOf(1).c_str(), *image(1), nullptr, insertRecord,
                                 "ZvColorFeatureClass ZvDrawFeatureClass"),
            0);
  const Contents before = contentsOf(*q.catalog, "batch");
  EXPECT_EQ(addInBatch(0, 6), std::vector<int>(6, 0));
  EXPECT_TRUE(contentsOf(*q.catalog, "batch") == contentsOf(*q.catalog, "one"));
  // Everything held: a batch writes nothing.
  const Contents full = contentsOf(*q.catalog, "batch");
  EXPECT_EQ(addInBatch(0, 6), std::vector<int>(6, 0));
  EXPECT_TRUE(contentsOf(*q.catalog, "batch") == full);
  EXPECT_FALSE(before == full);
}

TEST_F(CatalogBatch, ABatchCutOffIsUndoneByTheNextWriter) {
  addOneByOne(0, kImages);
  EXPECT_EQ(addInBatch(0, 8), std::vector<int>(8, 0));
  // Image 8, which the cut batch completes, held by two of the four classes before it: undone,
  // it keeps those two.
  ASSERT_EQ(q.catalog->OpenCatalog("batch"), 0);
  ASSERT_EQ(q.catalog->AddRecord(keyOf(8).c_str(), *image(8), nullptr, insertRecord,
                                 "ZvColorFeatureClass ZvDrawFeatureClass"),
            0);
  const Contents finished = contentsOf(*q.catalog, "batch");
  struct Case {
    const char* what;
    bool batchAfter;    // the next writer: a batch (else AddRecord of the next image)
    bool killedAtLast;  // killed when everything but the pending file's removal was done
  };
  for (const Case& c : {Case{"next writer a batch", true, false}, Case{"next writer AddRecord", false, false},
                        Case{"killed at the last step", true, true}}) {
    SCOPED_TRACE(c.what);
    // A child adds eight images in a batch and is killed before it finishes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      q.catalog->OpenCatalog("batch");
      ZvCatalogBatchClass batch(*q.catalog);
      int failures = batch.Begin() != 0;
      for (size_t k = 8; k < 16; ++k) failures += batch.Add(keyOf(k).c_str(), *image(k)) != 0;
      if (c.killedAtLast) {
        // The records and the global information on the disk, the pending file still there.
        const std::string kept = pendingFile() + ".kept";
        failures += std::system(("cp " + pendingFile() + " " + kept).c_str()) != 0;
        failures += batch.Finish() != 0;
        failures += std::rename(kept.c_str(), pendingFile().c_str()) != 0;
      }
      if (failures == 0) ::raise(SIGKILL);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(::access(pendingFile().c_str(), F_OK), 0);
    if (c.batchAfter) {
      ASSERT_EQ(q.catalog->OpenCatalog("batch"), 0);
      ZvCatalogBatchClass batch(*q.catalog);
      ASSERT_EQ(batch.Begin(), 0);
      ASSERT_EQ(batch.Finish(), 0);
    } else {
      ASSERT_EQ(q.catalog->OpenCatalog("batch"), 0);
      ASSERT_EQ(q.catalog->AddRecord("extra", *image(0), nullptr, insertRecord, nullptr), 0);
      ASSERT_EQ(q.catalog->DeleteRecord("extra", nullptr), 0);
    }
    EXPECT_NE(::access(pendingFile().c_str(), F_OK), 0);
    const Contents undone = contentsOf(*q.catalog, "batch");
    EXPECT_EQ(undone.records, finished.records);
    if (c.batchAfter) {
      EXPECT_EQ(undone.info, finished.info);
    }
  }
  // The images again, with those already there: the catalog of one run.
  EXPECT_EQ(addInBatch(0, kImages), std::vector<int>(kImages, 0));
  EXPECT_TRUE(contentsOf(*q.catalog, "batch") == contentsOf(*q.catalog, "one"));
}

TEST_F(CatalogBatch, RefusalsWriteNothing) {
  ASSERT_EQ(q.catalog->OpenCatalog("batch"), 0);
  ZvCatalogBatchClass batch(*q.catalog);
  EXPECT_EQ(batch.Add("early", *image(0)), -1);  // not begun
  ASSERT_EQ(batch.Begin(), 0);
  EXPECT_EQ(batch.Begin(), -1);
  EXPECT_EQ(batch.Add(nullptr, *image(0)), -1);
  ZvGenericImageDataClass empty;
  EXPECT_NE(batch.Add("empty", empty), 0);
  EXPECT_EQ(batch.Added(), 0u);
  ASSERT_EQ(batch.Finish(), 0);
  const Contents after = contentsOf(*q.catalog, "batch");
  for (const auto& [c, records] : after.records) EXPECT_TRUE(records.empty()) << c;
  // A catalog that does not exist cannot begin.
  ASSERT_EQ(q.catalog->OpenCatalog("none"), 0);
  ZvCatalogBatchClass none(*q.catalog);
  EXPECT_NE(none.Begin(), 0);
}

// A child adds or deletes an image (AddRecord, DeleteRecord, as the request server's monitor does)
// and is killed inside the change, once its first feature table is written and closed, before the
// catalog index has the class's new count: again and again, adds and deletes in turn. After the
// next writer each image is held by every class or by none, and each class counts the records
// its table holds: a change cut off leaves neither half an image nor a count that disagrees with
// the table.
TEST_F(CatalogBatch, SingleChangesCutOffLeaveWholeImagesAndTrueCounts) {
  // The tables made first: a process killed while the btree library makes a file leaves one
  // that no later open takes, whatever the catalog records.
  ASSERT_EQ(q.catalog->OpenCatalog("batch"), 0);
  ASSERT_EQ(q.catalog->AddRecord("extra", *image(1), nullptr, insertRecord, nullptr), 0);
  ASSERT_EQ(q.catalog->DeleteRecord("extra", nullptr), 0);
  const auto check = [&](const std::string& when) {
    const Contents now = contentsOf(*q.catalog, "batch");
    ASSERT_EQ(q.catalog->OpenCatalog("batch"), 0);
    std::map<std::string, size_t> classesOf;
    for (const std::string& c : kClasses) {
      const auto found = now.records.find(c);
      const size_t held = found == now.records.end() ? 0 : found->second.size();
      EXPECT_EQ(q.catalog->NumberOfRecords(c.c_str()), held) << c << ", " << when;
      if (found != now.records.end())
        for (const auto& [key, bytes] : found->second) ++classesOf[key];
    }
    for (const auto& [key, n] : classesOf) EXPECT_EQ(n, kClasses.size()) << key << ", " << when;
  };
  const std::string suffix = "F.batch";
  // The child runs on the parent's processor and yields to it: the parent, woken by the table's
  // close, kills the child before it goes on to the catalog index.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  for (int cut = 0; cut < 12; ++cut) {
    const std::string key = keyOf(static_cast<size_t>(cut / 2 % 3));
    const bool add = cut % 2 == 0;
    const std::string when = (add ? "add of " : "delete of ") + key + " cut";
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (dir.path() + "/ds").c_str(), IN_MODIFY | IN_CLOSE_WRITE), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setpriority(PRIO_PROCESS, 0, 19);
      q.catalog->OpenCatalog("batch");
      const int rc = add ? q.catalog->AddRecord(key.c_str(), *image(0), nullptr, insertRecord, nullptr)
                         : q.catalog->DeleteRecord(key.c_str(), nullptr);
      ::_exit(rc == 0 ? 0 : 3);
    }
    // Killed once a feature table was written and closed (its first opening and closing only
    // looked at it).
    alignas(inotify_event) char events[4096];
    std::string modified;
    bool closed = false;
    while (!closed) {
      const ssize_t n = ::read(watch, events, sizeof events);
      ASSERT_GT(n, 0);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        const std::string name = e->len > 0 ? e->name : "";
        const bool table = name.size() > suffix.size() &&
                           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (table && (e->mask & IN_MODIFY) && modified.empty()) modified = name;
        if (table && (e->mask & IN_CLOSE_WRITE) && name == modified) closed = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(watch);
    // The next writer: an image that no other change touches, added and deleted.
    ASSERT_EQ(q.catalog->OpenCatalog("batch"), 0);
    ASSERT_EQ(q.catalog->AddRecord("extra", *image(1), nullptr, insertRecord, nullptr), 0);
    ASSERT_EQ(q.catalog->DeleteRecord("extra", nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(check(when));
    // The change again, as a queue row left by the cut is done again: the image is then held by
    // every class (added again, or found whole) or by none (the cut delete was finished).
    if (add)
      q.catalog->AddRecord(key.c_str(), *image(0), nullptr, insertRecord, nullptr);
    else
      q.catalog->DeleteRecord(key.c_str(), nullptr);
    ASSERT_NO_FATAL_FAILURE(check(when + ", done again"));
    const Contents after = contentsOf(*q.catalog, "batch");
    for (const std::string& c : kClasses) {
      const auto found = after.records.find(c);
      const bool held = found != after.records.end() && found->second.count(key + std::string(1, '\0')) > 0;
      EXPECT_EQ(held, add) << c << ", " << when << ", done again";
    }
    if (HasFailure()) break;
  }
  ::sched_setaffinity(0, sizeof before, &before);
}

}  // namespace
