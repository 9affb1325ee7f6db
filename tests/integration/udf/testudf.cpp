// testudf.cpp: the test UDF library librqltestudf.so. Its entry points exercise every part of
// parameter style RQLSQL as the rqlc language of the rqlhost extension runs it: each argument and
// result form, null indicators, SQLSTATE and message, scratchpad and call types, DBINFO, a table
// function, locators in and out, specific names, warnings, and the faults a UDF can commit.
//
// Process-wide state (the call log, a kept locator) is per server backend, which is what the
// tests rely on: one connection, one backend.
//
// Divided into: shared helpers and the call log; value forms; SQLSTATE and message; scratchpad and
// call types; DBINFO and names; table function; locators; faults.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sqludf.h"

#define UDF_EXPORT extern "C" __attribute__((visibility("default")))

// The four arguments that follow the indicators in every entry.
#define UDF_TAIL char *sqlstate, const char *fname, const char *specname, char *msgtext

namespace {

// A record of calls: one letter per call ('F' first/open, 'N' normal/fetch, 'X' final/close),
// read and cleared by the entry udflog.
std::string gLog;
// A locator kept past the call that received it.
sqludf_locator gKeptLocator = 0;

void setState(char* sqlstate, char* msgtext, const char* state, const char* msg) {
  std::memcpy(sqlstate, state, 5);
  sqlstate[5] = '\0';
  size_t n = strnlen(msg, SQLUDF_MSGTEXT_LEN);
  std::memcpy(msgtext, msg, n);
  msgtext[n] = '\0';
}

char callLetter(int32_t callType) {
  return callType == SQLUDF_FIRST_CALL ? 'F' : callType == SQLUDF_NORMAL_CALL ? 'N' : 'X';
}

void setLvarchar(sqludf_lvarchar* out, const std::string& s) {
  size_t n = s.size() < SQLUDF_LONG_VARCHAR_MAX ? s.size() : SQLUDF_LONG_VARCHAR_MAX;
  std::memcpy(out->data, s.data(), n);
  out->length = static_cast<uint16_t>(n);
}

// The byte at 0-based offset i of the test pattern of made large objects.
unsigned char patternByte(int64_t i) { return static_cast<unsigned char>((i * 31 + 7) & 0xff); }

}  // namespace

// ---- value forms: each returns its argument, changed so that a lost conversion shows --------

UDF_EXPORT void echo_integer(int32_t* in, int32_t* out, sqludf_nullind* inInd, sqludf_nullind* outInd,
                             UDF_TAIL) {
  *out = *in + 1;
  *outInd = *inInd;
}

UDF_EXPORT void echo_smallint(int16_t* in, int16_t* out, sqludf_nullind* inInd, sqludf_nullind* outInd,
                              UDF_TAIL) {
  *out = static_cast<int16_t>(*in + 1);
  *outInd = *inInd;
}

UDF_EXPORT void echo_bigint(int64_t* in, int64_t* out, sqludf_nullind* inInd, sqludf_nullind* outInd,
                            UDF_TAIL) {
  *out = *in + 1;
  *outInd = *inInd;
}

UDF_EXPORT void echo_double(double* in, double* out, sqludf_nullind* inInd, sqludf_nullind* outInd,
                            UDF_TAIL) {
  *out = *in * 2;
  *outInd = *inInd;
}

UDF_EXPORT void echo_real(float* in, float* out, sqludf_nullind* inInd, sqludf_nullind* outInd, UDF_TAIL) {
  *out = *in * 2;
  *outInd = *inInd;
}

// VARCHAR(n) in, VARCHAR(n) out: "<text>|<strlen>".
UDF_EXPORT void echo_varchar(char* in, char* out, sqludf_nullind* inInd, sqludf_nullind* outInd, UDF_TAIL) {
  std::snprintf(out, 41, "%s|%zu", in, std::strlen(in));
  *outInd = *inInd;
}

// CHAR(8) in, CHAR(10) out: the 8 characters between brackets, which shows the padding.
UDF_EXPORT void echo_char(char* in, char* out, sqludf_nullind* inInd, sqludf_nullind* outInd, UDF_TAIL) {
  out[0] = '[';
  std::memcpy(out + 1, in, 8);
  out[9] = ']';
  out[10] = '\0';
  *outInd = *inInd;
}

// LONG VARCHAR in, LONG VARCHAR out: "<capacity seen in the result>:<text>".
UDF_EXPORT void echo_lvarchar(sqludf_lvarchar* in, sqludf_lvarchar* out, sqludf_nullind* inInd,
                              sqludf_nullind* outInd, UDF_TAIL) {
  setLvarchar(out, std::to_string(out->length) + ":" + std::string(in->data, in->length));
  *outInd = *inInd;
}

