// kmxlist.cpp: the linked list, its iterator and the IString-owning list.
#include "kmxlist.h"

// ---- KmxList ----

KmxList::~KmxList() { empty(); }

// Saves each node's next link before deleting it, because the node cannot be read after the
// delete.
void KmxList::empty() noexcept {
  KmxListNode* n = head;
  while (n) {
    KmxListNode* following = n->next;
    delete n;
    n = following;
  }
  head = tail = nullptr;
  count = 0;
}

// On an empty list the new node becomes both head and tail; otherwise it is linked in before the
// old head.
void* KmxList::addAsFirst(void* object) {
  auto* n = new KmxListNode(object);
  if (!head) {
    head = tail = n;
  } else {
    n->next = head;
    head->prev = n;
    head = n;
  }
  ++count;
  return object;
}

void* KmxList::addAsLast(void* object) {
  auto* n = new KmxListNode(object);
  if (!tail) {
    head = tail = n;
  } else {
    n->prev = tail;
    tail->next = n;
    tail = n;
  }
  ++count;
  return object;
}

// Hands the element back to the caller; only the node is deleted.
void* KmxList::removeFirst() noexcept {
  if (!head) return nullptr;
  KmxListNode* n = head;
  void* object = n->data;
  head = n->next;
  if (head)
    head->prev = nullptr;
  else
    tail = nullptr;  // n was the only node
  --count;
  delete n;
  return object;
}

void* KmxList::removeLast() noexcept {
  if (!tail) return nullptr;
  KmxListNode* n = tail;
  void* object = n->data;
  tail = n->prev;
  if (tail)
    tail->next = nullptr;
  else
    head = nullptr;  // n was the only node
  --count;
  delete n;
  return object;
}

// A null func visits nothing and gives 1, as an empty list does.
int KmxList::allElementsDo(int (*func)(void* object, void* arg), void* arg) {
  if (!func) return 1;
  for (KmxListNode* n = head; n; n = n->next) {
    if (func(n->data, arg) == 0) return 0;
  }
  return 1;
}

// ---- KmxListIter ----

void* KmxListIter::first() noexcept {
  _current = _list.head;
  return element();
}

void* KmxListIter::next() noexcept {
  if (_current) _current = _current->next;
  return element();
}

// Stopping at the head without moving lets a loop of prev() calls end on null instead of wrapping
// round.
void* KmxListIter::prev() noexcept {
  if (!_current) {
    _current = _list.tail;
    return element();
  }
  if (!_current->prev) return nullptr;  // at the head: stay
  _current = _current->prev;
  return element();
}

// On an empty list the iterator stands on the new node; with other nodes it is linked in before
// _current. Example: list A,B standing on B, insert(X) gives A,X,B standing on X.
void* KmxListIter::insert(void* object) {
  auto* n = new KmxListNode(object);
  if (!_list.head) {
    _list.head = _list.tail = n;
    _current = n;
  } else if (!_current) {
    n->prev = _list.tail;
    _list.tail->next = n;
    _list.tail = n;
  } else {
    n->prev = _current->prev;
    n->next = _current;
    if (_current->prev)
      _current->prev->next = n;
    else
      _list.head = n;
    _current->prev = n;
    _current = n;
  }
  ++_list.count;
  return element();
}

// Removing the tail leaves _current null, so the iterator ends past the end.
void* KmxListIter::remove() noexcept {
  if (!_list.head || !_current) return nullptr;
  KmxListNode* n = _current;
  void* object = n->data;
  if (n->prev)
    n->prev->next = n->next;
  else
    _list.head = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    _list.tail = n->prev;
  _current = n->next;
  delete n;
  --_list.count;
  return object;
}

// ---- KmxStringList ----

KmxStringList::~KmxStringList() { empty(); }

// Each IString is deleted and its slot nulled before KmxList::empty frees the nodes, since the
// base version leaves elements alone.
void KmxStringList::empty() noexcept {
  for (KmxListNode* n = head; n; n = n->next) {
    delete static_cast<IString*>(n->data);
    n->data = nullptr;
  }
  KmxList::empty();
}
