// zv_catalog.cpp: the catalog administration API. Each function is one CALL of a catalog
// procedure with the module's host variables (package TAVOSYS.KMXQADM3); the procedure answers
// with a message and its return code as decimal text, and the outcome becomes the image
// client library's last error.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kmxapi.h"
#include "kmxbadm.h"
#include "kmximage.h"
#include "kmxmsg.h"
#include "kmxzvapi.h"
#include "rqlapp.h"

namespace kmx::zvapi {
namespace {

// Every CALL names this package in rqlaCall.
constexpr char kPackage[] = "KMXQADM3";
// The extender whose enabling of the column ZvCreateCatalog checks before it calls.
constexpr char kExtender[] = "RQLIMAGE";
// Both types are nullable, so the indicator each entry points at decides whether its value counts
// as null.
constexpr int16_t kInType = SQL_TYP_NULLABLE(SQL_TYP_CSTR);
constexpr int16_t kIntType = SQL_TYP_NULLABLE(SQL_TYP_INTEGER);

// The host variables of the module's statements, with the lengths their CALLs declare.
struct HostVariables {
  // Each array's size is the length its CALL declares; put keeps at most size - 1 characters, so
  // the table name keeps 28 of them.
  char procName[100];
  char table[29];
  char column[20];
  int32_t autoCatalog;
  int32_t mode;
  int32_t handle;
  int32_t featureCount;
  char tableSpaces[300];
  char featureName[50];
  char featureNames[500];
  char imageHandle[251];
  char action[19];
  char privilege[19];
  char grantee[19];
  char extender[9];
  char user[10];
  char message[1000];
  char code[50];
  // Shared by all entries: every input points at inInd, set to 0, and every output at outInd, set
  // to -1, so outputs go as null.
  int16_t inInd;
  int16_t outInd;
};
// One instance serves every function; each fills it, calls, and reads its outputs back before
// returning, so the next call overwrites them.
HostVariables hv;
// Filled by rqlaCall and read by finish, postSQLError and the functions that check sqlcode
// themselves.
sqlca gCa;

// One argument of a CALL: a host variable and whether it goes in or comes out.
struct Arg {
  int16_t type;
  int16_t length;
  void* data;
  bool input;
};
// The length is the whole array, so hv.message declares 1000 and the integers declare 4.
template <size_t N>
Arg in(char (&v)[N]) {
  return {kInType, static_cast<int16_t>(N), v, true};
}
template <size_t N>
Arg out(char (&v)[N]) {
  return {kInType, static_cast<int16_t>(N), v, false};
}
Arg in(int32_t& v) { return {kIntType, 4, &v, true}; }
Arg out(int32_t& v) { return {kIntType, 4, &v, false}; }

// Copies at most size - 1 characters of s (null: "") and a NUL.
template <size_t N>
void put(char (&dst)[N], const char* s) {
  // strnlen stops at N - 1, so a 40-character name put into hv.table keeps 28 characters, and a
  // null pointer gives "".
  const size_t n = s ? strnlen(s, N - 1) : 0;
  if (n) std::memcpy(dst, s, n);
  dst[n] = '\0';
}

// CALLs the procedure in hv.procName with args, then the message and code outputs.
void call(std::vector<Arg> args) {
  // Both are cleared first: a procedure that writes no code leaves "", which returnCode reads as
  // 0.
  hv.message[0] = '\0';
  hv.code[0] = '\0';
  // The message and code are always the last two entries, after the arguments fill() supplies.
  args.push_back(out(hv.message));
  args.push_back(out(hv.code));
  const int n = static_cast<int>(args.size());
  // The area is sized for n single entries and is freed with the vector when call returns.
  std::vector<unsigned char> area(sqldaSize(n, 0));
  auto* da = reinterpret_cast<sqlda*>(area.data());
  sqldaInit(da, n, 0);
  da->sqld = static_cast<int16_t>(n);
  for (int i = 0; i < n; ++i) {
    const Arg& a = args[static_cast<size_t>(i)];
    da->sqlvar[i].sqltype = a.type;
    da->sqlvar[i].sqllen = a.length;
    da->sqlvar[i].sqldata = static_cast<char*>(a.data);
    // Only these two indicators exist, so all inputs share one value and all outputs share the
    // other.
    da->sqlvar[i].sqlind = a.input ? &hv.inInd : &hv.outInd;
  }
  rqlaCall(kPackage, hv.procName, da, &gCa);
}

// The procedure's return code (the code output as a decimal number).
int32_t returnCode() { return static_cast<int32_t>(std::strtol(hv.code, nullptr, 10)); }

// The catalogue text of n with the inserts.
std::string catalogue(int32_t n, const char* a = nullptr, const char* b = nullptr, const char* c = nullptr) {
  // A null default text is passed, and a null result becomes "".
  const char* text = _bestGetMessage(static_cast<unsigned long>(static_cast<long>(n)), nullptr, "kmxmsg.dll",
                                     a, b, c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  return text ? text : "";
}

void record(int32_t code, const std::string& text) { _dbiSetError(code, text.c_str()); }

// Steps 1 of every function: indicators and the procedure name.
int16_t begin(const char* hostName, const char* entry, int32_t* type = nullptr) {
  // begin sets the indicators on every call, as outputs return through the same outInd.
  hv.inInd = 0;
  hv.outInd = -1;
  // Passing -1 makes setProcedureName ask the server for its type; callers that pass their own
  // type receive it back.
  int32_t unknown = -1;
  return setProcedureName(hv.procName, sizeof hv.procName, hostName, entry, type ? type : &unknown);
}

// Steps 5 to 7: the procedure's code, then the SQLCA.
int16_t finish() {
  // The procedure's code comes first: a code such as 204 records message 204 with the procedure's
  // message as insert and returns -1 without looking at the SQLCA.
  const int32_t n = returnCode();
  // A code of 0 records an empty outcome, which a later SQL error replaces through postSQLError.
  record(n, n == 0 ? std::string() : catalogue(n, hv.message));
  if (n != 0) return -1;
  if (gCa.sqlcode != 0) return static_cast<int16_t>(postSQLError());
  return 0;
}

// Long table or column names would reach the procedure cut, and could name another table:
// they are refused with the administration library's message.
int16_t checkNames(const char* table, const char* column) {
  // The slots this check does not use are passed as KMXBADM_NOT_GIVEN, as are null names.
  const int32_t r = _dbiValidate(KMXBADM_NOT_GIVEN, table ? table : KMXBADM_NOT_GIVEN,
                                 column ? column : KMXBADM_NOT_GIVEN, KMXBADM_NOT_GIVEN);
  return static_cast<int16_t>(r);
}

// A function of the common course: names checked, indicators and procedure, the CALL.
template <typename Fill>
int16_t common(const char* hostName, const char* entry, Fill fill) {
  // An exception from any step records message 9 and returns -1.
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        // A failure to look up the procedure is returned as it stands, with the outcome recorded
        // there.
        if (int16_t r = begin(hostName, entry); r != 0) return r;
        call(fill());
        return finish();
      },
      [](const std::exception*) -> long {
        record(-1, catalogue(9));
        return -1;
      }));
}

