// parsers.h: one parser per command of the front end. Each takes the text after the
// keyword, checks it, fills a zeroed request and sends it.
#ifndef KMX_COMMAND_PARSERS_H
#define KMX_COMMAND_PARSERS_H

namespace kmx::clp {

// Each parser returns a short status code. The parsers that take a second int argument get a
// number besides the text after the keyword.
short ProcessConnect(char* text);
short ProcessConnectReset(char* text);
short ProcessEnableDatabase(char* text);
short ProcessEnableTable(char* text);
short ProcessEnableColumn(char* text);
short ProcessGetServerStatus(char* text, int id);
short ProcessStartServer(char* text);
short ProcessStopServer(char* text, int id);
short ProcessReorgTable(char* text);
short ProcessReorgDatabase(char* text);
short ProcessGetReferencedFiles(char* text);
short ProcessGetInaccessibleFiles(char* text);
short ProcessTerminate(char* text);
short ProcessQuit(char* text);
short ProcessGetExtenderStatus(char* text);
short ProcessDisableDatabase(char* text, int id);
short ProcessDisableTable(char* text);
short ProcessDisableColumn(char* text);
short ProcessMigrateDatabase(char* text);
short ProcessCreateVexoCatalog(char* text);
short ProcessOpenVexoCatalog(char* text);
short ProcessSetVexoAutoAnalyze(char* text);
short ProcessCloseVexoCatalog(char* text);
short ProcessDeleteVexoCatalog(char* text);
short ProcessAddVexoFeature(char* text);
short ProcessRemoveVexoFeature(char* text);
short ProcessGetVexoCatalogInfo(char* text);
short ProcessAnalyzeVexoCatalog(char* text, int id);
short ProcessEnableServer(char* text);
short ProcessRedistribute(char* text);
short ProcessDisconnectServer(char* text, int id);
short ProcessGrantRevoke(char* text, int id);
short ProcessAttachToSubSystem(char* text);
short ProcessGetEnv(char* text);

}  // namespace kmx::clp

#endif
