// query_memo.cpp: query features computed from large data, kept for the next query with
// the same entry (see query_memo_int.h).
#include "query_memo_int.h"

#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kept_query.h"

namespace kmx::vexo {

namespace {

// Idle entries kept, and the bytes of their keys (about twice their data), at most. A key found by
// its bytes copies its data form, which a named query any user stores may make as long as a named
// query holds: what the memo keeps of them stays within two such texts.
constexpr size_t kMemoEntries = 16;
constexpr size_t kMemoKeyBytes = size_t{32} << 20;

struct Kept {
  std::string key;
  std::unique_ptr<ZvFeatureClass> feature;
  std::unique_ptr<ZvParameterClass> parameters;
  uint64_t text = 0;  // the kept text it was found by, 0 for one found by its bytes
};

struct Lent {
  ZvFeatureClass* feature;
  std::string key;
  uint64_t text;
};

struct Memo {
  std::mutex mutex;
  std::list<Kept> idle;  // most recently given back first
  size_t keyBytes = 0;
  std::unordered_map<const void*, std::vector<Lent>> lent;
  std::unordered_set<uint64_t> keptTexts;  // numbers given out and not forgotten
  uint64_t lastText = 0;
  size_t takes = 0;
};

Memo& memo() {
  static Memo* m = new Memo;  // never destroyed: query objects may outlive static destruction
  return *m;
}

// The kept text the evaluation on this thread reads, 0 for none.
thread_local uint64_t currentText = 0;

}  // namespace

bool memoKeepsClass(const char* className) {
  // Their distances only read the query feature.
  static const char* const kKept[] = {"ZvColorHistogramFeatureClass", "ZvColorHistogramSubPartFeatureClass",
                                      "ZvColorFeatureClass",          "ZvColorSubPartFeatureClass",
                                      "ZvTextureFeatureClass",        "ZvTextureSubPartFeatureClass"};
  if (className == nullptr) return false;
  for (const char* k : kKept)
    if (std::strcmp(className, k) == 0) return true;
  return false;
}

bool memoKeepsDataForm(size_t dataFormSize) {
  // Inside a kept text the key names the form by its place, whatever its size.
  return currentText != 0 || dataFormSize >= kMemoMinimumDataForm;
}

std::string memoKey(const std::string& className, const ZvDatumClass& parameterForm, const ZvDatumClass& info,
                    const char* dataForm, size_t dataFormSize, size_t dataFormAt) {
  std::string key;
  auto add = [&key](const void* bytes, size_t size) {
    key += std::to_string(size);
    key += ':';
    if (size > 0) key.append(static_cast<const char*>(bytes), size);
  };
  add(className.data(), className.size());
  add(parameterForm.bytes, parameterForm.bytes != nullptr ? parameterForm.size : 0);
  add(info.bytes, info.bytes != nullptr ? info.size : 0);
  if (currentText == 0) {
    add(dataForm, dataFormSize);
  } else {
    // A data form begins with "<": this never equals one.
    const std::string place = "kept " + std::to_string(currentText) + " " + std::to_string(dataFormAt) + " " +
                              std::to_string(dataFormSize);
    add(place.data(), place.size());
  }
  return key;
}

bool memoTake(const std::string& key, ZvFeatureClass*& feature, ZvParameterClass*& parameters) {
  Memo& m = memo();
  std::lock_guard<std::mutex> lock(m.mutex);
  for (auto it = m.idle.begin(); it != m.idle.end(); ++it) {
    if (it->key.size() != key.size() || it->key != key) continue;
    feature = it->feature.release();
    parameters = it->parameters.release();
    m.keyBytes -= it->key.size();
    m.idle.erase(it);
    ++m.takes;
    return true;
  }
  return false;
}

void memoLend(const void* owner, std::string key, ZvFeatureClass* feature) {
  Memo& m = memo();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.lent[owner].push_back(Lent{feature, std::move(key), currentText});
}

void memoGiveBack(const void* owner, ZvFeatureClass** features, ZvParameterClass** parameters,
                  int32_t count) {
  Memo& m = memo();
  std::list<Kept> dropped;  // deleted after the lock is let go
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    auto at = m.lent.find(owner);
    if (at == m.lent.end()) return;
    auto& lent = at->second;
    for (auto l = lent.begin(); l != lent.end();) {
      int32_t slot = -1;
      for (int32_t i = 0; i < count && slot < 0; ++i)
        if (features[i] == l->feature) slot = i;
      if (slot < 0) {
        ++l;
        continue;
      }
      Kept kept{std::move(l->key), std::unique_ptr<ZvFeatureClass>(features[slot]),
                std::unique_ptr<ZvParameterClass>(parameters[slot]), l->text};
      features[slot] = nullptr;
      parameters[slot] = nullptr;
      l = lent.erase(l);
      bool twin = false;
      for (const Kept& k : m.idle) twin = twin || k.key == kept.key;
      const bool forgotten = kept.text != 0 && m.keptTexts.count(kept.text) == 0;
      if (twin || forgotten || kept.key.size() > kMemoKeyBytes) {
        dropped.push_back(std::move(kept));
        continue;
      }
      m.keyBytes += kept.key.size();
      m.idle.push_front(std::move(kept));
      while (m.idle.size() > kMemoEntries || m.keyBytes > kMemoKeyBytes) {
        m.keyBytes -= m.idle.back().key.size();
        dropped.splice(dropped.end(), m.idle, std::prev(m.idle.end()));
      }
    }
    if (lent.empty()) m.lent.erase(at);
  }
}

uint64_t newKeptTextId() {
  Memo& m = memo();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.keptTexts.insert(++m.lastText);
  return m.lastText;
}

void forgetKeptText(uint64_t id) {
  Memo& m = memo();
  std::list<Kept> dropped;  // deleted after the lock is let go
  std::lock_guard<std::mutex> lock(m.mutex);
  m.keptTexts.erase(id);
  for (auto it = m.idle.begin(); it != m.idle.end();) {
    auto next = std::next(it);
    if (it->text == id) {
      m.keyBytes -= it->key.size();
      dropped.splice(dropped.end(), m.idle, it);
    }
    it = next;
  }
}

ZvKeyDatabaseClass* evaluateKeptText(ZvQueryServerClass& server, const char* text, uint64_t id) {
  struct Scope {
    explicit Scope(uint64_t id) { currentText = id; }
    ~Scope() { currentText = 0; }
  } scope(id);
  return server.Evaluate(text);
}

size_t memoTakes() {
  Memo& m = memo();
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.takes;
}

size_t memoKeyBytes() {
  Memo& m = memo();
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.keyBytes;
}

}  // namespace kmx::vexo
