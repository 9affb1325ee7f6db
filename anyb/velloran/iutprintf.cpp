// iutprintf.cpp: the library's diagnostic print and its verbosity setting.
//
// Every module of the image conversion library reports through Iutprintf with its
// module marker and a level (0 information, 4 warning, 8 error, 12 grave error). The
// print shows nothing and has no effect on the caller: no diagnostic of the library is
// shown or logged, so no behaviour may depend on it. A refusal (Refuse) is a diagnostic
// of level 8 whose text is also kept for the conversion command to print. The verbosity
// is kept for the conversion command, which accepts 0, 4, 8 and 12. The library's tests can install a
// hook that receives each formatted message (iutprintf_int.h).

#include "iutprintf_int.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "filtsys.h"

namespace {
int32_t verbosity = 8;  // process-wide, like the rest of the library's settings

kmx::velloran::DiagnosticHook hook = nullptr;
void* hookContext = nullptr;
std::string refusal;  // the last reason given to Refuse, until taken

std::string formatted(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  return std::string(text.data());
}
}  // namespace

void kmx::velloran::setDiagnosticHook(DiagnosticHook h, void* context) noexcept {
  hook = h;
  hookContext = context;
}

extern "C" KMX_API void Iutprintf(module_marker /*marker*/, int32_t level, const char* format, ...) noexcept {
  if (hook == nullptr || format == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = formatted(format, args);
  va_end(args);
  hook(level, text.c_str(), hookContext);
}

void kmx::velloran::Refuse(module_marker /*marker*/, const char* format, ...) noexcept {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  try {
    refusal = formatted(format, args);
  } catch (...) {
    refusal.clear();
  }
  va_end(args);
  if (hook != nullptr) hook(8, refusal.c_str(), hookContext);
}

std::string kmx::velloran::TakeRefusal() {
  std::string taken;
  taken.swap(refusal);
  return taken;
}

extern "C" KMX_API void IutSetVerbosity(int32_t level) noexcept { verbosity = level; }

extern "C" KMX_API int32_t IutGetVerbosity(void) noexcept { return verbosity; }
