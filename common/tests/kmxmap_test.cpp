// kmxmap_test.cpp: the binary-tree maps, their walks and cursor, and the flat functions.
#include "kmxmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "alloc_count.h"

namespace {

// Collects the integer keys of a walk; stops (returns 0) when the key equals *stopKey.
struct Walk {
  // The walk appends every key it visits here.
  std::vector<int32_t> keys;
  // When set, the walk stops after visiting this key.
  const int32_t* stopKey = nullptr;
};
// Keys of a KmxIntMap are passed as pointers to int32_t. Returning 0 asks allElementsDo to stop.
int collectInt(void* key, void*, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  const int32_t k = *static_cast<int32_t*>(key);
  w->keys.push_back(k);
  return (w->stopKey && *w->stopKey == k) ? 0 : 1;
}

// Without a stopKey, no callback returns 0, so a complete walk must report 1.
std::vector<int32_t> walk(KmxIntMap& m, KmxMapOrder order) {
  Walk w;
  EXPECT_EQ(m.allElementsDo(collectInt, &w, order), 1);
  return w.keys;
}

// Goes through setToFirst and setToNext, which climb parent links, so the ascending result also
// checks those links.
std::vector<int32_t> cursorKeys(const KmxMap& m) {
  std::vector<int32_t> keys;
  KmxMapCursor cur(m);
  for (cur.setToFirst(); cur.isValid(); cur.setToNext()) keys.push_back(*static_cast<int32_t*>(cur.key()));
  return keys;
}

// Element pointers that are easy to tell apart.
char e[16];

using Keys = std::vector<int32_t>;

struct WalkCase {
  Keys added;
  Keys inorder, preorder, postorder;
};

class MapWalks : public ::testing::TestWithParam<WalkCase> {};

// Elements are &e[i] in insertion order. The three orders expose the tree's shape, which follows
// from the insertion order alone.
TEST_P(MapWalks, VisitInAllThreeOrdersAndCursorAscending) {
  const WalkCase& wc = GetParam();
  KmxIntMap m;
  for (size_t i = 0; i < wc.added.size(); ++i) ASSERT_EQ(m.add(wc.added[i], &e[i]), 1);
  EXPECT_EQ(m.numberOfElements(), static_cast<long>(wc.added.size()));
  EXPECT_EQ(walk(m, kmoInorder), wc.inorder);
  EXPECT_EQ(walk(m, kmoPreorder), wc.preorder);
  EXPECT_EQ(walk(m, kmoPostorder), wc.postorder);
  EXPECT_EQ(cursorKeys(m), wc.inorder);
  // An order value outside the three known ones visits nothing, yet the walk still reports 1.
  EXPECT_EQ(walk(m, static_cast<KmxMapOrder>(3)), Keys{});  // unknown order visits nothing
}

// No rebalancing shows in these trees. {3, 1, 2} puts 1 left of 3 and 2 right of 1, giving
// preorder 3,1,2 and postorder 2,1,3. {INT_MAX, INT_MIN, 0, -1, 1} needs the comparison to hold
// across the whole int32 range.
INSTANTIATE_TEST_SUITE_P(
    Trees, MapWalks,
    ::testing::Values(
        WalkCase{{3, 1, 2}, {1, 2, 3}, {3, 1, 2}, {2, 1, 3}},
        WalkCase{{10, 5, 15, 3, 7, 12}, {3, 5, 7, 10, 12, 15}, {10, 5, 3, 7, 15, 12}, {3, 7, 5, 12, 15, 10}},
        WalkCase{{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, {4, 3, 2, 1}},  // ascending: a chain
        WalkCase{{4, 3, 2, 1}, {1, 2, 3, 4}, {4, 3, 2, 1}, {1, 2, 3, 4}},
        WalkCase{{INT_MAX, INT_MIN, 0, -1, 1},
                 {INT_MIN, -1, 0, 1, INT_MAX},
                 {INT_MAX, INT_MIN, 0, -1, 1},
                 {-1, 1, 0, INT_MIN, INT_MAX}},
        WalkCase{{}, {}, {}, {}}));

// Through the flat functions: add gives 1 for a new key and 0 for a duplicate, keeping the first
// element. remove gives the element once and then null, and deleting a null map does nothing.
TEST(KmxIntMap, DuplicateKeyIsRefusedAndKeepsFirstElement) {
  void* m = _bestIntMapNew();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(_bestIntMapAdd(m, 5, &e[0]), 1);
  EXPECT_EQ(_bestIntMapAdd(m, 5, &e[1]), 0);
  EXPECT_EQ(_bestIntMapFind(m, 5), &e[0]);
  EXPECT_EQ(static_cast<KmxIntMap*>(m)->numberOfElements(), 1);
  EXPECT_EQ(_bestIntMapRemove(m, 5), &e[0]);
  EXPECT_EQ(_bestIntMapRemove(m, 5), nullptr);
  EXPECT_EQ(_bestIntMapFind(m, 5), nullptr);
  _bestIntMapDelete(m);
  _bestIntMapDelete(nullptr);
}

TEST(KmxIntMap, ExtremeKeysAreFoundAndOrdered) {
  KmxIntMap m;
  EXPECT_EQ(m.add(2147483647L, &e[0]), 1);
  EXPECT_EQ(m.add(-2147483648L, &e[1]), 1);
  EXPECT_EQ(m.elementWithKey(2147483647L), &e[0]);
  EXPECT_EQ(m.elementWithKey(-2147483648L), &e[1]);
  EXPECT_EQ(m.containsElementWithKey(0), 0);
  EXPECT_EQ(cursorKeys(m), (Keys{INT_MIN, INT_MAX}));
}

// Removing 5, which has both children, moves its left child 3 into its place. 5's right subtree,
// just 7, is hung under the rightmost node of the left subtree, which is 3 itself. 3's parent
// becomes 10.
TEST(KmxIntMap, RemoveWithBothChildrenHangsRightSubtreeUnderRightmostOfLeft) {
  KmxIntMap m;
  for (int k : {10, 5, 15, 3, 7, 12}) m.add(k, &e[k]);
  EXPECT_EQ(m.removeElementWithKey(5), &e[5]);
  // 3 takes 5's place under 10, and 7 hangs as the right child of 3.
  EXPECT_EQ(walk(m, kmoPreorder), (Keys{10, 3, 7, 15, 12}));
  EXPECT_EQ(walk(m, kmoInorder), (Keys{3, 7, 10, 12, 15}));
  KmxMapNode* n = nullptr;
  const int32_t seven = 7;
  // findNode gives 0 when the key is present and sets n to its node.
  ASSERT_EQ(m.findNode(&seven, n), 0);
  ASSERT_NE(n->parent, nullptr);
  EXPECT_EQ(*static_cast<int32_t*>(n->parent->key), 3);
  EXPECT_EQ(*static_cast<int32_t*>(n->parent->parent->key), 10);
  EXPECT_EQ(m.numberOfElements(), 5);
}

struct RemoveCase {
  Keys added;
  int32_t removed;
  Keys preorderAfter;
};

class MapRemove : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(MapRemove, KeepsOrderAndParentLinks) {
  const RemoveCase& rc = GetParam();
  KmxIntMap m;
  // (k % 16 + 16) % 16 maps any key, negatives included, into e[0..15].
  for (int32_t k : rc.added) m.add(k, &e[(k % 16 + 16) % 16]);
  EXPECT_EQ(m.removeElementWithKey(rc.removed), &e[(rc.removed % 16 + 16) % 16]);
  EXPECT_EQ(m.containsElementWithKey(rc.removed), 0);
  EXPECT_EQ(walk(m, kmoPreorder), rc.preorderAfter);
  // Every node's parent link points back at it: the cursor climbs on them.
  Keys sorted = rc.added;
  sorted.erase(std::find(sorted.begin(), sorted.end(), rc.removed));
  std::sort(sorted.begin(), sorted.end());
  // A wrong parent link after the removal would make the cursor skip or repeat keys.
  EXPECT_EQ(cursorKeys(m), sorted);
  EXPECT_EQ(m.numberOfElements(), static_cast<long>(sorted.size()));
}

// Last case: removing 5 lifts 3, and 7 hangs under 4, the rightmost node of 3's subtree, giving
// preorder 10,3,4,7,15,12. In {10, 5, 7, 6}, 5 has no left child, so 7 simply takes its place.
INSTANTIATE_TEST_SUITE_P(Shapes, MapRemove,
                         ::testing::Values(RemoveCase{{10, 5, 15}, 10, {5, 15}},    // top with both children
                                           RemoveCase{{10, 15, 12}, 10, {15, 12}},  // top without left
                                           RemoveCase{{10, 5, 3}, 10, {5, 3}},      // top without right
                                           RemoveCase{{10, 5, 15}, 15, {10, 5}},    // leaf
                                           RemoveCase{
                                               {10, 5, 7, 6}, 5, {10, 7, 6}},  // inner node without left
                                           RemoveCase{{10, 5, 15, 3, 7, 4, 12}, 5, {10, 3, 4, 7, 15, 12}}));

// On an empty map the cursor is invalid, setToFirst fails, and key and element are null.
TEST(KmxIntMap, RemovingOnlyEntryEmptiesTheMap) {
  KmxIntMap m;
  m.add(1, &e[1]);
  EXPECT_EQ(m.removeElementWithKey(1), &e[1]);
  EXPECT_EQ(m.numberOfElements(), 0);
  KmxMapCursor cur(m);
  EXPECT_FALSE(cur.isValid());
  EXPECT_FALSE(cur.setToFirst());
  EXPECT_EQ(cur.element(), nullptr);
  EXPECT_EQ(cur.key(), nullptr);
  EXPECT_EQ(m.add(2, &e[2]), 1);  // usable again
  EXPECT_EQ(m.elementWithKey(2), &e[2]);
}

// Replacing an absent key gives 0 and adds nothing.
TEST(KmxIntMap, ReplaceOnlyChangesPresentKeys) {
  KmxIntMap m;
  EXPECT_EQ(m.replaceElementWithKey(4, &e[0]), 0);
  EXPECT_EQ(m.numberOfElements(), 0);
  m.add(4, &e[0]);
  EXPECT_EQ(m.replaceElementWithKey(4, &e[1]), 1);
  EXPECT_EQ(m.elementWithKey(4), &e[1]);
}

TEST(KmxIntMap, WalkStopsAtFirstZero) {
  KmxIntMap m;
  for (int k : {3, 1, 2}) m.add(k, nullptr);
  Walk w;
  const int32_t stop = 2;
  w.stopKey = &stop;
  // In-order visits 1 and then 2, where the callback returns 0, which becomes the walk's result.
  EXPECT_EQ(m.allElementsDo(collectInt, &w, kmoInorder), 0);
  EXPECT_EQ(w.keys, (Keys{1, 2}));
}

// Ascending keys make a chain 20000 deep, so the postorder walk and removeAll must not recurse per
// level.
TEST(KmxIntMap, AscendingChainOfManyKeysWalksAndFreesWithoutRecursion) {
  KmxIntMap m;
  const int n = 20000;  // a chain as deep as it is long
  for (int k = 0; k < n; ++k) ASSERT_EQ(m.add(k, nullptr), 1);
  EXPECT_EQ(walk(m, kmoPostorder).size(), static_cast<size_t>(n));
  EXPECT_EQ(m.containsElementWithKey(n - 1), 1);
  m.removeAll();
  EXPECT_EQ(m.numberOfElements(), 0);
}

// Keys compare as bytes, case included: "" < "ABC" < "abc" < the key starting with byte 0xE9,
// which orders after every ASCII byte.
TEST(KmxStringMap, CaseSensitiveByteOrder) {
  KmxStringMap m;
  EXPECT_EQ(m.add("abc", &e[0]), 1);
  EXPECT_EQ(m.add("ABC", &e[1]), 1);
  EXPECT_EQ(m.add("abc", &e[2]), 0);
  EXPECT_EQ(m.add("\xe9t\xe9", &e[3]), 1);  // bytes above 127 sort after ASCII
  EXPECT_EQ(m.add("", &e[4]), 1);
  std::vector<std::string> keys;
  KmxMapCursor cur(m);
  for (cur.setToFirst(); cur.isValid(); cur.setToNext())
    keys.push_back(static_cast<IString*>(cur.key())->str());
  EXPECT_EQ(keys, (std::vector<std::string>{"", "ABC", "abc", "\xe9t\xe9"}));
  EXPECT_EQ(m.elementWithKey("ABC"), &e[1]);
  EXPECT_EQ(m.elementWithKey("Abc"), nullptr);
  EXPECT_EQ(m.removeElementWithKey("abc"), &e[0]);
  EXPECT_EQ(m.elementWithKey("ABC"), &e[1]);
}

// The map stores its own copy of the key, so changing the caller's buffer afterwards neither moves
// nor renames the entry.
TEST(KmxStringMap, KeepsItsOwnCopyOfTheKey) {
  char key[] = "node1";
  void* m = _bestStrMapNew();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(_bestStrMapAdd(m, key, &e[0]), 1);
  key[4] = '2';  // the caller's buffer changes; the map's key must not
  EXPECT_EQ(_bestStrMapFind(m, const_cast<char*>("node1")), &e[0]);
  EXPECT_EQ(_bestStrMapFind(m, key), nullptr);
  EXPECT_EQ(_bestStrMapRemove(m, const_cast<char*>("node1")), &e[0]);
  EXPECT_EQ(_bestStrMapFind(m, const_cast<char*>("node1")), nullptr);
  _bestStrMapDelete(m);
  _bestStrMapDelete(nullptr);
}

// A null map or null key gives 0 or null from each flat function, and the map stays empty.
TEST(FlatMaps, NullMapOrKeyDoesNothing) {
  EXPECT_EQ(_bestIntMapAdd(nullptr, 1, &e[0]), 0);
  EXPECT_EQ(_bestIntMapFind(nullptr, 1), nullptr);
  EXPECT_EQ(_bestIntMapRemove(nullptr, 1), nullptr);
  EXPECT_EQ(_bestStrMapAdd(nullptr, const_cast<char*>("k"), &e[0]), 0);
  void* m = _bestStrMapNew();
  EXPECT_EQ(_bestStrMapAdd(m, nullptr, &e[0]), 0);
  EXPECT_EQ(_bestStrMapFind(m, nullptr), nullptr);
  EXPECT_EQ(_bestStrMapRemove(m, nullptr), nullptr);
  EXPECT_EQ(static_cast<KmxStringMap*>(m)->numberOfElements(), 0);
  _bestStrMapDelete(m);
}

// A map destroyed through its base type still frees its nodes and key copies: nothing it
// allocated is left (and the address sanitizer build sees no leak or double free).
TEST(KmxMap, DestroyThroughBasePointerFreesKeys) {
  // At least 1 + 3 * 2 allocations are live: the map, and a node plus a key copy for each of the
  // three keys. Deleting through KmxMap* must still release every one, which needs the string
  // map's own cleanup to run.
  kmxtest::AllocationCount count;
  KmxMap* m = new KmxStringMap();
  for (const char* key : {"k", "a longer key than fits in place", "z"})
    static_cast<KmxStringMap*>(m)->add(key, nullptr);
  EXPECT_GE(count.live(), 1 + 3 * 2) << "the map, and a node and a key copy per entry";
  delete m;
  EXPECT_EQ(count.live(), 0);
}

}  // namespace
