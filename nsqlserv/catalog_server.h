// catalog_server.h: CatalogServer, the request server's side of the image-query catalogs:
// one feature catalog of the query engine per catalogued image column, tied to the column
// by a row of TAVOSYS.VEXOMETA, fed through queue tables that the column's triggers fill.
//
// The request executor builds one on its stack for every catalog or sampler request
// (codes 23 to 35), runs the request's operation when constructionError() is 0 and then
// sends the reply (code and message text, which the operations leave in the executor).
// The request server program builds one more on a connection of its own for the catalog
// monitor, which drains the queues on its own thread (monitor()).
//
// Replies carry message numbers of the catalogue: 0; 172 SQL error (the statement's
// text); 174 system error ("Operating system error errono is <n><strerror>"); 175 images
// not found; 176 the column already has a catalog; 177 the catalog cannot be opened; 178
// it cannot be deleted; 179 handle not valid; 180 access denied; 201 feature exists; 202
// feature name not valid; 203 feature not found; -1 a request whose fields end before the
// packet does (nothing was run).
//
// Names from clients, queue rows and the catalog table go into statement texts only after
// they passed isVexoTableName / isVexoColumnName; values travel as parameters.
//
// Engine calls run under VexoEngineLock (one process-wide lock) and the catalog
// directory's file lock; SQL never runs under them.
#ifndef KMX_NSQLSERV_CATALOG_SERVER_H
#define KMX_NSQLSERV_CATALOG_SERVER_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db_connection.h"
#include "istring.h"
#include "kmxapi.h"
#include "packet.h"

class USESqlTransaction;
class ZvConnectClass;
class ZvCatalogClass;
class ZvParameterClass;

class KMX_API CatalogServer {
 public:
  // An object that only carries the engine connection and catalog members for a derived
  // class: no database, no catalog opened, both members null.
  CatalogServer();
  // The monitor's object: no transaction, nothing opened.
  explicit CatalogServer(DBConnection* connection);
  // Create-catalog and sampler requests: nothing opened.
  explicit CatalogServer(USESqlTransaction* transaction);
  // Every other catalog request: reads table and column from the packet (upper-cased)
  // and opens the column's catalog.
  CatalogServer(USESqlTransaction* transaction, CommPacket* packet);
  // The monitor's per-column object: the names as fetched; opens the column's catalog.
  CatalogServer(DBConnection* connection, IString table, IString column);
  ~CatalogServer();
  CatalogServer(const CatalogServer&) = delete;
  CatalogServer& operator=(const CatalogServer&) = delete;

  long constructionError() const noexcept { return _constructionError; }
  // ZVCATNAME of the pair into out (at most length characters and a NUL): 0, 100 when no
  // row (reported as 179), else the failing call's code (reported as 172).
  short getCatalogName(const IString& table, const IString& column, char* out, long length);
  // The reply's code (16 bits) and text, when there is a transaction.
  long setReturnValues(long code, const IString& text);
  long setReturnValues(long code, class ZVSqlStatement& statement);
  // published: the spelling is the system's. Reports 174 with the system's text for the
  // number; returns 174.
  long proceesVexoError(long error);
  IString getName() const { return theCatalogName; }
  ZvCatalogClass* getVexoCatalog() const noexcept { return theVexoCatalog; }
  const std::string& catalogDirectory() const noexcept { return theDatabaseName; }
  // An image's records are in the catalog of the node its handle names (offsets 183 to 186;
  // a handle without the field: the server's own directory). The column's catalog object
  // in the directory of node: the opened one for the server's own directory, else one made
  // at first use and kept with this object; a directory without the catalog gets it, with
  // the classes of the opened one. Null when it cannot be had. directory receives the
  // catalog's directory.
  ZvCatalogClass* nodeCatalog(long node, std::string& directory);
  // Deletes the records of an image from the catalog of its handle's node: 0 when no class of
  // that catalog holds the image afterwards (it held none, or they went), else the engine's
  // failure (-1 without a catalog there, or when the classes cannot be listed).
  int deleteImageRecords(const IString& handle);
  // Whether directory still holds the opened catalog (its index file). Asked by a writer once
  // it holds the directory's engine section: a delete of the catalog may have removed the files
  // while it waited, and an engine write would make them again.
  bool catalogHeldIn(const std::string& directory) const;
  // Which of handles a row of the column holds (the column's value as text, compared exactly),
  // into stored: 0, else -1 when that cannot be read (then the unit of work is rolled back, and
  // *failure, when given, holds the database's reason). Read after an image was written: a row
  // deleted meanwhile queued its delete after this read, and that delete then follows the write.
  int storedImages(const std::vector<std::string>& handles, std::set<std::string>& stored,
                   IString* failure = nullptr);
  // Keeps a delete of the catalog out until the unit of work ends (the catalog's row of
  // TAVOSYS.VEXOMETA locked for key share, on st) and says whether the catalog is still there:
  // 1 yes, 0 no (its row is gone, or its files: a delete has begun), -1 when the row cannot be
  // read (st holds the failure). A writer holds it before it writes a row of its catalog's
  // tables (an error row, a queue row's delete) and commits: the delete removes the catalog's
  // rows after its own, so nothing written before that stays.
  int holdCatalog(ZVSqlStatement& st);

