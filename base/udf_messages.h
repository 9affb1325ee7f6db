// udf_messages.h: how the media UDF libraries report a failure: the SQLSTATE (5 characters
// and NUL) and the message text (at most 70 bytes and NUL, without a trailing line end), the
// text often a catalogue message without its 10-character identifier.
#ifndef KMX_BASE_UDF_MESSAGES_H
#define KMX_BASE_UDF_MESSAGES_H

#include <cstring>
#include <string>

#include "kmxmsg.h"
#include "sqludf.h"

namespace kmx::udfmsg {

// SQLSTATE and message text; either output may be null.
inline void setError(char* sqlstate, char* msgtext, const char* state, const std::string& text) {
  if (sqlstate != nullptr) {
    std::memcpy(sqlstate, state, 5);
    sqlstate[5] = '\0';
  }
  if (msgtext != nullptr) {
    size_t n = text.size();
    if (n > 0 && text[n - 1] == '\n') --n;
    if (n > SQLUDF_MSGTEXT_LEN) n = SQLUDF_MSGTEXT_LEN;
    std::memcpy(msgtext, text.data(), n);
    msgtext[n] = '\0';
  }
}

// The catalogue text of message id (with one insert), without its 10-character identifier
// unless whole is set.
inline void setCatalogue(char* sqlstate, char* msgtext, const char* state, unsigned long id, const char* text,
                         const char* insert = nullptr, bool whole = false) {
  const char* m = _bestGetMessage(id, text, "kmxmsg.dll", insert, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
  const std::string s = m != nullptr ? m : "";
  setError(sqlstate, msgtext, state, whole ? s : (s.size() > 10 ? s.substr(10) : std::string()));
}

}  // namespace kmx::udfmsg

#endif
