// cmdtable.cpp: the command table, the normalisation of a line, the dispatch, the shared
// checks and the sending of a request (see cmdtable.h).
#include "cmdtable.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <regex>

#include "clpmsg.h"
#include "frontend.h"
#include "msghelp.h"
#include "parsers.h"

namespace kmx::clp {

// Read only by process: after each command, if this is set and the command failed, process sets
// STOP.
bool ERRCHECK = false;
// Set only by process, when ERRCHECK is on and the command failed; nothing in this file clears it.
bool STOP = false;
// Set only by ProcessCommand when a request cannot be sent or its answer cannot be received;
// nothing here clears it, so one failure lasts for the rest of the run.
bool backEndFailed = false;
// Set by process when command 21 (MIGRATE DATABASE, also reached as MIGRATE DB) or 41
// (REDISTRIBUTE NODEGROUP) fails; like backEndFailed, it is never cleared here.
bool jobFailed = false;

namespace {
// Set when the front end refused the command at hand or its answer holds an error.
bool commandFailed = false;
}  // namespace

// The keyword of each command id; the back end dispatches on the same numbers.
const char* const cmdList[kCommandCount] = {
    "CONNECT TO",                    // 0
    "CONNECT RESET",                 // 1
    "ENABLE DATABASE",               // 2
    "ENABLE TABLE",                  // 3
    "ENABLE COLUMN",                 // 4
    "GET COLUMN ATTRIBUTES",         // 5
    "SET COLUMN ATTRIBUTES",         // 6
    "GET SERVER STATUS",             // 7
    "START SERVER",                  // 8
    "STOP SERVER",                   // 9
    "REORG TABLE",                   // 10
    "REORG DATABASE",                // 11
    "GET REFERENCED FILES",          // 12
    "GET INACCESSIBLE FILES",        // 13
    "TERMINATE",                     // 14
    "ACK",                           // 15
    "QUIT",                          // 16
    "GET EXTENDER STATUS",           // 17
    "DISABLE DATABASE",              // 18
    "DISABLE TABLE",                 // 19
    "DISABLE COLUMN",                // 20
    "MIGRATE DATABASE",              // 21
    "CREATE VEXO CATALOG",           // 22
    "OPEN VEXO CATALOG",             // 23
    "SET VEXO AUTOCATALOG",          // 24
    "CLOSE VEXO CATALOG",            // 25
    "DELETE VEXO CATALOG",           // 26
    "ADD VEXO FEATURE",              // 27
    "REMOVE VEXO FEATURE",           // 28
    "GET VEXO CATALOG INFORMATION",  // 29
    "GET VEXO CATALOG INFO",         // 30
    "CATALOG VEXO COLUMN FOR ALL",   // 31
    "CATALOG VEXO COLUMN FOR NEW",   // 32
    "CATALOG VEXO COLUMN",           // 33
    "CREATE VEXO SAMPLER",           // 34
    "DELETE VEXO SAMPLER",           // 35
    "GET VEXO SAMPLER INFORMATION",  // 36
    "GET VEXO SAMPLER INFO",         // 37
    "GET SERVER TYPE",               // 38
    "ENABLE SERVER",                 // 39
    "DISABLE SERVER",                // 40
    "REDISTRIBUTE NODEGROUP",        // 41
    "DISCONNECT SERVER",             // 42
    "GRANT",                         // 43
    "ATTACH TO",                     // 44
    "RECONNECT SERVER",              // 45
    "RQL",                           // 46
    "REVOKE",                        // 47
    "GETENV",                        // 48
};

// Indexed by the same command id as cmdList. Ids 5, 6, 15, 34 to 38 and 44 have an empty string,
// so no syntax text exists for them.
const char* const cmdSyntax[kCommandCount] = {
    "CONNECT TO database|server [USER user USING password]",
    "CONNECT RESET",
    "ENABLE DATABASE FOR extender_name[,extender_name...]\n"
    "  [WITH|USING [metadata_tabspace],[index_tabspace],[long_tabspace]]",
    "RQL OMX:\n  ENABLE TABLE table_name FOR extender_name[,extender_name...]\n"
    "    [WITH|USING [metadata_tabspace],[index_space],[long_space]]\nRQL OMX for ZMV5:\n"
    "  ENABLE TABLE table_name FOR extender_name\n    WITH|USING "
    "metadata_tabspace,[index_options],lob_tabspace\n"
    "    [,lobindexoptions]\n",
    "ENABLE COLUMN table_name column_name FOR [RQLVIDEO|RQLAUDIO|RQLIMAGE]",
    "",
    "",
    "GET SERVER STATUS [ALL] [NODENUM node_number]",
    "START SERVER [NODENUM node_number]",
    "STOP SERVER",
    "REORG TABLE table_name FOR extender_name[,extender_name...]",
    "REORG DATABASE [USER userid] FOR extender_name[,extender_name...]",
    "GET REFERENCED FILES IN table_name FOR extender_name[,extender_name...]\n"
    "GET REFERENCED FILES [USER userid] FOR extender_name[,extender_name...]",
    "GET INACCESSIBLE FILES IN table_name FOR extender_name[,extender_name...]\n"
    "GET INACCESSIBLE FILES [USER userid] FOR extender_name[,extender_name...]",
    "TERMINATE",
    "",
    "QUIT",
    "GET EXTENDER STATUS\nGET EXTENDER STATUS IN table_name\nGET EXTENDER STATUS COLUMN table_name "
    "column_name",
    "DISABLE DATABASE FOR extender_name[,extender_name...]",
    "DISABLE TABLE table_name FOR extender_name[,extender_name...]",
    "DISABLE COLUMN table_name column_name FOR extender_name",
    "MIGRATE DATABASE database-alias [USER username [USING password]]",
    "RQL OMX:\n  CREATE VEXO CATALOG table_name column_name [ ON | OFF ]\nRQL OMX for ZMV5:\n"
    "  CREATE VEXO CATALOG table_name column_name [OFF]\n"
    "    USING featuredata_tabspace[,indexoptions[,vexolog_tabspace[,indexoptions]]]\n",
    "OPEN VEXO CATALOG table_name column_name\n",
    "RQL OMX:\n  SET VEXO AUTOCATALOG { ON | OFF }\nRQL OMX for ZMV5:\n  SET VEXO AUTOCATALOG OFF\n",
    "CLOSE VEXO CATALOG\n",
    "DELETE VEXO CATALOG table_name column_name\n",
    "ADD VEXO FEATURE feature_name\n",
    "REMOVE VEXO FEATURE feature_name\n",
    "GET VEXO CATALOG INFORMATION\n",
    "GET VEXO CATALOG INFO\n",
    "CATALOG VEXO COLUMN FOR ALL\n",
    "CATALOG VEXO COLUMN FOR NEW\n",
    "CATALOG VEXO COLUMN FOR [ALL | NEW]\n",
    "",
    "",
    "",
    "",
    "",
    "ENABLE SERVER FOR extender_name[,extender_name[,extender_name]]\n  [WITH|USING "
    "metadata_tabspace[,indexoptions]]\n"
    " WLM ENVIRONMENT wlmname_1[,wlmname_2]\n  [EXTERNAL SECURITY RQL|USER]",
    "DISABLE SERVER FOR extender_name[,extender_name...]",
    "REDISTRIBUTE NODEGROUP nodegroup [CONTINUE]",
    "DISCONNECT SERVER FOR DATABASE dbname\n  DISCONNECT SERVER AT NODENUM node_number\n"
    "  DISCONNECT SERVER FOR DATABASE dbname AT NODENUM node_number",
    "GRANT [SELECT|UPDATE] FOR [ALL|extender_name] ON table_name\n   TO [PUBLIC| [USER] authorized_name]\n",
    "",
    "RECONNECT SERVER FOR DATABASE dbname\n  RECONNECT SERVER AT NODENUM node_number\n"
    "  RECONNECT SERVER FOR DATABASE dbname AT NODENUM node_number",
    "RQL",
    "REVOKE [SELECT|UPDATE] FOR [ALL|extender_name] ON table_name\n   FROM [PUBLIC | [USER] "
    "authorized_name]\n",
    "GETENV",
};

// Syntax lines for one form each of GET REFERENCED FILES, GET INACCESSIBLE FILES and GET EXTENDER
// STATUS. The cmdSyntax entries 12, 13 and 17 list every form of these commands together.
const char msgSyntaxGetReferencedFilesIn[] =
    "GET REFERENCED FILES IN table_name FOR extender_name[,extender_name...].";
const char msgSyntaxGetReferencedFilesFor[] = "GET REFERENCED FILES FOR extender_name[,extender_name...]";
const char msgSyntaxGetReferencedFilesUser[] =
    "GET REFERENCED FILES USER userid FOR extender_name[,extender_name...]";
const char msgSyntaxGetInaccessibleFilesIn[] =
    "GET INACCESSIBLE FILES IN table_name FOR extender_name[,extender_name...]";
const char msgSyntaxGetInaccessibleFilesFor[] = "GET INACCESSIBLE FILES FOR extender_name[,extender_name...]";
const char msgSyntaxGetInaccessibleFilesUser[] =
    "GET INACCESSIBLE FILES USER userid FOR extender_name[,extender_name...]";
const char msgSyntaxGetStatusTable[] = "GET EXTENDER STATUS IN table_name";
const char msgSyntaxGetStatusColumn[] = "GET EXTENDER STATUS COLUMN table_name column_name";

namespace {
// Pauses are found by comparing text with strcmp, not by pointer, so any entry that reads exactly
// ">>pause<<" makes displayCmdSyntax wait.
const char kPause[] = ">>pause<<";
}  // namespace

// Printed in order by displayCmdSyntax. The three kPause entries split the help into four screens,
// and the final nullptr is what ends the loop.
const char* const msgSyntaxAll[] = {
    "\n",
    "RQL OMX:  CONNECT TO dbname|servername [USER userid USING password]\nRQL OMX for ZMV/5: CONNECT TO "
    "servername\nCONNECT RESET\n\n",
    "RQL OMX:  ENABLE DATABASE FOR extender_name[,extender_name...] \n",
    "            [USING [metadata_space], [index_space], [long_space]]\n",
    "          DISABLE DATABASE FOR extender_name[,extender_name...]\n",
    "          ENABLE TABLE table_name FOR extender_name[,extender_name...]\n",
    "            [USING [metadata_space], [index_space], [long_space]]\n\n",
    "RQL OMX for ZMV/5: ENABLE SERVER FOR extender_name[,extender_name...]\n                       [WITH "
    "metadata_tabspace[,indexoptions]] \n                       WLM ENVIRONMENT wlmname_1[,wlmname_2] \n     "
    "   "
    "               [EXTERNAL SECURITY RQL|USER]\n",
    "                    DISABLE SERVER FOR extender_name[,extender_name...]\n",
    "                    ENABLE TABLE table_name FOR extender_name\n                       WITH|USING "
    "metadata_tabspace,[index_options], \n                       lob_tabspace[,lobindexoptions]\n",
    kPause,
    "ENABLE COLUMN table_name column_name FOR extender_name\n",
    "DISABLE TABLE table_name FOR extender_name[,extender_name...]\n",
    "DISABLE COLUMN table_name column_name FOR extender_name\n",
    "REORG TABLE table_name FOR extender_name[,extender_name...]\n",
    "REORG DATABASE [USER userid] FOR extender_name[,extender_name...]\n",
    "GET REFERENCED FILES IN table_name FOR extender_name[,extender_name...]\n",
    "GET REFERENCED FILES [USER userid] FOR extender_name[,extender_name...]\n",
    "GET INACCESSIBLE FILES IN table_name FOR extender_name[,extender_name...]\n",
    "GET INACCESSIBLE FILES [USER userid] FOR extender_name[,extender_name...]\n",
    "GET EXTENDER STATUS \nGET EXTENDER STATUS IN table_name\nGET EXTENDER STATUS COLUMN table_name "
    "column_name\n",
    "GRANT [SELECT|UPDATE] FOR [ALL|extender] ON table_name\n    TO [PUBLIC | [USER] authorized_name]\n",
    "REVOKE [SELECT|UPDATE] FOR [ALL|extender] ON table_name\n    FROM [PUBLIC | USER authorized_name]\n",
    kPause,
    "MIGRATE DATABASE database-alias [USER username [USING password]]\n",
    "RQL OMX:\n",
    "  CREATE VEXO CATALOG table_name column_name [ ON | OFF ]\n",
    "  SET VEXO AUTOCATALOG { ON | OFF }\n",
    "RQL OMX for ZMV5:\n  CREATE VEXO CATALOG table_name column_name [OFF]\n",
    "    USING featuredata_tabspace[,indexoptions[,vexolog_tabspace[,indexoptions]]]\n",
    "  SET VEXO AUTOCATALOG\n",
    "OPEN VEXO CATALOG table_name column_name\n",
    "SET VEXO AUTOCATALOG { ON | OFF }\n",
    "CLOSE VEXO CATALOG\n",
    "DELETE VEXO CATALOG table_name column_name\n",
    "ADD VEXO FEATURE feature_name\n",
    "REMOVE VEXO FEATURE feature_name\n",
    "GET VEXO CATALOG INFO\n",
    "CATALOG VEXO COLUMN [ FOR ALL | FOR NEW ]\n",
    kPause,
    "RQL OMX non-PXN:\n",
    "  START SERVER\n",
    "  STOP SERVER\n",
    "  GET SERVER STATUS [ALL|dbname]\n",
    "RQL OMX PXN:\n",
    "  DISCONNECT SERVER FOR DATABASE dbname AT NODENUM nodenum\n",
    "  DISCONNECT SERVER FOR DATABASE dbname\n",
    "  DISCONNECT SERVER AT NODENUM nodenum\n",
    "  RECONNECT  SERVER FOR DATABASE dbname AT NODENUM nodenum\n",
    "  RECONNECT  SERVER FOR DATABASE dbname\n",
    "  RECONNECT  SERVER AT NODENUM nodenum\n",
    "  GET SERVER STATUS [ALL] [NODENUM nodenum]\n",
    "QUIT\n",
    "TERMINATE\n",
    "\n",
    nullptr,
};

// Besides printing the message, this records a failure for the ERRCHECK and jobFailed logic in
// process.
void frontMsg(unsigned long n, std::initializer_list<const char*> inserts) {
  std::string m = Msg(n, inserts);
  // Position 7 is the severity letter of an identifier such as "KMX0067E: ". A message shorter
  // than 8 characters, including the empty text Msg returns when the catalogue gives nothing,
  // never marks a failure.
  if (m.size() > 7 && m[7] == 'E') commandFailed = true;
  Out(m);
}

// The keyword must have at least length characters. Examples with length 10 and "CONNECT TO":
// "connect to db1" gives 1, "CONNECT TO" gives 0, and "CONNECT TOX" gives -1.
int kmxcmp(const char* text, const char* keyword, size_t length) {
  // Checking the length first keeps both the loop and the read of text[length] within the string.
  if (std::strlen(text) < length) return -1;
  for (size_t i = 0; i < length; ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) !=
        std::toupper(static_cast<unsigned char>(keyword[i])))
      return -1;
  }
  // Only a single blank counts as a word end, so kmxcmp relies on GetRidBlanks having already
  // turned tabs into blanks.
  if (text[length] == '\0') return 0;
  return text[length] == ' ' ? 1 : -1;
}