// A function of a catalog handle and one text input (a feature name, an image handle).
template <size_t N>
int16_t withText(const char* hostName, const char* entry, ZvCatalogHandle cHdl, char (&var)[N],
                 const char* text) {
  // The handle and text are filled inside fill, after begin, so the text goes into var cut to N -
  // 1 characters.
  return common(hostName, entry, [&] {
    hv.handle = cHdl;
    put(var, text);
    return std::vector<Arg>{in(hv.handle), in(var)};
  });
}

}  // namespace
}  // namespace kmx::zvapi

using namespace kmx::zvapi;

extern "C" KMX_API int16_t setProcedureName(char* procName, int32_t procLen, const char* SP_name,
                                            const char* SP_dllr, int32_t* srvType) noexcept {
  // A null srvType or a value of -1 asks the server; the answer is stored back only through a
  // non-null srvType.
  int32_t type = srvType ? *srvType : -1;
  if (type == -1) {
    int32_t sqlcode = 0;
    char msg[KMXBADM_MSG_SIZE] = {};
    const int16_t r = _bestGetServerType(&type, &sqlcode, msg);
    if (r != 0) {
      _dbiSetError(sqlcode, msg);
      return r;
    }
    if (srvType) *srvType = type;
  }
  // Server types 1 and 2 CALL the DLL entry (for example "KMXQRPC.DLL!zVADDFEATURE"); any other
  // type CALLs the procedure name.
  const char* name = (type == 1 || type == 2) ? SP_dllr : SP_name;
  // The name is cut to procLen - 1 characters; a null name copies "".
  if (procName && procLen > 0) {
    const size_t n = std::min(std::strlen(name ? name : ""), static_cast<size_t>(procLen - 1));
    std::memcpy(procName, name ? name : "", n);
    procName[n] = '\0';
  }
  return 0;
}

