// vexo_catalog.h: VexoCatalog, the catalog procedures' object inside kmxqrpc: one per
// procedure call, on a connection of its own to the current database (inside the database
// server: the calling statement's session). It reads the catalog row of TAVOSYS.VEXOMETA,
// checks the caller's privileges on the catalogued table, and has every change carried out
// by the request server of the database (one request per operation on a connection of its
// own), storing the outcome (message, code as decimal text) in the last two entries of the
// caller's descriptor.
#ifndef KMX_VEXOLIB_VEXO_CATALOG_H
#define KMX_VEXOLIB_VEXO_CATALOG_H

#include <cstdint>

#include "db_connection.h"
#include "istring.h"
#include "kmxapi.h"

class CommClient;
struct sqlca;
class ZvConnectClass;
class ZvCatalogClass;

class KMX_API VexoCatalog : public DBConnection {
 public:
  // The current database, no catalog.
  VexoCatalog();
  // The catalog "Q<catNum>": its table and column from TAVOSYS.VEXOMETA, update mode, and
  // the caller's privileges on the table.
  explicit VexoCatalog(int32_t catNum);
  // The named database with that user and password instead of the current one.
  VexoCatalog(const IString& database, const IString& uName, const IString& pWord);
  ~VexoCatalog();

  // Each reads its inputs from the attached descriptor, stores its outputs and the outcome,
  // and returns the code.
  int16_t ZvCreateCatalog();
  int16_t ZvSetColAttrs();
  int16_t ZvOpenCatalog();
  int16_t ZvCloseCatalog();
  int16_t ZvDeleteCatalog();
  int16_t ZvAddFeature();
  int16_t ZvRemoveFeature();
  int16_t ZvListFeatures();
  int16_t ZvGetCatalogInfo();
  int16_t ZvCatalogImage();
  int16_t ZvUncatalogImage();
  int16_t ZvCatalogColumn();
  int16_t ZvReAnalyzeCatalog();

  // Whether the handle's catalog was found at construction (179 is the outcome otherwise).
  bool catalogFound() const noexcept { return _found; }
  const IString& getName() const noexcept { return theCatalogName; }
  // The outcome of an operation: message into the second-last entry, code into the last.
  void outcome(long code, const IString& message) { errorToSQLDA(code, message); }
  // The CALL's SQLCA, where a refused read check is reported.
  void setStatus(sqlca* status) noexcept { _status = status; }

 private:
  // After a create: the upload table of query examples enabled for images (0), or 172.
  int16_t enableUploadTable();
  // 0 and the catalog name, or nonzero with the outcome stored (205 "table column", 172).
  int getCatalogName(const IString& table, const IString& column, IString& name);
  // 0, or 172 (no row: 179) with the outcome kept for when the descriptor is attached.
  int fillInTableColumnInfo();
  int getFeaturesAndCount(IString& features, int32_t& count);
  int connectToCatServer(const IString& database);
  int disConnectToCatServer();
  void setAuthorizationStruct();
  int authorized(int privilege) const noexcept;
  int16_t proceesVexoError(int error);
  int openCatalog() { return 0; }
  void closeCatalog() { theConnection = nullptr; }

  // The exchange of one request (code, strings, then the flag when withFlag): the outcome is
  // the reply's code and insert, or 71 with the database name.
  int16_t exchange(long code, std::initializer_list<IString> strings, bool withFlag = false, long flag = 0);
  // 180 naming the caller, rights (the privileges the operation takes: any one will do) and the
  // catalogued table.
  int16_t refuse(const char* rights);
  // Nonzero when the caller may not read the catalog's column (or the image of handle): SQLCODE
  // -551 and SQLSTATE 38704 in the CALL's SQLCA, or 205 for a table that does not exist; the
  // operation then sends nothing (query_access.h).
  int16_t readRefused(const IString& handle = IString());
  IString input(int slot);
  long inputNumber(int slot);
  // The table name of slot 0, qualified with the user name when it holds no dot.
  IString qualifiedTable(int slot);
  // An SQL statement's error as the outcome 172.
  int16_t sqlFailure(ZVSqlStatement& statement);

  int32_t authoriztion[6] = {0, 0, 0, 0, 0, 0};  // published: misspelled field name
  int32_t _rc = 0;
  IString MessageParms;
  CommClient* theIOChannel = nullptr;
  IString theTableName;
  ZvConnectClass* theConnection = nullptr;
  IString theDatabaseName;
  IString dbName;
  IString theUserName;
  IString theColumnName;
  const char* tavoTop = nullptr;
  ZvCatalogClass* theVexoCatalog = nullptr;
  IString theCatalogName;
  int32_t openMode = 1;
  bool _found = true;
  int32_t _autoFlag = 0;
  int32_t _featureCount = 0;
  sqlca* _status = nullptr;
};

#endif
