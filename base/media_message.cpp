// media_message.cpp: SQLSTATE and catalogue messages of the media UDF libraries.
#include "media_message.h"

#include <cstdio>
#include <cstring>

#include "kmxmsg.h"
#include "no_server_text.h"
#include "sqludf.h"
#include "udfsql.h"

namespace kmx::mediaudf {

// Exactly five bytes of state are copied whatever its length, so state must hold at least five
// characters. msgtext needs room for SQLUDF_MSGTEXT_LEN bytes plus the NUL written after them.
void setError(char* sqlstate, char* msgtext, const char* state, const std::string& text) {
  if (sqlstate != nullptr) {
    std::memcpy(sqlstate, state, 5);
    sqlstate[5] = '\0';
  }
  if (msgtext != nullptr) {
    size_t n = text.size();
    // Only one final line end is dropped: "abc\n\n" keeps "abc\n", and the cut to the length limit
    // happens after this.
    if (n > 0 && text[n - 1] == '\n') --n;
    if (n > SQLUDF_MSGTEXT_LEN) n = SQLUDF_MSGTEXT_LEN;
    std::memcpy(msgtext, text.data(), n);
    msgtext[n] = '\0';
  }
}

void setCatalogue(char* sqlstate, char* msgtext, const char* state, unsigned long id, const char* text,
                  const char* insert, bool whole) {
  const char* m = _bestGetMessage(id, text, "kmxmsg.dll", insert, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
  // A message the catalogue could not give becomes an empty text rather than a null one.
  const std::string s = m != nullptr ? m : "";
  if (whole) {
    setError(sqlstate, msgtext, state, s);
    return;
  }
  // Without whole, the first ten characters go: a 15-character text keeps its last five, and a
  // text of ten or fewer leaves an empty message.
  setError(sqlstate, msgtext, state, s.size() > 10 ? s.substr(10) : std::string());
}

void setNoServer(char* sqlstate, char* msgtext, const char* database) {
  setError(sqlstate, msgtext, "38615", kmx::udf::noServerText(database));
}

bool reportNoAnswer(const unsigned char* state, int32_t native, int32_t rc, char* msgtext) {
  // A record the server sent always has a state; "00000" is what a caller set beforehand.
  const bool noState =
      state == nullptr || state[0] == '\0' || std::strcmp(reinterpret_cast<const char*>(state), "00000") == 0;
  // A non-zero native code or a real state means the server did answer, so the caller's own report
  // stands.
  if (native != 0 || !noState) return false;
  char insert[64];
  std::snprintf(insert, sizeof insert, USE_NO_ANSWER_TEXT, static_cast<int>(rc));
  // A null sqlstate makes setError skip the state, so the SQLSTATE the caller already set is kept
  // and only msgtext changes.
  setCatalogue(nullptr, msgtext, nullptr, 39, KMX0039E_msg, insert);
  return true;
}

void setNoRow(char* sqlstate, char* msgtext, const char* state) {
  setCatalogue(sqlstate, msgtext, state, 89, KMX0089E_msg);
}

}  // namespace kmx::mediaudf