// LONG VARCHAR FOR BIT DATA in and out: the bytes reversed.
UDF_EXPORT void echo_lvarbin(sqludf_lvarchar* in, sqludf_lvarchar* out, sqludf_nullind* inInd,
                             sqludf_nullind* outInd, UDF_TAIL) {
  for (uint16_t i = 0; i < in->length; ++i) out->data[i] = in->data[in->length - 1 - i];
  out->length = in->length;
  *outInd = *inInd;
}

// BLOB(1M) by value in and out: the bytes with every byte plus one.
UDF_EXPORT void echo_blob(sqludf_blob* in, sqludf_blob* out, sqludf_nullind* inInd, sqludf_nullind* outInd,
                          UDF_TAIL) {
  for (uint32_t i = 0; i < in->length; ++i) out->data[i] = static_cast<char>(in->data[i] + 1);
  out->length = in->length;
  *outInd = *inInd;
}

// TIMESTAMP in, TIMESTAMP out: the same text with the year made 2000.
UDF_EXPORT void echo_timestamp(char* in, char* out, sqludf_nullind* inInd, sqludf_nullind* outInd, UDF_TAIL) {
  std::memcpy(out, in, 27);
  std::memcpy(out, "2000", 4);
  *outInd = *inInd;
}

// Null indicators both ways (NULL CALL): a null argument gives 1; 0 gives a null result; any other
// value gives itself.
UDF_EXPORT void null_flip(int32_t* in, int32_t* out, sqludf_nullind* inInd, sqludf_nullind* outInd,
                          UDF_TAIL) {
  gLog += 'C';
  if (*inInd < 0) {
    *out = 1;
    *outInd = 0;
  } else if (*in == 0) {
    *outInd = -1;
  } else {
    *out = *in;
    *outInd = 0;
  }
}

// VARCHAR(250) handle of a distinct type in, INTEGER out: its length.
UDF_EXPORT void handle_length(char* handle, int32_t* out, sqludf_nullind*, sqludf_nullind* outInd, UDF_TAIL) {
  *out = static_cast<int32_t>(strnlen(handle, 251));
  *outInd = 0;
}

// ---- SQLSTATE and message --------------------------------------------------------------------

// (VARCHAR(10) state, LONG VARCHAR message) -> INTEGER 1. Writes the state as given (also when it
// is not a valid one) and the whole message, however long, into the message argument.
UDF_EXPORT void set_state(char* state, sqludf_lvarchar* msg, int32_t* out, sqludf_nullind*, sqludf_nullind*,
                          sqludf_nullind* outInd, char* sqlstate, const char*, const char*, char* msgtext) {
  std::memcpy(sqlstate, state, std::strlen(state) + 1 > 6 ? 6 : std::strlen(state) + 1);
  // Deliberately not cut at 70 bytes: the run-time must cut it.
  size_t n = msg->length < 900 ? msg->length : 900;
  std::memcpy(msgtext, msg->data, n);
  msgtext[n] = '\0';
  *out = 1;
  *outInd = 0;
}

// ---- scratchpad and call types -----------------------------------------------------------------

namespace {
struct Counter {
  int32_t length;
  int32_t rows;   // rows seen by this function reference
  int32_t dirty;  // set when the scratchpad was not zero on the first call
};
}  // namespace

// (INTEGER failAt) -> INTEGER: the row number within this function reference, from the scratchpad.
// SCRATCHPAD FINAL CALL. Fails with 38601 on row failAt (0: never). Logs every call.
UDF_EXPORT void count_rows(int32_t* failAt, int32_t* out, sqludf_nullind*, sqludf_nullind* outInd,
                           char* sqlstate, const char*, const char*, char* msgtext, sqludf_scratchpad* sp,
                           int32_t* callType) {
  gLog += callLetter(*callType);
  auto* c = reinterpret_cast<Counter*>(sp);
  if (*callType == SQLUDF_FIRST_CALL) {
    for (int i = 0; i < SQLUDF_SCRATCHPAD_LEN; ++i)
      if (sp->data[i] != 0) c->dirty = 1;
    if (sp->length != SQLUDF_SCRATCHPAD_LEN) c->dirty = 1;
  }
  if (*callType == SQLUDF_FINAL_CALL) return;
  ++c->rows;
  if (c->dirty) return setState(sqlstate, msgtext, "38999", "scratchpad was not zero-filled");
  if (*failAt != 0 && c->rows == *failAt)
    return setState(sqlstate, msgtext, "38601", "count_rows failed here");
  *out = c->rows;
  *outInd = 0;
}

