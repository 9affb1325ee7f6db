// clpmsg.h: catalogue messages as the command line processor prints them.
#ifndef KMX_COMMAND_CLPMSG_H
#define KMX_COMMAND_CLPMSG_H

#include <initializer_list>
#include <string>

namespace kmx::clp {

// Message number n of the catalogue with its inserts (missing ones print as the
// catalogue's rule says), whole: "KMX0067E: ...".
std::string Msg(unsigned long n, std::initializer_list<const char*> inserts = {});
// The same without its 10-character identifier (labels, headings, syntax frames).
std::string MsgBody(unsigned long n, std::initializer_list<const char*> inserts = {});
// Writes text to standard output character for character.
void Out(const std::string& text);

}  // namespace kmx::clp

#endif
