// vexo_sampler.h: VexoSampler, the sampler procedures' object inside kmxqrpc: one per procedure
// call. A sampler is a table of example images (SAMPLE_ID, SAMPLE, DESCRIPTION) named after the
// qualified sampler name, plus the engine's sampler of the database's catalog directory, which the
// request server keeps. The object runs the sampler table's SQL on the calling statement's session
// (the caller's unit of work), creates a new sampler table in a session of the procedure's own
// (committed there, so that the enable procedures, which run on the request server's connection,
// see it), has the engine side of each change carried out by the request server (one request on a
// connection of its own), and stores the outcome (message, code as decimal text) in the last two
// entries of the caller's descriptor.
#ifndef KMX_VEXOLIB_VEXO_SAMPLER_H
#define KMX_VEXOLIB_VEXO_SAMPLER_H

#include <cstdint>
#include <string>

#include "db_connection.h"
#include "istring.h"
#include "kmxapi.h"

class CommClient;

class KMX_API VexoSampler : public DBConnection {
 public:
  // The calling statement's session: its database and user name, the catalog directory.
  VexoSampler();
  ~VexoSampler();

  // Each reads its inputs from the attached descriptor, stores its outputs and the outcome, and
  // returns the code.
  int16_t ZvCreateSampler();
  int16_t ZvDeleteSampler();
  int16_t ZvListSamplers();
  int16_t ZvGetSamplerInfo();
  int16_t ZvAddSample();
  int16_t ZvRemoveSample();
  int16_t ZvListSampleIDs();
  int16_t ZvGetSample();

  // The outcome of an operation: message into the second-last entry, code into the last.
  void outcome(long code, const IString& message) { errorToSQLDA(code, message); }

 private:
  int connectToCatServer(const IString& database);
  int disConnectToCatServer();
  // Every caller may use samplers.
  int authorized() const noexcept { return 1; }
  // The image format of the upload row key (alphanumeric, at most 8 characters), into format:
  // 0, else the outcome is stored (172) and its code returned.
  int getFileType(const IString& key, IString& format);
  int16_t proceesVexoError(int error);

  // The exchange of one request (state word 0): the outcome is the reply's code and insert, or
  // 71 with the database name.
  int16_t exchange(long code, std::initializer_list<IString> strings);
  // The sampler name of slot 0, upper case, qualified with the user name when it holds no dot,
  // into name: 0, or the outcome stored (495 too long for the engine, 172 not a name) and its code.
  int16_t samplerName(IString& name);
  // An SQL statement's error as the outcome 172.
  int16_t sqlFailure(ZVSqlStatement& statement);
  // The engine's sampler list ("name:class " per sampler) into list: 0, or the outcome stored.
  int16_t samplerList(std::string& list);
  // Undoes a sampler table made in the procedure's own session when a later step failed: the
  // table disabled, then dropped in the caller's unit of work.
  void dropNewTable(const IString& table);

  int32_t _rc = 0;
  IString MessageParms;
  CommClient* theIOChannel = nullptr;
  IString theUserName;
  IString dbName;
  const char* tavoTop = nullptr;
  IString theDatabaseName;
};

#endif
