// qrpc_int.h: what the catalog and sampler procedures of kmxqrpc share inside the library.
#ifndef KMX_VEXOLIB_QRPC_INT_H
#define KMX_VEXOLIB_QRPC_INT_H

#include <cstdint>
#include <initializer_list>

#include "istring.h"

class CommClient;

namespace kmx::qrpc {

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