extern "C" KMX_API int32_t postSQLError(void) noexcept {
  char msg[500] = {};
  // kmxaintp formats the SQLCA into lines of width 80 within the 500-byte buffer.
  kmxaintp(msg, sizeof msg, 80, &gCa);
  _dbiSetError(gCa.sqlcode, msg);
  // Callers return this SQL code cast to int16_t as their result.
  return gCa.sqlcode;
}

extern "C" KMX_API int16_t ZvCreateCatalog(const char* tableName, const char* columnName, int32_t autoCatalog,
                                           const char* tableSpaces) noexcept {
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        int32_t type = -1;
        // This function needs the server type itself, to choose the argument list and the form of
        // the error text.
        if (int16_t r = begin("TAVOSYS.KMXQCREATECATALOG", "KMXQRPC.DLL!zVCREATECATALOG", &type); r != 0)
          return r;
        // Names are checked here only after begin, while ZvOpenCatalog and ZvDeleteCatalog check
        // them before any lookup.
        if (int16_t r = checkNames(tableName, columnName); r != 0) return r;
        put(hv.table, tableName);
        put(hv.column, columnName);
        hv.autoCatalog = autoCatalog;
        int16_t status = 0;
        int32_t sqlcode = 0;
        char msg[KMXBADM_MSG_SIZE] = {};
        // status 1 means the column is enabled for the extender; any other value records 204 with
        // the column name.
        if (_bestIsColumnEnabled(tableName, columnName, kExtender, &status, &sqlcode, msg) != 0) {
          record(sqlcode, msg);
          return -1;
        }
        if (status != 1) {
          record(204, catalogue(204, columnName));
          return -1;
        }
        const bool workstation = type == 1 || type == 2;
        // Servers of type 1 or 2 get no table-space argument.
        if (workstation) {
          call({in(hv.table), in(hv.column), in(hv.autoCatalog)});
        } else {
          put(hv.tableSpaces, tableSpaces);
          call({in(hv.table), in(hv.column), in(hv.autoCatalog), in(hv.tableSpaces)});
        }
        // The SQLCA is checked before the procedure's code here, the reverse of finish.
        if (gCa.sqlcode != 0) return postSQLError();
        const int32_t n = returnCode();
        if (n != 0) {
          // Other servers give the catalogue text with the procedure's message as insert; types 1
          // and 2 record the procedure's own message, or the catalogue text if it sent none.
          if (!workstation) {
            record(n, catalogue(n, hv.message));
          } else {
            if (!hv.message[0]) put(hv.message, catalogue(n).c_str());
            record(n, hv.message);
          }
          return -1;
        }
        // The procedure has enabled the upload table of query examples with the extender's
        // own rights (a failure there is its outcome).
        record(0, "");
        return 0;
      },
      [](const std::exception*) -> long {
        record(-1, catalogue(9));
        return -1;
      }));
}

extern "C" KMX_API int16_t ZvSetAutoCatalog(ZvCatalogHandle cHdl, int32_t autoCatalog) noexcept {
  return common("TAVOSYS.KMXQSETAUTOCATALOG", "KMXQRPC.DLL!zVSETAUTOCATALOG", [&] {
    hv.handle = cHdl;
    hv.autoCatalog = autoCatalog;
    return std::vector<Arg>{in(hv.handle), in(hv.autoCatalog)};
  });
}

