// catalog_request.cpp: the executor's catalog and sampler requests (codes 23 to 35): a
// CatalogServer on the stack for the request, its operation when it was built, and the
// reply in every case.
#include "catalog_server.h"
#include "use_sql_transaction.h"

namespace {

// Which constructor a request uses and which operation it runs.
struct CatalogRequest {
  long code;
  bool fromPacket;  // the constructor reads table and column and opens the column's catalog
  void (CatalogServer::*operation)(CommPacket*);
};

const CatalogRequest kCatalogRequests[] = {
    {ZVADDFEATURE, true, &CatalogServer::addFeature},
    {ZVCREATECATALOG, false, &CatalogServer::createCatalog},
    {ZVDELETECATALOG, true, &CatalogServer::deleteCatalog},
    {ZVSETCOLATTRS, true, &CatalogServer::setColAttrs},
    {ZVREMOVEFEATURE, true, &CatalogServer::removeFeature},
    {ZVCATALOGIMAGE, true, &CatalogServer::catalogImage},
    {ZVUNCATALOGIMAGE, true, &CatalogServer::unCatalogImage},
    {ZVCATALOGCOLUMN, true, &CatalogServer::catalogColumn},
    {ZVREANALYZECATALOG, true, &CatalogServer::reAnalyzeCatalog},
    {ZVCREATESAMPLER, false, &CatalogServer::createSampler},
    {ZVDELETESAMPLER, false, &CatalogServer::deleteSampler},
    {ZVADDSAMPLE, false, &CatalogServer::addSample},
    {ZVREMOVESAMPLE, false, &CatalogServer::removeSample},
};

}  // namespace

void USESqlTransaction::catalogRequest(CommPacket* p) {
  // Every request starts from 0 and an empty text, so that no reply repeats the code of
  // the request before it.
  _rc = 0;
  VexoMessageParms = IString();
  const CatalogRequest* request = nullptr;
  for (const CatalogRequest& r : kCatalogRequests)
    if (r.code == p->code()) request = &r;
  if (!request) {
    _rc = static_cast<short>(kRcMalformedRequest);
    sendResponse();
    return;
  }
  if (!theDatabaseConnection) {
    // The catalog requests are served on a connection the client asked for with CONNECT.
    CommPacket* r = new CommPacket(RETURN_CODE, kCommBlockSize);
    r->add(static_cast<long>(kRcCatalogNoConnection));
    r->add(IString());
    send(r);
    return;
  }
  noteWork();
  if (request->fromPacket) {
    CatalogServer server(this, p);
    if (server.constructionError() == 0) (server.*(request->operation))(p);
  } else {
    CatalogServer server(this);
    if (server.constructionError() == 0) (server.*(request->operation))(p);
  }
  sendResponse();
}
