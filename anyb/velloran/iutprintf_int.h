// iutprintf_int.h: a way for the library's own tests to see what reaches Iutprintf, and
// the one refusal reason the conversion command shows.
//
// Iutprintf shows nothing. A test that must check a diagnostic's text and level installs
// a hook; while one is installed, every call is formatted and handed to it. This is not
// a user-visible feature and nothing outside the tests installs a hook.
//
// A reader or writer that refuses a file for a reason the user can act on reports it with
// Refuse: a level-8 diagnostic that is also kept (the last one only), so that the
// conversion command prints it when the open or a page fails.
#ifndef IUTPRINTF_INT_H
#define IUTPRINTF_INT_H

#include <cstdint>
#include <string>

#include "filtsys.h"
#include <utility>
#include <vector>

namespace kmx::velloran {

// level: the diagnostic's level; text: the formatted message, valid during the call.
using DiagnosticHook = void (*)(int32_t level, const char* text, void* context);

// Installs hook (null removes it); context is passed back on every call.
void setDiagnosticHook(DiagnosticHook hook, void* context) noexcept;

// A line for the person converting: what a reader does not read, or where it stopped
// reading a damaged file. Reported through Iutprintf at `level` as well, and kept (at most
// the last 16 lines, process-wide) until the conversion command takes and prints them.
void tellUser(int32_t level, const char* format, ...) noexcept
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// How many times tellUser was called in the process: a reader that notes it at a positioning
// knows later whether anything was told about the page since.
uint64_t toldSerial() noexcept;
// Whether anything was told since `serial`, a toldSerial() noted before (a decoder that finds
// its data end early keeps quiet when the reader beneath said why).
inline bool toldSince(uint64_t serial) noexcept { return toldSerial() != serial; }

// A format's keyword as the lines for the person converting name it: in capitals ("IMAGE"
// for null or empty).
std::string formatName(const char* keyword);

// Tells the person converting where a page's data end before its last row: "<LABEL> row
// <row>: the <coding> data end in this row<note>" (inRow: the row holds part of its data;
// else "before this row"), LABEL the format's name in capitals ("IMAGE" when none), coding
// the data's coding ("RLE8"; null or empty: none) and note what follows (null: nothing):
// "BMP row 37: the RLE8 data end in this row (stored bottom up)".
void tellDataEnd(const char* label, int64_t row, bool inRow, const char* coding, const char* note) noexcept;

// The lines kept by tellUser since the last call, oldest first; keeps none after it.
std::vector<std::string> takeToldLines();
// The lines kept by tellUser, oldest first; they stay kept (for IrdTakeReason).
std::vector<std::string> toldLines();

// Collects every diagnostic while it lives (tests): each entry is the level and the text.
class DiagnosticCapture {
 public:
  DiagnosticCapture() { setDiagnosticHook(&DiagnosticCapture::collect, this); }
  ~DiagnosticCapture() { setDiagnosticHook(nullptr, nullptr); }
  DiagnosticCapture(const DiagnosticCapture&) = delete;
  DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

  const std::vector<std::pair<int32_t, std::string>>& messages() const { return messages_; }
  // True when a message with exactly this level and text was reported.
  bool has(int32_t level, const std::string& text) const {
    for (const auto& m : messages_)
      if (m.first == level && m.second == text) return true;
    return false;
  }
  // True when a message with this level starts with `start` and holds `part`.
  bool hasStarting(int32_t level, const std::string& start, const std::string& part = "") const {
    for (const auto& m : messages_)
      if (m.first == level && m.second.rfind(start, 0) == 0 && m.second.find(part) != std::string::npos)
        return true;
    return false;
  }

 private:
  static void collect(int32_t level, const char* text, void* self) {
    static_cast<DiagnosticCapture*>(self)->messages_.emplace_back(level, text);
  }
  std::vector<std::pair<int32_t, std::string>> messages_;
};

}  // namespace kmx::velloran

#endif
