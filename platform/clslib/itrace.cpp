// itrace.cpp: ITrace lines go to standard error, one write per line.
#include "itrace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {
std::atomic<int> gState{-1};  // -1: not yet read from the environment

bool enabledNow() noexcept {
  int s = gState.load();
  if (s < 0) {
    const char* v = std::getenv("KMX_ITRACE");
    s = (v && *v && *v != '0') ? 1 : 0;
    gState.store(s);
  }
  return s == 1;
}
}  // namespace

void ITrace::enable() noexcept { gState.store(1); }
void ITrace::disable() noexcept { gState.store(0); }
bool ITrace::isEnabled() noexcept { return enabledNow(); }

void ITrace::write(const IString& text) noexcept {
  if (!enabledNow()) return;
  std::string line = "[" + std::to_string(getpid()) + "] " + text.str() + "\n";
  ssize_t r = ::write(2, line.data(), line.size());
  (void)r;
}
