// kmxrdnod.h: the per-node steps of redistribution and the call-level-interface helpers they
// share with the driver library kmxrdist.
//
// After the database manager moved the rows of a node group between its nodes, the feature
// records of the images those rows hold still sit in the catalog files of the old nodes. The
// driver (kmxrdist) records which handles moved and runs four programs on every node, one
// step after the other: kmxmkdbm (save or restore the catalog files), kmxcoll (copy the
// records of leaving images into TAVOSYS.VEXOFEATURES), kmxrhndl (delete them from the old
// node) and kmxahndl (insert the arriving ones). Each step writes one row into
// TAVOSYS.NODESTATUS, "SUCCESS: ..." or "ERROR: " and a message, from which the driver learns
// its outcome.
//
// A step connects to the database as the request server's updatable role and commits every
// statement at once. Every change of a catalog file is made under the catalog directory's
// exclusive file lock, so a request server reading the same directory sees whole records.
#ifndef KMX_REDIST_KMXRDNOD_H
#define KMX_REDIST_KMXRDNOD_H

#include <cstdint>
#include <cstdio>

#include "catalog_server.h"
#include "kmxapi.h"
#include "rqlcli.h"

class ZvConnectClass;
class ZvCatalogClass;

// ---- call-level-interface helpers ---------------------------------------------------------

// Writes every pending diagnostic of the handles to fp (nothing when fp is null).
KMX_API void cliPrintError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, FILE* fp);
// Logs what a result frc means and rolls the given connection back after an error (null
// handles, as statement callers pass them, roll nothing back). Returns frc.
KMX_API SQLRETURN cliCheckError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, SQLRETURN frc, FILE* fp);
// Allocates an environment and a connection and connects to server, with uid and pwd unless
// uid is empty. Returns the connect's result.
KMX_API SQLRETURN cliInitialize(SQLHENV* henv, SQLHDBC* hdbc, const char* server, const char* uid,
                                const char* pwd, FILE* fp);
// Disconnects and frees the connection and the environment; the result of freeing the
// environment.
KMX_API SQLRETURN cliTerminate(SQLHENV henv, SQLHDBC hdbc, FILE* fp);
// The failure exit of a step: the statement's cursor closed, the row "ERROR: " + err_msg
// written into TAVOSYS.NODESTATUS for node nodenum, the statement freed, the connection
// terminated. errorMsgText receives a message when the row cannot be written. Returns the
// result of cliTerminate.
KMX_API SQLRETURN sql_err_done(SQLHSTMT hstmt, SQLHENV henv, SQLHDBC hdbc, const char* err_msg,
                               char* errorMsgText, long nodenum, const char* program, FILE* fp);

// ---- the steps ------------------------------------------------------------------------------

// Common arguments: noden the node number as text; henv and hdbc are accepted and not used
// (the step allocates its own handles); instname is not used; dbname the database; catname
// the catalog name, possibly followed by blanks. Each returns the result of its connection's
// termination, or -7 when it could open no log (it then writes no status row).
// mkdbm: flag "save" copies each catalog file to its backup (the name followed by X), "rest"
// copies the backups back.
KMX_API short mkdbm(const char* noden, long henv, long hdbc, const char* instname, const char* dbname,
                    const char* catname, const char* flag);
// collect: copies the records of this node's leaving images into TAVOSYS.VEXOFEATURES.
KMX_API short collect(const char* noden, long henv, long hdbc, const char* instname, const char* dbname,
                      const char* catname);
// rhandle: deletes the records of this node's leaving images and lowers the counters.
KMX_API short rhandle(const char* noden, long henv, long hdbc, const char* instname, const char* dbname,
                      const char* catname);
// ahandle: inserts the records arriving at this node under their new handles (making the
// catalog with its classes first when the node has none) and raises the counters.
KMX_API short ahandle(const char* noden, long henv, long hdbc, const char* instname, const char* dbname,
                      const char* catname);

// ---- catalog creation and global feature information ------------------------------------

// A catalog made on a node that has none yet, through the engine's catalog object.
class KMX_API MakeQCat : public CatalogServer {
 public:
  MakeQCat();
  ~MakeQCat();
  // Creates catalog catalogName in directory dbpath and adds the selected classes (colour,
  // colour histogram, draw, texture, in that order). 0 created; the creation's nonzero
  // result (for example the catalog exists: nothing is changed); -1 when adding a class
  // failed, or when the catalog index cannot be looked at (only one that does not exist is
  // made).
  long MkZvCatR(const char* dbpath, const char* catalogName, int color, int histo, int draw, int text);
};

// AddRec counts one inserted record of featureClassName in the global information of catalog
// catalogName of directory databaseName; DelRec one removed image for every class of the
// catalog. Both return the result of the last write, or the failing step's result.
KMX_API int16_t AddRec(const char* catalogName, const char* databaseName, const char* featureClassName,
                       FILE* fp);
KMX_API int16_t DelRec(const char* catalogName, const char* databaseName, FILE* fp);

#endif
