// kmxlist_test.cpp: the linked list, its iterator and the IString-owning list.
#include "kmxlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_count.h"

namespace {

// Four distinct objects whose addresses serve as elements. order() reads them back as characters
// to spell out the list.
char a = 'a', b = 'b', c = 'c', d = 'd';

// The elements head to tail, as characters, checking the back links on the way.
std::string order(KmxList& list) {
  // Walks forward with first/next and then back with prev from past the end, building both strings
  // in head-to-tail order. A bad back link makes them differ, and the element count is checked
  // against the forward length.
  std::string fwd, back;
  KmxListIter it(list);
  // The loop ends on atEnd, not on a null element, because a list may hold null pointers.
  for (void* p = it.first(); !it.atEnd(); p = it.next()) fwd += *static_cast<char*>(p);
  // prev() from past the end gives the tail; at the head it gives null and stays.
  for (void* p = it.prev(); p; p = it.prev()) back.insert(back.begin(), *static_cast<char*>(p));
  EXPECT_EQ(fwd, back) << "forward and backward links disagree";
  EXPECT_EQ(static_cast<long>(fwd.size()), list.numberOfElements());
  return fwd;
}

// c, a, b: built with both ends.
struct CabList : ::testing::Test {
  // addAsFirst after two addAsLast calls gives c, a, b: the order the tests expect.
  void SetUp() override {
    list.addAsLast(&a);
    list.addAsLast(&b);
    list.addAsFirst(&c);
  }
  KmxList list;
};

TEST(KmxListEmpty, EndOperationsGiveNullAndKeepCountZero) {
  KmxList list;
  EXPECT_EQ(list.removeFirst(), nullptr);
  EXPECT_EQ(list.removeLast(), nullptr);
  EXPECT_EQ(list.firstElement(), nullptr);
  EXPECT_EQ(list.lastElement(), nullptr);
  EXPECT_EQ(list.numberOfElements(), 0);
  // An iterator on an empty list starts past the end, and remove and prev give null there.
  KmxListIter it(list);
  EXPECT_TRUE(it.atEnd());
  EXPECT_EQ(it.remove(), nullptr);
  EXPECT_EQ(it.prev(), nullptr);
}

TEST_F(CabList, AddsAtBothEnds) {
  EXPECT_EQ(order(list), "cab");
  EXPECT_EQ(list.firstElement(), &c);
  EXPECT_EQ(list.lastElement(), &b);
}

TEST_F(CabList, RemovesAtBothEndsDownToEmpty) {
  EXPECT_EQ(list.removeFirst(), &c);
  EXPECT_EQ(list.removeLast(), &b);
  EXPECT_EQ(order(list), "a");
  EXPECT_EQ(list.removeLast(), &a);
  EXPECT_EQ(list.numberOfElements(), 0);
  EXPECT_EQ(list.firstElement(), nullptr);
  // Shows that emptying the list leaves both ends reset so it can be reused.
  list.addAsFirst(&d);  // usable again after emptying
  EXPECT_EQ(order(list), "d");
}

// insert puts the new element before the current one (a) and stands on it. remove returns the
// current element and moves onto the next one, which is a here.
TEST_F(CabList, IteratorInsertAndRemoveInPlace) {
  KmxListIter it(list);
  EXPECT_EQ(it.first(), &c);
  EXPECT_EQ(it.next(), &a);
  EXPECT_EQ(it.insert(&d), &d);
  EXPECT_EQ(order(list), "cdab");
  EXPECT_EQ(it.remove(), &d);
  EXPECT_EQ(it.element(), &a);
  EXPECT_EQ(order(list), "cab");
}

// A new iterator already stands on the head without a call to first(), so inserting there makes d
// the new head.
TEST_F(CabList, IteratorInsertAtHeadBecomesHead) {
  KmxListIter it(list);
  EXPECT_EQ(it.insert(&d), &d);
  EXPECT_EQ(list.firstElement(), &d);
  EXPECT_EQ(order(list), "dcab");
}

// next past the end keeps returning null, and prev from there gives the tail. At the head, prev
// gives null and the iterator stays on c.
TEST_F(CabList, PrevFromPastEndAndAtHead) {
  KmxListIter it(list);
  while (!it.atEnd()) it.next();
  EXPECT_EQ(it.next(), nullptr);  // stays past the end
  EXPECT_EQ(it.prev(), &b);
  it.first();
  EXPECT_EQ(it.prev(), nullptr);
  EXPECT_EQ(it.element(), &c);
}

// Inserting past the end appends d as the tail, returns null and leaves the iterator past the end.
TEST_F(CabList, InsertPastEndAppendsAndStaysPastEnd) {
  KmxListIter it(list);
  while (!it.atEnd()) it.next();
  EXPECT_EQ(it.insert(&d), nullptr);
  EXPECT_TRUE(it.atEnd());
  EXPECT_EQ(list.lastElement(), &d);
  EXPECT_EQ(order(list), "cabd");
}

// Removing the tail moves the iterator past the end and makes a the last element. Removing the
// head moves to a, and removing a leaves both ends null.
TEST_F(CabList, RemoveAtTailAndHeadMovesEnds) {
  KmxListIter it(list);
  it.first();
  it.next();
  it.next();
  EXPECT_EQ(it.remove(), &b);
  EXPECT_TRUE(it.atEnd());
  EXPECT_EQ(list.lastElement(), &a);
  it.first();
  EXPECT_EQ(it.remove(), &c);
  EXPECT_EQ(it.element(), &a);
  EXPECT_EQ(list.firstElement(), &a);
  EXPECT_EQ(it.remove(), &a);
  EXPECT_EQ(list.numberOfElements(), 0);
  EXPECT_EQ(list.firstElement(), nullptr);
  EXPECT_EQ(list.lastElement(), nullptr);
}

// Inserting into an empty list returns the element and puts the iterator on it, so atEnd is false
// and count() is 1.
TEST(KmxListIterEmpty, InsertIntoEmptyStandsOnIt) {
  KmxList list;
  KmxListIter it(list);
  EXPECT_EQ(it.insert(&a), &a);
  EXPECT_FALSE(it.atEnd());
  EXPECT_EQ(it.count(), 1);
  EXPECT_EQ(order(list), "a");
}

// A stored null reads back the same as an empty list from firstElement, so only the count tells
// them apart.
TEST(KmxListNulls, StoredNullIsToldApartFromEmptyByCount) {
  KmxList list;
  list.addAsLast(nullptr);
  EXPECT_EQ(list.firstElement(), nullptr);
  EXPECT_EQ(list.numberOfElements(), 1);
  EXPECT_EQ(list.removeFirst(), nullptr);
  EXPECT_EQ(list.numberOfElements(), 0);
}

// Records the elements it is called with; returns 0 at the element named by arg.
std::vector<void*> seen;
// Also records the object, so tests can see exactly which elements were visited and in what order.
int stopAt(void* object, void* arg) {
  seen.push_back(object);
  return object == arg ? 0 : 1;
}

// The walk stops at a after visiting c and a, and returns that 0. A null argument never matches,
// so all three elements are visited and the result is 1.
TEST_F(CabList, AllElementsDoStopsAtFirstZero) {
  seen.clear();
  EXPECT_EQ(list.allElementsDo(stopAt, &a), 0);
  EXPECT_EQ(seen, (std::vector<void*>{&c, &a}));
  seen.clear();
  EXPECT_EQ(list.allElementsDo(stopAt, nullptr), 1);
  EXPECT_EQ(seen.size(), 3u);
}

// With no elements there is no callback, and the result is 1.
TEST(KmxListEmpty, AllElementsDoCallsNothingAndGivesOne) {
  KmxList list;
  seen.clear();
  EXPECT_EQ(list.allElementsDo(stopAt, nullptr), 1);
  EXPECT_TRUE(seen.empty());
}

// 200000 nodes are enough that freeing them one nested call per node could exhaust the stack, so
// empty() must free them in a loop.
TEST(KmxListLarge, ManyNodesAreFreedWithoutRecursion) {
  KmxList list;
  for (int i = 0; i < 200000; ++i) list.addAsLast(&a);
  EXPECT_EQ(list.numberOfElements(), 200000);
  list.empty();
  EXPECT_EQ(list.numberOfElements(), 0);
  EXPECT_EQ(list.lastElement(), nullptr);
}

// The string list owns its strings: destroying or emptying it frees them, a removed one is
// the caller's (and the address sanitizer build sees no leak or double delete).
TEST(KmxStringList, OwnsItsStringsAndHandsRemovedOnesToTheCaller) {
  // count.live() reports the allocations still outstanding since count was made; the test reads it
  // after the inner scope and after each delete.
  kmxtest::AllocationCount count;
  IString* kept;
  {
    KmxStringList list;
    list.addAsLast(new IString("one"));
    list.addAsLast(new IString("two"));
    list.addAsFirst(new IString("zero"));
    EXPECT_EQ(*list.firstElement(), "zero");
    EXPECT_EQ(*list.lastElement(), "two");
    KmxStringListIter it(list);
    std::string joined;
    // Ends on the first null returned, which is safe here because no null string is stored.
    for (IString* s = it.first(); s; s = it.next()) joined += s->str() + ",";
    EXPECT_EQ(joined, "zero,one,two,");
    kept = list.removeFirst();
    EXPECT_EQ(list.numberOfElements(), 2);
  }  // destroys "one" and "two"
  // Destroying the list deleted "one" and "two" but not "zero", which removeFirst handed over to
  // the caller.
  EXPECT_EQ(count.live(), 1) << "only the removed string is left";
  EXPECT_EQ(*kept, "zero");
  delete kept;
  EXPECT_EQ(count.live(), 0);

  KmxStringList list;
  list.addAsLast(new IString("x"));
  list.empty();
  EXPECT_EQ(list.numberOfElements(), 0);
  EXPECT_EQ(count.live(), 0) << "emptying frees the strings and the nodes";
}

}  // namespace
