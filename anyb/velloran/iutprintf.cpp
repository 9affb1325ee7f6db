// iutprintf.cpp: the library's diagnostic print and its verbosity setting.
//
// Every module of the image conversion library reports through Iutprintf with its
// module marker and a level (0 information, 4 warning, 8 error, 12 grave error). The
// print shows nothing and has no effect on the caller: no diagnostic of the library is
// shown or logged, so no behaviour may depend on it. The verbosity is kept for the
// conversion command, which accepts 0, 4, 8 and 12. The library's tests can install a
// hook that receives each formatted message (iutprintf_int.h). Lines meant for the person
// converting (why a page is not read, where a damaged file stopped) are kept by tellUser
// for the conversion command, which prints them.

#include "iutprintf_int.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>
#include <string>
#include <vector>

#include "filtsys.h"
#include "velloran.h"

namespace {
int32_t verbosity = 8;  // process-wide, like the rest of the library's settings

kmx::velloran::DiagnosticHook hook = nullptr;
void* hookContext = nullptr;

constexpr size_t kToldLines = 16;
std::deque<std::string> told;  // lines for the conversion command to print
uint64_t toldCalls = 0;        // tellUser calls since the process started

std::string formatted(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  return text;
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

void kmx::velloran::tellUser(int32_t level, const char* format, ...) noexcept {
  if (format == nullptr) return;
  ++toldCalls;
  va_list args;
  va_start(args, format);
  try {
    std::string text = formatted(format, args);
    if (hook != nullptr) hook(level, text.c_str(), hookContext);
    // A reader opened twice for one file (by its type, then by content) says it once.
    if (told.empty() || told.back() != text) {
      if (told.size() == kToldLines) told.pop_front();
      told.push_back(std::move(text));
    }
  } catch (...) {
    // out of memory: the line is lost, the caller's result still says what happened
  }
  va_end(args);
}

uint64_t kmx::velloran::toldSerial() noexcept { return toldCalls; }

std::string kmx::velloran::formatName(const char* keyword) {
  std::string name(keyword != nullptr && *keyword != '\0' ? keyword : "image");
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

void kmx::velloran::tellDataEnd(const char* label, int64_t row, bool inRow, const char* coding,
                                const char* note) noexcept {
  try {
    tellUser(8, "%s row %lld: the %s%sdata end %s this row%s", formatName(label).c_str(),
             static_cast<long long>(row), coding != nullptr ? coding : "",
             coding != nullptr && *coding != '\0' ? " " : "", inRow ? "in" : "before",
             note != nullptr ? note : "");
  } catch (...) {
    // out of memory: the line is lost, the caller's result still says what happened
  }
}

std::vector<std::string> kmx::velloran::toldLines() {
  return std::vector<std::string>(told.begin(), told.end());
}

std::vector<std::string> kmx::velloran::takeToldLines() {
  std::vector<std::string> out(told.begin(), told.end());
  told.clear();
  return out;
}

extern "C" KMX_API int32_t IrdTakeReason(char* buffer, int32_t size) noexcept {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (told.empty()) return 0;
  const std::string& last = told.back();
  if (buffer != nullptr && size > 0) {
    const size_t n = std::min(last.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, last.data(), n);
    buffer[n] = '\0';
  }
  const auto length = static_cast<int32_t>(std::min<size_t>(last.size(), INT32_MAX));
  told.clear();
  return length;
}

extern "C" KMX_API void IutSetVerbosity(int32_t level) noexcept { verbosity = level; }

extern "C" KMX_API int32_t IutGetVerbosity(void) noexcept { return verbosity; }
