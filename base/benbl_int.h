// benbl_int.h: what the enable core's sources share: the statement runners (the UDF SQL
// client, or in migration mode the call-level interface), message helpers and name checks.
#ifndef KMX_BASE_BENBL_INT_H
#define KMX_BASE_BENBL_INT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kmxbenbl.h"

namespace kmx::benbl {

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));

// The catalogue text of message id with up to five inserts, identifier included.
std::string message(unsigned long id, const char* text, const char* i1 = nullptr, const char* i2 = nullptr,
                    const char* i3 = nullptr, const char* i4 = nullptr, const char* i5 = nullptr);
// Puts text into the caller's message buffer (1025 bytes), when there is one.
void putMessage(char* errorMsgText, const std::string& text);
// The message of a request to the request server that failed with rc and left no error
// record: the server went away mid-request (KMX0039E, "the request server did not answer").
std::string noAnswerMessage(int32_t rc);

// First n characters, cut at the first blank when cutBlank, upper case.
std::string norm(const char* s, size_t n, bool cutBlank);
std::string pad(const std::string& s, size_t n);
std::string trimRight(const std::string& s);

// Runs statements and reports failures into sqlcode and the message. exec and query give 0,
// 100 (no row), a positive warning, or the (negative) SQLCODE of the failure.
class Runner {
 public:
  Runner(int32_t* sqlcode, char* msg) : sqlcode_(sqlcode), msg_(msg) {}
  virtual ~Runner() = default;
  virtual int32_t exec(const std::string& sql) = 0;
  // Rows of up to ncols text columns (blanks kept as returned).
  virtual int32_t query(const std::string& sql, int ncols, std::vector<std::vector<std::string>>& rows) = 0;
  // A statement with one VARCHAR parameter of the given length, executed once per value.
  virtual int32_t execEach(const std::string& sql, int length, const std::vector<std::string>& values) = 0;
  virtual void rollback() = 0;
  // The first column of the first row; 100 when there is none.
  int32_t value(const std::string& sql, std::string& out);
  // GetRowCount: a missing table (-204) counts 0.
  int32_t count(const std::string& sql, long& n);
  int32_t* sqlcode() const { return sqlcode_; }
  char* msg() const { return msg_; }
  void fail(int32_t code, const std::string& text) {
    if (sqlcode_) *sqlcode_ = code;
    putMessage(msg_, text);
  }

 protected:
  int32_t* sqlcode_;
  char* msg_;
};

// On the UDF SQL client connection, with one statement allocated for the runner's life.
class UdfRunner : public Runner {
 public:
  UdfRunner(USESessionHandle hdbc, int32_t* sqlcode, char* msg, USEStatementHandle given = nullptr);
  ~UdfRunner() override;
  int32_t allocated() const { return allocRc_; }
  int32_t exec(const std::string& sql) override;
  int32_t query(const std::string& sql, int ncols, std::vector<std::vector<std::string>>& rows) override;
  int32_t execEach(const std::string& sql, int length, const std::vector<std::string>& values) override;
  void rollback() override;
  USESessionHandle hdbc() const { return hdbc_; }
  USEStatementHandle stmt() const { return st_; }

 private:
  int32_t report(int32_t rc);
  USESessionHandle hdbc_;
  USEStatementHandle st_ = nullptr;
  bool own_ = true;
  int32_t allocRc_ = 0;
};

// On a direct call-level-interface connection (migration mode).
class CliRunner : public Runner {
 public:
  CliRunner(SQLHDBC dbc, int32_t* sqlcode, char* msg);
  ~CliRunner() override;
  int32_t allocated() const { return allocRc_; }
  int32_t exec(const std::string& sql) override;
  int32_t query(const std::string& sql, int ncols, std::vector<std::vector<std::string>>& rows) override;
  int32_t execEach(const std::string& sql, int length, const std::vector<std::string>& values) override;
  void rollback() override;

 private:
  int32_t report(SQLHSTMT s);
  SQLHDBC dbc_;
  SQLHSTMT st_ = 0;
  int32_t allocRc_ = 0;
};

// Statement texts of the metadata schema shared by the database and table levels.
extern const char* const MetaDataTableDefinitionWithBLOB;
extern const char* const MetaDataTableDefinition;
extern const char* const AttrDataTableDefinition;
extern const char* const MetaTableNamesInsert;
extern const char* const ColumnsInsert;
// CreateTable: an existing table is the warning 10000; any other failure rolls back.
int32_t createTable(Runner& r, const std::string& sql);

// The base UDF definitions of one extender (15 rows and the four utility functions).
int32_t createUdfs(Runner& r, const std::string& extender, const std::string& udt);
int32_t dropUdfs(Runner& r, const std::string& extender);
// Every drop is tried; failures are reported and passed over.
void dropUdfsAll(Runner& r, const std::string& extender);

// Drops the trigger functions that the table and column enables of the extender made in its
// schema and that no trigger fires any more (their table was dropped while it was enabled, or
// a disable of an earlier version dropped the table and left them): the names
// <extender><8 hex digits><letter A to P> of the column triggers and <extender>B<8 hex
// digits>D or U of the base metadata table's. 0, or the first failure's SQLCODE.
int32_t dropOrphanTriggerFunctions(Runner& r, const std::string& schema, const std::string& extender);

int32_t createTriggers(Runner& r, const std::string& dbname, const std::string& extschema,
                       const std::string& extname, const std::string& tcreator, const std::string& tname,
                       const std::string& column, const std::string& baseTable, const std::string& attrTable);

// Gives (give) or takes the request server's roles' rights on an enabled column of a user's
// table (benbl_rights.cpp): 0, or the failure's SQLCODE.
int32_t columnRights(Runner& r, const std::string& tableSchema, const std::string& table,
                     const std::string& column, bool give);
// Runs update, the statements that set the enabled columns of a user's table to NULL, on a
// session of the stored procedure's own that logs in as the table's owner, and commits them
// there (before the caller's unit of work on the request server touches the table, whose locks
// that session would wait for): the triggers and policies of the owner that they fire run with
// the owner's rights and no role to go back to. 0, or the first failure's SQLCODE (with the
// message in r's buffers); nothing is committed then. -204 when the table no longer exists.
int32_t updateAsOwner(Runner& r, const std::string& tableSchema, const std::string& table,
                      const std::function<int32_t(Runner&)>& update);
// Looks the user's table up and locks it for the unit of work as a read would (the request
// server's role may not read it): found "1" when it exists, "0" when not; the statement's
// return code (a lock timeout included).
int32_t lockUserTable(Runner& r, const std::string& tableSchema, const std::string& table,
                      std::string& found);

}  // namespace kmx::benbl

#endif
