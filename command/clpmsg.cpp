// clpmsg.cpp: catalogue messages as the command line processor prints them.
#include "clpmsg.h"

#include <cstdio>

#include "kmxmsg.h"

namespace kmx::clp {

std::string Msg(unsigned long n, std::initializer_list<const char*> inserts) {
  const char* in[9] = {};
  size_t i = 0;
  for (const char* s : inserts) {
    if (i < 9) in[i++] = s;
  }
  // Inserts that are given but missing print as the empty text; the ones a caller does
  // not give at all follow the catalogue's rule.
  const char* r = _bestGetMessage(n, nullptr, "kmxmsg.dll", in[0], in[1], in[2], in[3], in[4], in[5], in[6],
                                  in[7], in[8]);
  return r ? std::string(r) : std::string();
}

std::string MsgBody(unsigned long n, std::initializer_list<const char*> inserts) {
  std::string m = Msg(n, inserts);
  return m.size() > 10 ? m.substr(10) : std::string();
}

void Out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace kmx::clp
