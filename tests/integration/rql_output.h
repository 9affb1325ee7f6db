// rql_output.h: what the tests read back from the output of rql sql.
#ifndef KMX_TESTS_RQL_OUTPUT_H
#define KMX_TESTS_RQL_OUTPUT_H

#include <string>

#include "rql_instance.h"

namespace kmx::rql::test {

// The first line of r's output that is a number alone (a count, blanks around it dropped);
// "?" and the output and error output when there is none.
inline std::string numberLine(const CommandResult& r) {
  size_t at = 0;
  for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = r.out.substr(at, nl - at);
    line.erase(0, line.find_first_not_of(' '));
    line.erase(line.find_last_not_of(' ') + 1);
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return line;
  }
  return "?" + r.out + r.err;
}

}  // namespace kmx::rql::test

#endif
