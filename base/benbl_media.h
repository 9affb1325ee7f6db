// benbl_media.h: the media enable procedures' shared workers (built into each of kmxienbl,
// kmxaenbl and kmxvenbl): connect to the request server, check the names and the caller's
// authority, call the enable core, add the attribute columns, define or drop the media
// kind's UDFs, commit and disconnect.
#ifndef KMX_BASE_BENBL_MEDIA_H
#define KMX_BASE_BENBL_MEDIA_H

#include <cstdint>
#include <string>
#include <vector>

#include "benbl_udf.h"
#include "rqlcli.h"
#include "sqlda.h"

namespace kmx::benbl {

struct MediaUdfTable {
  const MediaUdf* rows;
  size_t count;
  const char* createTemplate;
  const char* library;
  bool fencedLast;  // the template takes null, parallel, DBINFO and then the fenced clause
};

struct MediaKind {
  const char* extender;  // RQLIMAGE, RQLAUDIO, RQLVIDEO
  bool image;            // image outputs and messages
  // "ALTER TABLE <table>" followed by the kind's attribute columns.
  std::string (*alterText)(const std::string& table);
  std::vector<MediaUdfTable> udfs;
  unsigned short traceComponent;     // 3 image, 2 audio, 6 video
  unsigned short traceFunctionBase;  // enable database; table, column and the disables follow
};

extern const char* const ZEP_SCHEMA;
extern const char* const udfDropFunction;

int32_t enableDatabase(const MediaKind& k, const char* db, const char* spaces, int32_t* sqlcode, char* msg);
int32_t enableTable(const MediaKind& k, const char* db, const char* user, const char* spaces,
                    const char* table, int32_t* sqlcode, char* msg);
int32_t enableColumn(const MediaKind& k, const char* db, const char* user, const char* table,
                     const char* column, int32_t* sqlcode, char* msg);
// Enables the upload table of query examples, TAVOSYS.VEXOTEMP, and its column SAMPLE for the
// kind with the extender's own rights (no authority of the caller over it is asked for): 0 when
// it is enabled afterwards or does not exist yet, else the failure with its message.
int32_t enableUploadTable(const MediaKind& k, const char* db, int32_t* sqlcode, char* msg);
int32_t disableDatabase(const MediaKind& k, const char* db, int32_t* sqlcode, char* msg);
int32_t disableTable(const MediaKind& k, const char* table, const char* db, const char* user,
                     int32_t* sqlcode, char* msg);
int32_t disableColumn(const MediaKind& k, const char* table, const char* column, const char* db,
                      const char* user, int32_t* sqlcode, char* msg);

// The migration exports of a media kind on a call-level-interface connection: define the
// table's functions (no drop first; the first failure is reported, rolled back and gives
// failResult, or the statement's result when failResult is 0), or drop them (every drop
// tried). commit: end with a commit on success.
int32_t createFunctionsCli(const MediaUdfTable& t, SQLHENV henv, SQLHDBC hdbc, int32_t* sqlcode, char* msg,
                           int16_t max, bool commit, int32_t failResult);
int32_t dropFunctionsCli(const MediaUdfTable& t, SQLHENV henv, SQLHDBC hdbc, int32_t* sqlcode, char* msg,
                         int16_t max);

class ProcArgs;

// The trace records of one procedure call: entry and the input strings at trace point 1 when
// it starts, the outputs at trace point 2 and the return code 1 when exit is called.
class ProcTrace {
 public:
  ProcTrace(const MediaKind& k, unsigned short function, const ProcArgs& a, int inputs) noexcept;
  void exit(int32_t rc, int32_t sqlcode, const char* msg) noexcept;

 private:
  const MediaKind& k_;
  unsigned short fn_;
};

// Variables of a procedure call, bounded by the areas.
class ProcArgs {
 public:
  ProcArgs(sqlda* in, sqlda* out) : in_(in), out_(out) {}
  std::string text(int i) const;
  bool isNull(int i) const;
  void setInt(int i, int32_t v, int16_t ind);
  void setText(int i, const std::string& s, int16_t ind);
  void clearText(int i);
  void setIndicator(int i, int16_t v);
  // Every input's indicator becomes -128 (not returned).
  void releaseInputs(int n);

 private:
  sqlda* in_;
  sqlda* out_;
};

// The six enable procedures, numbered as their trace functions.
enum class EnableProc : unsigned short {
  enableDatabase = 1,
  enableTable,
  enableColumn,
  disableDatabase,
  disableTable,
  disableColumn,
};

// One enable procedure call of a media kind: trace the entry and inputs, read the inputs in
// the kind's order, call the worker, trace the exit and set the kind's outputs. Returns 1.
int32_t runEnableProc(const MediaKind& k, EnableProc proc, sqlda* in, sqlda* out) noexcept;

}  // namespace kmx::benbl

#endif
