// nvenv.cpp: name-value tables. The table and its strings are plain C allocations:
// the table crosses the C interface and the caller frees it with DeleteEnv.

#include "nvenv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A null string is stored as an empty copy, so every stored name and value is a real string. A
// failed strdup yields null.
char* copyOf(const char* s) { return strdup(s != nullptr ? s : ""); }

// Stores a pair at index i (a free or freed slot); false when memory is short.
bool store(nv_env* env, long i, const char* name, const char* value) {
  char* n = copyOf(name);
  char* v = copyOf(value);
  // Both copies are made before the slot is touched, so a failure leaves the slot as it was.
  if (n == nullptr || v == nullptr) {
    std::free(n);
    std::free(v);
    return false;
  }
  env->names[i] = n;
  env->values[i] = v;
  return true;
}

}  // namespace

extern "C" nv_env* NewEnv(void) noexcept {
  // calloc zeroes num_names and every pointer slot.
  auto* env = static_cast<nv_env*>(std::calloc(1, sizeof(nv_env)));
  if (env != nullptr) env->num_avail = NV_ENV_ENTRIES;
  return env;
}

extern "C" void DeleteEnv(nv_env* env) noexcept {
  if (env == nullptr) return;
  // Only the first num_names slots hold strings.
  for (int32_t i = 0; i < env->num_names; ++i) {
    std::free(env->names[i]);
    std::free(env->values[i]);
  }
  std::free(env);
}

extern "C" char* GetValue(nv_env* env, const char* name, long* index) noexcept {
  if (env == nullptr || name == nullptr) return nullptr;
  // Passing back a found index finds the same entry again; passing one past it finds the next
  // entry with that name.
  long start = index != nullptr && *index > 0 ? *index : 0;
  for (long i = start; i < env->num_names; ++i) {
    if (std::strcmp(env->names[i], name) != 0) continue;
    if (index != nullptr) *index = i;
    return env->values[i];
  }
  return nullptr;
}

extern "C" long SetValue(nv_env* env, const char* name, const char* value) noexcept {
  if (env == nullptr || name == nullptr) return -1;
  if (env->num_names >= NV_ENV_ENTRIES) {
    // A full table keeps 100 entries: the newest pair replaces the last one.
    const long last = NV_ENV_ENTRIES - 1;
    char* oldName = env->names[last];
    char* oldValue = env->values[last];
    // The new copies are made before the old strings are freed, so a failed copy leaves entry 99
    // as it was.
    if (!store(env, last, name, value)) return -1;
    std::free(oldName);
    std::free(oldValue);
    return last;
  }
  const long i = env->num_names;
  if (!store(env, i, name, value)) return -1;
  ++env->num_names;
  return i;
}

extern "C" long ReplaceValue(nv_env* env, const char* name, const char* new_value,
                             const char* old_value) noexcept {
  if (env == nullptr || name == nullptr) return -1;
  for (long i = 0; i < env->num_names; ++i) {
    if (std::strcmp(env->names[i], name) != 0) continue;
    if (old_value != nullptr && env->values[i] != nullptr && std::strcmp(env->values[i], old_value) != 0)
      continue;
    char* v = copyOf(new_value);
    if (v == nullptr) return -1;
    std::free(env->values[i]);
    env->values[i] = v;
    return i;
  }
  // When nothing matches, SetValue appends, so a full table replaces entry 99.
  return SetValue(env, name, new_value);
}

extern "C" long PutValue(nv_env* env, char* tagvalue_pair) noexcept {
  if (env == nullptr || tagvalue_pair == nullptr) return -1;
  char* eq = std::strchr(tagvalue_pair, '=');
  if (eq == nullptr) return -1;
  *eq = '\0';
  const long i = SetValue(env, tagvalue_pair, eq + 1);
  *eq = '=';
  return i < 0 ? -1 : 0;
}

extern "C" long SetValuesFromString(void* env_in, char* string) noexcept {
  if (string == nullptr) return 0;
  auto* env = static_cast<nv_env*>(env_in);
  long stored = 0;
  char* part = string;
  for (;;) {
    char* colon = std::strchr(part, ':');
    // Each ':' is overwritten and never restored, so the caller's string is left cut into parts.
    // Empty parts, as in "a=1::b=2", are skipped without counting.
    if (colon != nullptr) *colon = '\0';
    if (*part != '\0') {
      bool ok = false;
      if (env != nullptr) {
        ok = PutValue(env, part) == 0;
      } else if (char* eq = std::strchr(part, '='); eq != nullptr && eq != part) {
        *eq = '\0';
        ok = setenv(part, eq + 1, 1) == 0;
        *eq = '=';
      }
      if (!ok) break;
      ++stored;
    }
    if (colon == nullptr) break;
    part = colon + 1;
  }
  return stored;
}

extern "C" void PrintEnv(nv_env* env) noexcept {
  if (env == nullptr) return;
  for (int32_t i = 0; i < env->num_names; ++i) {
    // GetValue returns the first entry with that name, so every duplicate name prints the first
    // entry's value.
    const char* v = GetValue(env, env->names[i], nullptr);
    std::printf("%s = %s\n", env->names[i], v != nullptr ? v : "");
  }
  std::printf(" %d entries.\n", env->num_names);
}