extern "C" KMX_API int16_t ZvOpenCatalog(const char* tableName, const char* columnName, int32_t mode,
                                         ZvCatalogHandle* cHdl) noexcept {
  // Checked before common, so bad names fail before the server type is looked up.
  if (int16_t r = checkNames(tableName, columnName); r != 0) return r;
  const int16_t r = common("TAVOSYS.KMXQOPENCATALOG", "KMXQRPC.DLL!zVOPENCATALOG", [&] {
    put(hv.table, tableName);
    put(hv.column, columnName);
    hv.mode = mode;
    // The handle output is zeroed before the CALL and copied to *cHdl only when the result is 0.
    hv.handle = 0;
    return std::vector<Arg>{in(hv.table), in(hv.column), in(hv.mode), out(hv.handle)};
  });
  if (r == 0 && cHdl) *cHdl = hv.handle;
  return r;
}

extern "C" KMX_API int16_t ZvCloseCatalog(ZvCatalogHandle cHdl) noexcept {
  return common("TAVOSYS.KMXQCLOSECATALOG", "KMXQRPC.DLL!zVCLOSECATALOG", [&] {
    hv.handle = cHdl;
    return std::vector<Arg>{in(hv.handle)};
  });
}

extern "C" KMX_API int16_t ZvDeleteCatalog(const char* tableName, const char* columnName) noexcept {
  if (int16_t r = checkNames(tableName, columnName); r != 0) return r;
  return common("TAVOSYS.KMXQDELETECATALOG", "KMXQRPC.DLL!zVDELETECATALOG", [&] {
    put(hv.table, tableName);
    put(hv.column, columnName);
    return std::vector<Arg>{in(hv.table), in(hv.column)};
  });
}

extern "C" KMX_API int16_t ZvAddFeature(ZvCatalogHandle cHdl, const char* featureName) noexcept {
  return withText("TAVOSYS.KMXQADDFEATURE", "KMXQRPC.DLL!zVADDFEATURE", cHdl, hv.featureName, featureName);
}

extern "C" KMX_API int16_t ZvRemoveFeature(ZvCatalogHandle cHdl, const char* featureName) noexcept {
  return withText("TAVOSYS.KMXQREMOVEFEATURE", "KMXQRPC.DLL!zVREMOVEFEATURE", cHdl, hv.featureName,
                  featureName);
}

extern "C" KMX_API int16_t ZvListFeatures(ZvCatalogHandle cHdl, int32_t bufSize, int32_t* count,
                                          char* featureNames) noexcept {
  // The outputs are cleared first, so a procedure that writes nothing gives an empty list and a
  // count of 0.
  const int16_t r = common("TAVOSYS.KMXQLISTFEATURES", "KMXQRPC.DLL!zVLISTFEATURES", [&] {
    hv.handle = cHdl;
    hv.featureNames[0] = '\0';
    hv.featureCount = 0;
    return std::vector<Arg>{in(hv.handle), out(hv.featureNames), out(hv.featureCount)};
  });
  if (r != 0) return r;
  // strncpy copies at most bufSize bytes and pads the rest of those bytes with NULs.
  if (featureNames && bufSize > 0) std::strncpy(featureNames, hv.featureNames, static_cast<size_t>(bufSize));
  if (count) *count = hv.featureCount;
  return 0;
}

extern "C" KMX_API int16_t ZvGetCatalogInfo(ZvCatalogHandle cHdl, ZvCatalogInfo* info) noexcept {
  const int16_t r = common("TAVOSYS.KMXQGETCATALOGINFO", "KMXQRPC.DLL!zVGETCATALOGINFO", [&] {
    hv.handle = cHdl;
    hv.table[0] = hv.column[0] = '\0';
    hv.featureCount = hv.autoCatalog = 0;
    return std::vector<Arg>{in(hv.handle), out(hv.table), out(hv.column), out(hv.featureCount),
                            out(hv.autoCatalog)};
  });
  // A null info returns 0 after a successful CALL without copying anything.
  if (r != 0 || !info) return r;
  // put cuts each name to the size of the info field.
  put(info->tableName, hv.table);
  put(info->columnName, hv.column);
  info->featureCount = hv.featureCount;
  info->autoCatalog = hv.autoCatalog;
  return 0;
}

