// Tests of the index of result distances: every lookup answers as the lists' own lookup,
// walked list by list as a score was looked up before, does.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kmxvexo.h"
#include "query_results.h"

namespace {

using kmx::qry::ScoreIndex;

// Result lists of one evaluation, one per catalog directory; a null entry is a directory
// where nothing matched.
struct Lists {
  Lists() { connection.Connect("/tmp", "w"); }
  ZvKeyMemoryDatabaseClass* add() {
    owned.emplace_back(static_cast<ZvKeyMemoryDatabaseClass*>(connection.CreateKeyDatabaseClass()));
    lists.push_back(owned.back().get());
    return owned.back().get();
  }
  void addNull() { lists.push_back(nullptr); }
  static void insert(ZvKeyMemoryDatabaseClass* list, const std::string& key, float d) {
    ZvDatumClass k, v;
    k.Set(static_cast<uint32_t>(key.size() + 1), key.c_str(), leaveAlone);
    list->SetDistance(v, d);
    list->Insert(k, v);
  }
  // The walk: the first list whose lookup finds the handle's bytes.
  bool walk(const std::string& handle, float& d) {
    for (ZvKeyDatabaseClass* list : lists) {
      if (!list) continue;
      ZvDatumClass key, data;
      key.Set(static_cast<uint32_t>(handle.size()), handle.data(), leaveAlone);
      if (list->Retrieve(key, data) == 0) {
        d = list->GetDistance(data);
        return true;
      }
    }
    return false;
  }
  // Every key of the lists and its near misses: prefixes, blanks before and after, other
  // case, bytes after a zero byte.
  std::vector<std::string> probes() const {
    std::set<std::string> out{"", " ", "absent", std::string("\0", 1), std::string("A\0B", 3)};
    for (const auto& l : owned)
      for (const RecordClass* r = l->anchor; r; r = r->next) {
        const std::string k = r->key;
        out.insert(k);
        out.insert(k + " ");
        out.insert(" " + k);
        out.insert(k + "\t");
        out.insert(k + std::string("\0junk", 5));
        if (!k.empty()) out.insert(k.substr(0, k.size() - 1));
        std::string other = k;
        for (char& c : other)
          c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c)
                                                                            : std::tolower(c));
        out.insert(other);
      }
    return {out.begin(), out.end()};
  }
  // Both paths over every probe: same presence, same distance bits.
  void expectSameAnswers() {
    ScoreIndex index;
    ASSERT_TRUE(index.build(lists));
    size_t found = 0;
    for (const std::string& p : probes()) {
      float walked = 7.0f, indexed = 7.0f;
      const bool inList = walk(p, walked);
      ASSERT_EQ(index.find(p, indexed), inList) << '"' << p << '"';
      if (!inList) continue;
      ++found;
      EXPECT_EQ(std::memcmp(&walked, &indexed, sizeof walked), 0)
          << '"' << p << "\" " << walked << " " << indexed;
    }
    EXPECT_GT(found, 0u);
  }

  ZvDbmConnectClass connection;
  std::vector<std::unique_ptr<ZvKeyMemoryDatabaseClass>> owned;
  std::vector<ZvKeyDatabaseClass*> lists;
};