// () -> LONG VARCHAR: the call log since the last read, then cleared.
UDF_EXPORT void udflog(sqludf_lvarchar* out, sqludf_nullind* outInd, UDF_TAIL) {
  setLvarchar(out, gLog);
  gLog.clear();
  *outInd = 0;
}

// ---- DBINFO and names ----------------------------------------------------------------------------

// () -> LONG VARCHAR: "db=<name>;auth=<id>;schema=<s>;table=<t>;column=<c>" from DBINFO.
UDF_EXPORT void dbinfo_text(sqludf_lvarchar* out, sqludf_nullind* outInd, char*, const char*, const char*,
                            char*, sqludf_dbinfo* dbi) {
  std::string s = "db=" + std::string(dbi->dbname, dbi->dbnamelen) +
                  ";auth=" + std::string(dbi->authid, dbi->authidlen) +
                  ";schema=" + std::string(dbi->tbschema, dbi->tbschemalen) +
                  ";table=" + std::string(dbi->tbname, dbi->tbnamelen) +
                  ";column=" + std::string(dbi->colname, dbi->colnamelen);
  setLvarchar(out, s);
  *outInd = 0;
}

// (INTEGER) -> VARCHAR(200): dispatch on the specific name, as the getters do: "<specific>:<value
// as the specific name wants it>|<function name>"; an unknown specific name fails with 38677.
UDF_EXPORT void by_specific(int32_t* in, char* out, sqludf_nullind*, sqludf_nullind* outInd, char* sqlstate,
                            const char* fname, const char* specname, char* msgtext) {
  int32_t v;
  if (std::strcmp(specname, "RQLTESTDOUBLE") == 0)
    v = *in * 2;
  else if (std::strcmp(specname, "RQLTESTNEGATE") == 0)
    v = -*in;
  else
    return setState(sqlstate, msgtext, "38677", "unknown specific name");
  std::snprintf(out, 201, "%s:%d|%s", specname, v, fname);
  *outInd = 0;
}

// ---- table function ----------------------------------------------------------------------------

namespace {
struct RangePad {
  int32_t length;
  int32_t next;
  int32_t opened;
};
}  // namespace

// (INTEGER n, INTEGER failAt) -> TABLE (I INTEGER, S VARCHAR(20)): rows 1..n with S = "row <i>";
// fetch number failAt fails with 38602 (0: never; -1: the close says end of table). Logs
// open/fetch/close.
UDF_EXPORT void tf_range(int32_t* n, int32_t* failAt, int32_t* i, char* s, sqludf_nullind*, sqludf_nullind*,
                         sqludf_nullind* iInd, sqludf_nullind* sInd, char* sqlstate, const char*, const char*,
                         char* msgtext, sqludf_scratchpad* sp, int32_t* callType, sqludf_dbinfo*) {
  gLog += callLetter(*callType);
  auto* pad = reinterpret_cast<RangePad*>(sp);
  switch (*callType) {
    case SQLUDF_TF_OPEN:
      pad->next = 1;
      pad->opened++;
      return;
    case SQLUDF_TF_FETCH:
      if (*failAt != 0 && pad->next == *failAt)
        return setState(sqlstate, msgtext, "38602", "tf_range failed here");
      if (pad->next > *n) return setState(sqlstate, msgtext, SQLUDF_TF_END_OF_TABLE, "");
      *i = pad->next;
      std::snprintf(s, 21, "row %d", pad->next);
      *iInd = 0;
      *sInd = pad->next % 3 == 0 ? -1 : 0;  // every third S is null
      pad->next++;
      return;
    default:
      // failAt -1: close with "end of table", as a UDF does that ends its table after an error.
      if (*failAt == -1) setState(sqlstate, msgtext, SQLUDF_TF_END_OF_TABLE, "");
      return;
  }
}

// ---- locators --------------------------------------------------------------------------------

