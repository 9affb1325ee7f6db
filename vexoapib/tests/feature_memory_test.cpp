// Feature tables held in memory for ranking: the same answers as the scans of the table
// files over random catalogs of every feature class, and a change of a table file by
// another process seen by the next query.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "feature_memory_int.h"
#include "kmxvexo.h"
#include "query_test_features.h"
#include "test_dir.h"

namespace {

using Entries = std::vector<std::pair<std::string, float>>;
using kmx::vexo::setFeatureSnapshotsEnabled;
using vexotest::entriesOf;
using vexotest::randomImage;

const char* const kHistogram = "ZvColorHistogramFeatureClass";
const char* const kColour = "ZvColorFeatureClass";
const char* const kTexture = "ZvTextureFeatureClass";
const char* const kDraw = "ZvDrawFeatureClass";
const char* const kText = "ZvTextFeatureClass";
const char* const kHistogramPart = "ZvColorHistogramSubPartFeatureClass";
const char* const kColourPart = "ZvColorSubPartFeatureClass";
const char* const kTexturePart = "ZvTextureSubPartFeatureClass";
const char* const kWholeList =
    "ZvColorHistogramFeatureClass ZvColorFeatureClass ZvTextureFeatureClass ZvDrawFeatureClass "
    "ZvTextFeatureClass";

// A random image with a description of two words out of six.
std::unique_ptr<ZvGenericImageDataClass> describedImage(std::mt19937& rng, bool holes) {
  auto image = randomImage(rng, holes, 2);  // the draw grid needs 12 x 9 pels or more
  const std::string words = "w" + std::to_string(rng() % 6) + " w" + std::to_string(rng() % 6);
  image->SetTextDescription(words.c_str());
  return image;
}

std::string queryText(const char* catalog, uint32_t n, const std::vector<const char*>& classes,
                      ZvGenericImageDataClass& image, ZvKeyDatabaseClass* whole = nullptr) {
  std::string text = vexotest::classQueryText(catalog, n, classes, image, whole);
  EXPECT_FALSE(text.empty());
  return text;
}

class FeatureMemory : public ::testing::Test {
 protected:
  void TearDown() override { setFeatureSnapshotsEnabled(true); }

  // The answer of one evaluation with the snapshots on or off.
  Entries evaluate(const std::string& text, bool inMemory) {
    setFeatureSnapshotsEnabled(inMemory);
    ZvKeyDatabaseClass* r = query.Evaluate(text.c_str());
    EXPECT_EQ(query.GetReturnCode(), 0) << text.substr(0, 200);
    return entriesOf(r);
  }

  // Stores a record as it stands into the feature table of cls.
  void storeRaw(const char* cls, const std::string& key, const std::vector<unsigned char>& bytes) {
    ZvStringClass name;
    ASSERT_EQ(q.catalog->GetFeatureTableName(cls, name), 0);
    std::unique_ptr<ZvDatabaseClass> table(q.connection->CreateDatabaseClass());
    ASSERT_EQ(table->Open(name, "w"), 0);
    ZvDatumClass k, v;
    k.Set(static_cast<uint32_t>(key.size() + 1), key.c_str(), leaveAlone);
    v.Set(static_cast<uint32_t>(bytes.size()), bytes.data(), leaveAlone);
    ASSERT_EQ(table->Update(k, v, 1), 0);
    ASSERT_EQ(table->Close(), 0);
  }

