// kmxapi.h: export macro and the error type shared by every library of the system.
//
// Libraries build with hidden visibility; only symbols marked KMX_API are exported.
// Inside, code throws kmx::Error{code, text}; each extern "C" entry point is noexcept and
// converts it exactly once with kmx::guard().
#ifndef KMXAPI_H
#define KMXAPI_H

#define KMX_API __attribute__((visibility("default")))

#ifdef __cplusplus
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace kmx {

// An error with the system's numeric code and a lower-case text saying what failed.
class Error : public std::runtime_error {
 public:
  Error(long code, std::string text) : std::runtime_error(std::move(text)), code_(code) {}
  long code() const noexcept { return code_; }

 private:
  long code_;
};

// Runs fn and returns 0, or the code of a kmx::Error it threw, or internalCode for
// any other exception. For entry points whose interface is a plain result code.
template <typename Fn>
long guard(Fn&& fn, long internalCode = -1) noexcept {
  try {
    fn();
    return 0;
  } catch (const Error& e) {
    return e.code();
  } catch (...) {
    return internalCode;
  }
}

// Runs fn and returns what it returns; an exception out of it becomes onError(e), where e is the
// exception (a kmx::Error carries the system's code) or null for one that is no std::exception.
// For entry points whose interface returns a value of its own (a return code with a diagnostic
// on a handle, an SQLCODE in an SQLCA); onError must not throw.
template <typename Fn, typename OnError,
          typename = std::enable_if_t<std::is_invocable_v<OnError&, const std::exception*>>>
auto guard(Fn&& fn, OnError&& onError) noexcept -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return onError(&e);
  } catch (...) {
    return onError(nullptr);
  }
}

}  // namespace kmx
#endif

#endif
