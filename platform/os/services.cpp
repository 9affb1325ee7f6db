// services.cpp: services database lookups with the re-entrant resolver call.
#include "services.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <vector>

namespace kmx::os {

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

}  // namespace kmx::os
