// Tests of the ranked key list: order, refusals, distances, text forms, iterator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kmxvexo.h"

namespace {

// A fresh list on a write connection; the tests use several at once.
struct List {
  // Connects to "/tmp" for writing and keeps the key database the connection creates, as the
  // memory class, in a unique_ptr.
  List() {
    connection.Connect("/tmp", "w");
    list.reset(static_cast<ZvKeyMemoryDatabaseClass*>(connection.CreateKeyDatabaseClass()));
  }
  // The key's size counts its terminator, and the value holds only the distance; returns Insert's
  // answer, 0 placed or 1 refused.
  int insert(const char* key, float d) {
    ZvDatumClass k;
    k.Set(static_cast<uint32_t>(std::strlen(key) + 1), key, leaveAlone);
    ZvDatumClass v;
    list->SetDistance(v, d);
    return list->Insert(k, v);
  }
  std::vector<std::pair<std::string, float>> entries() const {
    std::vector<std::pair<std::string, float>> out;
    // Walks from anchor along next, so the result is in list order.
    for (const RecordClass* r = list->anchor; r != nullptr; r = r->next)
      out.emplace_back(r->key, r->distance);
    return out;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.first);
    return out;
  }
  // Declared before list, so the list is destroyed first.
  ZvDbmConnectClass connection;
  std::unique_ptr<ZvKeyMemoryDatabaseClass> list;
};

class KeyList : public ::testing::Test, public List {};

using Keys = std::vector<std::string>;

// Ascending distance, with equal distances ordered by key, so "c" at 0.1 leads and "a" comes
// before "b" at 0.5; IsEmpty answers the count, 3, not a flag.
TEST_F(KeyList, OrdersByDistanceThenKey) {
  EXPECT_EQ(insert("b", 0.5f), 0);
  EXPECT_EQ(insert("a", 0.5f), 0);
  EXPECT_EQ(insert("c", 0.1f), 0);
  EXPECT_EQ(keys(), (Keys{"c", "a", "b"}));
  EXPECT_EQ(list->GetNumberOfKeys(), 3u);
  EXPECT_EQ(list->IsEmpty(), 3);
}

TEST_F(KeyList, RefusesAKeyItMeets) {
  EXPECT_EQ(insert("a", 0.3f), 0);
  EXPECT_EQ(insert("a", 0.3f), 1);
  EXPECT_EQ(list->GetNumberOfKeys(), 1u);
}

TEST_F(KeyList, AKeyBehindTheInsertionPointIsNotSeen) {
  EXPECT_EQ(insert("a", 0.5f), 0);
  EXPECT_EQ(insert("b", 0.1f), 0);
  // "a" at 0.05 is placed before "b" at 0.1, before the walk meets the old "a", so the list then
  // holds "a" twice.
  EXPECT_EQ(insert("a", 0.05f), 0);
  EXPECT_EQ(keys(), (Keys{"a", "b", "a"}));
  ZvDatumClass k;
  k.Set(2, "a", leaveAlone);
  // Delete takes the first "a" from the head, the 0.05 one.
  EXPECT_EQ(list->Delete(k), 0);
  ASSERT_EQ(entries().size(), 2u);
  EXPECT_FLOAT_EQ(entries()[1].second, 0.5f);  // the 0.05 one went
  // (a 0.7) into b 0.1, a 0.5: a is met before the end.
  EXPECT_EQ(insert("a", 0.7f), 1);
}

TEST_F(KeyList, DistancesOfShortValues) {
  ZvDatumClass v;
  const unsigned char two[2] = {1, 2};
  v.Set(2, two, leaveAlone);
  // A 2-byte value is too short for a distance and reads as -2; SetDistance then gives it 4 bytes
  // in a new buffer.
  EXPECT_FLOAT_EQ(list->GetDistance(v), -2.0f);
  list->SetDistance(v, 0.75f);
  EXPECT_EQ(v.size, 4u);
  EXPECT_NE(v.bytes, two);
  EXPECT_FLOAT_EQ(list->GetDistance(v), 0.75f);
}

TEST_F(KeyList, RetrieveAndDeleteTheWorst) {
  ZvDatumClass k;
  ZvDatumClass v;
  // On an empty list both report 1.
  EXPECT_EQ(list->RetrieveMax(k, v), 1);
  EXPECT_EQ(list->DeleteMax(), 1);
  insert("x", 0.1f);
  insert("y", 0.9f);
  // The max is the entry of greatest distance, at the tail; its key size counts the terminator.
  ASSERT_EQ(list->RetrieveMax(k, v), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(k.bytes), "y");
  EXPECT_EQ(k.size, 2u);
  EXPECT_FLOAT_EQ(list->GetDistance(v), 0.9f);
  EXPECT_EQ(list->DeleteMax(), 0);
  EXPECT_EQ(keys(), (Keys{"x"}));
}

