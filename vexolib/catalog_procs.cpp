// catalog_procs.cpp: the entries of kmxqrpc ("KMXQRPC.DLL!zVCREATECATALOG" and so on): each
// checks the caller's descriptor against its argument letters (the last two entries, message
// and code, strings of at least 2 bytes), builds its object on a connection of its own to the
// current database, runs one operation and returns 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "kmxbcmn.h"
#include "kmxscis.h"
#include "qrpc_int.h"
#include "vexo_catalog.h"
#include "vexo_sampler.h"

namespace {

constexpr int32_t kRcMemory = 150;  // KMX0150E: no memory for the object

// Writes text (cut to the entry, with its NUL) into entry i and marks it returned.
void putText(sqlda* da, int i, const char* text) {
  sqlvar& v = da->sqlvar[i];
  const size_t room = static_cast<size_t>(v.sqllen);
  const size_t n = strnlen(text, room - 1);
  std::memcpy(v.sqldata, text, n);
  v.sqldata[n] = '\0';
  *v.sqlind = 0;
}

// Marks every entry as not returned (-128), as attaching an object does: what the caller sent
// must not come back as an output of a call that did not run its operation.
void outputsOff(sqlda* da) {
  for (int i = 0; i < da->sqld; ++i)
    if (da->sqlvar[i].sqlind) *da->sqlvar[i].sqlind = -128;
}

// The outcome written straight into the last two entries, when no object holds the descriptor:
// nothing else is returned.
void directOutcome(sqlda* da, long code, const char* message) {
  outputsOff(da);
  putText(da, da->sqld - 2, message);
  putText(da, da->sqld - 1, std::to_string(code).c_str());
}

// The course of a handle procedure: the object of the handle in entry 0, then op.
template <typename Op>
int32_t withHandle(sqlda* in, sqlda* out, sqlca* status, std::string_view letters, Op op) noexcept {
  sqlda* da = out ? out : in;
  if (!kmx::sci::descriptorFits(da, letters, status)) return 2;
  try {
    int32_t handle = 0;
    std::memcpy(&handle, da->sqlvar[0].sqldata, sizeof handle);
    std::unique_ptr<VexoCatalog> c(new VexoCatalog(handle));
    c->setInputOutput(da, da);
    c->setStatus(status);
    if (!c->catalogFound())
      c->outcome(179, IString(static_cast<long>(handle)));
    else
      op(*c);
  } catch (const std::bad_alloc&) {
    directOutcome(da, kRcMemory, "");
  } catch (...) {
    directOutcome(da, kRcMemory, "");
  }
  return 2;
}

// The course of a procedure that names what it works on itself (a catalog's table and column, a
// sampler): its object (a VexoCatalog, a VexoSampler) on the calling statement's session, then op.
template <typename Obj, typename Op>
int32_t withNew(sqlda* in, sqlda* out, sqlca* status, std::string_view letters, Op op) noexcept {
  sqlda* da = out ? out : in;
  if (!kmx::sci::descriptorFits(da, letters, status)) return 2;
  try {
    std::unique_ptr<Obj> c(new Obj());
    c->setInputOutput(da, da);
    if constexpr (std::is_same_v<Obj, VexoCatalog>) c->setStatus(status);
    op(*c);
  } catch (...) {
    directOutcome(da, kRcMemory, "");
  }
  return 2;
}

}  // namespace

namespace kmx::qrpc {

bool validFeatureName(const char* name) {
  static const char* const kNames[] = {"AVERAGECOLOR",
                                       "AVERAGE",
                                       "ZVCOLORFEATURECLASS",
                                       "HISTOGRAM",
                                       "ZVCOLORHISTOGRAMFEATURECLASS",
                                       "DRAW",
                                       "ZVDRAWFEATURECLASS",
                                       "TEXTURE",
                                       "ZVTEXTUREFEATURECLASS"};
  char upper[50] = {0};
  std::strncpy(upper, name, 49);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const char* n : kNames)
    if (std::strcmp(upper, n) == 0) return true;
  return false;
}

}  // namespace kmx::qrpc