// Works in place, one character at a time. A blank is written only when it is the last of a run,
// is not next to a full stop, has at least two characters before it in src, and does not follow a
// blank or a comma. Examples: "SCH . TAB" becomes "SCH.TAB", and "? ENABLE" becomes "?ENABLE"
// because the blank has index 1.
int GetRidBlanks(char* text) {
  for (char* p = text; *p; ++p)
    if (*p == '\t') *p = ' ';
  const char* src = text;
  while (*src == ' ') ++src;
  // In this case text is returned as it is, apart from tabs that have already become blanks.
  if (*src == '\0') return 2;
  std::string copy;
  try {
    copy.reserve(std::strlen(src));
  } catch (const std::bad_alloc&) {
    Out("Memory allocation error.\n");
    return 1;
  }
  // Needs at least 10 characters so that the name has a word before it. For example, "FOR RQLIMAGE
  // , RQLAUDIO" becomes "FOR RQLIMAGE,RQLAUDIO", while "TAB1 , X" keeps its blank before the comma
  // and gives "TAB1 ,X".
  auto endsWithExtender = [&] {
    if (copy.size() < 10) return false;
    std::string last = copy.substr(copy.size() - 8);
    for (auto& c : last) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return last == "rqlimage" || last == "rqlaudio" || last == "rqlvideo";
  };
  // True after a blank or a comma has been handled; while true, any later blank is dropped, so
  // nothing follows a comma.
  bool mark = false;
  for (size_t i = 0; src[i]; ++i) {
    char c = src[i];
    if (c == ' ') {
      if (src[i + 1] == ' ') continue;  // only the last blank of a run counts
      // A blank before a comma is dropped only when the text so far ends in one of the three
      // extender names, compared in any case.
      if (src[i + 1] == ',' && endsWithExtender()) continue;
      if (src[i + 1] != '.' && (i == 0 || src[i - 1] != '.') && i >= 2 && !mark) copy += ' ';
      mark = true;
    } else if (c == ',') {
      // A comma is appended, or replaces the blank when the copy ends in ", ". Either way the copy
      // never grows faster than src.
      if (copy.size() >= 2 && copy[copy.size() - 2] == ',' && copy.back() == ' ')
        copy.back() = ',';
      else
        copy += ',';
      mark = true;
    } else {
      copy += c;
      mark = false;
    }
  }
  // Drops the one blank a trailing run of blanks can leave behind.
  if (!copy.empty() && copy.back() == ' ') copy.pop_back();
  // The copy is never longer than src, which lies inside text, so writing it back with its
  // terminator stays within the buffer.
  std::memcpy(text, copy.c_str(), copy.size() + 1);
  return 0;
}

