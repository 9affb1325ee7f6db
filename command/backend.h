// backend.h: the back end rqlextb: its state, the response helpers shared by the handlers,
// and the handlers of each request id.
#ifndef KMX_COMMAND_BACKEND_H
#define KMX_COMMAND_BACKEND_H

#include <cstdint>
#include <string>

#include "kmxcomm5.h"
#include "sqlca.h"

namespace kmx::clpb {

// Cached server type: -1 not yet asked, 0 host, 1 workstation, 2 partitioned.
extern int32_t server_type;
// The SQL communication area of the back end's last own statement.
extern struct sqlca sqlca;

// Sends text as response chunks (several when it is longer than a chunk); empty: nothing.
void display(const std::string& text);
// Ends the response.
void EndCommand();
// Ends the unit of work: COMMIT when rc is 0, else ROLLBACK.
void commit(long rc);
// Asks the server type once per connection; the API's return code, 0 when cached.
int GetServerType(int32_t* sqlcode, char* msg);
// Catalogue message n with its inserts, whole.
std::string msg(unsigned long n, std::initializer_list<const char*> inserts = {});
// Its text without the 10-character identifier (labels).
std::string label(unsigned long n);

// Runs one request.
void DoCommand(KMX_CMD_STRUCT* req);
// The whole program: the exit status.
int rqlextbMain(int argc, char** argv);

// Connection commands.
void ProcessConnect(KMX_CMD_STRUCT* req);
void ProcessConnectReset(KMX_CMD_STRUCT* req);
void DisplayDatabaseInfo(const char* database);
// The image client's last error after a failed call, shown whatever its SQLCODE: a failure
// is never answered with nothing.
void ShowClientError(int32_t rc);
// CONNECT TO the request's database (server type reset): the SQLCA text on failure, else the
// connection information block; true when connected.
bool ConnectAndShow(KMX_CMD_STRUCT* req);
int DoConnect(const char* dbname, const char* uid, const char* pwd, struct sqlca* ca);
void DoConnectReset();
// The first position among the first sqlerrml of str1 where str2 starts, or null.
const char* strtoken(const char* str1, const char* str2, int sqlerrml);
// Pads four strings with blanks to the length of the longest.
void Align(std::string& a, std::string& b, std::string& c, std::string& d);
// The server line's platform and version from a connect's SQLCA ("RQL/Linux 15.0.0").
std::string serverText(const struct sqlca& ca);

// Administration handlers.
void ProcessEnableDisable(KMX_CMD_STRUCT* req);
void ProcessFileList(KMX_CMD_STRUCT* req);
void ProcessReorgTable(KMX_CMD_STRUCT* req);
void ProcessReorgDatabase(KMX_CMD_STRUCT* req);
void ProcessGrantExtender(KMX_CMD_STRUCT* req);
void ProcessGetEnv(KMX_CMD_STRUCT* req);
void ProcessMigrateDatabase(KMX_CMD_STRUCT* req);
void ProcessRedistribute(KMX_CMD_STRUCT* req);

// Status and server control.
void ProcessGetExtenderStatus(KMX_CMD_STRUCT* req);
void ProcessGetExtenderStatusTable(KMX_CMD_STRUCT* req);
void ProcessGetExtenderStatusColumn(KMX_CMD_STRUCT* req);
void ProcessGetServerStatus(KMX_CMD_STRUCT* req);
void ProcessGetExtenderServicesStatus(KMX_CMD_STRUCT* req);
void ProcessStartServer(KMX_CMD_STRUCT* req);
void ProcessStopServer(KMX_CMD_STRUCT* req);
void ProcessDisconnectServer(KMX_CMD_STRUCT* req);
// The status table of a non-partitioned server from the supervisor's status text.
std::string formatServerStatus(const std::string& status, const char* database);
// The per-node table of a partitioned server.
std::string _formatPXNStatus(const std::string& status);

// Catalog: closes an open catalog quietly (CONNECT, CONNECT RESET, TERMINATE).
void CloseCatalogQuietly();
// Catalog: closes an open catalog without a word, as after a command that found the session's
// connection ended: the reader is told the connection is gone, and a success message of a close
// after the command's own failure would read as the command's outcome.
void CloseCatalogSilently();

}  // namespace kmx::clpb

#endif
