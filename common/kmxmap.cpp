// kmxmap.cpp: the binary-tree maps: node kinds, the shared tree core (search, add, remove,
// walks), the cursor, and the flat C functions.
//
// Walks and clean-up follow parent links instead of recursing, so an unbalanced tree as
// deep as it is long (keys added in ascending order) never exhausts the stack.
#include "kmxmap.h"

#include <cstring>
#include <new>

namespace {

KmxMapNode* leftmost(KmxMapNode* n) noexcept {
  while (n->left) n = n->left;
  return n;
}

// In-order successor, or null after the greatest key.
KmxMapNode* inorderNext(KmxMapNode* n) noexcept {
  if (n->right) return leftmost(n->right);
  KmxMapNode* p = n->parent;
  while (p && n == p->right) {
    n = p;
    p = p->parent;
  }
  return p;
}

// Pre-order successor (node, left, right), or null after the last node.
KmxMapNode* preorderNext(KmxMapNode* n) noexcept {
  if (n->left) return n->left;
  if (n->right) return n->right;
  // Climb until we come up from a left child whose parent has a right subtree.
  KmxMapNode* p = n->parent;
  while (p && (n == p->right || !p->right)) {
    n = p;
    p = p->parent;
  }
  return p ? p->right : nullptr;
}

// First node of a post-order walk of the subtree at n: descend, preferring left.
KmxMapNode* postorderFirst(KmxMapNode* n) noexcept {
  for (;;) {
    if (n->left)
      n = n->left;
    else if (n->right)
      n = n->right;
    else
      return n;
  }
}

// Post-order successor (left, right, node), or null after the top.
KmxMapNode* postorderNext(KmxMapNode* n) noexcept {
  KmxMapNode* p = n->parent;
  if (!p) return nullptr;
  if (n == p->left && p->right) return postorderFirst(p->right);
  return p;
}

}  // namespace

// ---- nodes ----

KmxMapNode::~KmxMapNode() = default;

KmxIntMapNode::KmxIntMapNode(KmxMapNode* parentNode, const void* keyValue, void* element)
    : KmxMapNode(parentNode, element) {
  key = new int32_t(*static_cast<const int32_t*>(keyValue));
}

KmxIntMapNode::~KmxIntMapNode() { delete static_cast<int32_t*>(key); }

int KmxIntMapNode::compare(const void* keyValue) const {
  // Compare rather than subtract: the difference of two 32-bit keys can overflow.
  const int32_t a = *static_cast<const int32_t*>(keyValue);
  const int32_t b = *static_cast<const int32_t*>(key);
  return (a < b) ? -1 : (a > b) ? 1 : 0;
}

KmxStringMapNode::KmxStringMapNode(KmxMapNode* parentNode, const void* keyValue, void* element)
    : KmxMapNode(parentNode, element) {
  key = new IString(*static_cast<const IString*>(keyValue));
}

KmxStringMapNode::~KmxStringMapNode() { delete static_cast<IString*>(key); }

int KmxStringMapNode::compare(const void* keyValue) const {
  return std::strcmp(static_cast<const IString*>(keyValue)->c_str(),
                     static_cast<const IString*>(key)->c_str());
}

KmxMapNode* KmxIntMap::newNode(KmxMapNode* parent, const void* key, void* data) {
  return new KmxIntMapNode(parent, key, data);
}

KmxMapNode* KmxStringMap::newNode(KmxMapNode* parent, const void* key, void* data) {
  return new KmxStringMapNode(parent, key, data);
}

// ---- KmxMap ----

KmxMap::~KmxMap() { removeAll(); }

void KmxMap::removeAll() noexcept {
  // Free leaves first, cutting each from its parent, until the top itself goes.
  KmxMapNode* n = top;
  while (n) {
    if (n->left) {
      n = n->left;
    } else if (n->right) {
      n = n->right;
    } else {
      KmxMapNode* p = n->parent;
      if (p) {
        if (p->left == n)
          p->left = nullptr;
        else
          p->right = nullptr;
      }
      delete n;
      n = p;
    }
  }
  top = nullptr;
  count = 0;
}

int KmxMap::findNode(const void* key, KmxMapNode*& node) const noexcept {
  node = top;
  if (!node) return -1;
  for (;;) {
    const int c = node->compare(key);
    if (c == 0) return 0;
    KmxMapNode* child = c < 0 ? node->left : node->right;
    if (!child) return c;
    node = child;
  }
}

int KmxMap::_add(const void* key, void* data) {
  KmxMapNode* node = nullptr;
  const int c = findNode(key, node);
  if (!node) {
    top = newNode(nullptr, key, data);
  } else if (c == 0) {
    return 0;
  } else if (c < 0) {
    node->left = newNode(node, key, data);
  } else {
    node->right = newNode(node, key, data);
  }
  ++count;
  return 1;
}