  vexotest::TempDir dir;
  vexotest::QueryCatalog q{dir.path()};
  ZvQueryServerClass query;
};

TEST_F(FeatureMemory, SameAnswersAsTheTableScansOnRandomCatalogs) {
  const std::vector<const char*> whole = {kHistogram, kColour, kTexture, kDraw, kText};
  const std::vector<const char*> parts = {kHistogramPart, kColourPart, kTexturePart};
  std::mt19937 rng(5309);
  size_t compared = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string cat = "mem" + std::to_string(round);
    std::vector<std::string> classes(whole.begin(), whole.end());
    classes.insert(classes.end(), parts.begin(), parts.end());
    ASSERT_EQ(q.create(cat.c_str(), classes), 0);
    // Images of few colours give equal distances (ties); images with holes give histograms
    // without their norm (the distribution distance).
    std::vector<std::string> keys;
    std::vector<std::unique_ptr<ZvGenericImageDataClass>> images;
    const int count = 120 + static_cast<int>(rng() % 60);
    for (int k = 0; k < count; ++k) {
      // Every fourth image is catalogued again under keys before and after its own: equal
      // distances.
      if (k % 4 == 3) {
        for (int copy = 0; copy < 3; ++copy) {
          const std::string again =
              std::string(copy == 0 ? "a" : "z") + std::to_string(k) + "_" + std::to_string(copy);
          ASSERT_EQ(q.catalog->AddRecord(again.c_str(), *images[k - 1], nullptr, insertRecord, kWholeList),
                    0);
          keys.push_back(again);
        }
      }
      keys.push_back("i" + std::to_string(rng() % 100000) + "_" + std::to_string(k));
      auto image = describedImage(rng, rng() % 5 == 0);
      ASSERT_EQ(q.catalog->AddRecord(keys.back().c_str(), *image, nullptr, insertRecord, kWholeList), 0) << k;
      if (k % 7 == 3) {
        const std::string part = keys.back() + "_p";
        auto piece = randomImage(rng, true);
        ASSERT_EQ(q.catalog->DefineSubPart(keys.back().c_str(), part.c_str(), *piece), 0);
        ASSERT_EQ(q.catalog->AddRecord(part.c_str(), *piece, nullptr, insertRecord,
                                       "ZvColorHistogramSubPartFeatureClass ZvColorSubPartFeatureClass "
                                       "ZvTextureSubPartFeatureClass"),
                  0);
      }
      images.push_back(std::move(image));
    }
    // Records the feature never writes: a histogram without its norm field, one too short
    // to decode and one whose norm is not above 0.
    std::vector<unsigned char> noNorm(516, 0);
    noNorm[4 + 2 * 5 + 1] = 0xE8;  // cell 5: 1000 per mille
    noNorm[4 + 2 * 5] = 0x03;
    storeRaw(kHistogram, "raw_516", noNorm);
    storeRaw(kHistogram, "raw_short", std::vector<unsigned char>(100, 1));
    std::vector<unsigned char> zeroNorm = noNorm;
    zeroNorm.resize(520, 0);
    storeRaw(kHistogram, "raw_zero_norm", zeroNorm);
    // An average colour record of another size, which does not decode.
    storeRaw(kColour, "raw_colour_short", std::vector<unsigned char>(8, 1));

    std::vector<std::vector<const char*>> queries;
    for (const char* c : whole) queries.push_back({c});
    for (const char* c : parts) queries.push_back({c});
    queries.push_back({kHistogram, kColour});
    queries.push_back({kTexture, kHistogram, kDraw});
    queries.push_back({kHistogram, kColourPart});
    queries.push_back({kColour, kTexture, kHistogramPart, kTexturePart});
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      for (const uint32_t n : {1u, 7u, 40u, 1000u, 2147483647u}) {
        SCOPED_TRACE(testing::Message() << "query " << qi << " n " << n);
        // Half the queries use an image of the catalog (its own record ranks first), some
        // an image with holes (a query without the fast form).
        std::unique_ptr<ZvGenericImageDataClass> own;
        ZvGenericImageDataClass* image;
        if (rng() % 2 == 0) {
          image = images[rng() % images.size()].get();
        } else {
          own = describedImage(rng, rng() % 4 == 0);
          image = own.get();
        }
        std::unique_ptr<ZvKeyMemoryDatabaseClass> candidates;
        if (queries[qi].size() > 1 && rng() % 3 == 0) {
          candidates = std::make_unique<ZvKeyMemoryDatabaseClass>(*q.connection);
          for (const auto& k : keys) {
            if (rng() % 2) continue;
            ZvDatumClass key, value;
            key.Set(static_cast<uint32_t>(k.size() + 1), k.c_str(), leaveAlone);
            candidates->SetDistance(value, 0.0f);
            candidates->Insert(key, value);
          }
        }
        image->SetIsQuery(False);
        const std::string text = queryText(cat.c_str(), n, queries[qi], *image, candidates.get());
        const Entries fromTables = evaluate(text, false);
        const Entries loaded = evaluate(text, true);
        const Entries kept = evaluate(text, true);
        ASSERT_EQ(loaded, fromTables);
        ASSERT_EQ(kept, fromTables);
        compared += fromTables.size();
      }
    }
  }
  EXPECT_GT(compared, 600u);
}

// Sets the file's modification time a minute back, so that its snapshot may be kept.
void ageFile(const std::string& path) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec -= 60;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(FeatureMemory, AChangeByAnotherProcessIsSeenByTheNextQuery) {
  std::mt19937 rng(77);
  // The texture's distances follow its global information (the variances of the catalog),
  // which the catalog index holds: a stale copy would rank otherwise than the file.
  ASSERT_EQ(q.create("shared", {kHistogram, kColour, kTexture}), 0);
  for (int k = 0; k < 40; ++k) {
    auto image = randomImage(rng);
    ASSERT_EQ(q.catalog->AddRecord(("k" + std::to_string(k)).c_str(), *image, nullptr, insertRecord, nullptr),
              0);
  }
  auto probe = randomImage(rng);
  probe->SetIsQuery(False);
  for (const char* cls : {kHistogram, kColour, kTexture}) {
    SCOPED_TRACE(cls);
    ZvStringClass name;
    ASSERT_EQ(q.catalog->GetFeatureTableName(cls, name), 0);
    const std::string path = dir.path() + "/ds/" + static_cast<const char*>(name);
    ageFile(path);
    ageFile(dir.path() + "/ds/FeatIdx.shared");  // the catalog index: its global information
    const std::string text = queryText("shared", 3, {cls}, *probe);
    const Entries before = evaluate(text, true);
    ASSERT_FALSE(before.empty());
    ASSERT_NE(before.front().first, "probe");
    // The second query is answered from the snapshot of the first.
    const uint64_t loads = kmx::vexo::featureSnapshotLoads();
    EXPECT_EQ(evaluate(text, true), before);
    EXPECT_EQ(kmx::vexo::featureSnapshotLoads(), loads);

    // Another process catalogues the probe itself: distance 0, first in the next answer.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int rc = q.catalog->AddRecord("probe", *probe, nullptr, insertRecord, cls);
      ::_exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const Entries after = evaluate(text, true);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().first, "probe");
    EXPECT_EQ(after, evaluate(text, false));

    // A change by this process is seen too: the probe gone again (the texture's running sums
    // need not come back to the same bits).
    ASSERT_EQ(q.catalog->DeleteRecord("probe", nullptr), 0);
    const Entries gone = evaluate(text, true);
    EXPECT_EQ(gone, evaluate(text, false));
    if (cls != kTexture) {
      EXPECT_EQ(gone, before);
    }
  }
}

