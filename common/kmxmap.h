// kmxmap.h: KmxMap, the unbalanced binary search tree from keys to untyped element
// pointers, with its two key kinds (KmxIntMap: 32-bit signed integers, KmxStringMap:
// IString), the ascending cursor KmxMapCursor, and the flat _bestIntMap* / _bestStrMap*
// functions that offer the same maps to plain C callers.
//
// A map owns its nodes and their key copies, never the elements. No rebalancing: keys
// added in ascending order make a chain. No locking: one thread at a time, or under the
// caller's lock.
#ifndef KMXMAP_H
#define KMXMAP_H

#include <cstdint>

#include "istring.h"
#include "kmxapi.h"

// Walk order of KmxMap::allElementsDo.
enum KmxMapOrder {
  kmoInorder = 0,    // ascending keys
  kmoPreorder = 1,   // node, left subtree, right subtree
  kmoPostorder = 2,  // left subtree, right subtree, node
};

// One entry of a map. The derived node kinds own the key copy that `key` points to.
class KMX_API KmxMapNode {
 public:
  KmxMapNode(KmxMapNode* parentNode, void* element) noexcept : parent(parentNode), data(element) {}
  virtual ~KmxMapNode();
  KmxMapNode(const KmxMapNode&) = delete;
  KmxMapNode& operator=(const KmxMapNode&) = delete;

  // Negative, zero or positive as the looked-for key is smaller than, equal to or greater
  // than this node's key. key points to a key of the node's kind.
  virtual int compare(const void* key) const = 0;

  KmxMapNode* left = nullptr;   // subtree of smaller keys
  KmxMapNode* right = nullptr;  // subtree of greater keys
  KmxMapNode* parent;           // null at the top
  void* key = nullptr;          // the node's own copy of the key
  void* data;                   // the element
};

// Node of a KmxIntMap: key points to a separately allocated int32_t.
class KMX_API KmxIntMapNode : public KmxMapNode {
 public:
  // keyValue points to an int32_t, which is copied.
  KmxIntMapNode(KmxMapNode* parentNode, const void* keyValue, void* element);
  ~KmxIntMapNode() override;
  // Compares as signed 32-bit integers.
  int compare(const void* keyValue) const override;
};

// Node of a KmxStringMap: key points to a separately allocated IString.
class KMX_API KmxStringMapNode : public KmxMapNode {
 public:
  // keyValue points to an IString, which is copied.
  KmxStringMapNode(KmxMapNode* parentNode, const void* keyValue, void* element);
  ~KmxStringMapNode() override;
  // Byte by byte as unsigned characters up to the terminating NUL, case-sensitive (so
  // "ABC" comes before "abc").
  int compare(const void* keyValue) const override;
};

// The untyped core shared by both key kinds. Keys are passed as pointers to a key of the
// map's kind (an int32_t for KmxIntMap, an IString for KmxStringMap).
class KMX_API KmxMap {
 public:
  KmxMap() = default;
  // Frees all nodes and key copies (as removeAll). Virtual so that a map destroyed through
  // a KmxMap pointer still frees its nodes properly.
  virtual ~KmxMap();
  KmxMap(const KmxMap&) = delete;
  KmxMap& operator=(const KmxMap&) = delete;

  // Frees all nodes and key copies; the elements are left alone.
  void removeAll() noexcept;
  long numberOfElements() const noexcept { return count; }

  // 1 when added; 0 when the key is already present (nothing changes).
  int _add(const void* key, void* data);
  // The removed element, or null when the key is absent.
  void* _removeElementWithKey(const void* key) noexcept;
  int _containsElementWithKey(const void* key) const noexcept;
  // The element, or null when absent.
  void* _elementWithKey(const void* key) const noexcept;
  // 1 when the key was present and its element replaced (the old one is not freed);
  // 0 when absent (nothing is added).
  int _replaceElementWithKey(const void* key, void* data) noexcept;

  // Calls func(key, element, arg) for every node in the given order; key points to the
  // node's key (an int32_t or an IString). Stops at the first call that returns 0 and then
  // gives 0; else 1 (also for an empty map and for an unknown order, which visits nothing).
  int allElementsDo(int (*func)(void* key, void* data, void* arg), void* arg, KmxMapOrder order);

