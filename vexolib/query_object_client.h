// query_object_client.h: ZviQueryObjectClient, the client of the request server's query
// service inside kmxqapi. It holds the server's handle of one query object and turns every
// operation into one request packet and one reply on the pipe named after the database.
//
// A procedure client (isUDF 0) connects for each request and disconnects after it; a UDF
// client keeps its connection from its first request to its destruction. The pipe itself
// outlives DISCONNECT: the process keeps one idle pipe per database and user for the next
// client's CONNECT (a kept pipe found dead at CONNECT is replaced once). A request ends
// without a reply when the server cannot be reached (71, "Vexo Server"), when the reply does
// not come (71), or when the server answers a nonzero code; errorCode() and errorString()
// then say why and the operation gives its default result. A request for a query object made
// by a server process that has since ended (a restart) is answered 145 here, never sent: the
// new server may hold another client's object under the same number.
#ifndef KMX_VEXOLIB_QUERY_OBJECT_CLIENT_H
#define KMX_VEXOLIB_QUERY_OBJECT_CLIENT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "istring.h"
#include "kmxapi.h"

class CommClient;
class CommPacket;

class KMX_API ZviQueryObjectClient {
 public:
  // The current database's name, upper-cased, as the name of the server's pipe; a procedure
  // client. Creates the server's query object (ZVQUERYCREATE).
  ZviQueryObjectClient();
  // The given database name unchanged; a UDF client when isUDF is nonzero.
  ZviQueryObjectClient(const IString& databaseName, long isUDF);
  // Releases the result table, deletes the server's query object and ends the connection.
  ~ZviQueryObjectClient();
  ZviQueryObjectClient(const ZviQueryObjectClient&) = delete;
  ZviQueryObjectClient& operator=(const ZviQueryObjectClient&) = delete;

  void ZvQueryAddFeature(const IString& name);
  void ZvQueryRemoveFeature(const IString& name);
  long ZvQueryGetFeatureCount();
  double ZvQueryGetFeatureWeight(const IString& name);
  IString ZvQueryListFeatures();
  // Named queries. user: the authorization id the request acts for, sent after the published
  // fields: the creator a stored query records; for a delete, the creator whose queries alone
  // it may remove (empty: any, the user holds DELETE on the table). The request server answers
  // 98 for a query another user stored.
  void ZvQueryNameCreate(const IString& name, const IString& description, const IString& user);
  void ZvQueryNameCreate501(const IString& query, const IString& name, const IString& description,
                            const IString& user);
  void ZvQueryNameDelete(const IString& name, const IString& user);
  void ZvQuerySetFeatureData(const IString& name, long type, const IString& data);
  // weight: the decimal text of the weight.
  void ZvQuerySetFeatureWeight(const IString& name, const IString& weight);
  // The searches: a table without a dot is qualified with the user name.
  void ZvQueryNameSearch(const IString& name, const IString& table, const IString& column, long maxHits,
                         long& hitCount, IString& hits, IString& distances);
  void ZvQuerySearch(const IString& table, const IString& column, long maxHits, long& hitCount, IString& hits,
                     IString& distances);
  // The string search through the score table: "?" before each handle, a tab before each score.
  void ZvQueryStringSearch(const IString& query, const IString& table, const IString& column, long maxHits,
                           long& hitCount, IString& hits, IString& distances);
  double ZvScore(const IString& name, const IString& imageHandle);
  double ZvScoreFromString(const IString& query, const IString& imageHandle);
  long ZvRank(const IString& name, const IString& imageHandle);
  // The score tables: 0 with the rows kept for nextResultRow, -1 without a reply.
  long ZvScore(const IString& name, const IString& table, const IString& column, unsigned long maxCount);
  // maxCount is cut toward zero; a negative or not-a-number maximum sends 0.
  long ZvScoreFromString(const IString& query, const IString& table, const IString& column, double maxCount);

  // The next row of the score table: its image handle (with its NUL, at most size bytes) and
  // score. 0 when a row was delivered, -1 when none is left (on every later call too).
  long nextResultRow(char* handle, size_t size, double* score);

  short errorCode() const noexcept { return _errorCode; }
  IString errorString() const { return _errorString; }
  int32_t handle() const noexcept { return _handle; }

  // An information item of a connection of its own to the current database (16 database
  // name, 47 user name); empty when any step fails.
  static IString getDBInfo(unsigned short item);
  // Several items read on one connection into values, in order; false when any step fails.
  static bool dbInfo(std::initializer_list<unsigned short> items, std::initializer_list<IString*> values);

 private:
  long connectToServer();
  // The identity a kept pipe belongs to (empty when it cannot be read); a new pipe (null when
  // no server answers); whether the query object is gone with the server that made it (145
  // recorded); the reply positioned after its code and message, or null with the error recorded.
  std::string pipeIdentity();
  std::unique_ptr<CommClient> openPipe();
  bool objectGone(CommClient& pipe);
  CommPacket* takeReply(CommPacket* reply);
  // A procedure client's request in a unit of its own: CONNECT, the request and DISCONNECT on a
  // kept or new pipe, kept again afterwards.
  CommPacket* requestInItsOwnUnit(CommPacket* packet);
  // A client that holds its connection: CONNECT and its first request (packet) in one write.
  CommPacket* connectWith(CommPacket* packet);
  // Sends packet (which the connection owns) and gives the reply positioned after its code and
  // message, or null (see the file comment).
  CommPacket* sendToServer(CommPacket* packet);
  long disconnectFromServer(long flag);
  void processErrors() {}
  void logErrors() {}
  void storeErrors() {}
  void create();
  IString qualified(const IString& table);
  void readList(CommPacket* reply, long& hitCount, IString& hits, IString& distances);
  void keepResultTable(CommPacket* reply);

  CommClient* _serverConnection = nullptr;
  std::string _identity;     // of the open pipe: whom it is kept for after DISCONNECT
  pid_t _serverProcess = 0;  // the server at the end of the open pipe
  pid_t _objectServer = 0;   // the server that made the query object
  IString _databaseName;
  int32_t _handle = 0;
  int16_t _errorCode = 0;
  IString _errorString;
  int32_t _isUDF = 0;
  CommPacket* resultTable = nullptr;
  int32_t numberOfRows = 0;
};

#endif
