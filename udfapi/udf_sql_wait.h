// udf_sql_wait.h: the wait until a database's request server answers, as the instance's
// supervisor reports it. Whoever asks the supervisor to start a database's request server (the
// console's enable, the server-control procedures) or starts the supervisor that starts them
// (kmxstart) waits here before it says the server is started, so that the next step that
// connects to the server (an enable for a media kind, a media statement) finds it: the
// supervisor takes the request at once, and its server connects to the database before it
// listens on its pipe.
//
// The wait speaks the supervisor's status request on the control pipe "SSDSERV" itself
// (CONNECT with the flag 1, STATUS, DISCONNECT: what _ssdStatus of the second build sends), over
// the communication library alone, so that a program without a build of the UDF SQL client
// (the instance tool kmxstart) waits here too. Each question makes a control connection of its
// own and ends it; nothing is kept between calls.
#ifndef KMX_UDFAPI_UDF_SQL_WAIT_H
#define KMX_UDFAPI_UDF_SQL_WAIT_H

#include <chrono>
#include <string>
#include <vector>

namespace kmx::udfsql {

// What the supervisor says of one database's request server.
enum class ServerState {
  active,      // enabled, and its request server answers on its pipe ("ACTIVE")
  starting,    // enabled, and its request server does not answer (yet)
  notEnabled,  // the supervisor does not serve the database ("ABSENT")
  noAnswer,    // no supervisor answered the status request
};

// How long a start waits for its request server: far more than a start takes on a busy machine.
constexpr std::chrono::seconds kServerWaitBound(60);

// The state of database's request server, from one status request to the supervisor (the
// name as it was given to the enable: the supervisor folds it).
ServerState serverState(const std::string& database) noexcept;

// Asks for the state of database's request server every 100 ms while it is starting, until
// bound has passed (the callers' bound is kServerWaitBound; tests give a shorter one); the
// state seen last. Past the bound it is still starting.
ServerState waitUntilServing(const std::string& database, std::chrono::milliseconds bound) noexcept;

// Asks for the state of every database the supervisor serves every 100 ms until the request
// server of each answers or bound has passed. True with the databases whose server still did
// not answer at the bound in *starting (empty when all answer); false when the supervisor did
// not answer (or stopped answering).
bool waitUntilAllServing(std::chrono::milliseconds bound, std::vector<std::string>* starting) noexcept;

// Asks the supervisor to serve database with connections (ENABLE_DATABASE, as _ssdEnable sends
// it): the supervisor's return code, -1 when none answered. A refusal for want of database
// connections (-4) brings its reason, which goes into *why (when given; empty otherwise).
long enableDatabase(const std::string& database, long connections, std::string* why) noexcept;

// What a program says of a database whose request server did not answer within bound (after
// its own name and ": "): it is still starting.
std::string stillStartingText(const std::string& database, std::chrono::seconds bound);

}  // namespace kmx::udfsql

#endif