// Marking the failure here lets a syntax error stop a script when ERRCHECK is on, just like an E
// message does.
void correctSyntax(const char* command, const char* syntax) {
  commandFailed = true;
  Out(MsgBody(60, {command}));
  Out(std::string(syntax) + "\n");
}

// The prompt is printed without its identifier and flushed so that it shows before the read
// blocks. The line that is read is thrown away.
void waitEnter() {
  Out("\n" + MsgBody(257));
  std::fflush(stdout);
  std::string line;
  // Always reads standard input through the front end's console reader, even when the commands
  // come from a file.
  ReadConsoleLine(&line);
  Out("\n");
}

// The list must end with nullptr. Entries equal to kPause are not printed; they call waitEnter
// instead.
void displayCmdSyntax(const char* const* list) {
  for (; *list; ++list) {
    if (std::strcmp(*list, kPause) == 0)
      waitEnter();
    else
      Out(*list);
  }
}

// The answer is read only when the request was sent and is not TERMINATE. resp starts
// value-initialised, so the later checks see no error in an answer that was never received.
int ProcessCommand(KMX_CMD_STRUCT* req) {
  int result = 0;
  MSGBUFF resp{};
  if (SendRequest(req) < 0) {
    result = 1;
  } else if (req->command_id == kTerminateRequest) {
    CleanUpCLP();
    WaitForDaemonGoAway();
    RemoveSessionLock();
  } else if (RecvResponse(&resp) < 0) {
    result = 1;
  }
  if (result == 1) {
    commandFailed = true;
    backEndFailed = true;
    return 1;
  }
  // An answer that holds an error message or an SQLCA error text counts for ERRCHECK.
  static const std::regex failure("KMX[0-9]{4}E:|SQL[0-9]{4,5}N");
  // Matches identifiers such as "KMX0067E:" or "SQL0204N" anywhere in the answer. A message of
  // severity W, such as "KMX0067W:", does not match.
  if (std::regex_search(resp.msgtext, failure)) commandFailed = true;
  // Id 3 is ENABLE TABLE. The value 3 is returned only when its sql field holds exactly one blank
  // and the answer is exactly "---"; the answer is not checked for an error message in a way that
  // changes this.
  if (req->command_id == 3 && std::strcmp(req->scrivel_ext.sql, " ") == 0 &&
      std::strcmp(resp.msgtext, "---") == 0)
    return 3;
  return 0;
}

