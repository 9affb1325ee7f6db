// kmxlist.h: KmxList, the doubly linked list of untyped pointers, with its bidirectional
// iterator KmxListIter, and KmxStringList, the variant that owns IString elements.
//
// A list owns its nodes, never its elements (except KmxStringList, which owns its IStrings).
// No locking: one thread at a time, or under the caller's lock.
#ifndef KMXLIST_H
#define KMXLIST_H

#include "istring.h"
#include "kmxapi.h"

// One link of a list: created with its element and both links null.
struct KMX_API KmxListNode {
  explicit KmxListNode(void* object) noexcept : data(object) {}

  KmxListNode* next = nullptr;  // following node, null at the tail
  KmxListNode* prev = nullptr;  // preceding node, null at the head
  void* data;                   // the element
};

class KMX_API KmxList {
 public:
  KmxList() = default;
  // Frees all nodes; the elements are left alone.
  virtual ~KmxList();
  // A list owns its nodes: copying one would free them twice.
  KmxList(const KmxList&) = delete;
  KmxList& operator=(const KmxList&) = delete;

  long numberOfElements() const noexcept { return count; }
  // Frees all nodes; the list becomes empty. The elements are left alone.
  void empty() noexcept;

  // Add object before the head / after the tail; both return object.
  void* addAsFirst(void* object);
  void* addAsLast(void* object);

  // Unlink the end node and return its element; null (and no change) when empty.
  void* removeFirst() noexcept;
  void* removeLast() noexcept;

  // The element at an end, or null when empty. A stored null element is told apart from
  // an empty list by numberOfElements().
  void* firstElement() const noexcept { return head ? head->data : nullptr; }
  void* lastElement() const noexcept { return tail ? tail->data : nullptr; }

  // Calls func(element, arg) for each element from head to tail, stopping at the first call
  // that returns 0. Result: 0 when some call returned 0, else 1 (also for an empty list).
  int allElementsDo(int (*func)(void* object, void* arg), void* arg);

 protected:
  friend class KmxListIter;

  KmxListNode* head = nullptr;  // first node, null when empty
  KmxListNode* tail = nullptr;  // last node, null when empty
  long count = 0;               // number of nodes
};

// A position in a list; null _current means "past the end". Must not outlive its list.
// Removing through one iterator invalidates other iterators standing on the removed node.
class KMX_API KmxListIter {
 public:
  // Binds to list and stands on its first element.
  explicit KmxListIter(KmxList& list) noexcept : _list(list), _current(list.head) {}

  bool atEnd() const noexcept { return _current == nullptr; }
  long count() const noexcept { return _list.numberOfElements(); }

  // Each move returns the element at the new position, or null past the end.
  void* first() noexcept;
  // Stays past the end when already there.
  void* next() noexcept;
  // Past the end: moves to the tail. At the head: returns null and does not move.
  void* prev() noexcept;
  void* element() const noexcept { return _current ? _current->data : nullptr; }

  // Inserts object before the current node and stands on it; past the end it appends and
  // stays past the end. Returns element() after the insertion.
  void* insert(void* object);
  // Removes the current node and moves to its successor. Returns the removed element, or
  // null when nothing was removed (empty list or past the end).
  void* remove() noexcept;

 protected:
  KmxList& _list;
  KmxListNode* _current;
};

// A list that owns its IString elements: it deletes them when emptied or destroyed.
class KMX_API KmxStringList : public KmxList {
 public:
  KmxStringList() = default;
  // Deletes every IString, then frees the nodes.
  ~KmxStringList() override;

  // Deletes every IString and frees the nodes.
  void empty() noexcept;
  // The list takes ownership of s; both return s.
  IString* addAsFirst(IString* s) { return static_cast<IString*>(KmxList::addAsFirst(s)); }
  IString* addAsLast(IString* s) { return static_cast<IString*>(KmxList::addAsLast(s)); }
  // Ownership of the returned IString passes to the caller; null when empty.
  IString* removeFirst() noexcept { return static_cast<IString*>(KmxList::removeFirst()); }
  IString* removeLast() noexcept { return static_cast<IString*>(KmxList::removeLast()); }
  // The list keeps the returned IString.
  IString* firstElement() const noexcept { return static_cast<IString*>(KmxList::firstElement()); }
  IString* lastElement() const noexcept { return static_cast<IString*>(KmxList::lastElement()); }
};

// KmxListIter over a KmxStringList, typed. An IString removed through remove() belongs to
// the caller.
class KMX_API KmxStringListIter : public KmxListIter {
 public:
  explicit KmxStringListIter(KmxStringList& list) noexcept : KmxListIter(list) {}

  IString* first() noexcept { return static_cast<IString*>(KmxListIter::first()); }
  IString* next() noexcept { return static_cast<IString*>(KmxListIter::next()); }
  IString* element() const noexcept { return static_cast<IString*>(KmxListIter::element()); }
};

#endif