extern "C" {

KMX_API VexoCatalog* getVexoCatalog(sqlda* in) noexcept {
  if (!in || in->sqld < 1 || !in->sqlvar[0].sqldata) return nullptr;
  int32_t handle = 0;
  std::memcpy(&handle, in->sqlvar[0].sqldata, sizeof handle);
  try {
    return new VexoCatalog(handle);
  } catch (...) {
    return nullptr;
  }
}

// 0 when the feature name of entry 1 is one the catalogs know; else 1 with the name as sent
// and "202" in entries 2 and 3, and nothing else returned.
KMX_API int32_t _ValidateFeatureName(sqlda* in, sqlda* out) noexcept {
  const sqlvar& v = in->sqlvar[1];
  const std::string name(v.sqldata, strnlen(v.sqldata, static_cast<size_t>(v.sqllen)));
  if (kmx::qrpc::validFeatureName(name.c_str())) return 0;
  outputsOff(out);
  putText(out, 2, name.c_str());
  putText(out, 3, "202");
  return 1;
}

KMX_API int32_t zVCREATECATALOG(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withNew<VexoCatalog>(in, out, ca, "ssiSS", [](VexoCatalog& c) { c.ZvCreateCatalog(); });
}

KMX_API int32_t zVSETAUTOCATALOG(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withHandle(in, out, ca, "iiSS", [](VexoCatalog& c) { c.ZvSetColAttrs(); });
}

KMX_API int32_t zVOPENCATALOG(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withNew<VexoCatalog>(in, out, ca, "ssiiSS", [](VexoCatalog& c) { c.ZvOpenCatalog(); });
}

KMX_API int32_t zVCLOSECATALOG(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withHandle(in, out, ca, "iSS", [](VexoCatalog& c) { c.ZvCloseCatalog(); });
}

KMX_API int32_t zVDELETECATALOG(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withNew<VexoCatalog>(in, out, ca, "ssSS", [](VexoCatalog& c) { c.ZvDeleteCatalog(); });
}

KMX_API int32_t zVADDFEATURE(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  sqlda* da = out ? out : in;
  if (!kmx::sci::descriptorFits(da, "isSS", ca)) return 2;
  if (_ValidateFeatureName(da, da) != 0) return 2;
  return withHandle(in, out, ca, "isSS", [](VexoCatalog& c) { c.ZvAddFeature(); });
}

KMX_API int32_t zVREMOVEFEATURE(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  sqlda* da = out ? out : in;
  if (!kmx::sci::descriptorFits(da, "isSS", ca)) return 2;
  if (_ValidateFeatureName(da, da) != 0) return 2;
  return withHandle(in, out, ca, "isSS", [](VexoCatalog& c) { c.ZvRemoveFeature(); });
}

KMX_API int32_t zVLISTFEATURES(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withHandle(in, out, ca, "isiSS", [](VexoCatalog& c) { c.ZvListFeatures(); });
}

KMX_API int32_t zVGETCATALOGINFO(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withHandle(in, out, ca, "issiiSS", [](VexoCatalog& c) { c.ZvGetCatalogInfo(); });
}

KMX_API int32_t zVCATALOGIMAGE(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withHandle(in, out, ca, "isSS", [](VexoCatalog& c) { c.ZvCatalogImage(); });
}

KMX_API int32_t zVUNCATALOGIMAGE(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withHandle(in, out, ca, "isSS", [](VexoCatalog& c) { c.ZvUncatalogImage(); });
}

KMX_API int32_t zVCATALOGCOLUMN(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withHandle(in, out, ca, "iSS", [](VexoCatalog& c) { c.ZvCatalogColumn(); });
}

KMX_API int32_t zVREANALYZECATALOG(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withHandle(in, out, ca, "isSS", [](VexoCatalog& c) { c.ZvReAnalyzeCatalog(); });
}

KMX_API int32_t zVCREATESAMPLER(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withNew<VexoSampler>(in, out, ca, "sssSS", [](VexoSampler& s) { s.ZvCreateSampler(); });
}

KMX_API int32_t zVDELETESAMPLER(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withNew<VexoSampler>(in, out, ca, "sSS", [](VexoSampler& s) { s.ZvDeleteSampler(); });
}

KMX_API int32_t zVLISTSAMPLER(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withNew<VexoSampler>(in, out, ca, "ssSS", [](VexoSampler& s) { s.ZvListSamplers(); });
}

KMX_API int32_t zVGETSAMPLERINFO(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withNew<VexoSampler>(in, out, ca, "sssiSS", [](VexoSampler& s) { s.ZvGetSamplerInfo(); });
}

KMX_API int32_t zVADDSAMPLE(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withNew<VexoSampler>(in, out, ca, "sissSS", [](VexoSampler& s) { s.ZvAddSample(); });
}

KMX_API int32_t zVREMOVESAMPLE(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withNew<VexoSampler>(in, out, ca, "siSS", [](VexoSampler& s) { s.ZvRemoveSample(); });
}

KMX_API int32_t zVLISTSAMPLEIDS(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withNew<VexoSampler>(in, out, ca, "sbSS", [](VexoSampler& s) { s.ZvListSampleIDs(); });
}

KMX_API int32_t zVGETSAMPLE(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return withNew<VexoSampler>(in, out, ca, "siisbSS", [](VexoSampler& s) { s.ZvGetSample(); });
}

// Writes "Got to debug" into <top>/trace/zvdebug.log (replacing it; never through a link) and
// "00000" and "Got to debug" into the message and code entries.
KMX_API int32_t zVDEBUG(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  sqlda* da = out ? out : in;
  if (!kmx::sci::descriptorFits(da, "isSS", ca)) return 2;
  const char* top = _bestGetMMTop();
  if (top && *top) {
    const std::string path = std::string(top) + "/trace/zvdebug.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0) {
        static const char kLine[] = "Got to debug\n";
        [[maybe_unused]] const ssize_t n = ::write(fd, kLine, sizeof kLine - 1);
      }
      ::close(fd);
    }
  }
  putText(da, 2, "00000");
  putText(da, 3, "Got to debug");
  return 2;
}

}  // extern "C"