// (INTEGER bytes) -> BLOB(1G) AS LOCATOR: a new object of the test pattern, appended in 64 KiB
// chunks. A failed append is reported with 38701 as the system's UDFs report it.
UDF_EXPORT void blob_make(int32_t* bytes, sqludf_locator* out, sqludf_nullind*, sqludf_nullind* outInd,
                          char* sqlstate, const char*, const char*, char* msgtext) {
  sqludf_locator* loc = out;
  int32_t rc = sqludf_create_locator(SQLUDF_LOCATOR_BLOB, &loc);
  char msg[80];
  if (rc != 0) {
    std::snprintf(msg, sizeof msg, "sqludf_create_locator() rc=%ld", static_cast<long>(rc));
    return setState(sqlstate, msgtext, "38701", msg);
  }
  static unsigned char chunk[65536];
  for (int64_t pos = 0; pos < *bytes;) {
    int64_t n = *bytes - pos < 65536 ? *bytes - pos : 65536;
    for (int64_t k = 0; k < n; ++k) chunk[k] = patternByte(pos + k);
    int64_t appended = 0;
    rc = sqludf_append(out, chunk, n, &appended);
    if (rc != 0 || appended < n) {
      std::snprintf(msg, sizeof msg, "sqludf_append() rc=%ld", static_cast<long>(rc));
      return setState(sqlstate, msgtext, "38701", msg);
    }
    pos += n;
  }
  *outInd = 0;
}

// The same, but it ignores a failed append and returns the locator anyway.
UDF_EXPORT void blob_make_careless(int32_t* bytes, sqludf_locator* out, sqludf_nullind*,
                                   sqludf_nullind* outInd, UDF_TAIL) {
  sqludf_locator* loc = nullptr;  // let the run-time hold the locator, then copy it out
  sqludf_create_locator(SQLUDF_LOCATOR_BLOB, &loc);
  static unsigned char chunk[65536];
  for (int64_t pos = 0; pos < *bytes; pos += 65536) {
    int64_t appended = 0;
    sqludf_append(loc, chunk, *bytes - pos < 65536 ? *bytes - pos : 65536, &appended);
  }
  *out = *loc;
  *outInd = 0;
}

// (BLOB AS LOCATOR) -> BIGINT: the length when every byte matches the test pattern, read in 64 KiB
// chunks; -1 at the first mismatch.
UDF_EXPORT void blob_check(sqludf_locator* in, int64_t* out, sqludf_nullind*, sqludf_nullind* outInd,
                           char* sqlstate, const char*, const char*, char* msgtext) {
  int64_t len = 0;
  char msg[80];
  int32_t rc = sqludf_length(in, &len);
  if (rc != 0) {
    std::snprintf(msg, sizeof msg, "sqludf_length() rc=%ld", static_cast<long>(rc));
    return setState(sqlstate, msgtext, "38701", msg);
  }
  static unsigned char chunk[65536];
  *out = len;
  for (int64_t pos = 0; pos < len;) {
    int64_t want = len - pos < 65536 ? len - pos : 65536, got = 0;
    rc = sqludf_substr(in, pos + 1, want, chunk, &got);
    if (rc != 0 || got < want) {
      std::snprintf(msg, sizeof msg, "sqludf_substr() rc=%ld", static_cast<long>(rc));
      return setState(sqlstate, msgtext, "38701", msg);
    }
    for (int64_t k = 0; k < got; ++k)
      if (chunk[k] != patternByte(pos + k)) {
        *out = -1;
        break;
      }
    if (*out < 0) break;
    pos += got;
  }
  *outInd = 0;
}

// (BLOB AS LOCATOR, INTEGER chunk) -> BLOB(1G) AS LOCATOR: a copy made through substr and append in
// chunks of the given size.
UDF_EXPORT void blob_copy(sqludf_locator* in, int32_t* chunkSize, sqludf_locator* out, sqludf_nullind*,
                          sqludf_nullind*, sqludf_nullind* outInd, char* sqlstate, const char*, const char*,
                          char* msgtext) {
  int64_t len = 0;
  if (sqludf_length(in, &len) != 0) return setState(sqlstate, msgtext, "38701", "sqludf_length() failed");
  sqludf_locator* loc = out;
  if (sqludf_create_locator(SQLUDF_LOCATOR_BLOB, &loc) != 0)
    return setState(sqlstate, msgtext, "38701", "sqludf_create_locator() failed");
  std::string buf(static_cast<size_t>(*chunkSize), '\0');
  for (int64_t pos = 1; pos <= len;) {
    int64_t got = 0, appended = 0;
    if (sqludf_substr(in, pos, *chunkSize, reinterpret_cast<unsigned char*>(buf.data()), &got) != 0)
      return setState(sqlstate, msgtext, "38701", "sqludf_substr() failed");
    if (sqludf_append(out, reinterpret_cast<unsigned char*>(buf.data()), got, &appended) != 0 ||
        appended != got)
      return setState(sqlstate, msgtext, "38701", "sqludf_append() failed");
    pos += got;
  }
  *outInd = 0;
}

