// udf_sql_wait.h: the wait of the second build (nudfapi/) until a database's request server
// answers, as the node's supervisor reports it. Whoever asks the supervisor to start a
// database's request server (the console's enable, the server-control procedures) waits here
// before it says the server is started, so that the next step that connects to the server (an
// enable for a media kind) finds it: the supervisor takes the request at once, and its server
// connects to the database before it listens on its pipe.
//
// Each status request makes a control connection of its own and ends it (as _ssdStatus does);
// nothing is kept between calls.
#ifndef KMX_UDFAPI_UDF_SQL_WAIT_H
#define KMX_UDFAPI_UDF_SQL_WAIT_H

#ifndef KMX_UDFSQL_SECOND_BUILD
#error "udf_sql_wait.h belongs to the second build of the UDF SQL client (nudfapi_obj)"
#endif

#include <chrono>
#include <string>

namespace kmx::udfsql {

// What the supervisor says of one database's request server.
enum class ServerState {
  active,      // enabled, and its request server answers on its pipe ("ACTIVE")
  starting,    // enabled, and its request server does not answer (yet)
  notEnabled,  // the supervisor does not serve the database ("ABSENT")
  noAnswer,    // no supervisor answered the status request
};

// The setting that bounds the wait: whole seconds, 1 to 3600.
constexpr const char kServerWaitSetting[] = "KMX_SERVERSTARTWAIT";
constexpr std::chrono::seconds kServerWaitDefault(60);

// The bound a value of the setting gives: the number of seconds it holds, or the default when
// it is null, empty or not a whole number from 1 to 3600.
std::chrono::seconds serverWaitBound(const char* setting) noexcept;
// The bound of this process: the setting through _bestGetenv (environment or the extender's
// profile), read at each call (_bestGetenv keeps a value it found).
std::chrono::seconds serverWaitBound() noexcept;

// The state of database's request server, from one status request to the supervisor (the
// name as it was given to the enable: the supervisor folds it).
ServerState serverState(const std::string& database) noexcept;

// Asks for the state of database's request server every 100 ms while it is starting, until
// bound has passed; the state seen last. Past the bound it is still starting.
ServerState waitUntilServing(const std::string& database, std::chrono::milliseconds bound) noexcept;

}  // namespace kmx::udfsql

#endif
