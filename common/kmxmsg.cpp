// kmxmsg.cpp: _bestGetMessage: formats a catalogue text with its inserts into a per-thread
// buffer, lets the outside message library (through IMessageText) supply its own wording,
// and makes sure the result begins with the full identifier.
#include "kmxmsg.h"

#include <langinfo.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "imsgtext.h"

namespace {

constexpr size_t kMaxText = KMX_MESSAGE_BUFFER_SIZE - 1;
constexpr size_t kIdLength = 10;  // "KMX0001E: "
const char kNullInsert[] = "(null)";

// Appends text to out, but never past kMaxText characters.
void appendCut(std::string& out, const char* text, size_t n) {
  if (out.size() >= kMaxText) return;
  out.append(text, std::min(n, kMaxText - out.size()));
}

// Puts the inserts into text's "%s" placeholders in order; "%%" becomes "%". Nothing but
// "%s" and "%%" is interpreted, so an insert or a caller's text can never act as a format.
std::string format(const char* text, const char* const inserts[9]) {
  std::string out;
  size_t next = 0;
  const char* run = text;
  const char* p = text;
  for (; *p && out.size() < kMaxText; ++p) {
    if (p[0] != '%' || (p[1] != 's' && p[1] != '%')) continue;
    appendCut(out, run, static_cast<size_t>(p - run));
    if (p[1] == '%') {
      appendCut(out, "%", 1);
    } else {
      const char* insert = next < 9 ? inserts[next] : nullptr;
      ++next;
      if (!insert) insert = kNullInsert;
      appendCut(out, insert, std::strlen(insert));
    }
    ++p;
    run = p + 1;
  }
  appendCut(out, run, std::strlen(run));
  return out;
}

// The outside message library for the console's code page: the Western European one when
// the locale's character set is code page 1252, the other one for anything else.
const char* messageLibrary() {
  const char* codeset = nl_langinfo(CODESET);
  if (codeset && (std::strcmp(codeset, "CP1252") == 0 || std::strcmp(codeset, "WINDOWS-1252") == 0))
    return "kmxm1252.dll";
  return "kmxm850.dll";
}

}  // namespace

extern "C" KMX_API char* _bestGetMessage(unsigned long messageId, const char* defaultText, const char*,
                                         const char* textInsert1, const char* textInsert2,
                                         const char* textInsert3, const char* textInsert4,
                                         const char* textInsert5, const char* textInsert6,
                                         const char* textInsert7, const char* textInsert8,
                                         const char* textInsert9) noexcept {
  thread_local char result[KMX_MESSAGE_BUFFER_SIZE];
  result[0] = '\0';
  if (messageId == 0) return result;

  const char* text = defaultText;
  if (!text && messageId <= KMX_MESSAGE_COUNT) text = KMXMSGLIST[messageId];
  if (!text) return result;  // unknown number and no text of the caller's

  // The identifier prefix (first 10 characters) and the severity letter (the eighth).
  const size_t textLength = std::strlen(text);
  const std::string prefix(text, std::min(textLength, kIdLength));
  const char severity = textLength > 7 ? text[7] : '\0';

  try {
    const char* const inserts[9] = {textInsert1, textInsert2, textInsert3, textInsert4, textInsert5,
                                    textInsert6, textInsert7, textInsert8, textInsert9};
    const std::string builtIn = format(text, inserts);

    // An outside library's wording wins when it has the message; otherwise it hands back
    // the formatted built-in text.
    std::string out;
    try {
      const IMessageText library(messageId, messageLibrary(), builtIn.c_str(), textInsert1, textInsert2,
                                 textInsert3, textInsert4, textInsert5, textInsert6, textInsert7, textInsert8,
                                 textInsert9);
      out = library.text().str();
    } catch (...) {
      out = builtIn;
    }

    if (out.compare(0, 4, "KMX0") != 0) out.insert(0, prefix);
    if (out.size() > 7 && out[7] == ':' && severity) out.insert(7, 1, severity);

    // The outside text may hold a NUL: stop there, as a C caller would.
    const size_t n = std::min(std::strlen(out.c_str()), kMaxText);
    std::memcpy(result, out.data(), n);
    result[n] = '\0';
  } catch (...) {
    // Out of memory while formatting: give the unformatted text rather than nothing.
    const size_t n = std::min(textLength, kMaxText);
    std::memcpy(result, text, n);
    result[n] = '\0';
  }
  return result;
}
