// key_list.cpp: the ranked key list: keys with distances, kept in memory in order of
// distance and then key, with its query-string and key-string text forms.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kmxvexo.h"

namespace {

constexpr float kNoDistance = -2.0f;
constexpr size_t kEmptyFormBytes = 14;  // "<" blank, nine-character count, blank, ">", zero

// The text of a key datum: up to its zero byte or its size.
std::string keyText(const ZvDatumClass& key) {
  if (key.bytes == nullptr) return std::string();
  const char* t = reinterpret_cast<const char*>(key.bytes);
  return std::string(t, strnlen(t, key.size));
}

// "<", blank, the count field (nine characters), blank, body, ">" into out.
void setForm(ZvDatumClass& out, const std::string& body) {
  std::string text = "<           " + body + ">";
  const size_t n = text.size() + 1;
  char count[16];
  std::snprintf(count, sizeof count, "%9lu", static_cast<unsigned long>(n));
  text.replace(2, 9, count, 9);
  auto* copy = new char[n];
  std::memcpy(copy, text.c_str(), n);
  out.Set(static_cast<uint32_t>(n), copy, newArrayStorage);
}

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// ---- ZvKeyDatabaseClass ----

ZvKeyDatabaseClass::ZvKeyDatabaseClass(ZvConnectClass& connectionArg)
    : ZvDatabaseClass(connectionArg), isRanked(False), numberOfKeys(0) {}
ZvKeyDatabaseClass::~ZvKeyDatabaseClass() = default;

int ZvKeyDatabaseClass::SetDistance(ZvDatumClass& value, float d) const {
  if (value.size < 4 || value.bytes == nullptr) value.Set(4, new unsigned char[4], newArrayStorage);
  std::memcpy(value.bytes, &d, 4);
  return 0;
}

float ZvKeyDatabaseClass::GetDistance(const ZvDatumClass& value) const {
  if (value.size < 4 || value.bytes == nullptr) return kNoDistance;
  float d;
  std::memcpy(&d, value.bytes, 4);
  return d;
}

Boolean ZvKeyDatabaseClass::IsRanked() const { return isRanked; }
void ZvKeyDatabaseClass::SetRanked(Boolean flag) { isRanked = flag; }
uint32_t ZvKeyDatabaseClass::GetNumberOfKeys() const { return numberOfKeys; }

// ---- RecordClass ----

RecordClass::RecordClass(const char* keyArg, float distanceArg)
    : distance(distanceArg),
      key(ZvStrDup(keyArg != nullptr ? keyArg : "", 0)),
      next(nullptr),
      previous(nullptr) {}

RecordClass::~RecordClass() { delete[] key; }

int RecordClass::Compare(const RecordClass& a, const RecordClass& b) {
  const int byKey = std::strcmp(a.key, b.key);
  if (byKey == 0) return 0;
  if (a.distance < b.distance) return -1;
  if (a.distance > b.distance) return 1;
  return byKey;
}

// ---- ZvKeyMemoryDatabaseClass ----

// The entries in list order (distance, then key) and by key. The list is kept in that order,
// so an insertion's walk from the head stops at the first entry of another key that orders
// after the new one, and is refused when it meets the new key before: when an entry of the
// key is not farther, or when the entry it would stop at holds the key. Both are found here
// without the walk. A distance that is no number has no place in the order: the first one
// drops this and the list is walked from then on.
struct ZvKeyMemoryDatabaseClass::Order {
  struct Before {
    bool operator()(const RecordClass* a, const RecordClass* b) const {
      if (a->distance < b->distance) return true;
      if (b->distance < a->distance) return false;
      return std::strcmp(a->key, b->key) < 0;
    }
  };
  std::set<RecordClass*, Before> byRank;
  std::unordered_map<std::string, std::vector<RecordClass*>> byKey;