TEST_F(KeyList, TextForms) {
  insert("k1", 0.25f);
  ZvDatumClass q;
  ASSERT_EQ(list->ToQueryString(q), 0);
  // "<", a ten-wide count field, " k1", " 0.250000" and " >" make 25 characters, and the
  // terminator makes 26.
  EXPECT_EQ(q.size, 26u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.bytes)), "<        26 k1 0.250000 >");
  ZvDatumClass ks;
  ASSERT_EQ(list->ToKeyString(ks), 0);
  // With the keys alone, 16 characters plus the terminator give the 17 in the count.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ks.bytes)), "<        17 k1 >");
  List other;
  ASSERT_EQ(other.list->FromQueryString(q), 0);
  ASSERT_EQ(other.entries().size(), 1u);
  EXPECT_EQ(other.entries()[0].first, "k1");
  EXPECT_FLOAT_EQ(other.entries()[0].second, 0.25f);
  List third;
  ASSERT_EQ(third.list->FromKeyString(ks), 0);
  // Read from the key form, an entry has no distance and reads as -2.
  EXPECT_FLOAT_EQ(third.entries()[0].second, -2.0f);

  List empty;
  ZvDatumClass e;
  ASSERT_EQ(empty.list->ToKeyString(e), 0);
  // For an empty list the count field and " >" make 13 characters, and the terminator makes 14.
  EXPECT_EQ(e.size, 14u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.bytes)), "<        14 >");
  EXPECT_EQ(empty.list->FromKeyString(e), 0);
  EXPECT_EQ(empty.list->FromQueryString(e), 0);
  EXPECT_EQ(empty.list->GetNumberOfKeys(), 0u);
}

TEST_F(KeyList, MalformedFormsAreRefused) {
  for (const char* bad : {"", "x", "<        30 k1 >", "<        30 k1 0.5", "<        30 k1 zz >"}) {
    ZvDatumClass d;
    d.Set(static_cast<uint32_t>(std::strlen(bad) + 1), bad, leaveAlone);
    // Each form is refused with -1 and adds no entry, as the count after the loop shows.
    EXPECT_EQ(list->FromQueryString(d), -1) << bad;
  }
  EXPECT_EQ(list->GetNumberOfKeys(), 0u);
}

TEST_F(KeyList, UpdateOpenAndIterator) {
  ZvDatumClass k;
  k.Set(2, "k", leaveAlone);
  ZvDatumClass v;
  list->SetDistance(v, 0.5f);
  // With 0 as the last argument a missing key is not added and the answer is 1; with 1 it is
  // inserted.
  EXPECT_EQ(list->Update(k, v, 0), 1);
  EXPECT_EQ(list->GetNumberOfKeys(), 0u);
  EXPECT_EQ(list->Update(k, v, 1), 0);
  // An unknown mode letter is refused; "r" and "w" are taken, and the name is kept.
  EXPECT_EQ(list->Open("name", "x"), -1);
  EXPECT_EQ(list->Open("name", "r"), 0);
  EXPECT_EQ(list->Open("name", "w"), 0);
  EXPECT_STREQ(list->GetContainerName(), "name");
  EXPECT_EQ(list->Close(), 0);
  EXPECT_EQ(list->GetNumberOfKeys(), 1u);  // Close keeps the entries
  insert("j", 0.1f);
  std::unique_ptr<ZvDbIteratorClass> it(list->CreateIterator());
  std::vector<std::string> seen;
  // The iterator yields list order: "j" at 0.1 before "k" at 0.5.
  while (it->More()) {
    ZvDatumClass key;
    ZvDatumClass value;
    ASSERT_EQ(it->Next(key, value, NextKey), 0);
    seen.emplace_back(reinterpret_cast<const char*>(key.bytes));
  }
  EXPECT_EQ(seen, (Keys{"j", "k"}));
  ZvDatumClass key;
  key.Set(2, "q", leaveAlone);
  ZvDatumClass value;
  EXPECT_EQ(it->Next(key, value, NextKey), -1);  // nothing waiting: unchanged
  EXPECT_STREQ(reinterpret_cast<const char*>(key.bytes), "q");
  // ThisKey looks up the key passed in: "q" is absent, while "k" is found with its value.
  EXPECT_EQ(it->Next(key, value, ThisKey), -1);
  key.Set(2, "k", leaveAlone);
  EXPECT_EQ(it->Next(key, value, ThisKey), 0);
  EXPECT_FLOAT_EQ(list->GetDistance(value), 0.5f);
  // A mode outside the enum is refused.
  EXPECT_EQ(it->Next(key, value, static_cast<nextEnum>(9)), -1);
}