extern "C" KMX_API int16_t ZvCatalogImage(ZvCatalogHandle cHdl, const char* imgHandle) noexcept {
  return withText("TAVOSYS.KMXQCATALOGIMAGE", "KMXQRPC.DLL!zVCATALOGIMAGE", cHdl, hv.imageHandle, imgHandle);
}

extern "C" KMX_API int16_t ZvUncatalogImage(ZvCatalogHandle cHdl, const char* imgHandle) noexcept {
  return withText("TAVOSYS.KMXQUNCATALOGIMAGE", "KMXQRPC.DLL!zVUNCATALOGIMAGE", cHdl, hv.imageHandle,
                  imgHandle);
}

extern "C" KMX_API int16_t ZvCatalogColumn(ZvCatalogHandle cHdl) noexcept {
  return common("TAVOSYS.KMXQCATALOGCOLUMN", "KMXQRPC.DLL!zVCATALOGCOLUMN", [&] {
    hv.handle = cHdl;
    return std::vector<Arg>{in(hv.handle)};
  });
}

// The feature name goes as null: the output indicator on an input.
extern "C" KMX_API int16_t ZvReCatalogColumn(ZvCatalogHandle cHdl) noexcept {
  return common("TAVOSYS.KMXQRECATALOGCOL", "KMXQRPC.DLL!zVREANALYZECATALOG", [&] {
    hv.handle = cHdl;
    // Cleared and passed as an output, so it goes as null under outInd.
    hv.featureName[0] = '\0';
    return std::vector<Arg>{in(hv.handle), out(hv.featureName)};
  });
}

extern "C" KMX_API int16_t ZvDebug(void) noexcept {
  // Failures and exceptions are not reported: the outcome of the CALL is ignored and ZvDebug
  // returns 0.
  kmx::guard([] {
    if (begin("TAVOSYS.KMXZVDEBUG", "KMXQRPC.DLL!zVDEBUG") != 0) return;
    hv.featureName[0] = '\0';
    // hv.handle is passed as the previous function left it.
    call({in(hv.handle), out(hv.featureName)});
  });
  return 0;
}

extern "C" KMX_API int16_t ZvGrantForExtender(const char* action, const char* priv, const char* ext,
                                              const char* tableName, const char* grantee) noexcept {
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        int32_t type = -1;
        // The entry is "", so the name is always the procedure name even where a DLL entry would
        // apply.
        if (int16_t r = begin("TAVOSYS.KMXQGRANT", "", &type); r != 0) return r;
        // Only server type 0 accepts grants; any other records 390 with the action and returns -1.
        if (type != 0) {
          record(-1, catalogue(390, action ? action : "", "N/A", "OMX for ZMV/5"));
          return -1;
        }
        put(hv.action, action);
        put(hv.privilege, priv);
        put(hv.extender, ext);
        put(hv.table, tableName);
        put(hv.grantee, grantee);
        hv.user[0] = '\0';
        call({in(hv.action), in(hv.privilege), in(hv.extender), in(hv.table), in(hv.grantee), out(hv.user)});
        if (gCa.sqlcode != 0) return postSQLError();
        const int32_t n = returnCode();
        // A code of -1 records 477 with the action and the procedure's message.
        if (n == -1) {
          record(-1, catalogue(477, hv.action, hv.message));
        } else if (n == 95) {
          const std::string table = hv.table;
          const size_t dot = table.find('.');
          const std::string schema = dot == std::string::npos ? std::string(hv.user) : table.substr(0, dot);
          const std::string name = dot == std::string::npos ? table : table.substr(dot + 1);
          // An extender of "ALL" is named "RQLAUDIO" in the message; any other keeps the extender
          // as cut into hv.extender.
          const char* word = ext && std::strcmp(ext, "ALL") == 0 ? "RQLAUDIO" : hv.extender;
          record(95, catalogue(95, schema.c_str(), name.c_str(), word));
        }
        // Other codes, 0 among them, record nothing and are returned as they stand, so the
        // previous outcome stays.
        return n;
      },
      [](const std::exception*) -> long {
        record(-1, catalogue(9));
        return -1;
      }));
}