  void add(RecordClass* r) {
    byRank.insert(r);
    byKey[r->key].push_back(r);
  }
  void remove(RecordClass* r) {
    byRank.erase(r);
    const auto same = byKey.find(r->key);
    if (same == byKey.end()) return;
    auto& entries = same->second;
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (*it == r) {
        entries.erase(it);
        break;
      }
    if (entries.empty()) byKey.erase(same);
  }
  // False when the walk would meet the key; else the entry it goes before (null: the end).
  bool place(const RecordClass& entry, RecordClass*& at) const {
    const auto same = byKey.find(entry.key);
    if (same != byKey.end())
      for (const RecordClass* r : same->second)
        if (!(r->distance > entry.distance)) return false;
    const auto next = byRank.upper_bound(const_cast<RecordClass*>(&entry));
    at = next == byRank.end() ? nullptr : *next;
    return at == nullptr || std::strcmp(at->key, entry.key) != 0;
  }
};

ZvKeyMemoryDatabaseClass::ZvKeyMemoryDatabaseClass(ZvConnectClass& connectionArg)
    : ZvKeyDatabaseClass(connectionArg),
      connectMode(nullptr),
      dsName(nullptr),
      containerName(nullptr),
      anchor(nullptr),
      lastElement(nullptr),
      order(new Order) {}

ZvKeyMemoryDatabaseClass::~ZvKeyMemoryDatabaseClass() {
  while (anchor != nullptr) {
    RecordClass* next = anchor->next;
    delete anchor;
    anchor = next;
  }
  lastElement = nullptr;
  delete order;
  Close();
}

ZvInterfaceType ZvKeyMemoryDatabaseClass::IType() const { return KeyDatabaseInterfaceType; }
const char* ZvKeyMemoryDatabaseClass::Type() const { return "ZvKeyMemoryDatabaseClass"; }
const char* ZvKeyMemoryDatabaseClass::GetConnectMode() const { return connectMode; }
const char* ZvKeyMemoryDatabaseClass::GetDSName() const { return dsName; }

int ZvKeyMemoryDatabaseClass::Open(const char* name) {
  delete[] containerName;
  containerName = ZvStrDup(name, 0);
  return 0;
}

int ZvKeyMemoryDatabaseClass::Open(const char* name, const char* mode) {
  const char* own = connection.GetConnectMode();
  if (mode == nullptr || (mode[0] != 'r' && (own == nullptr || mode[0] != own[0]))) return -1;
  return Open(name);
}

int ZvKeyMemoryDatabaseClass::Close() {
  delete[] containerName;
  containerName = nullptr;
  return 0;
}

int ZvKeyMemoryDatabaseClass::CloseAndRemove() { return 0; }
int ZvKeyMemoryDatabaseClass::Commit() { return 0; }

int ZvKeyMemoryDatabaseClass::Insert(const ZvDatumClass& key, const ZvDatumClass& value) {
  const std::string text = keyText(key);
  auto* entry = new RecordClass(text.c_str(), GetDistance(value));
  if (order != nullptr && std::isnan(entry->distance)) {
    delete order;
    order = nullptr;
  }
  RecordClass* at = nullptr;  // the entry goes before it; at the end when null
  if (order != nullptr) {
    if (!order->place(*entry, at)) {
      delete entry;
      return 1;
    }
  } else {
    for (at = anchor; at != nullptr; at = at->next) {
      const int c = RecordClass::Compare(*entry, *at);
      if (c == 0) {
        delete entry;
        return 1;
      }
      if (c < 0) break;
    }
  }
  if (at == nullptr) {
    entry->previous = lastElement;
    if (lastElement != nullptr)
      lastElement->next = entry;
    else
      anchor = entry;
    lastElement = entry;
  } else {
    entry->next = at;
    entry->previous = at->previous;
    if (at->previous != nullptr)
      at->previous->next = entry;
    else
      anchor = entry;
    at->previous = entry;
  }
  if (order != nullptr) order->add(entry);
  ++numberOfKeys;
  return 0;
}

int ZvKeyMemoryDatabaseClass::Update(const ZvDatumClass& key, const ZvDatumClass& value, int insert) {
  if (Delete(key) == 0 || insert != 0) return Insert(key, value);
  return 1;
}

int ZvKeyMemoryDatabaseClass::Retrieve(const ZvDatumClass& key, ZvDatumClass& value) {
  const std::string text = keyText(key);
  for (RecordClass* r = anchor; r != nullptr; r = r->next) {
    if (text == r->key) {
      SetDistance(value, r->distance);
      return 0;
    }
  }
  return 1;
}

int ZvKeyMemoryDatabaseClass::Delete(const ZvDatumClass& key) {
  const std::string text = keyText(key);
  for (RecordClass* r = anchor; r != nullptr; r = r->next) {
    if (text != r->key) continue;
    if (order != nullptr) order->remove(r);
    if (r->previous != nullptr)
      r->previous->next = r->next;
    else
      anchor = r->next;
    if (r->next != nullptr)
      r->next->previous = r->previous;
    else
      lastElement = r->previous;
    delete r;
    --numberOfKeys;
    return 0;
  }
  return 1;
}

ZvDbIteratorClass* ZvKeyMemoryDatabaseClass::CreateIterator() {
  return new ZvKeyMemoryDbIteratorClass(*this);
}
const char* ZvKeyMemoryDatabaseClass::GetContainerName() const { return containerName; }
int ZvKeyMemoryDatabaseClass::IsEmpty() { return static_cast<int>(numberOfKeys); }

int ZvKeyMemoryDatabaseClass::ToQueryString(ZvDatumClass& out) const {
  std::string body;
  char number[64];
  for (const RecordClass* r = anchor; r != nullptr; r = r->next) {
    std::snprintf(number, sizeof number, "%f", static_cast<double>(r->distance));
    body += r->key;
    body += ' ';
    body += number;
    body += ' ';
  }
  setForm(out, body);
  return 0;
}

int ZvKeyMemoryDatabaseClass::ToKeyString(ZvDatumClass& out) const {
  std::string body;
  for (const RecordClass* r = anchor; r != nullptr; r = r->next) {
    body += r->key;
    body += ' ';
  }
  setForm(out, body);
  return 0;
}

namespace {

// Reads the entries of a form from its end towards the front: each entry is one word (key
// forms) or two (key and distance). The text is the datum's up to its zero byte; a form
// that does not begin with "<" and a count is refused with -1.
template <typename InsertFn>
int readForm(const ZvDatumClass& in, int wordsPerEntry, InsertFn insert) {
  if (in.bytes == nullptr || in.size == 0) return -1;
  const char* t = reinterpret_cast<const char*>(in.bytes);
  const size_t n = strnlen(t, in.size);
  // "<" and the count field: a word, blanks, a word, blanks.
  size_t i = 0;
  while (i < n && isBlank(t[i])) ++i;
  if (i >= n || t[i] != '<') return -1;
  while (i < n && !isBlank(t[i])) ++i;
  while (i < n && isBlank(t[i])) ++i;
  while (i < n && !isBlank(t[i])) ++i;
  if (n + 1 <= kEmptyFormBytes) return 0;
  // The words after the count field, the last one being ">", read where they stand: counted
  // first, then taken from the end (a long list costs no copy of its words).
  size_t words = 0;
  size_t lastStart = n;
  size_t lastEnd = n;
  for (size_t j = i; j < n;) {
    while (j < n && isBlank(t[j])) ++j;
    const size_t start = j;
    while (j < n && !isBlank(t[j])) ++j;
    if (j > start) {
      ++words;
      lastStart = start;
      lastEnd = j;
    }
  }
  if (words == 0 || std::string_view(t + lastStart, lastEnd - lastStart) != ">") return -1;
  --words;
  if (words % static_cast<size_t>(wordsPerEntry) != 0) return -1;
  size_t end = lastStart;
  auto previousWord = [&]() {
    while (end > i && isBlank(t[end - 1])) --end;
    const size_t stop = end;
    while (end > i && !isBlank(t[end - 1])) --end;
    return std::string(t + end, stop - end);
  };
  int rc = 0;
  for (size_t k = words; k >= static_cast<size_t>(wordsPerEntry); k -= static_cast<size_t>(wordsPerEntry)) {
    const std::string distance = wordsPerEntry == 2 ? previousWord() : std::string();
    const std::string key = previousWord();
    rc = insert(key, wordsPerEntry == 2 ? &distance : nullptr);
    if (rc < 0) return rc;
  }
  return rc;
}

}  // namespace

int ZvKeyMemoryDatabaseClass::FromQueryString(const ZvDatumClass& in) {
  return readForm(in, 2, [this](const std::string& key, const std::string* distanceText) {
    char* end = nullptr;
    const float d = std::strtof(distanceText->c_str(), &end);
    if (end == distanceText->c_str() || *end != '\0') return -1;
    ZvDatumClass k;
    ZvDatumClass v;
    k.Set(static_cast<uint32_t>(key.size() + 1), key.c_str(), leaveAlone);
    SetDistance(v, d);
    return Insert(k, v);
  });
}

int ZvKeyMemoryDatabaseClass::FromKeyString(const ZvDatumClass& in) {
  return readForm(in, 1, [this](const std::string& key, const std::string*) {
    ZvDatumClass k;
    ZvDatumClass v;
    k.Set(static_cast<uint32_t>(key.size() + 1), key.c_str(), leaveAlone);
    return Insert(k, v);
  });
}

int ZvKeyMemoryDatabaseClass::RetrieveMax(ZvDatumClass& key, ZvDatumClass& value) const {
  if (lastElement == nullptr) return 1;
  key.Set(static_cast<uint32_t>(std::strlen(lastElement->key) + 1), lastElement->key, leaveAlone);
  SetDistance(value, lastElement->distance);
  return 0;
}

int ZvKeyMemoryDatabaseClass::DeleteMax() {
  if (lastElement == nullptr) return 1;
  RecordClass* last = lastElement;
  if (order != nullptr) order->remove(last);
  lastElement = last->previous;
  if (lastElement != nullptr)
    lastElement->next = nullptr;
  else
    anchor = nullptr;
  delete last;
  --numberOfKeys;
  return 0;
}

// ---- Iterator ----

ZvKeyMemoryDbIteratorClass::ZvKeyMemoryDbIteratorClass(ZvKeyMemoryDatabaseClass& dbArg)
    : ZvDbIteratorClass(dbArg.GetContainerName()), db(&dbArg), cursor(dbArg.anchor) {}

ZvInterfaceType ZvKeyMemoryDbIteratorClass::IType() const { return DatabaseIteratorInterfaceType; }
const char* ZvKeyMemoryDbIteratorClass::Type() const { return "ZvKeyMemoryDbIteratorClass"; }
int ZvKeyMemoryDbIteratorClass::More() { return cursor != nullptr ? 1 : 0; }

int ZvKeyMemoryDbIteratorClass::Reset() {
  cursor = db->anchor;
  return cursor != nullptr ? 1 : 0;
}

int ZvKeyMemoryDbIteratorClass::Next(ZvDatumClass& key, ZvDatumClass& value, nextEnum nextFlag) {
  RecordClass* record = nullptr;
  switch (nextFlag) {
    case FirstKey:
      Reset();
      record = cursor;
      break;
    case NextKey:
      record = cursor;
      break;
    case ThisKey: {
      const std::string text = keyText(key);
      for (RecordClass* r = db->anchor; r != nullptr; r = r->next) {
        if (text == r->key) {
          record = r;
          break;
        }
      }
      break;
    }
    default:
      return -1;
  }
  if (record == nullptr) return -1;
  db->SetDistance(value, record->distance);
  key.Set(static_cast<uint32_t>(std::strlen(record->key) + 1), ZvStrDup(record->key, 0), newArrayStorage);
  cursor = record->next;
  return 0;
}

ZvKeyDatabaseClass* ZvDbmConnectClass::CreateKeyDatabaseClass() {
  return new ZvKeyMemoryDatabaseClass(*this);
}