// (BLOB AS LOCATOR) -> INTEGER: keeps the locator past its call; returns its length.
UDF_EXPORT void blob_keep(sqludf_locator* in, int32_t* out, sqludf_nullind*, sqludf_nullind* outInd,
                          UDF_TAIL) {
  gKeptLocator = *in;
  int64_t len = 0;
  sqludf_length(in, &len);
  *out = static_cast<int32_t>(len);
  *outInd = 0;
}

// () -> INTEGER: the length of the kept locator, failing as the system's UDFs do when it is gone.
UDF_EXPORT void blob_kept_length(int32_t* out, sqludf_nullind* outInd, char* sqlstate, const char*,
                                 const char*, char* msgtext) {
  int64_t len = 0;
  int32_t rc = sqludf_length(&gKeptLocator, &len);
  if (rc != 0) {
    char msg[80];
    std::snprintf(msg, sizeof msg, "sqludf_length() rc=%ld", static_cast<long>(rc));
    return setState(sqlstate, msgtext, "38701", msg);
  }
  *out = static_cast<int32_t>(len);
  *outInd = 0;
}

// ---- a long argument list ------------------------------------------------------------------

// Thirty INTEGER arguments -> INTEGER: their sum weighted by position (1..30), so that every
// argument must arrive in its own place. 66 pointer arguments: more than the handler calls
// directly, so this goes through the prepared foreign call.
UDF_EXPORT void sum_many(int32_t* a0, int32_t* a1, int32_t* a2, int32_t* a3, int32_t* a4, int32_t* a5,
                         int32_t* a6, int32_t* a7, int32_t* a8, int32_t* a9, int32_t* a10, int32_t* a11,
                         int32_t* a12, int32_t* a13, int32_t* a14, int32_t* a15, int32_t* a16, int32_t* a17,
                         int32_t* a18, int32_t* a19, int32_t* a20, int32_t* a21, int32_t* a22, int32_t* a23,
                         int32_t* a24, int32_t* a25, int32_t* a26, int32_t* a27, int32_t* a28, int32_t* a29,
                         int32_t* out, sqludf_nullind* i0, sqludf_nullind* i1, sqludf_nullind* i2,
                         sqludf_nullind* i3, sqludf_nullind* i4, sqludf_nullind* i5, sqludf_nullind* i6,
                         sqludf_nullind* i7, sqludf_nullind* i8, sqludf_nullind* i9, sqludf_nullind* i10,
                         sqludf_nullind* i11, sqludf_nullind* i12, sqludf_nullind* i13, sqludf_nullind* i14,
                         sqludf_nullind* i15, sqludf_nullind* i16, sqludf_nullind* i17, sqludf_nullind* i18,
                         sqludf_nullind* i19, sqludf_nullind* i20, sqludf_nullind* i21, sqludf_nullind* i22,
                         sqludf_nullind* i23, sqludf_nullind* i24, sqludf_nullind* i25, sqludf_nullind* i26,
                         sqludf_nullind* i27, sqludf_nullind* i28, sqludf_nullind* i29,
                         sqludf_nullind* outInd, UDF_TAIL) {
  int32_t* a[] = {a0,  a1,  a2,  a3,  a4,  a5,  a6,  a7,  a8,  a9,  a10, a11, a12, a13, a14,
                  a15, a16, a17, a18, a19, a20, a21, a22, a23, a24, a25, a26, a27, a28, a29};
  int32_t sum = 0;
  for (int k = 0; k < 30; ++k) sum += (k + 1) * *a[k];
  *out = sum;
  *outInd = 0;
}

// ---- faults ------------------------------------------------------------------------------------

// () -> INTEGER: throws a C++ exception out of the entry.
UDF_EXPORT void throws(int32_t*, sqludf_nullind*, UDF_TAIL) { throw std::runtime_error("thrown by a UDF"); }

// () -> LONG VARCHAR with a length word beyond the 32700 bytes the form allows.
UDF_EXPORT void bad_lvarchar_length(sqludf_lvarchar* out, sqludf_nullind* outInd, UDF_TAIL) {
  out->length = 40000;
  *outInd = 0;
}

// () -> BLOB(1G) AS LOCATOR returning a locator that was never made.
UDF_EXPORT void bad_locator(sqludf_locator* out, sqludf_nullind* outInd, UDF_TAIL) {
  *out = 0x7ffffff0;
  *outInd = 0;
}
