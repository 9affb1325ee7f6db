// query_memo.cpp: query features computed from large data, kept for the next query with
// the same entry (see query_memo_int.h).
#include "query_memo_int.h"

#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kmx::vexo {

namespace {

// Idle entries kept, and the bytes of their keys (about twice their data), at most.
constexpr size_t kMemoEntries = 16;
constexpr size_t kMemoKeyBytes = size_t{256} << 20;

struct Kept {
  std::string key;
  std::unique_ptr<ZvFeatureClass> feature;
  std::unique_ptr<ZvParameterClass> parameters;
};

struct Memo {
  std::mutex mutex;
  std::list<Kept> idle;  // most recently given back first
  size_t keyBytes = 0;
  std::unordered_map<const void*, std::vector<std::pair<ZvFeatureClass*, std::string>>> lent;
  size_t takes = 0;
};

Memo& memo() {
  static Memo* m = new Memo;  // never destroyed: query objects may outlive static destruction
  return *m;
}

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

std::string memoKey(const std::string& className, const ZvDatumClass& parameterForm, const ZvDatumClass& info,
                    const char* dataForm, size_t dataFormSize) {
  std::string key;
  auto add = [&key](const void* bytes, size_t size) {
    key += std::to_string(size);
    key += ':';
    if (size > 0) key.append(static_cast<const char*>(bytes), size);
  };
  add(className.data(), className.size());
  add(parameterForm.bytes, parameterForm.bytes != nullptr ? parameterForm.size : 0);
  add(info.bytes, info.bytes != nullptr ? info.size : 0);
  add(dataForm, dataFormSize);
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
  m.lent[owner].emplace_back(feature, std::move(key));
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
        if (features[i] == l->first) slot = i;
      if (slot < 0) {
        ++l;
        continue;
      }
      Kept kept{std::move(l->second), std::unique_ptr<ZvFeatureClass>(features[slot]),
                std::unique_ptr<ZvParameterClass>(parameters[slot])};
      features[slot] = nullptr;
      parameters[slot] = nullptr;
      l = lent.erase(l);
      bool twin = false;
      for (const Kept& k : m.idle) twin = twin || k.key == kept.key;
      if (twin || kept.key.size() > kMemoKeyBytes) {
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

size_t memoTakes() {
  Memo& m = memo();
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.takes;
}

}  // namespace kmx::vexo