  // Administration requests (the packet after the fields the constructor read).
  void createCatalog(CommPacket* p);
  void deleteCatalog(CommPacket* p);
  void setColAttrs(CommPacket* p);
  void addFeature(CommPacket* p);
  void removeFeature(CommPacket* p);
  void createSampler(CommPacket* p);
  void deleteSampler(CommPacket* p);
  void addSample(CommPacket* p);
  void removeSample(CommPacket* p);

  // Cataloguing.
  void catalogImage(CommPacket* p);
  void unCatalogImage(CommPacket* p);
  void catalogColumn(CommPacket* p);
  void reAnalyzeCatalog(CommPacket* p);
  // Catalogues one image: mode 0 new, 1 updated row, 2 re-analysis. 0 or the first
  // failing code (also reported).
  long catalogImage(const IString& handle, ZvParameterClass* parameters, long mode);
  // Catalogues new images in batches (the engine's one-pass writer, catalog_batch.h): each
  // image's code in codes (0, else its first failing code, also reported).
  void catalogImages(const std::vector<std::string>& handles, std::vector<long>& codes);
  // The file of an image's content: its server file (temporary false), or its content
  // fetched into a claimed temporary file named after its format. 0 or the failing code
  // (reported).
  long imageFile(const IString& handle, std::string& file, bool& temporary);
  short setExtenderInfo(const IString& handle);
  IString getFileType(const IString& handle) const;
  // The number of feature classes of the opened catalog; -1 when they cannot be listed.
  long numberOfFeatures();

  // The catalog monitor: never returns while the process runs.
  void monitor(DBConnection* readOnly);
  void holdVexoMonitor();
  void releaseVexoMonitor();
  void lockVexoConnection();
  void unlockVexoConnection();

  // The pass delay of the monitor from RQLMMCATALOGDELAY (absent, not a number, 0 or
  // negative: 60).
  static long catalogDelaySeconds();

 protected:
  // The engine connection and the catalog object; a derived class that sets them destroys
  // them itself (the destructor deletes a catalog object still set).
  ZvConnectClass* theConnection = nullptr;
  ZvCatalogClass* theVexoCatalog = nullptr;

 private:
  void initialise(DBConnection* connection);
  void openColumnCatalog(const IString& table, const IString& column, bool report);
  short createTables();
  short insertCatalogRow(long autoFlag);
  short createTriggers(const IString& table, const IString& column);
  short moveImagesToVexoAdd();
  short deleteTriggers();
  short deleteCatalogRows();
  void dropEngineCatalog(const std::string& name, const std::string& directory);
  // Removes the files of the catalog name in directory, with a redistribution's backups of them;
  // the caller holds the directory's engine section.
  static void removeCatalogFiles(const std::string& name, const std::string& directory);
  // The nodes of the catalog's node group (none when it has no group or it cannot be read).
  std::vector<long> groupNodes();
  // The other catalog directories of the database that hold the catalog.
  std::vector<std::string> otherCatalogDirectories() const;
  // Adds featureClass to (add) or removes it from the catalogs of the other node directories
  // where it is missing or present: 0, or the first failing result (EIO for a catalog that
  // cannot be read).
  int changeOtherCatalogs(const std::string& featureClass, bool add);
  void updateFeatureList();
  long catalogQueue(const char* query, bool reanalyse);
  // Commits the connection's work: true, else false with the database's reason in *failure
  // (when given).
  bool commit(IString* failure = nullptr);
  // The database's reason for a failed statement: the statement's diagnostic, else the
  // connection's (a statement that could not even be allocated on a lost connection has
  // none of its own), else a text that says that no reason was given.
  IString failureText(ZVSqlStatement& statement);
  void rollBack();
  bool readFields(CommPacket* p);
  bool namesValid() const;
  // The sampler requests' engine work on an engine catalog object of their own: kind 0
  // create, 1 drop, 2 add the sample key from file, 3 delete the sample key.
  long samplerOperation(int kind, const IString& sampler, const IString& feature, const IString& key,
                        const IString& file);

  USESqlTransaction* theTransaction = nullptr;
  DBConnection* theDatabase = nullptr;
  std::string dbName;
  IString IDENTITY;
  IString theUserName;
  std::string tavoTop;
  std::string theDatabaseName;
  IString theColumnName;
  IString theTableName;
  IString theCatalogName;
  IString baseTableName;
  IString attrTableName;
  IString extenderName;
  IString tableNameNameName;
  IString userColumnName;
  IString imageFormat;
  IString theFileName;
  IString theRealFileName;
  int32_t _constructionError = -1;
  struct NodeCatalog {
    std::string directory;
    std::unique_ptr<ZvCatalogClass> catalog;
  };
  std::map<long, NodeCatalog> theNodeCatalogs;
};

#endif