// Property: the query form read back keeps keys, order and six-decimal distances.
TEST_F(KeyList, RoundTripOfGeneratedLists) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(0.0f, 100.0f);
  for (int round = 0; round < 100; ++round) {
    List a;
    // From 0 to 49 keys drawn from 1000 names, so some insertions may be refused.
    const int n = static_cast<int>(rng() % 50);
    for (int i = 0; i < n; ++i)
      a.insert(("key" + std::to_string(rng() % 1000)).c_str(), std::round(dist(rng) * 1e4f) / 1e4f);
    ZvDatumClass q;
    ASSERT_EQ(a.list->ToQueryString(q), 0);
    List b;
    ASSERT_EQ(b.list->FromQueryString(q), 0);
    const auto ea = a.entries();
    const auto eb = b.entries();
    ASSERT_EQ(ea.size(), eb.size());
    for (size_t i = 0; i < ea.size(); ++i) {
      EXPECT_EQ(ea[i].first, eb[i].first);
      EXPECT_NEAR(ea[i].second, eb[i].second, 1e-6);
    }
  }
}

// The list as a vector in list order, each insertion walking it from the head as the list
// did: refused at an entry of the same key, placed before the first entry that orders after.
struct WalkedList {
  std::vector<std::pair<std::string, float>> entries;
  // A same-key entry met first refuses the key; a smaller distance stops the walk, a larger one
  // moves on, and an equal one falls to key order. With NaN on either side neither comparison
  // holds, so key order alone decides at that entry.
  int insert(const std::string& key, float d) {
    size_t i = 0;
    for (; i < entries.size(); ++i) {
      const int byKey = std::strcmp(key.c_str(), entries[i].first.c_str());
      if (byKey == 0) return 1;
      if (d < entries[i].second) break;
      if (d > entries[i].second) continue;
      if (byKey < 0) break;
    }
    entries.insert(entries.begin() + static_cast<long>(i), {key, d});
    return 0;
  }
  // Removes the first entry of the key and answers 0, or 1 when there is none.
  int remove(const std::string& key) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].first == key) {
        entries.erase(entries.begin() + static_cast<long>(i));
        return 0;
      }
    return 1;
  }
};

// Insertions, deletions and removals of the last entry in random order over few keys that
// are prefixes of one another or differ in blanks, and few distances (ties, zero and minus
// zero, an entry of a key put in front of a farther one of the same key): the list answers
// and orders as the walk does; with a distance that is no number among them, too.
TEST(KeyListOrder, InsertsAsTheWalkFromTheHead) {
  // 0 and -0 compare equal but differ in bits, which the byte compare below tells apart.
  const std::vector<float> distances{0.0f, -0.0f, 0.5f, 1.0f, 1.5f, 2.0f, -2.0f};
  for (const bool withNaN : {false, true}) {
    List l;
    WalkedList walked;
    std::mt19937 rng(withNaN ? 7 : 5);
    for (int step = 0; step < 6000; ++step) {
      // Keys of 0 to 3 characters from blank, 'A' and 'b', so empty keys, prefixes and blank-only
      // keys all occur.
      std::string key(rng() % 4, ' ');
      for (char& c : key) c = " Ab"[rng() % 3];
      // Seven in ten steps insert, two delete and one removes the last entry.
      const unsigned op = rng() % 10;
      if (op < 7) {
        float d = distances[rng() % distances.size()];
        // A single NaN, at step 3000 of the second pass only.
        if (withNaN && step == 3000) d = std::nanf("");
        ASSERT_EQ(l.insert(key.c_str(), d), walked.insert(key, d)) << step;
      } else if (op < 9) {
        ZvDatumClass k;
        k.Set(static_cast<uint32_t>(key.size() + 1), key.c_str(), leaveAlone);
        ASSERT_EQ(l.list->Delete(k), walked.remove(key)) << step;
      } else {
        ASSERT_EQ(l.list->DeleteMax(), walked.entries.empty() ? 1 : 0) << step;
        if (!walked.entries.empty()) walked.entries.pop_back();
      }
      const auto entries = l.entries();
      ASSERT_EQ(entries.size(), walked.entries.size()) << step;
      for (size_t i = 0; i < entries.size(); ++i) {
        ASSERT_EQ(entries[i].first, walked.entries[i].first) << step;
        // Compared as bytes, so a 0 in place of -0, or a different NaN, fails.
        ASSERT_EQ(std::memcmp(&entries[i].second, &walked.entries[i].second, sizeof(float)), 0) << step;
      }
      ASSERT_EQ(l.list->GetNumberOfKeys(), entries.size());
      if (!entries.empty()) {
        // The tail pointer and the head's previous link must agree with the walk after every step.
        ASSERT_EQ(l.list->lastElement->key, entries.back().first);
        ASSERT_EQ(l.list->anchor->previous, nullptr);
      }
    }
  }
}

}  // namespace