// Only the first full stop splits the name, so for "A.B.C" the table part is "B.C". Without a full
// stop the schema length is 0.
int CheckTableName(const char* name) {
  const char* dot = std::strchr(name, '.');
  size_t schema = dot ? static_cast<size_t>(dot - name) : 0;
  size_t table = dot ? std::strlen(dot + 1) : std::strlen(name);
  // Message 496 is for a schema over 30, a table over 128, or an empty table part such as "S.".
  // Smaller names over 8 or 18 characters get 495, so "LONGSCHEMA.T" (schema length 10) gets 495.
  if (schema > 30 || table > 128 || table == 0) {
    frontMsg(496);
    return 2;
  }
  if (schema > 8 || table > 18) {
    frontMsg(495);
    return 2;
  }
  return 0;
}

// Uses the same two levels as CheckTableName: 1 to 18 characters pass, 19 to 30 get 495, and 0 or
// more than 30 get 496.
int CheckColumn(const char* name) {
  size_t n = std::strlen(name);
  if (n == 0 || n > 30) {
    frontMsg(496);
    return 2;
  }
  if (n > 18) {
    frontMsg(495);
    return 2;
  }
  return 0;
}

// A qualified name with exactly one full stop passes when each side has at most 8 characters; its
// content is not checked, so even "." passes. A second full stop fails.
int CheckExtender(const char* word) {
  const char* dot = std::strchr(word, '.');
  if (dot) {
    if (std::strchr(dot + 1, '.')) return 2;
    return (dot - word > 8 || std::strlen(dot + 1) > 8) ? 2 : 0;
  }
  // Compares only up to the first blank, so "rqlimage extra" passes.
  std::string w(word, std::strcspn(word, " "));
  for (auto& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return (w == "RQLIMAGE" || w == "RQLAUDIO" || w == "RQLVIDEO") ? 0 : 2;
}

// Always returns 2, so callers can return its result directly.
int DisplayExtenderError(const char* name) {
  frontMsg(59, {name});
  return 2;
}

// Reports only the first item that fails. Empty items from a leading or trailing comma are
// skipped. For example, "RQLIMAGE,foo" prints message 59 with "foo".
int DecodeExtenderName(const char* list) {
  // A doubled comma is reported with an empty insert before any item is checked.
  if (std::strstr(list, ",,")) return DisplayExtenderError("");
  std::string all(list);
  size_t start = 0;
  // Using <= lets a trailing comma give one last empty item, which is skipped before the npos
  // break ends the loop.
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty() && CheckExtender(item.c_str()) != 0) return DisplayExtenderError(item.c_str());
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return 0;
}

