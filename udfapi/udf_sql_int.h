// udf_sql_int.h: helpers shared by the files of udfapi/ only.
#ifndef KMX_UDFAPI_UDF_SQL_INT_H
#define KMX_UDFAPI_UDF_SQL_INT_H

#include <cstdint>

#include "packet.h"

namespace kmx::udfapi {

// Unpacks an error record reply (6 bytes SQLSTATE, i32 native error, 1025 bytes message,
// i16 message length) into the caller's buffers. The message buffer receives at most
// messageMax bytes of the message field and always ends in a NUL within them; the length
// word gets the length the server reported. Null buffers and words are skipped.
void unpackErrorRecord(CommPacket* reply, unsigned char* sqlState, int32_t* nativeError,
                       unsigned char* message, short messageMax, short* messageLength);

// A new request packet of the code with the system's block size.
CommPacket* newRequest(long code);

}  // namespace kmx::udfapi

#endif
