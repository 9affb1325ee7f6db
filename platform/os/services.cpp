// services.cpp: services database lookups with the re-entrant resolver call.
#include "services.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kmx::os {

// Returns the port in host byte order, or 0 for a null argument, an unknown service or a failed
// lookup. The buffer starts at 4096 bytes and doubles on ERANGE while it is under 1 MiB; an ERANGE
// past that size falls through to the failure return.
int servicePort(const char* name, const char* proto) noexcept {
  if (!name || !proto) return 0;
  try {
    struct servent entry;
    struct servent* found = nullptr;
    std::vector<char> buf(4096);
    for (;;) {
      int rc = ::getservbyname_r(name, proto, &entry, buf.data(), buf.size(), &found);
      if (rc == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      if (rc != 0 || !found) return 0;
      return ntohs(static_cast<uint16_t>(found->s_port));
    }
  } catch (...) {
    return 0;  // no memory for the lookup
  }
}

namespace {

// The port of one services line: the leading digits of its second word, before any '/'.
long linePort(const std::string& line) {
  size_t i = 0;
  // Skips the first word, which is the service name, and the blanks around it, then reads digits:
  // "http  80/tcp" gives 80. Reading stops once the value reaches one million, so a long run of
  // digits cannot overflow.
  auto blank = [&](size_t k) { return line[k] == ' ' || line[k] == '\t' || line[k] == '\r'; };
  while (i < line.size() && blank(i)) ++i;
  while (i < line.size() && !blank(i)) ++i;
  while (i < line.size() && blank(i)) ++i;
  long port = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && port < 1000000; ++i)
    port = port * 10 + (line[i] - '0');
  return port;
}

}  // namespace

// Checks each line's port against [rs, re], which returns 1, and then [ts, te], which returns 2;
// the first matching line decides. A range whose start is not positive is skipped. The result is 0
// when no line matches and -1 when the file cannot be opened or read.
int servicePortInRanges(const char* path, int rs, int re, int ts, int te) noexcept {
  if (!path) return -1;
  FILE* f = std::fopen(path, "re");
  if (!f) return -1;
  int result = 0;
  try {
    std::string line;
    for (;;) {
      int c = std::fgetc(f);
      if (c != EOF && c != '\n') {
        line += static_cast<char>(c);
        continue;
      }
      // A last line without a trailing newline is still checked at end of file before the loop
      // stops.
      if (c == EOF && std::ferror(f)) {
        result = -1;
        break;
      }
      if (!line.empty()) {
        const long port = linePort(line);
        if (rs > 0 && rs <= port && port <= re) {
          result = 1;
          break;
        }
        if (ts > 0 && ts <= port && port <= te) {
          result = 2;
          break;
        }
      }
      line.clear();
      if (c == EOF) break;
    }
  } catch (...) {
    result = -1;  // no memory for a line
  }
  std::fclose(f);
  return result;
}

}  // namespace kmx::os