// Either pointer may be null and is then skipped. Both lengths are checked before anything is
// copied, so a password that is too long leaves the user field unwritten as well.
int CheckUserPwd(const char* user, const char* pw, KMX_CMD_STRUCT* req) {
  if (user && std::strlen(user) > 30) {
    frontMsg(65, {user, "USER"});
    return 2;
  }
  if (pw && std::strlen(pw) > 30) {
    // The password itself is not shown.
    frontMsg(66, {"********", "USING"});
    return 2;
  }
  // snprintf stops at the size of the field and always terminates the text.
  if (user) std::snprintf(req->scrivel_ext.user, sizeof req->scrivel_ext.user, "%s", user);
  if (pw) std::snprintf(req->scrivel_ext.pw, sizeof req->scrivel_ext.pw, "%s", pw);
  return 0;
}

// Inverted result: 0 means every character is a digit, 1 means not. An empty string gives 0.
int numeric(const char* text) {
  for (; *text; ++text)
    if (!std::isdigit(static_cast<unsigned char>(*text))) return 1;
  return 0;
}

// Same inverted result as numeric. Bytes of 0x80 and above always fail, whatever the locale says,
// and an empty string gives 0.
int alphanumeric(const char* text) {
  for (; *text; ++text) {
    unsigned char c = static_cast<unsigned char>(*text);
    if (c >= 0x80 || !std::isalnum(c)) return 1;
  }
  return 0;
}

