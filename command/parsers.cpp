// parsers.cpp: the front end's command parsers. Each checks the words after the keyword,
// prints a message and stops at the first fault, else fills a zeroed request and sends it
// with ProcessCommand. Commands that name a list of extenders send one request per item.
#include "parsers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clpmsg.h"
#include "cmdtable.h"

namespace kmx::clp {

namespace {

constexpr char kDefaultSchema[] = "TAVOSYS";

// Zeroes the whole 1,100-byte union so every field a parser does not fill stays zero, as the
// request record requires. It then sets command_id, the first member that every view shares.
KMX_CMD_STRUCT newRequest(int id) {
  KMX_CMD_STRUCT r;
  std::memset(&r, 0, sizeof r);
  r.command_id = id;
  return r;
}

// Copies text into a field of width bytes (texts are checked before; a longer one is cut).
template <size_t N>
void put(char (&field)[N], const std::string& text) {
  // At most N-1 bytes are copied, so the terminator always fits. For the 9-byte extender field,
  // "ABCDEFGHIJ" becomes "ABCDEFGH". strlen on c_str also stops at an embedded NUL.
  const size_t n = std::min(std::strlen(text.c_str()), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// Case-insensitive whole-word comparison: the lengths must match first, so "FO" never equals
// "FOR". A missing word, which is empty, never equals a keyword.
bool ieq(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Works on its own copy and returns it upper-cased; the cast to unsigned char keeps toupper
// defined for bytes above 127.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The first n blank-separated words of text (missing ones empty); *rest gets what follows
// the n-th word.
std::vector<std::string> words(const char* text, size_t n, std::string* rest = nullptr) {
  // Always returns exactly n strings, split on blanks only and not on tabs; null text counts as
  // empty. For example, words(" A  B C", 2, &rest) gives {"A","B"} and rest "C". Parsers ask for
  // one word more than a form allows and reject the command when that extra word is not empty.
  std::vector<std::string> w(n);
  const char* p = text ? text : "";
  for (size_t i = 0; i < n; ++i) {
    while (*p == ' ') ++p;
    const char* e = p;
    while (*e && *e != ' ') ++e;
    w[i].assign(p, e);
    p = e;
  }
  while (*p == ' ') ++p;
  if (rest) *rest = p;
  return w;
}

// Splits on commas and drops empty pieces, so "A,,B" gives {"A","B"} and an empty list gives no
// items. A parser that sends nothing for an empty list therefore returns 0 from perItem.
std::vector<std::string> items(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Fills extenderSchema and extender from an item: "schema.name" is split, a plain name
// gets the default schema.
void splitExtender(const std::string& item, KMX_CMD_STRUCT* r) {
  // Splits at the first dot only: "S.X.Y" gives schema "S" and extender "X.Y". Each part is cut by
  // put to its field width (8 characters).
  size_t dot = item.find('.');
  if (dot == std::string::npos) {
    put(r->scrivel_ext.extenderSchema, kDefaultSchema);
    put(r->scrivel_ext.extender, item);
  } else {
    put(r->scrivel_ext.extenderSchema, item.substr(0, dot));
    put(r->scrivel_ext.extender, item.substr(dot + 1));
  }
}

// Prints the command's correct syntax and returns 0, so "return syntax(id)" ends a parser with
// result 0.
short syntax(int id) {
  correctSyntax(cmdList[id], cmdSyntax[id]);
  return 0;
}

// Message 56 for an empty item in a list.
bool emptyItem(const std::string& list) {
  // Only a doubled comma is caught here; a leading or trailing comma passes and items simply drops
  // the empty piece.
  if (list.find(",,") == std::string::npos) return false;
  frontMsg(56, {",", ","});
  return true;
}

// Sends one request per item, filled by fill; stops after the first result other than 0
// unless every item is to be sent.
template <class Fill>
short perItem(const std::string& list, bool sendAll, Fill fill) {
  // Each item's request is rebuilt from nothing by fill. The result returned is the last request's
  // result: with sendAll false it is the first nonzero result or 0; with sendAll true, results
  // 0,3,0 return 0.
  short result = 0;
  for (const auto& item : items(list)) {
    KMX_CMD_STRUCT r;
    fill(item, &r);
    result = static_cast<short>(ProcessCommand(&r));
    if (result != 0 && !sendAll) break;
  }
  return result;
}

// Empty text is rejected before numeric is asked, so an absent NODENUM value never passes.
bool digits(const std::string& s) { return !s.empty() && numeric(s.c_str()) == 0; }

}  // namespace

// ---- connection commands ------------------------------------------------------------------

short ProcessConnect(char* text) {
  // Accepts "db" or "db USER u USING pw"; w[5] catches a word beyond the full form.
  auto w = words(text, 6);
  const char* cmd = "CONNECT";
  bool ok = !w[0].empty();
  if (ok && !w[1].empty()) ok = ieq(w[1], "USER") && !w[2].empty() && ieq(w[3], "USING") && !w[4].empty();
  if (ok && w[1].empty()) ok = w[2].empty() && w[3].empty();
  if (!ok) {
    correctSyntax(cmd, cmdSyntax[0]);
    return 0;
  }
  // A database name over 8 characters gets message 69. It is checked before the user and password,
  // and the result is 0.
  if (w[0].size() > 8) {
    frontMsg(69, {w[0].c_str()});
    return 0;
  }
  KMX_CMD_STRUCT r = newRequest(0);
  // A nonzero CheckUserPwd gives result 2 with nothing sent; it is given the request, so what it
  // writes there is sent.
  if (CheckUserPwd(w[2].c_str(), w[4].c_str(), &r) != 0) return 2;
  put(r.scrivel_ext.database, w[0]);
  // A sixth word gets message 64, with "********" as the insert when a password was typed, and the
  // request is still sent.
  if (!w[5].empty()) frontMsg(64, {w[5].c_str(), w[4].empty() ? w[0].c_str() : "********"});
  return static_cast<short>(ProcessCommand(&r));
}

short ProcessConnectReset(char* text) {
  // The back end's result is not used; message 55 is printed and the result is always 0 once the
  // syntax is right.
  if (!words(text, 1)[0].empty()) return syntax(1);
  KMX_CMD_STRUCT r = newRequest(1);
  ProcessCommand(&r);
  frontMsg(55, {"CONNECT RESET"});
  return 0;
}

short ProcessMigrateDatabase(char* text) {
  // Accepts "db", "db USER u" and "db USER u USING pw". USING without USER, or a sixth word, is a
  // syntax error.
  auto w = words(text, 6);
  bool ok = !w[0].empty() && w[5].empty();
  bool hasUser = !w[1].empty(), hasPw = !w[3].empty();
  if (ok && hasUser) ok = ieq(w[1], "USER") && !w[2].empty();
  if (ok && hasPw) ok = hasUser && ieq(w[3], "USING") && !w[4].empty();
  if (ok && !hasUser) ok = w[2].empty() && !hasPw;
  if (!ok) return syntax(21);
  KMX_CMD_STRUCT r = newRequest(21);
  // Absent parts are passed as null. Here the user and password are checked before the database
  // length, the opposite order to CONNECT.
  if (CheckUserPwd(hasUser ? w[2].c_str() : nullptr, hasPw ? w[4].c_str() : nullptr, &r) != 0) return 2;
  if (w[0].size() > 8) {
    frontMsg(69, {w[0].c_str()});
    return 0;
  }
  put(r.scrivel_ext.database, w[0]);
  Out("MIGRATE DATABASE " + w[0] + " ");
  if (hasUser) Out("USER " + w[2] + " ");
  if (hasPw) Out("USING ******** ");  // the password is never echoed
  Out("\n");
  return static_cast<short>(ProcessCommand(&r));
}

short ProcessAttachToSubSystem(char* text) {
  // The whole remaining text is the name, blanks included. Message 470 is printed before the
  // check, and 19 characters or more are refused with result 1 because the field holds 18.
  std::string name = text ? text : "";
  Out(Msg(470, {name.c_str()}) + "\n");
  if (name.size() >= 19) {
    Out("The subsystem name is too long \n");
    return 1;
  }
  KMX_CMD_STRUCT r = newRequest(44);
  put(r.scrivel_ext.subsystem, name);
  return static_cast<short>(ProcessCommand(&r));
}

// Returns 1 whatever the send gave, the same result as QUIT.
short ProcessTerminate(char* text) {
  if (!words(text, 1)[0].empty()) return syntax(14);
  KMX_CMD_STRUCT r = newRequest(kTerminateRequest);
  ProcessCommand(&r);
  return 1;
}

short ProcessQuit(char* text) {
  if (!words(text, 1)[0].empty()) return syntax(16);
  frontMsg(55, {"QUIT"});
  return 1;
}

short ProcessGetEnv(char* text) {
  if (!words(text, 1)[0].empty()) {
    correctSyntax("GETENV", "GETENV");
    return 0;
  }
  KMX_CMD_STRUCT r = newRequest(48);
  return static_cast<short>(ProcessCommand(&r));
}

// ---- enable and disable ---------------------------------------------------------------------

short ProcessEnableDatabase(char* text) {
  // Form "FOR list [USING text]". The whole list goes through DecodeExtenderName before anything
  // is sent.
  auto w = words(text, 4);
  bool ok = ieq(w[0], "FOR") && !w[1].empty();
  if (ok && !w[2].empty()) ok = ieq(w[2], "USING") && !w[3].empty();
  if (ok && w[2].empty()) ok = w[3].empty();
  if (!ok) return syntax(2);
  if (DecodeExtenderName(w[1].c_str()) != 0) return 2;
  // The tablespace field holds 254 characters, so 255 or more get message 57 with result 0.
  if (w[3].size() >= 255) {
    frontMsg(57, {w[3].c_str()});
    return 0;
  }
  return perItem(w[1], false, [&](const std::string& item, KMX_CMD_STRUCT* r) {
    *r = newRequest(2);
    splitExtender(item, r);
    put(r->scrivel_ext.tablespace, w[3]);
  });
}

// Reads five words; rest keeps everything after the fifth, so the WITH or USING text may contain
// blanks.
short ProcessEnableTable(char* text) {
  std::string rest;
  auto w = words(text, 5, &rest);
  bool ok = !w[0].empty() && ieq(w[1], "FOR") && !w[2].empty();
  if (ok && !w[3].empty()) ok = (ieq(w[3], "WITH") || ieq(w[3], "USING")) && !w[4].empty();
  if (ok && w[3].empty()) ok = w[4].empty();
  if (!ok) return syntax(3);
  if (CheckTableName(w[0].c_str()) != 0) return 2;
  if (DecodeExtenderName(w[2].c_str()) != 0) return 2;
  std::string space = rest.empty() ? w[4] : w[4] + " " + rest;
  // The joining blank is always counted, even when rest is empty: a single 254-character word
  // gives 255 and is refused, so one word may have at most 253 characters.
  if (w[4].size() + rest.size() + 1 >= 255) {
    frontMsg(57, {space.c_str()});
    return 0;
  }
  bool list = w[2].find(',') != std::string::npos;
  short result = perItem(w[2], false, [&](const std::string& item, KMX_CMD_STRUCT* r) {
    *r = newRequest(3);
    splitExtender(item, r);
    put(r->scrivel_ext.table, w[0]);
    put(r->scrivel_ext.tablespace, space);
    // One blank in sql marks each request of a comma list.
    put(r->scrivel_ext.sql, list ? " " : "");
  });
  // A back-end result of 3 is shown as the ENABLE TABLE syntax and turned into result 0.
  if (result == 3) {
    syntax(3);
    result = 0;
  }
  return result;
}

namespace {

// ENABLE and DISABLE COLUMN: table, column, FOR, one extender and nothing more (words is
// the number of words read). Fills the request and returns -1, or the result to return after
// a reported fault (a bad column gives columnFault).
short columnRequest(char* text, size_t count, int id, short columnFault, KMX_CMD_STRUCT* r) {
  // Only w[0] to w[4] are examined, so both callers reject a fifth word whatever count they pass.
  // Returns -1 when *r is ready to send. A bad table gives 0, and a single extender is checked
  // with CheckExtender, so lists are not accepted here.
  auto w = words(text, count);
  if (w[0].empty() || w[1].empty() || !ieq(w[2], "FOR") || w[3].empty() || !w[4].empty()) return syntax(id);
  if (CheckTableName(w[0].c_str()) != 0) return 0;
  if (CheckColumn(w[1].c_str()) != 0) return columnFault;
  if (CheckExtender(w[3].c_str()) != 0) {
    DisplayExtenderError(w[3].c_str());
    return 0;
  }
  *r = newRequest(id);
  splitExtender(w[3], r);
  put(r->scrivel_ext.table, w[0]);
  put(r->scrivel_ext.column, w[1]);
  return -1;
}

}  // namespace

// A bad column gives 0 here and 2 for DISABLE COLUMN.
short ProcessEnableColumn(char* text) {
  KMX_CMD_STRUCT r;
  if (short rc = columnRequest(text, 7, 4, 0, &r); rc != -1) return rc;
  r.scrivel_ext.fileown[0] = 'N';
  r.scrivel_ext.filedelete[0] = 'N';
  return static_cast<short>(ProcessCommand(&r));
}

// Shared by the DISABLE DATABASE commands through id; each item's request carries discard 1.
short ProcessDisableDatabase(char* text, int id) {
  auto w = words(text, 3);
  if (!ieq(w[0], "FOR") || w[1].empty() || !w[2].empty()) return syntax(id);
  if (DecodeExtenderName(w[1].c_str()) != 0) return 2;
  return perItem(w[1], false, [&](const std::string& item, KMX_CMD_STRUCT* r) {
    *r = newRequest(id);
    splitExtender(item, r);
    r->scrivel_ext.discard = 1;
  });
}

// Unlike DISABLE DATABASE, a doubled comma is caught before the list is decoded.
short ProcessDisableTable(char* text) {
  auto w = words(text, 4);
  if (w[0].empty() || !ieq(w[1], "FOR") || w[2].empty() || !w[3].empty()) return syntax(19);
  if (CheckTableName(w[0].c_str()) != 0) return 2;
  if (emptyItem(w[2]) || DecodeExtenderName(w[2].c_str()) != 0) return 2;
  return perItem(w[2], false, [&](const std::string& item, KMX_CMD_STRUCT* r) {
    *r = newRequest(19);
    splitExtender(item, r);
    put(r->scrivel_ext.table, w[0]);
    r->scrivel_ext.discard = 1;
  });
}

short ProcessDisableColumn(char* text) {
  KMX_CMD_STRUCT r;
  if (short rc = columnRequest(text, 5, 20, 2, &r); rc != -1) return rc;
  r.scrivel_ext.discard = 1;
  return static_cast<short>(ProcessCommand(&r));
}

// Keywords are searched in an upper-cased copy, but values are cut from the typed text at the same
// offsets, so their case is kept. Only the security word is upper-cased.
short ProcessEnableServer(char* text) {
  std::string typed = text ? text : "";
  std::string up = upper(typed);
  struct Key {
    const char* word;
    size_t at;
  };
  // FOR counts at the very start as "FOR " and anywhere else only as " FOR ".
  Key keys[4] = {{"FOR ", up.rfind("FOR ", 0) == 0 ? 0 : up.find(" FOR ")},
                 {" WITH ", up.find(" WITH ")},
                 {" WLM ENVIRONMENT ", up.find(" WLM ENVIRONMENT ")},
                 {" EXTERNAL SECURITY ", up.find(" EXTERNAL SECURITY ")}};
  if (keys[0].at != std::string::npos && keys[0].at != 0) {
    keys[0].word = " FOR ";
  }
  // USING is looked for only when WITH is absent.
  if (keys[1].at == std::string::npos) keys[1] = {" USING ", up.find(" USING ")};
  // Each value runs from after its keyword to the next keyword found.
  auto value = [&](const Key& k) {
    // A value ends at the nearest later keyword. For "FOR A,B WITH TS1 EXTERNAL SECURITY USER"
    // this gives list "A,B" (4 to 7), space "TS1" (13 to 16) and security "USER" (35 to the end).
    size_t start = k.at + std::strlen(k.word), end = typed.size();
    for (const auto& o : keys)
      if (o.at != std::string::npos && o.at > k.at && o.at < end) end = o.at;
    // If a keyword's text overlaps a later keyword, start passes end and the value is empty.
    return start <= end ? typed.substr(start, end - start) : std::string();
  };
  bool ok = keys[0].at != std::string::npos;
  std::string list = ok ? value(keys[0]) : "", space, wlm, security;
  if (ok) ok = !list.empty() && DecodeExtenderName(list.c_str()) == 0;
  if (ok && keys[3].at != std::string::npos) {
    security = upper(value(keys[3]));
    ok = security == "RQL" || security == "USER";
  }
  if (ok && keys[2].at != std::string::npos) {
    wlm = value(keys[2]);
    // The check find(',') == rfind(',') holds for no comma or one, so at most two environment
    // names are allowed, with no blanks, in under 65 characters.
    ok = wlm.size() < 65 && wlm.find(' ') == std::string::npos && wlm.find(',') == wlm.rfind(',');
  }
  if (ok && keys[1].at != std::string::npos) {
    space = value(keys[1]);
    // The table-space text must be under 255 characters with at most one comma.
    ok = space.size() < 255 && space.find(',') == space.rfind(',');
  }
  if (!ok) {
    syntax(39);
    return 0;
  }
  // Every extender is sent even after a failure; the results are discarded and the command always
  // returns 0.
  perItem(list, true, [&](const std::string& item, KMX_CMD_STRUCT* r) {
    *r = newRequest(39);
    splitExtender(item, r);
    put(r->scrivel_ext.tablespace, space);
    put(r->scrivel_ext.wlm, wlm);
    put(r->scrivel_ext.security, security);
  });
  return 0;
}

// ---- metadata and file lists ---------------------------------------------------------------

short ProcessReorgTable(char* text) {
  // A syntax fault here returns 2, not the 0 that syntax gives.
  auto w = words(text, 4);
  if (w[0].empty() || !ieq(w[1], "FOR") || w[2].empty() || !w[3].empty()) {
    syntax(10);
    return 2;
  }
  if (CheckTableName(w[0].c_str()) != 0) return 2;
  if (emptyItem(w[2]) || DecodeExtenderName(w[2].c_str()) != 0) return 2;
  return perItem(w[2], false, [&](const std::string& item, KMX_CMD_STRUCT* r) {
    *r = newRequest(10);
    put(r->scrivel_ext.table, w[0]);
    // The item goes whole into extender with no schema split, so "S.X" is stored as "S.X", cut to
    // 8 characters.
    put(r->scrivel_ext.extender, item);
  });
}

// Forms "USER u FOR list" or "FOR list"; the user may have at most 8 characters. In the FOR form
// the user field stays zero.
short ProcessReorgDatabase(char* text) {
  auto w = words(text, 5);
  std::string user, list;
  bool ok;
  if (ieq(w[0], "USER")) {
    user = w[1];
    list = w[3];
    ok = !user.empty() && user.size() <= 8 && ieq(w[2], "FOR") && !list.empty() && w[4].empty();
  } else {
    list = w[1];
    ok = ieq(w[0], "FOR") && !list.empty() && w[2].empty();
  }
  if (!ok) {
    syntax(11);
    return 2;
  }
  if (emptyItem(list) || DecodeExtenderName(list.c_str()) != 0) return 2;
  return perItem(list, false, [&](const std::string& item, KMX_CMD_STRUCT* r) {
    *r = newRequest(11);
    put(r->scrivel_ext.user, user);
    put(r->scrivel_ext.extender, item);
  });
}

namespace {

// The forms are indexed 0 IN, 1 FOR and 2 USER; the request number is firstRequest plus the form.
struct FileForms {
  int id;               // the command's id
  int firstRequest;     // request of the IN form; FOR and USER follow it
  const char* name[3];  // command names of the IN, FOR and USER forms
  const char* syntax[3];
};

// Referenced files: IN sends 49, FOR 50 and USER 51.
const FileForms kReferenced = {
    12,
    49,
    {"GET REFERENCED FILES IN", "GET REFERENCED FILES FOR", "GET REFERENCED FILES USER"},
    {msgSyntaxGetReferencedFilesIn, msgSyntaxGetReferencedFilesFor, msgSyntaxGetReferencedFilesUser}};
// Inaccessible files: IN sends 52, FOR 53 and USER 54.
const FileForms kInaccessible = {
    13,
    52,
    {"GET INACCESSIBLE FILES IN", "GET INACCESSIBLE FILES FOR", "GET INACCESSIBLE FILES USER"},
    {msgSyntaxGetInaccessibleFilesIn, msgSyntaxGetInaccessibleFilesFor, msgSyntaxGetInaccessibleFilesUser}};

// An unknown first word shows the whole command's syntax, a malformed known form shows that form's
// own syntax, and both return 2.
short fileList(char* text, const FileForms& f) {
  auto w = words(text, 5);
  int form;
  std::string table, user, list;
  bool ok;
  if (ieq(w[0], "IN")) {
    form = 0;
    table = w[1];
    list = w[3];
    ok = !table.empty() && ieq(w[2], "FOR") && !list.empty() && w[4].empty();
  } else if (ieq(w[0], "FOR")) {
    form = 1;
    list = w[1];
    ok = !list.empty() && w[2].empty();
  } else if (ieq(w[0], "USER")) {
    form = 2;
    user = w[1];
    list = w[3];
    ok = !user.empty() && ieq(w[2], "FOR") && !list.empty() && w[4].empty();
  } else {
    return syntax(f.id), static_cast<short>(2);
  }
  if (!ok) {
    correctSyntax(f.name[form], f.syntax[form]);
    return 2;
  }
  // The base request is built before the checks because CheckUserPwd is handed it; each item's
  // request copies base, user, table and all, and adds only the extender.
  KMX_CMD_STRUCT base = newRequest(f.firstRequest + form);
  if (form == 0 && CheckTableName(table.c_str()) != 0) return 2;
  if (form == 2 && CheckUserPwd(user.c_str(), nullptr, &base) != 0) return 2;
  put(base.scrivel_ext.table, table);
  if (emptyItem(list) || DecodeExtenderName(list.c_str()) != 0) return 2;
  // Every item is sent; the result is the last item's.
  return perItem(list, true, [&](const std::string& item, KMX_CMD_STRUCT* r) {
    *r = base;
    put(r->scrivel_ext.extender, item);
  });
}

}  // namespace

short ProcessGetReferencedFiles(char* text) { return fileList(text, kReferenced); }
short ProcessGetInaccessibleFiles(char* text) { return fileList(text, kInaccessible); }

// The whole text is upper-cased first, so the table and grantee are sent in capitals. A REVOKE
// (any id but 43) expects FROM where a GRANT expects TO.
short ProcessGrantRevoke(char* text, int id) {
  std::string up = upper(text ? text : "");
  auto w = words(up.c_str(), 9);
  const char* to = id == 43 ? "TO" : "FROM";
  bool ok = (w[0] == "SELECT" || w[0] == "UPDATE") && w[1] == "FOR" &&
            (w[2] == "ALL" || w[2] == "RQLIMAGE" || w[2] == "RQLAUDIO" || w[2] == "RQLVIDEO") &&
            w[3] == "ON" && !w[4].empty() && w[5] == to && w[8].empty();
  std::string grantee;
  if (ok) {
    // "TO USER name" takes name; "TO USER" alone takes USER itself as the grantee, since w[7] is
    // then empty.
    if (w[6] == "USER" && !w[7].empty()) {
      grantee = w[7];
    } else {
      grantee = w[6];
      ok = w[7].empty();
    }
    ok = ok && !grantee.empty() && grantee.size() <= 8;
  }
  if (!ok) return syntax(id);
  if (CheckTableName(w[4].c_str()) != 0) return 2;
  KMX_CMD_STRUCT r = newRequest(id);
  put(r.scrivel_ext.priv, w[0]);
  // The extender word, which may be ALL, is sent as is with the default schema.
  put(r.scrivel_ext.extender, w[2]);
  put(r.scrivel_ext.extenderSchema, kDefaultSchema);
  put(r.scrivel_ext.table, w[4]);
  put(r.scrivel_ext.grantee, grantee);
  return static_cast<short>(ProcessCommand(&r));
}

// ---- server control and status -------------------------------------------------------------

short ProcessGetServerStatus(char* text, int id) {
  // Accepts "", "ALL", "NODENUM n", "ALL NODENUM n" and "NODENUM n ALL". For "NODENUM 3 ALL", i
  // goes 0 to 2 to 3, and w[3] is empty, so the command is accepted.
  auto w = words(text, 4);
  bool all = false, ok = true;
  std::string node;
  size_t i = 0;
  if (ieq(w[i], "ALL")) all = true, ++i;
  if (ieq(w[i], "NODENUM")) {
    node = w[i + 1];
    ok = digits(node);
    i += 2;
    if (ok && !all && ieq(w[i], "ALL")) all = true, ++i;
  }
  if (!ok || (i < w.size() && !w[i].empty())) return syntax(id);
  KMX_CMD_STRUCT r = newRequest(id);
  if (all) put(r.scrivel_ext.database, "ALL");
  // A missing node is sent as -1. The database field holds "ALL" or stays zero.
  r.scrivel_ext.nodenum = node.empty() ? -1 : std::atoi(node.c_str());
  return static_cast<short>(ProcessCommand(&r));
}

short ProcessStartServer(char* text) {
  // Upper-cases the caller's buffer in place before copying it.
  for (char* p = text; p && *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  std::string t = text ? text : "";
  std::string node;
  if (!t.empty()) {
    // The text must begin exactly with "NODENUM " and the rest must pass digits; any other text is
    // a syntax error.
    if (t.rfind("NODENUM ", 0) != 0 || !digits(t.substr(8))) return syntax(8);
    node = t.substr(8);
  }
  KMX_CMD_STRUCT r = newRequest(8);
  r.scrivel_ext.nodenum = node.empty() ? -1 : std::atoi(node.c_str());
  return static_cast<short>(ProcessCommand(&r));
}

short ProcessStopServer(char* text, int id) {
  if (!words(text, 1)[0].empty()) return syntax(id);
  KMX_CMD_STRUCT r = newRequest(id);
  return static_cast<short>(ProcessCommand(&r));
}

// FOR DATABASE and AT NODENUM may come in either order, but the first phrase found must start the
// text.
short ProcessDisconnectServer(char* text, int id) {
  std::string up = upper(text ? text : "");
  size_t db = up.find("FOR DATABASE "), node = up.find("AT NODENUM ");
  // A value runs to the other phrase when that phrase comes later, with trailing blanks cut. "FOR
  // DATABASE SAMPLE AT NODENUM 2" gives "SAMPLE" (13 to 20) and "2" (from 31).
  auto value = [&](size_t at, size_t keyLen) {
    size_t start = at + keyLen, end = up.size();
    size_t other = at == db ? node : db;
    if (other != std::string::npos && other > at) end = other;
    std::string v = up.substr(start, end - start);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  };
  bool ok = db != std::string::npos || node != std::string::npos;
  // With one phrase missing, min picks the found one's position, because npos is the largest
  // size_t.
  size_t first = std::min(db, node);
  if (ok) ok = first == 0;
  std::string dbname, nodenum;
  if (ok && db != std::string::npos) {
    dbname = value(db, 13);
    // The database name needs 1 to 8 characters that pass alphanumeric.
    ok = !dbname.empty() && dbname.size() <= 8 && alphanumeric(dbname.c_str()) == 0;
  }
  if (ok && node != std::string::npos) {
    nodenum = value(node, 11);
    ok = digits(nodenum);
  }
  if (!ok) return syntax(id);
  KMX_CMD_STRUCT r = newRequest(id);
  put(r.scrivel_ext.database, dbname);
  r.scrivel_ext.nodenum = nodenum.empty() ? -1 : std::atoi(nodenum.c_str());
  return static_cast<short>(ProcessCommand(&r));
}

short ProcessRedistribute(char* text) {
  std::string rest;
  auto w = words(text, 1, &rest);
  // The node group may have 1 to 18 characters; the rest of the text must be empty or CONTINUE in
  // any case.
  if (w[0].empty() || w[0].size() > 18 || !(rest.empty() || ieq(rest, "CONTINUE"))) return syntax(41);
  KMX_CMD_STRUCT r = newRequest(41);
  put(r.scrivel_ext.nodegrp, w[0]);
  put(r.scrivel_ext.cont, upper(rest));
  return static_cast<short>(ProcessCommand(&r));
}

// No words sends 55, "IN table" sends 56 and "COLUMN table column" sends 57. A failed name check
// returns 0 with nothing sent.
short ProcessGetExtenderStatus(char* text) {
  auto w = words(text, 4);
  KMX_CMD_STRUCT r;
  if (w[0].empty()) {
    r = newRequest(55);
  } else if (ieq(w[0], "IN")) {
    if (w[1].empty() || !w[2].empty()) {
      correctSyntax("GET EXTENDER STATUS IN", msgSyntaxGetStatusTable);
      return 0;
    }
    if (CheckTableName(w[1].c_str()) != 0) return 0;
    r = newRequest(56);
    put(r.scrivel_ext.table, w[1]);
  } else if (ieq(w[0], "COLUMN")) {
    if (w[1].empty() || w[2].empty() || !w[3].empty()) {
      correctSyntax("GET EXTENDER STATUS COLUMN", msgSyntaxGetStatusColumn);
      return 0;
    }
    if (CheckTableName(w[1].c_str()) != 0 || CheckColumn(w[2].c_str()) != 0) return 0;
    r = newRequest(57);
    put(r.scrivel_ext.table, w[1]);
    put(r.scrivel_ext.column, w[2]);
  } else {
    return syntax(17);
  }
  return static_cast<short>(ProcessCommand(&r));
}

// ---- image-query catalog commands ----------------------------------------------------------

namespace {

// Read buffers are one byte longer than the longest name they accept.
constexpr size_t kNameBuffer = 101;  // names up to 100 characters
// A longer option word sets tooLong, which the callers treat as a syntax error.
constexpr size_t kOptionBuffer = 6;  // option words ("USING")

// Reads table and column: 0 with both checked, else the result to return.
short tableAndColumn(const char** p, int id, char* table, char* column) {
  bool tooLong = false;
  *p = GetPossiblyQualifiedWord(*p, table, kNameBuffer, &tooLong);
  if (tooLong) {
    frontMsg(496);
    return 2;
  }
  if (!*p) return syntax(id), static_cast<short>(2);
  if (CheckTableName(table) != 0) return 2;
  *p = GetPossiblyQualifiedWord(*p, column, kNameBuffer, &tooLong);
  // A column too long for the buffer, or over 30 characters, gets message 62 with the table's last
  // 20 bytes; the column insert is empty when it did not fit.
  if (tooLong || (*p && std::strlen(column) > 30)) {
    frontMsg(62, {tooLong ? "" : column, GetLast20Bytes(table).c_str()});
    return 2;
  }
  if (!*p) return syntax(id), static_cast<short>(2);
  return 0;
}

// The syntax shown and the request sent come from separate numbers, though both callers pass the
// same one.
short noWords(char* text, int id, int request) {
  if (!NoRemainingJunk(text)) return syntax(id);
  KMX_CMD_STRUCT r = newRequest(request);
  return static_cast<short>(ProcessCommand(&r));
}

// A feature name over 49 characters gets message 139 with the command's name; the stored name is
// then cut by put to the 48-byte field.
short feature(char* text, int id) {
  char name[kNameBuffer];
  bool tooLong = false;
  const char* p = GetPossiblyQualifiedWord(text, name, sizeof name, &tooLong);
  if (tooLong || (p && std::strlen(name) > 49)) {
    frontMsg(139, {tooLong ? "" : name, cmdList[id]});
    return 2;
  }
  if (!p || !NoRemainingJunk(p)) return syntax(id);
  KMX_CMD_STRUCT r = newRequest(id);
  put(r.vexo_ext.feature, name);
  return static_cast<short>(ProcessCommand(&r));
}

}  // namespace

// Form "table column [ON|OFF] [USING text]"; the flag defaults to 0 (OFF).
short ProcessCreateVexoCatalog(char* text) {
  char table[kNameBuffer], column[kNameBuffer], word[kOptionBuffer];
  const char* p = text;
  if (short rc = tableAndColumn(&p, 22, table, column)) return rc;
  int flag = 0;
  std::string space;
  bool tooLong = false;
  const char* next = GetPossiblyQualifiedWord(p, word, sizeof word, &tooLong);
  if (tooLong) return syntax(22);
  if (next && (ieq(word, "ON") || ieq(word, "OFF"))) {
    flag = ieq(word, "ON") ? 1 : 0;
    p = next;
    next = GetPossiblyQualifiedWord(p, word, sizeof word, &tooLong);
    if (tooLong) return syntax(22);
  }
  // Everything after USING and its white space is the table-space text, 1 to 253 characters,
  // blanks allowed.
  if (next && ieq(word, "USING")) {
    while (isWhiteSpace(*next)) ++next;
    space = next;
    if (space.empty() || space.size() >= 254) return syntax(22);
  } else if (!NoRemainingJunk(p)) {
    return syntax(22);
  }
  KMX_CMD_STRUCT r = newRequest(22);
  put(r.vexo_ext.table, table);
  put(r.vexo_ext.column, column);
  r.vexo_ext.flag = flag;
  // Written through the general view at offset 722, beyond the 424-byte catalog view, so it does
  // not overlap table, column or flag.
  put(r.scrivel_ext.tablespace, space);
  return static_cast<short>(ProcessCommand(&r));
}

namespace {
short tableColumnOnly(char* text, int id) {
  char table[kNameBuffer], column[kNameBuffer];
  const char* p = text;
  if (short rc = tableAndColumn(&p, id, table, column)) return rc;
  if (!NoRemainingJunk(p)) return syntax(id);
  KMX_CMD_STRUCT r = newRequest(id);
  put(r.vexo_ext.table, table);
  put(r.vexo_ext.column, column);
  return static_cast<short>(ProcessCommand(&r));
}
}  // namespace

short ProcessOpenVexoCatalog(char* text) { return tableColumnOnly(text, 23); }
short ProcessDeleteVexoCatalog(char* text) { return tableColumnOnly(text, 26); }

// Exactly one word, ON or OFF, is allowed.
short ProcessSetVexoAutoAnalyze(char* text) {
  auto w = words(text, 2);
  if (!(ieq(w[0], "ON") || ieq(w[0], "OFF")) || !w[1].empty()) return syntax(24);
  KMX_CMD_STRUCT r = newRequest(24);
  r.vexo_ext.flag = ieq(w[0], "ON") ? 1 : 0;
  return static_cast<short>(ProcessCommand(&r));
}

short ProcessCloseVexoCatalog(char* text) { return noWords(text, 25, 25); }
short ProcessGetVexoCatalogInfo(char* text) { return noWords(text, 30, 30); }

// The result of the send is dropped and 0 is returned, while REMOVE returns it.
short ProcessAddVexoFeature(char* text) {
  feature(text, 27);
  return 0;
}

short ProcessRemoveVexoFeature(char* text) { return feature(text, 28); }

// Both ANALYZE forms send request 33; scope is "ALL" for id 31 and "NEW" for any other id.
short ProcessAnalyzeVexoCatalog(char* text, int id) {
  if (!NoRemainingJunk(text)) return syntax(id);
  KMX_CMD_STRUCT r = newRequest(33);
  put(r.vexo_ext.scope, id == 31 ? "ALL" : "NEW");
  return static_cast<short>(ProcessCommand(&r));
}

}  // namespace kmx::clp