  // Searches for key. Result 0: found, node on the match. Negative / positive: not found,
  // node on the last node visited (the parent-to-be), key smaller / greater than it.
  // -1 with node null: the map is empty.
  int findNode(const void* key, KmxMapNode*& node) const noexcept;

 protected:
  friend class KmxMapCursor;

  // Makes a node of the map's kind holding a copy of key.
  virtual KmxMapNode* newNode(KmxMapNode* parent, const void* key, void* data) = 0;

  KmxMapNode* top = nullptr;  // the root, null when empty
  long count = 0;             // number of nodes
};

// Map with 32-bit signed integer keys. A long key is taken as 32 bits (its low 32 bits);
// the system's keys (statement numbers, process ids, node numbers) all fit.
class KMX_API KmxIntMap : public KmxMap {
 public:
  int add(long key, void* data) {
    const int32_t k = static_cast<int32_t>(key);
    return _add(&k, data);
  }
  void* removeElementWithKey(long key) noexcept {
    const int32_t k = static_cast<int32_t>(key);
    return _removeElementWithKey(&k);
  }
  int containsElementWithKey(long key) const noexcept {
    const int32_t k = static_cast<int32_t>(key);
    return _containsElementWithKey(&k);
  }
  void* elementWithKey(long key) const noexcept {
    const int32_t k = static_cast<int32_t>(key);
    return _elementWithKey(&k);
  }
  int replaceElementWithKey(long key, void* data) noexcept {
    const int32_t k = static_cast<int32_t>(key);
    return _replaceElementWithKey(&k, data);
  }

 protected:
  KmxMapNode* newNode(KmxMapNode* parent, const void* key, void* data) override;
};

// Map with IString keys ordered by unsigned byte comparison.
class KMX_API KmxStringMap : public KmxMap {
 public:
  int add(const IString& key, void* data) { return _add(&key, data); }
  void* removeElementWithKey(const IString& key) noexcept { return _removeElementWithKey(&key); }
  int containsElementWithKey(const IString& key) const noexcept { return _containsElementWithKey(&key); }
  void* elementWithKey(const IString& key) const noexcept { return _elementWithKey(&key); }
  int replaceElementWithKey(const IString& key, void* data) noexcept {
    return _replaceElementWithKey(&key, data);
  }

 protected:
  KmxMapNode* newNode(KmxMapNode* parent, const void* key, void* data) override;
};

// Walks a map in ascending key order. Must not outlive its map; after entries are added or
// removed, restart with setToFirst().
class KMX_API KmxMapCursor {
 public:
  // The cursor starts invalid.
  explicit KmxMapCursor(const KmxMap& m) noexcept : map(m) {}
  virtual ~KmxMapCursor() = default;

  // To the smallest key; invalid when the map is empty. Both return isValid().
  bool setToFirst() noexcept;
  // To the next greater key; invalid after the greatest.
  bool setToNext() noexcept;
  bool isValid() const noexcept { return current != nullptr; }
  // The current node's key (int32_t* or IString*) and element; null when invalid.
  void* key() const noexcept { return current ? current->key : nullptr; }
  void* element() const noexcept { return current ? current->data : nullptr; }

 protected:
  const KmxMap& map;
  KmxMapNode* current = nullptr;
};

// Flat interface. Maps made by the New calls are used only through these functions; a null
// map, or a null string key, makes a call do nothing and give 0 or null.
extern "C" {
// A new empty map, or null when it cannot be allocated.
KMX_API void* _bestIntMapNew() noexcept;
// 1 added, 0 when the key is present (or the entry cannot be allocated).
KMX_API int _bestIntMapAdd(void* map, long key, void* data) noexcept;
// The element, or null.
KMX_API void* _bestIntMapFind(void* map, long key) noexcept;
// The removed element, or null.
KMX_API void* _bestIntMapRemove(void* map, long key) noexcept;
// Destroys the map (not its elements); a null map is ignored.
KMX_API void _bestIntMapDelete(void* map) noexcept;

KMX_API void* _bestStrMapNew() noexcept;
KMX_API int _bestStrMapAdd(void* map, char* key, void* data) noexcept;
KMX_API void* _bestStrMapFind(void* map, char* key) noexcept;
KMX_API void* _bestStrMapRemove(void* map, char* key) noexcept;
KMX_API void _bestStrMapDelete(void* map) noexcept;
}

#endif