// to needs room for strlen(from) + 1 bytes; from and to may be the same buffer.
void AllUpper(const char* from, char* to) {
  for (; *from; ++from, ++to) *to = static_cast<char>(std::toupper(static_cast<unsigned char>(*from)));
  *to = '\0';
}

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Bytes of 0x80 and above never count, so they end a word in GetPossiblyQualifiedWord.
bool isAlphabetDotUnderscore(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u < 0x80 && std::isalnum(u)) || c == '.' || c == '_';
}

// A null pointer counts as nothing left over.
bool NoRemainingJunk(const char* text) {
  if (!text) return true;
  for (; *text; ++text)
    if (!isWhiteSpace(*text)) return false;
  return true;
}

// When the first character after the white space cannot be part of a word (a comma, for example),
// n is 0: word stays empty and the pointer to that character is returned, not null.
const char* GetPossiblyQualifiedWord(const char* text, char* word, size_t size, bool* tooLong) {
  if (tooLong) *tooLong = false;
  if (size) word[0] = '\0';
  if (!text) return nullptr;
  while (isWhiteSpace(*text)) ++text;
  if (*text == '\0') return nullptr;
  size_t n = 0;
  while (isAlphabetDotUnderscore(text[n])) ++n;
  // The terminator must fit too. For example, with size 9, "SCHEMA.TAB" (10 characters) sets
  // *tooLong; a size of 0 always does.
  if (n + 1 > size) {
    if (tooLong) *tooLong = true;
    return nullptr;
  }
  std::memcpy(word, text, n);
  word[n] = '\0';
  // Points at the first character after the word, ready for the next call.
  return text + n;
}

