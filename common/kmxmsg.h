// kmxmsg.h: message lookup: _bestGetMessage turns a catalogue number and up to nine insert
// texts into the final message, which begins with the 10-character identifier
// ("KMX0009E: "). The catalogue itself (KMXMSGLIST and the KMXnnnnX_msg texts) comes from
// the generated kmxmsgs.h.
#ifndef KMXMSG_H
#define KMXMSG_H

#include "kmxapi.h"
#include "kmxmsgs.h"

#ifdef __cplusplus
extern "C" {
#endif

// Size of the per-thread result buffer: up to 1000 characters and a NUL.
#define KMX_MESSAGE_BUFFER_SIZE 1001

// Formats message messageId and returns the calling thread's result buffer, valid until
// that thread's next call (the caller does not free it).
//   messageId:       1 to 535; 0 gives the empty text.
//   defaultText:     the text to format, normally the KMXnnnnX_msg of the same number; when
//                    null, the catalogue's text of messageId (a number above 535 then gives
//                    the empty text).
//   messageFileName: accepted and ignored (callers pass "kmxmsg.dll").
//   textInsert1..9:  fill the text's "%s" placeholders in order. A null insert, and any
//                    placeholder after the ninth, prints as "(null)"; "%%" prints as "%";
//                    every other character of the text is copied as it stands. Inserts are
//                    never used as a format themselves.
// A result longer than 1000 characters is cut at 1000. When the result does not begin with
// "KMX0", the first 10 characters of the text are put in front of it; when its eighth
// character is a colon, the text's severity letter is inserted before that colon.
KMX_API char* _bestGetMessage(unsigned long messageId, const char* defaultText, const char* messageFileName,
                              const char* textInsert1, const char* textInsert2, const char* textInsert3,
                              const char* textInsert4, const char* textInsert5, const char* textInsert6,
                              const char* textInsert7, const char* textInsert8, const char* textInsert9)
#ifdef __cplusplus
    noexcept
#endif
    ;

#ifdef __cplusplus
}

#include <algorithm>
#include <string>
#include <string_view>

namespace kmx {

// _bestGetMessage of messageId (defaultText as there) with the inserts of a list separated by the
// byte 0xFF, as SQLCA tokens and the messages of the query procedures carry them: at most nine,
// a missing one empty.
inline std::string messageWithInserts(unsigned long messageId, const char* defaultText,
                                      std::string_view list) {
  std::string parts[9];
  size_t from = 0;
  for (std::string& part : parts) {
    if (from > list.size()) break;
    const size_t stop = std::min(list.find('\xff', from), list.size());
    part.assign(list.substr(from, stop - from));
    from = stop + 1;
  }
  return _bestGetMessage(messageId, defaultText, "kmxmsg.dll", parts[0].c_str(), parts[1].c_str(),
                         parts[2].c_str(), parts[3].c_str(), parts[4].c_str(), parts[5].c_str(),
                         parts[6].c_str(), parts[7].c_str(), parts[8].c_str());
}

}  // namespace kmx
#endif

#endif
