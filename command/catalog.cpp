// catalog.cpp: the back end's image-query catalog commands (ids 22 to 33) and GRANT/REVOKE,
// through the catalog administration API. At most one catalog is open per session, kept
// across requests until CLOSE, another OPEN, CONNECT, CONNECT RESET or TERMINATE.
#include <cstdio>
#include <cstring>
#include <string>

#include "backend.h"
#include "clpmsg.h"
#include "kmximage.h"
#include "kmxzvapi.h"

namespace kmx::clpb {

namespace {

ZvCatalogHandle catalogHandle = 0;

bool CatalogIsOpen() { return catalogHandle != 0; }

int32_t lastSqlcode() {
  int32_t sqlcode = 0;
  char text[KMX_MEDIA_ERROR_SIZE];
  DBiGetError(&sqlcode, text);
  return sqlcode;
}

// The answer to a handle that names no catalog (KMX0179E).
constexpr int32_t kHandleNotValid = 179;
// The answer to a catalog that cannot be opened (KMX0177E), with the catalog's name.
constexpr int32_t kCatalogNotOpened = 177;

// The catalog a handle names: the handle is its number.
std::string catalogName(ZvCatalogHandle handle) { return "Q" + std::to_string(handle); }

// After a call on the open catalog: this session opened it, so a handle that names no catalog any
// more had its catalog deleted since (by its column's disable, or a DELETE VEXO CATALOG of another
// session). The session's catalog is closed, and the answer is the catalog's own, 177 naming it,
// as a call that met the deletion while it ran answers.
int16_t catalogGone(int16_t rc) {
  if (rc == 0 || lastSqlcode() != kHandleNotValid) return rc;
  const std::string name = catalogName(catalogHandle);
  catalogHandle = 0;
  _dbiSetError(kCatalogNotOpened, msg(kCatalogNotOpened, {name.c_str()}).c_str());
  return rc;
}

// Ends the unit of work and answers: the success message, or the error text after a rollback.
void finish(int16_t rc, const char* command) {
  commit(rc);
  if (rc == 0)
    display(msg(55, {command}));
  else
    ShowClientError(rc);
}

bool needCatalog() {
  if (CatalogIsOpen()) return true;
  display(msg(142));
  commit(0);
  return false;
}

// Closes the open catalog. verbose 0: no messages; 1: KMX0142E when none is open and the
// success message; 2: the success message only when a catalog was closed. A catalog deleted since
// it was opened is closed all the same: CLOSE says that it is gone (177 naming it), the closes of
// CONNECT, CONNECT RESET and TERMINATE say nothing of it.
void DoProcessCloseVexoCatalog(int verbose) {
  if (!CatalogIsOpen()) {
    if (verbose == 1) display(msg(142));
    commit(0);
    return;
  }
  int16_t rc = ZvCloseCatalog(catalogHandle);
  const bool gone = rc != 0 && lastSqlcode() == kHandleNotValid;
  rc = catalogGone(rc);
  catalogHandle = 0;
  commit(rc);
  if (rc != 0) {
    if (verbose == 1 || (verbose == 2 && !gone)) ShowClientError(rc);
  } else if (verbose) {
    display(msg(55, {"CLOSE VEXO CATALOG"}));
  }
}

void ProcessCreateVexoCatalog(KMX_CMD_STRUCT* req) {
  const auto& v = req->vexo_ext;
  finish(ZvCreateCatalog(v.table, v.column, v.flag, req->scrivel_ext.tablespace), "CREATE VEXO CATALOG");
}

void ProcessOpenVexoCatalog(KMX_CMD_STRUCT* req) {
  const auto& v = req->vexo_ext;
  DoProcessCloseVexoCatalog(0);
  int16_t rc = ZvOpenCatalog(v.table, v.column, 2, &catalogHandle);
  if (rc != 0 && lastSqlcode() != 0) rc = ZvOpenCatalog(v.table, v.column, 1, &catalogHandle);
  if (rc != 0) catalogHandle = 0;  // a failed open leaves no catalog open
  finish(rc, "OPEN VEXO CATALOG");
}

void ProcessSetVexoAutoAnalyze(KMX_CMD_STRUCT* req) {
  if (needCatalog())
    finish(catalogGone(ZvSetAutoCatalog(catalogHandle, req->vexo_ext.flag)), "SET VEXO AUTOCATALOG");
}

void ProcessCloseVexoCatalog(KMX_CMD_STRUCT*) { DoProcessCloseVexoCatalog(1); }

void ProcessDeleteVexoCatalog(KMX_CMD_STRUCT* req) {
  finish(ZvDeleteCatalog(req->vexo_ext.table, req->vexo_ext.column), "DELETE VEXO CATALOG");
}

void ProcessAddVexoFeature(KMX_CMD_STRUCT* req) {
  if (needCatalog())
    finish(catalogGone(ZvAddFeature(catalogHandle, req->vexo_ext.feature)), "ADD VEXO FEATURE");
}

void ProcessRemoveVexoFeature(KMX_CMD_STRUCT* req) {
  if (needCatalog())
    finish(catalogGone(ZvRemoveFeature(catalogHandle, req->vexo_ext.feature)), "REMOVE VEXO FEATURE");
}

void ProcessGetVexoCatalogInfo(KMX_CMD_STRUCT*) {
  if (!needCatalog()) return;
  ZvCatalogInfo info{};
  int16_t rc = catalogGone(ZvGetCatalogInfo(catalogHandle, &info));
  if (rc != 0) {
    commit(rc);
    ShowClientError(rc);
    return;
  }
  std::string count = std::to_string(info.featureCount);
  std::string text = clp::MsgBody(143, {info.columnName, info.tableName, info.autoCatalog ? "ON" : "OFF"}) +
                     clp::MsgBody(292, {count.c_str()});
  if (info.featureCount > 0) {
    char names[2001] = "";
    int32_t n = 1;
    int16_t lrc = catalogGone(ZvListFeatures(catalogHandle, 2000, &n, names));
    if (lrc != 0 && lastSqlcode() != 0) {
      display(text);
      commit(lrc);
      ShowClientError(lrc);
      return;
    }
    if (lrc == 0) text += " " + std::string(names, strnlen(names, 2000));
  }
  display(text + "\n");
  finish(0, "GET VEXO CATALOG INFO");
}

void ProcessAnalyzeVexoCatalog(KMX_CMD_STRUCT* req) {
  if (!needCatalog()) return;
  bool onlyNew = std::strncmp(req->vexo_ext.scope, "NEW", sizeof req->vexo_ext.scope) == 0;
  int16_t rc = catalogGone(onlyNew ? ZvCatalogColumn(catalogHandle) : ZvReCatalogColumn(catalogHandle));
  if (rc != 0) {
    // SQLCODE 175 (some images were not found) keeps the work done; the text is shown.
    commit(lastSqlcode() == 175 ? 0 : rc);
    ShowClientError(rc);
    return;
  }
  finish(0, onlyNew ? "CATALOG VEXO COLUMN FOR NEW" : "CATALOG VEXO COLUMN FOR ALL");
}

// The handler of each catalog request.
struct Row {
  int id;
  void (*handler)(KMX_CMD_STRUCT*);
};
const Row kCatalogRows[] = {
    {22, ProcessCreateVexoCatalog},  {23, ProcessOpenVexoCatalog},    {24, ProcessSetVexoAutoAnalyze},
    {25, ProcessCloseVexoCatalog},   {26, ProcessDeleteVexoCatalog},  {27, ProcessAddVexoFeature},
    {28, ProcessRemoveVexoFeature},  {29, ProcessGetVexoCatalogInfo}, {30, ProcessGetVexoCatalogInfo},
    {31, ProcessAnalyzeVexoCatalog}, {32, ProcessAnalyzeVexoCatalog}, {33, ProcessAnalyzeVexoCatalog},
};

}  // namespace

void CloseCatalogQuietly() { DoProcessCloseVexoCatalog(2); }
void CloseCatalogSilently() { DoProcessCloseVexoCatalog(0); }

bool DoCatalogCommand(KMX_CMD_STRUCT* req) {
  for (const auto& row : kCatalogRows) {
    if (row.id == req->command_id) {
      row.handler(req);
      return true;
    }
  }
  return false;
}

void ProcessGrantExtender(KMX_CMD_STRUCT* req) {
  const auto& r = req->scrivel_ext;
  const char* action = req->command_id == 43 ? "GRANT" : "REVOKE";
  int16_t rc = ZvGrantForExtender(action, r.priv, r.extender, r.table, r.grantee);
  std::string text;
  if (rc == 0) {
    text = msg(400);
  } else {
    int32_t sqlcode = 0;
    char buf[KMX_MEDIA_ERROR_SIZE] = "";
    DBiGetError(&sqlcode, buf);
    text = std::string(buf) + "\n";
  }
  commit(rc);
  display(text);
}

}  // namespace kmx::clpb