void* KmxMap::_removeElementWithKey(const void* key) noexcept {
  KmxMapNode* node = nullptr;
  if (findNode(key, node) != 0) return nullptr;
  void* element = node->data;
  // The subtree that takes the node's place.
  KmxMapNode* replacement;
  if (!node->left) {
    replacement = node->right;
  } else if (!node->right) {
    replacement = node->left;
  } else {
    // Both children: hang the whole right subtree under the rightmost node of the left one.
    replacement = node->left;
    KmxMapNode* rightmost = replacement;
    while (rightmost->right) rightmost = rightmost->right;
    rightmost->right = node->right;
    node->right->parent = rightmost;
  }
  KmxMapNode* parent = node->parent;
  if (replacement) replacement->parent = parent;
  if (!parent)
    top = replacement;
  else if (parent->left == node)
    parent->left = replacement;
  else
    parent->right = replacement;
  delete node;
  --count;
  return element;
}

int KmxMap::_containsElementWithKey(const void* key) const noexcept {
  KmxMapNode* node = nullptr;
  return findNode(key, node) == 0 && node ? 1 : 0;
}

void* KmxMap::_elementWithKey(const void* key) const noexcept {
  KmxMapNode* node = nullptr;
  return findNode(key, node) == 0 && node ? node->data : nullptr;
}

int KmxMap::_replaceElementWithKey(const void* key, void* data) noexcept {
  KmxMapNode* node = nullptr;
  if (findNode(key, node) != 0 || !node) return 0;
  node->data = data;
  return 1;
}

int KmxMap::allElementsDo(int (*func)(void* key, void* data, void* arg), void* arg, KmxMapOrder order) {
  if (!top || !func) return 1;
  KmxMapNode* n;
  KmxMapNode* (*step)(KmxMapNode*) noexcept;
  switch (order) {
    case kmoInorder:
      n = leftmost(top);
      step = inorderNext;
      break;
    case kmoPreorder:
      n = top;
      step = preorderNext;
      break;
    case kmoPostorder:
      n = postorderFirst(top);
      step = postorderNext;
      break;
    default:
      return 1;
  }
  for (; n; n = step(n)) {
    if (func(n->key, n->data, arg) == 0) return 0;
  }
  return 1;
}

// ---- KmxMapCursor ----

bool KmxMapCursor::setToFirst() noexcept {
  current = map.top ? leftmost(map.top) : nullptr;
  return isValid();
}

bool KmxMapCursor::setToNext() noexcept {
  if (current) current = inorderNext(current);
  return isValid();
}

// ---- flat interface ----

extern "C" KMX_API void* _bestIntMapNew() noexcept { return new (std::nothrow) KmxIntMap(); }

extern "C" KMX_API int _bestIntMapAdd(void* map, long key, void* data) noexcept {
  if (!map) return 0;
  try {
    return static_cast<KmxIntMap*>(map)->add(key, data);
  } catch (...) {
    return 0;
  }
}

extern "C" KMX_API void* _bestIntMapFind(void* map, long key) noexcept {
  return map ? static_cast<KmxIntMap*>(map)->elementWithKey(key) : nullptr;
}

extern "C" KMX_API void* _bestIntMapRemove(void* map, long key) noexcept {
  return map ? static_cast<KmxIntMap*>(map)->removeElementWithKey(key) : nullptr;
}

extern "C" KMX_API void _bestIntMapDelete(void* map) noexcept { delete static_cast<KmxIntMap*>(map); }

extern "C" KMX_API void* _bestStrMapNew() noexcept { return new (std::nothrow) KmxStringMap(); }

extern "C" KMX_API int _bestStrMapAdd(void* map, char* key, void* data) noexcept {
  if (!map || !key) return 0;
  try {
    return static_cast<KmxStringMap*>(map)->add(IString(key), data);
  } catch (...) {
    return 0;
  }
}

extern "C" KMX_API void* _bestStrMapFind(void* map, char* key) noexcept {
  if (!map || !key) return nullptr;
  try {
    return static_cast<KmxStringMap*>(map)->elementWithKey(IString(key));
  } catch (...) {
    return nullptr;
  }
}

extern "C" KMX_API void* _bestStrMapRemove(void* map, char* key) noexcept {
  if (!map || !key) return nullptr;
  try {
    return static_cast<KmxStringMap*>(map)->removeElementWithKey(IString(key));
  } catch (...) {
    return nullptr;
  }
}

extern "C" KMX_API void _bestStrMapDelete(void* map) noexcept { delete static_cast<KmxStringMap*>(map); }
