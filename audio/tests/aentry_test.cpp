// aentry_test.cpp: import and change entries of kmxaudf called as the database server calls
// them, with a file name that fills the host's whole LONG VARCHAR argument area: a 2-byte length
// and 32700 bytes, allocated to the byte, so that the sanitizer build sees any access past it.
// No request server serves the database here: every call fails before or at its connection,
// and the final call the host makes with the same arguments releases what the first one kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kmxbudf.h"

extern "C" {
#define AENTRY_TAIL                                                                       \
  char *sqlstate, const char *fname, const char *specname, char *msgtext, SCRATCHPAD *sp, \
      const sqludf_call_type *call, const sqludf_dbinfo *dbinfo
void _rqlaudioFromFile(const char* db, const sqludf_lvarchar* file, const char* format,
                       const int32_t* storage, const sqludf_lvarchar* comment, char* result,
                       const sqludf_nullind* dbInd, const sqludf_nullind* fileInd,
                       const sqludf_nullind* formatInd, const sqludf_nullind* storageInd,
                       const sqludf_nullind* commentInd, sqludf_nullind* resultInd, AENTRY_TAIL);
void _rqlaudioFromUserFile(const char* db, const sqludf_lvarchar* file, const int32_t* storage,
                           const sqludf_lvarchar* comment, const sqludf_lvarchar* attrs, char* result,
                           const sqludf_nullind* dbInd, const sqludf_nullind* fileInd,
                           const sqludf_nullind* storageInd, const sqludf_nullind* commentInd,
                           const sqludf_nullind* attrsInd, sqludf_nullind* resultInd, AENTRY_TAIL);
// The rest of the server's locator run-time that the libraries resolve (the readers' tests
// define the reading calls): no locator can be made here.
KMX_API int32_t sqludf_create_locator(int32_t, sqludf_locator**) { return SQLUDF_RC_NOT_IN_CALL; }
KMX_API int32_t sqludf_append(sqludf_locator*, const unsigned char*, int64_t, int64_t*) {
  return SQLUDF_RC_NOT_IN_CALL;
}
void _contentFromFile(const char* handle, const sqludf_lvarchar* file, const char* format,
                      const int32_t* storage, char* result, const sqludf_nullind* handleInd,
                      const sqludf_nullind* fileInd, const sqludf_nullind* formatInd,
                      const sqludf_nullind* storageInd, sqludf_nullind* resultInd, AENTRY_TAIL);
}

namespace {

// What the host hands every call of one statement.
struct Host {
  sqludf_lvarchar* area;  // the file name, 2 + 32700 bytes
  sqludf_lvarchar comment{};
  sqludf_lvarchar attrs{};
  SCRATCHPAD sp{};
  sqludf_dbinfo dbinfo{};
  char sqlstate[6] = "00000";
  char msgtext[71] = "";
  char result[200] = "";
  sqludf_nullind ind = 0;
  sqludf_nullind resultInd = 0;
  int32_t storage = 1;
  Host() : area(static_cast<sqludf_lvarchar*>(std::malloc(2 + SQLUDF_LONG_VARCHAR_MAX))) {
    area->length = SQLUDF_LONG_VARCHAR_MAX;
    std::memset(area->data, 'a', SQLUDF_LONG_VARCHAR_MAX);
    sp.length = SQLUDF_SCRATCHPAD_LEN;
    std::strcpy(dbinfo.dbname, "AENTRYDB");
    dbinfo.dbnamelen = 8;
    comment.length = 4;
    std::memcpy(comment.data, "note", 4);
    attrs.length = 10;  // shorter than a record
  }
  ~Host() { std::free(area); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  bool areaUnchanged() const {
    if (area->length != SQLUDF_LONG_VARCHAR_MAX) return false;
    for (int i = 0; i < SQLUDF_LONG_VARCHAR_MAX; ++i)
      if (area->data[i] != 'a') return false;
    return true;
  }
};

// An audio object's handle that names another database, as an import there builds it.
std::string foreignHandle() {
  DATABASE_INFO info{};
  std::strcpy(info.rqlextServer, "OTHERDB");
  std::strcpy(info.tableSchema, "SND");
  std::strcpy(info.tableName, "CLIPS");
  std::strcpy(info.columnName, "AUD");
  unsigned char handle[200] = {0};
  unsigned char identity[34] = {0};
  _bestBuildHandleForImport(&info, nullptr, reinterpret_cast<const unsigned char*>("TAVOSYS"),
                            reinterpret_cast<const unsigned char*>("RQLAUDIO"), handle, identity);
  return reinterpret_cast<char*>(handle);
}

TEST(AudioEntries, AFullLengthNameStaysInsideItsArgumentArea) {
  using Entry = void (*)(Host&, const sqludf_call_type*);
  struct Case {
    const char* what;
    Entry call;
    const char* state;  // the first call's failure
  } cases[] = {
      {"import from a file: no request server",
       [](Host& h, const sqludf_call_type* t) {
         _rqlaudioFromFile("AENTRYDB", h.area, "WAVE", &h.storage, &h.comment, h.result, &h.ind, &h.ind,
                           &h.ind, &h.ind, &h.ind, &h.resultInd, h.sqlstate, "RQLAUDIO", "RQLAUDIOFF",
                           h.msgtext, &h.sp, t, &h.dbinfo);
       },
       "38615"},
      {"import with a user record too short",
       [](Host& h, const sqludf_call_type* t) {
         _rqlaudioFromUserFile("AENTRYDB", h.area, &h.storage, &h.comment, &h.attrs, h.result, &h.ind, &h.ind,
                               &h.ind, &h.ind, &h.ind, &h.resultInd, h.sqlstate, "RQLAUDIO", "RQLAUDIOFUF",
                               h.msgtext, &h.sp, t, &h.dbinfo);
       },
       "38600"},
      {"content of another database's object",
       [](Host& h, const sqludf_call_type* t) {
         static const std::string other = foreignHandle();
         _contentFromFile(other.c_str(), h.area, "WAVE", &h.storage, h.result, &h.ind, &h.ind, &h.ind, &h.ind,
                          &h.resultInd, h.sqlstate, "CONTENT", "RQLAUDIOCFF", h.msgtext, &h.sp, t, &h.dbinfo);
       },
       "38703"},
  };
  ASSERT_EQ(foreignHandle().size(), 198u);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Host h;
    const sqludf_call_type first = SQLUDF_FIRST_CALL, last = SQLUDF_FINAL_CALL;
    k.call(h, &first);
    EXPECT_STREQ(h.sqlstate, k.state) << h.msgtext;
    EXPECT_EQ(h.resultInd, -1);
    EXPECT_TRUE(h.areaUnchanged());
    k.call(h, &last);
    EXPECT_TRUE(h.areaUnchanged());
    // Nothing of the statement stays in the scratchpad after its release.
    EXPECT_EQ(_bestScratchConnection(&h.sp), nullptr);
  }
}

}  // namespace
