// invoke.cpp: the one place where the rqlhost module calls a UDF entry point. A C++ exception
// that leaves the entry stops here, so that it never unwinds through the server's C frames; the
// handler then reports it as an error. Nothing in here calls the server, so no longjmp can
// cross these frames.
//
// Every argument of an RQLSQL entry is a pointer. Entries with up to kDirectMax arguments are
// called directly through a function pointer of exactly that many pointer parameters (one
// instantiation per count); longer ones through the prepared foreign call.
#include <ffi.h>

#include <array>
#include <cstddef>
#include <utility>

namespace {

constexpr size_t kDirectMax = 64;

using Caller = void (*)(void (*)(void), void**);

template <size_t>
using Ptr = void*;

template <size_t... I>
void callWith(void (*fn)(void), void** args) {
  reinterpret_cast<void (*)(Ptr<I>...)>(fn)(args[I]...);
}

template <size_t... I>
Caller callerFor(std::index_sequence<I...>) {
  return &callWith<I...>;
}

template <size_t... N>
constexpr std::array<Caller, sizeof...(N)> makeCallers(std::index_sequence<N...>) {
  return {callerFor(std::make_index_sequence<N>{})...};
}

const std::array<Caller, kDirectMax + 1> kCallers = makeCallers(std::make_index_sequence<kDirectMax + 1>{});

}  // namespace

extern "C" int rqlhostInvoke(ffi_cif* cif, void (*fn)(void), void** ptrs, void** avalues, int nptrs) noexcept;

extern "C" int rqlhostInvoke(ffi_cif* cif, void (*fn)(void), void** ptrs, void** avalues,
                             int nptrs) noexcept {
  try {
    if (nptrs >= 0 && static_cast<size_t>(nptrs) <= kDirectMax)
      kCallers[static_cast<size_t>(nptrs)](fn, ptrs);
    else
      ffi_call(cif, fn, nullptr, avalues);
    return 0;
  } catch (...) {
    return -1;
  }
}