// Counts bytes, so a 25-byte text gives its last 20 bytes.
std::string GetLast20Bytes(const std::string& text) {
  return text.size() > 20 ? text.substr(text.size() - 20) : text;
}

// Only the first " USING " is handled, in any case. For example, "CONNECT TO db USER u USING pw"
// becomes "CONNECT TO db USER u USING ********". A USING at the very end gives 0 from kmxcmp, so
// nothing is hidden.
std::string echoText(const std::string& line) {
  bool secretCommand = kmxcmp(line.c_str(), "CONNECT TO", 10) >= 0 ||
                       kmxcmp(line.c_str(), "MIGRATE DATABASE", 16) >= 0 ||
                       kmxcmp(line.c_str(), "MIGRATE DB", 10) >= 0;
  if (!secretCommand) return line;
  std::string out = line;
  size_t pos = 0;
  while ((pos = out.find(' ', pos)) != std::string::npos) {
    if (kmxcmp(out.c_str() + pos + 1, "USING", 5) == 1) {
      // pos is the blank before USING, so pos + 7 skips " USING " and lands on the password.
      size_t start = pos + 7, end = out.find(' ', start);
      out.replace(start, end == std::string::npos ? std::string::npos : end - start, "********");
      break;
    }
    ++pos;
  }
  return out;
}