// A table opened read-only while its snapshot is kept and its file unchanged is open without
// the library's handle, which its first lookup makes; a file changed, damaged or gone since
// is opened (or refused) at once, as without a snapshot.
TEST_F(FeatureMemory, AKeptTableOpensItsFileAtFirstUse) {
  std::mt19937 rng(4242);
  ASSERT_EQ(q.create("opened", {kColour}), 0);
  for (int k = 0; k < 20; ++k) {
    auto image = randomImage(rng);
    ASSERT_EQ(q.catalog->AddRecord(("k" + std::to_string(k)).c_str(), *image, nullptr, insertRecord, nullptr),
              0);
  }
  ZvStringClass name;
  ASSERT_EQ(q.catalog->GetFeatureTableName(kColour, name), 0);
  const std::string path = dir.path() + "/ds/" + static_cast<const char*>(name);
  ageFile(path);
  auto probe = randomImage(rng);
  probe->SetIsQuery(False);
  const std::string text = queryText("opened", 5, {kColour}, *probe);
  const Entries ranked = evaluate(text, true);
  ASSERT_EQ(ranked.size(), 5u);
  ASSERT_TRUE(kmx::vexo::featureSnapshotKept(path.c_str()));

  auto open = [&] {
    auto table = std::make_unique<ZvDbmDatabaseClass>(*q.connection);
    return std::make_pair(table->Open(name, "r"), std::move(table));
  };
  {
    auto [rc, table] = open();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(table->fptr, nullptr);
    EXPECT_EQ(std::string(table->GetContainerName()), path);
    ZvDatumClass key, record;
    key.Set(3, "k7", leaveAlone);
    EXPECT_EQ(table->Retrieve(key, record), 0);
    EXPECT_EQ(record.size, 12u);
    EXPECT_NE(table->fptr, nullptr);
    record.Set(0, nullptr, leaveAlone);
    EXPECT_EQ(table->Close(), 0);
  }
  {
    auto [rc, table] = open();
    ASSERT_EQ(rc, 0);
    std::unique_ptr<ZvDbIteratorClass> it(table->CreateIterator());
    ASSERT_NE(it, nullptr);
    EXPECT_TRUE(it->More());
    EXPECT_EQ(table->Close(), 0);
  }
  EXPECT_EQ(evaluate(text, true), ranked);

  // Written over with junk of its size: refused at the open, as the file itself is.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(static_cast<size_t>(st.st_size), '\x5A');
  }
  EXPECT_FALSE(kmx::vexo::featureSnapshotKept(path.c_str()));
  EXPECT_NE(open().first, 0);
  // Gone: refused too.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_NE(open().first, 0);
}

TEST(FeatureSnapshot, FindsKeysAsATableLookupDoes) {
  kmx::vexo::FeatureSnapshot s;
  const std::vector<std::pair<std::string, std::string>> rows = {{std::string("a\0", 2), "1"},
                                                                 {std::string("ab\0", 3), "22"},
                                                                 {"b", "333"},
                                                                 {std::string("c\0", 2), ""}};
  for (const auto& [k, v] : rows) s.append(k.data(), k.size(), v.data(), v.size());
  struct Case {
    std::string key;
    size_t found;
  };
  const std::vector<Case> cases = {{std::string("a\0", 2), 0},
                                   {"a", 0},
                                   {"ab", 1},
                                   {"b", 2},
                                   {std::string("b\0", 2), kmx::vexo::FeatureSnapshot::npos},
                                   {"c", 3},
                                   {"", kmx::vexo::FeatureSnapshot::npos},
                                   {"abc", kmx::vexo::FeatureSnapshot::npos}};
  for (const auto& c : cases) {
    ZvDatumClass key;
    key.Set(static_cast<uint32_t>(c.key.size()), c.key.data(), leaveAlone);
    EXPECT_EQ(s.find(key), c.found) << c.key.size();
    key.Set(0, nullptr, leaveAlone);
  }
  ZvDatumClass record;
  s.record(2, record);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.bytes), record.size), "333");
  s.record(3, record);
  EXPECT_EQ(record.size, 0u);
  record.Set(0, nullptr, leaveAlone);
}

}  // namespace