TEST(ScoreIndex, AnswersAsTheWalkOverLookAlikeKeys) {
  Lists l;
  ZvKeyMemoryDatabaseClass* first = l.add();
  for (const auto& [key, d] : std::vector<std::pair<std::string, float>>{{"IMG", 0.5f},
                                                                         {"IMG1", 0.25f},
                                                                         {"IMG10", 0.25f},
                                                                         {"IMG1 ", 0.75f},
                                                                         {"IMG1  ", 0.125f},
                                                                         {" IMG1", 1.0f},
                                                                         {"img1", 0.0f},
                                                                         {"", 3.0f},
                                                                         {"none", -2.0f},
                                                                         {"below", -0.5f}})
    Lists::insert(first, key, d);
  // A key met again after a nearer entry was put in front of it: the list holds it twice
  // and the nearer one answers.
  Lists::insert(first, "TWICE", 0.9f);
  Lists::insert(first, "TWICE", 0.1f);
  l.addNull();
  l.add();  // a directory whose list is empty
  ZvKeyMemoryDatabaseClass* second = l.add();
  // Keys of the first list again, with other distances: the first list answers.
  Lists::insert(second, "IMG1", 9.0f);
  Lists::insert(second, "TWICE", 0.05f);
  Lists::insert(second, "ONLY2", 0.3f);
  Lists::insert(second, "ONLY2 ", 0.4f);
  l.expectSameAnswers();

  ScoreIndex index;
  ASSERT_TRUE(index.build(l.lists));
  float d = 0;
  ASSERT_TRUE(index.find("TWICE", d));
  EXPECT_EQ(d, 0.1f);
  ASSERT_TRUE(index.find("IMG1", d));
  EXPECT_EQ(d, 0.25f);
  EXPECT_FALSE(index.find("IMG1   ", d));
}

TEST(ScoreIndex, AnswersAsTheWalkOverManyShortKeys) {
  // Keys of blanks and two letters: many are prefixes of others or differ in trailing
  // blanks, and keys repeat in a list and across lists.
  Lists l;
  std::mt19937 random(53);
  for (int n = 0; n < 3; ++n) {
    ZvKeyMemoryDatabaseClass* list = l.add();
    for (int i = 0; i < 700; ++i) {
      std::string key(random() % 6, ' ');
      for (char& c : key) c = " Ab"[random() % 3];
      Lists::insert(list, key, static_cast<float>(random() % 1000) / 100.0f - 1.0f);
    }
    if (n == 0) l.addNull();
  }
  l.expectSameAnswers();
}

TEST(ScoreIndex, NoListsHoldNothing) {
  for (const std::vector<ZvKeyDatabaseClass*>& lists :
       {std::vector<ZvKeyDatabaseClass*>{}, std::vector<ZvKeyDatabaseClass*>{nullptr}}) {
    ScoreIndex index;
    ASSERT_TRUE(index.build(lists));
    float d = 0;
    EXPECT_FALSE(index.find("", d));
    EXPECT_FALSE(index.find("IMG", d));
  }
}

// The rank of a key as cachedRank answered it before the index: a walk of the merged rows.
long walkedRank(const std::vector<kmx::qry::ResultRow>& rows, const IString& key) {
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].key == key) return static_cast<long>(i + 1);
  return 2147483647;
}

TEST(RankIndex, AnswersAsTheWalkOfTheRowsForEveryKeyAndAbsentOnes) {
  // Keys of blanks, two letters and a zero byte: many are prefixes of others, differ in
  // trailing blanks or only after a zero byte, and repeat (ties of distance among them).
  std::mt19937 random(71);
  for (const size_t count : {0u, 1u, 40u, 3000u}) {
    SCOPED_TRACE(count);
    std::vector<kmx::qry::ResultRow> rows;
    for (size_t i = 0; i < count; ++i) {
      std::string key(random() % 6, ' ');
      for (char& c : key) c = std::string(" Ab\0", 4)[random() % 4];
      rows.push_back({IString(key.data(), key.size()), static_cast<float>(random() % 10)});
    }
    kmx::qry::RankIndex index;
    index.build(rows);
    std::vector<IString> asked;
    for (const auto& r : rows) asked.push_back(r.key);
    for (const std::string& absent : {std::string("absent"), std::string("A"), std::string(7, ' '),
                                      std::string("Ab\0", 3), std::string()})
      asked.push_back(IString(absent.data(), absent.size()));
    for (const IString& key : asked)
      EXPECT_EQ(index.find(key.view()), walkedRank(rows, key)) << "'" << key.str() << "'";
  }
}

}  // namespace
