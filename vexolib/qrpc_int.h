// qrpc_int.h: what the catalog and sampler procedures of kmxqrpc share inside the library.
#ifndef KMX_VEXOLIB_QRPC_INT_H
#define KMX_VEXOLIB_QRPC_INT_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "istring.h"

class CommClient;

namespace kmx::qrpc {

// A text parameter or column buffer of the objects' statements: size bytes, the value cut to
// size - 1 and its length.
struct Text {
  explicit Text(size_t size, const IString& value = IString()) : bytes(size, '\0') {
    const size_t n = std::min(value.size(), size - 1);
    std::memcpy(bytes.data(), value.data(), n);
    length = static_cast<int32_t>(n);
  }
  IString value() const { return IString(std::string(bytes.data(), strnlen(bytes.data(), bytes.size()))); }
  std::string bytes;
  int32_t length = 0;
};

// The insert of the outcome 174 for the error number error: "Operating system error errono is ",
// the number and the system's text for it.
inline IString osErrorInsert(int error) {
  return IString("Operating system error errono is " + std::to_string(error) + std::strerror(error));
}

// The exchanges of the catalog and sampler objects with the request server of the database,
// each on a connection of its own. connectToServer: a client on the pipe named after database
// (upper case), CONNECT with the update flag 1; the reply's first value, or -1 (channel null)
// when the connect, the send or the reply failed. disconnectFromServer: DISCONNECT and its reply
// (whose value goes to rc), then the channel released.
int32_t connectToServer(const IString& database, CommClient*& channel);
void disconnectFromServer(CommClient*& channel, int32_t& rc);
// One request (code; state word state; the strings, then the flag when withFlag) on a
// connection made and ended around it: true with the reply's code and insert; false when the
// server could not be reached or its reply did not come (the outcome is then 71 with the
// database name). rc receives the connect's answer.
bool exchange(const IString& database, CommClient*& channel, int32_t& rc, long code, uint32_t state,
              std::initializer_list<IString> strings, bool withFlag, long flag, long& replyCode,
              IString& insert);

// Whether the first 49 characters of name, upper-cased, are a feature name the catalogs know.
bool validFeatureName(const char* name);

}  // namespace kmx::qrpc

#endif