namespace {

// Lets a parser that takes only the text sit in kParsers; the command id it is passed is dropped.
template <short (*F)(char*)>
short noId(char* text, int) {
  return F(text);
}

// Returning 0 lets the input loop go on. Only an E severity of message 395 marks the command as
// failed.
short refused(char*, int) {
  frontMsg(395);
  return 0;
}

// The parser of each command id; null for ids that are never looked up.
short (*const kParsers[kCommandCount])(char*, int) = {
    noId<ProcessConnect>,               // 0
    noId<ProcessConnectReset>,          // 1
    noId<ProcessEnableDatabase>,        // 2
    noId<ProcessEnableTable>,           // 3
    noId<ProcessEnableColumn>,          // 4
    refused,                            // 5
    refused,                            // 6
    ProcessGetServerStatus,             // 7
    noId<ProcessStartServer>,           // 8
    ProcessStopServer,                  // 9
    noId<ProcessReorgTable>,            // 10
    noId<ProcessReorgDatabase>,         // 11
    noId<ProcessGetReferencedFiles>,    // 12
    noId<ProcessGetInaccessibleFiles>,  // 13
    noId<ProcessTerminate>,             // 14
    refused,                            // 15
    noId<ProcessQuit>,                  // 16
    noId<ProcessGetExtenderStatus>,     // 17
    ProcessDisableDatabase,             // 18
    noId<ProcessDisableTable>,          // 19
    noId<ProcessDisableColumn>,         // 20
    noId<ProcessMigrateDatabase>,       // 21
    noId<ProcessCreateVexoCatalog>,     // 22
    noId<ProcessOpenVexoCatalog>,       // 23
    noId<ProcessSetVexoAutoAnalyze>,    // 24
    noId<ProcessCloseVexoCatalog>,      // 25
    noId<ProcessDeleteVexoCatalog>,     // 26
    noId<ProcessAddVexoFeature>,        // 27
    noId<ProcessRemoveVexoFeature>,     // 28
    noId<ProcessGetVexoCatalogInfo>,    // 29
    noId<ProcessGetVexoCatalogInfo>,    // 30
    ProcessAnalyzeVexoCatalog,          // 31
    ProcessAnalyzeVexoCatalog,          // 32
    ProcessAnalyzeVexoCatalog,          // 33
    nullptr,                            // 34
    nullptr,                            // 35
    nullptr,                            // 36
    nullptr,                            // 37
    refused,                            // 38
    noId<ProcessEnableServer>,          // 39
    ProcessDisableDatabase,             // 40
    noId<ProcessRedistribute>,          // 41
    ProcessDisconnectServer,            // 42
    ProcessGrantRevoke,                 // 43
    noId<ProcessAttachToSubSystem>,     // 44
    ProcessDisconnectServer,            // 45
    refused,                            // 46
    ProcessGrantRevoke,                 // 47
    noId<ProcessGetEnv>,                // 48
};

}  // namespace

// The numbers of the jobs that may end part way (cmdList): their next run finishes them.
constexpr int kMigrateDatabase = 21, kRedistributeNodegroup = 41;

// commandFailed is reset for each line, so ERRCHECK and jobFailed react only to this command.
short process(char* text) {
  commandFailed = false;
  short result = 0;
  // Running out of memory leaves commandFailed false, so ERRCHECK does not stop the input for it.
  if (GetRidBlanks(text) == 1) return 0;
  if (text[0] == '\0') return 0;
  // Help requests return before the ERRCHECK step, so they never set STOP.
  if (text[0] == '?') {
    if (text[1] == '\0' || std::strcmp(text + 1, "\n") == 0) {
      displayCmdSyntax(msgSyntaxAll);
    } else {
      char* rest = text + 1;
      while (*rest == ' ') ++rest;
      displayCmd(rest);
    }
    return 0;
  }
  int id = -1;
  char* args = nullptr;
  // The first match in id order wins. This puts 31 and 32 before 33: otherwise "CATALOG VEXO
  // COLUMN FOR ALL" would match 33 with "FOR ALL" as its arguments.
  for (int i = 0; i < kCommandCount && id < 0; ++i) {
    // Ids 34 to 37 have no parser, so their keywords fall through to message 67.
    if (!kParsers[i]) continue;
    size_t len = std::strlen(cmdList[i]);
    int r = kmxcmp(text, cmdList[i], len);
    if (r >= 0) {
      id = i;
      // Skips the keyword and the single blank GetRidBlanks left. When r is 0, args points at the
      // terminator, giving an empty string.
      args = text + len + (r == 1 ? 1 : 0);
    }
  }
  // MIGRATE DB is not in cmdList; it is tried only after every listed keyword and then runs as
  // command 21.
  if (id < 0) {
    int r = kmxcmp(text, "MIGRATE DB", 10);
    if (r >= 0) {
      id = kMigrateDatabase;
      args = text + 10 + (r == 1 ? 1 : 0);
    }
  }
  // Parsers shared by several ids (18 and 40, 31 to 33, 42 and 45, 43 and 47) get the id so they
  // can tell the commands apart.
  if (id < 0) {
    frontMsg(67);
  } else {
    result = kParsers[id](args, id);
  }
  // STOP is set only here; the input loop reads it and, with ERRCHECK off, clears it again.
  if (ERRCHECK && commandFailed) STOP = true;
  // Covers both local refusals and E messages or SQL errors in the answer, since each of these
  // sets commandFailed.
  if (commandFailed && (id == kMigrateDatabase || id == kRedistributeNodegroup)) jobFailed = true;
  return result;
}

}  // namespace kmx::clp
