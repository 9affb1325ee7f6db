// lost_connection_int.h: what the redistribution says when its connection to the database is
// lost under a run (the server process of the run's session ended, or the database server
// restarted): the driver inside the server for its own sessions, the client entry for the CALL.
#ifndef KMX_REDIST_LOST_CONNECTION_INT_H
#define KMX_REDIST_LOST_CONNECTION_INT_H

#include <cstdint>

namespace kmx::redist {

// A run cut off so has done part of its work, which no other run undoes: the next run with
// CONTINUE puts the dropped triggers back, finishes an interrupted batch and goes on from the
// catalogs left.
inline constexpr char kLostConnectionText[] =
    "the connection to the database was lost; run the redistribution again with CONTINUE to finish it";

// True for the SQLCODE and SQLSTATE of a connection that is gone: SQL30081N (communication
// error, the server ended the session) or a state of class 08 (connection exception). state
// may be null or shorter than two characters.
inline bool connectionLost(int32_t sqlcode, const char* state) {
  return sqlcode == -30081 || (state != nullptr && state[0] == '0' && state[1] == '8');
}

}  // namespace kmx::redist

#endif
