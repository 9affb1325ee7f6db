// status.cpp: the back end's status displays and server control: which extenders the
// database, a table or a column is enabled for; start, stop, disconnect and reconnect of the
// extender servers; the server status of a database and the per-node table of a
// partitioned one.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend.h"
#include "kmxbadm.h"
#include "kmxbrpc.h"

namespace kmx::clpb {

namespace {

// Writes text into line at column at (the line grows as needed).
void place(std::string& line, size_t at, const std::string& text) {
  // The line only grows, never shrinks, and growth is padded with blanks. For example, with line
  // "ab", at 5 and text "xy", the line is resized to 7 and becomes "ab   xy".
  if (line.size() < at + text.size()) line.resize(at + text.size(), ' ');
  line.replace(at, text.size(), text);
}

// Strips trailing NULs as well as blanks, so fixed-size char buffers such as the creator and name
// arrays filled by GetCreatorName become plain names.
std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Header and rule of the two enablement tables: labels at 0 and second; dashes over
// length with blanks at 8 and w + 9.
std::string tableHead(size_t w, size_t length, const std::string& second) {
  // The columns are the extender at 0..7 and the tablespace at 9..w+8, with the third column from
  // w+10. The final resize cuts a second label that would run past length. For example, with w 10
  // and length 47, the rule has blanks at 8 and 19.
  std::string head(length, ' ');
  place(head, 0, "EXTENDER TABLESPACE");
  place(head, w + 10, second);
  head.resize(length, ' ');
  std::string rule(length, '-');
  rule[8] = ' ';
  rule[w + 9] = ' ';
  return head + "\n" + rule + "\n";
}

// The tablespace column is at least 10 wide, or as wide as the longest tablespace name in the
// list.
size_t spaceWidth(int count, const EXTENDERINFO* list) {
  size_t w = 10;
  for (int i = 0; i < count; ++i) w = std::max(w, std::strlen(list[i].tablespace));
  return w;
}

}  // namespace

namespace {

// Ends the unit of work after an enablement list call; false (the text shown, the list freed)
// when it failed.
bool listed(int16_t rc, EXTENDERINFO*& list, const char* text) {
  // The commit comes before the check, so the unit of work ends on success and on failure alike.
  commit(rc);
  if (rc == 0) return true;
  std::free(list);
  list = nullptr;
  display(std::string(text) + "\n");
  return false;
}

}  // namespace

// Lists the database's enabled extenders, then queries the catalogue for each extender's tables.
// The first table shares the extender's line, and later tables get lines of their own. The closing
// count message is 398 when server_type is 0, otherwise 24.
void ProcessGetExtenderStatus(KMX_CMD_STRUCT*) {
  int32_t count = 0, sqlcode = 0;
  EXTENDERINFO* list = nullptr;
  char text[1024] = "";
  if (!listed(_bestDatabaseEnabled(&count, &list, &sqlcode, text), list, text)) return;
  if (count > 0) {
    // The table column starts at w+10, with up to 8 schema characters, the '.' at w+18 and the
    // name from w+19. That gives the name 18 characters, so length is w+37.
    size_t w = spaceWidth(count, list), length = w + 37;
    display(tableHead(w, length, "TABLE"));
    for (int i = 0; i < count; ++i) {
      std::string line(length, ' ');
      place(line, 0, list[i].extender);
      place(line, 9, list[i].tablespace);
      // The extender name comes from the catalogue's own list, never from the request.
      char criteria[64];
      // snprintf keeps the criteria within 64 bytes; a longer extender name is cut.
      std::snprintf(criteria, sizeof criteria, "EXTENDERNAME='%s'", list[i].extender);
      int32_t n = 0;
      TABLE* tables = nullptr;
      text[0] = '\0';
      int16_t trc = _GetTableList(criteria, &n, &tables, &sqlcode, text);
      commit(trc);
      // Only a negative return ends the display. In that case both lists are freed and no count
      // message follows. A positive code goes on like success.
      if (trc < 0) {
        std::free(tables);
        std::free(list);
        display(std::string(text) + "\n");
        return;
      }
      // An extender with no tables is still shown once, with the table column blank.
      if (n <= 0) display(line + "\n");
      for (int t = 0; t < n; ++t) {
        if (t > 0) line.assign(length, ' ');
        place(line, w + 10, tables[t].tabschema);
        place(line, w + 18, ".");
        place(line, w + 19, tables[t].tabname);
        // The resize uses max, so it only ever grows. A schema or name longer than its slot is
        // kept, not cut.
        line.resize(std::max(line.size(), length), ' ');
        display(trimRight(line).size() ? line + "\n" : line + "\n");
      }
      std::free(tables);
    }
  }
  std::free(list);
  std::string n = std::to_string(count);
  display(msg(server_type == 0 ? 398 : 24, {n.c_str()}));
}

// Does the same as the database form, but lists the columns each extender has enabled in one
// table. The column name goes at w+10 and gets 19 characters, so length is w+29. GetCreatorName
// splits r.table into a creator buffer (8 characters plus NUL) and a name buffer (18 plus NUL).
// Both are trimmed before the column query.
void ProcessGetExtenderStatusTable(KMX_CMD_STRUCT* req) {
  const auto& r = req->scrivel_ext;
  int32_t count = 0, sqlcode = 0;
  EXTENDERINFO* list = nullptr;
  char text[1024] = "";
  if (!listed(_bestTableEnabled(r.table, &count, &list, &sqlcode, text), list, text)) return;
  if (count > 0) {
    size_t w = spaceWidth(count, list), length = w + 29;
    display(tableHead(w, length, label(287)));
    unsigned char creator[9], name[19];
    GetCreatorName(reinterpret_cast<const unsigned char*>(r.table), creator, name);
    std::string schema = trimRight(reinterpret_cast<char*>(creator));
    std::string tab = trimRight(reinterpret_cast<char*>(name));
    for (int i = 0; i < count; ++i) {
      std::string line(length, ' ');
      place(line, 0, list[i].extender);
      place(line, 9, list[i].tablespace);
      int32_t n = 0;
      char** columns = nullptr;
      _GetExtenderColumnList(schema.c_str(), tab.c_str(), list[i].extender, &n, &columns, &sqlcode, text);
      commit(0);
      if (n <= 0) display(line + "\n");
      for (int c = 0; c < n; ++c) {
        if (c > 0) line.assign(length, ' ');
        place(line, w + 10, columns[c]);
        display(line + "\n");
      }
      std::free(columns);
    }
  }
  std::free(list);
  std::string n = std::to_string(count);
  // Message 25 is given the table as written in the request and the number of extenders.
  display(msg(25, {r.table, n.c_str()}));
}

// Asks about the four extender names in order and stops at the first that reports a nonzero
// status, so at most one extender is shown. A positive status shows label 282, a negative one 283.
// A failing call also stops the loop and shows its text. If no extender reports a status, message
// 206 is shown.
void ProcessGetExtenderStatusColumn(KMX_CMD_STRUCT* req) {
  const auto& r = req->scrivel_ext;
  std::string head = "EXTENDER    " + label(268) + "\n--------    -------\n";
  static const char* const names[] = {"RQLVIDEO", "RQLAUDIO", "RQLIMAGE", "RQLFPRT"};
  std::string line;
  int16_t rc = 0;
  int32_t sqlcode = 0;
  char text[1024] = "";
  for (const char* name : names) {
    int16_t status = 0;
    rc = _bestIsColumnEnabled(r.table, r.column, name, &status, &sqlcode, text);
    commit(rc);
    if (rc != 0) break;
    if (status != 0) {
      display(head);
      line = std::string(name) + "    " + label(status > 0 ? 282 : 283) + "\n";
      break;
    }
  }
  if (rc != 0)
    display(std::string(text) + "\n");
  else
    display(line.empty() ? msg(206) : line);
}

// ---- server status -----------------------------------------------------------------------------

namespace {

constexpr size_t kStatusLimit = 2731;  // characters of a status text the procedure passes on

// Each field is padded or cut to exactly 10 characters, with two blanks between fields.
std::string row3(const std::string& a, const std::string& b, const std::string& c) {
  char line[64];
  std::snprintf(line, sizeof line, "%-10.10s  %-10.10s  %-10.10s\n", a.c_str(), b.c_str(), c.c_str());
  return line;
}

// Only an empty database name is filled, using the current connection's information.
void fillDatabase(char* database) {
  if (database[0]) return;
  int32_t sqlcode = 0;
  char text[1024] = "";
  _bestGetConnectInfo(database, nullptr, &sqlcode, text);
}

}  // namespace

// Splits the text into fields, takes them three at a time and drops any fields after the last full
// triple. An empty name is shown as database. For example, "SHOPDB*PRESENT*ACTIVE*OTH" gives four
// fields and one triple, so OTH is not shown.
std::string formatServerStatus(const std::string& status, const char* database) {
  // Fields are separated by '*' and line ends ("*\n" counts once): the supervisor's form
  // "name*PRESENT*ACTIVE*...*name*PRESENT*ACTIVE", with '*' only between triples, and the line
  // form "name*P*A\n" alike. The end of the text ends its last field.
  std::vector<std::string> fields;
  std::string cur;
  bool open = false;  // a field has begun that no separator has ended yet
  for (size_t i = 0; i < status.size(); ++i) {
    char c = status[i];
    if (c == '*' || c == '\n') {
      fields.push_back(cur);
      cur.clear();
      open = false;
      if (c == '*' && i + 1 < status.size() && status[i + 1] == '\n') ++i;
    } else {
      cur += c;
      open = true;
    }
  }
  // Text after the last separator is the final field. A text that ends in a separator adds no
  // empty field.
  if (open) fields.push_back(cur);
  size_t triples = fields.size() / 3;
  // A text at the procedure's limit may have been cut inside its last triple: a field the
  // limit ended is not trusted, nor the triple it belongs to.
  if (open && status.size() >= kStatusLimit && triples * 3 == fields.size() && triples > 0) --triples;
  std::string yes = label(282), no = label(283);
  std::string out = row3(label(284), label(272), label(285)) + "----------  ----------  ----------\n";
  for (size_t t = 0; t < triples; ++t) {
    const std::string& name = fields[3 * t];
    // Any value other than the long or one-letter form counts as NO.
    bool present = fields[3 * t + 1] == "PRESENT" || fields[3 * t + 1] == "P";
    bool active = fields[3 * t + 2] == "ACTIVE" || fields[3 * t + 2] == "A";
    out += row3(name.empty() ? database : name, present ? yes : no, active ? yes : no);
  }
  return out;
}

// GetServerType sets server_type, which then picks the form. Type 0 is refused with message 403,
// and type 2 goes to the partitioned display. Any other type refuses a node number and shows the
// triple table. The commit comes after the output is displayed.
void ProcessGetServerStatus(KMX_CMD_STRUCT* req) {
  auto& r = req->scrivel_ext;
  int32_t sqlcode = 0;
  char text[1024] = "";
  GetServerType(&sqlcode, text);
  commit(0);
  if (server_type == 0) {
    display(msg(403));
    return;
  }
  if (server_type == 2) {
    ProcessGetExtenderServicesStatus(req);
    return;
  }
  if (r.nodenum != -1) {
    display(msg(402, {"NODENUM", "GET SERVER STATUS", "OMX PXN"}));
    return;
  }
  fillDatabase(r.database);
  // The status buffer holds the procedure's limit plus one byte for the terminator.
  char status[kStatusLimit + 1] = "";
  text[0] = '\0';
  int16_t rc = _bestGetServerStatus(r.database, status, &sqlcode, text);
  if (rc != 0)
    display(std::string(text) + "\n");
  else
    display(formatServerStatus(status, r.database));
  commit(rc);
}

// Parses lines of the form "db*node*msgid" into fixed records and sorts them by name and then by
// node. It prints 78-character rows: a message id of 0 shows label 285, and any other id shows
// that label's text wrapped in the status column. An empty text still yields one row, with a blank
// name and node.
std::string _formatPXNStatus(const std::string& statusText) {
  struct STATUS {
    char dbname[9];
    char nodenum[5];
    char node[6];
    int16_t msgid;
  };
  std::string text = statusText;
  // Appending a final newline lets every line, including the last, be found by find.
  if (text.empty() || text.back() != '\n') text += '\n';
  std::vector<STATUS> data;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    STATUS s{};
    std::memset(s.dbname, ' ', 8);
    std::memcpy(s.nodenum, "0000", 4);
    size_t a = line.find('*');
    if (a != std::string::npos) {
      // Up to 8 characters before the first '*' become the name, and the rest stays blank. A line
      // with no '*' keeps a blank name, node "0000" and message id 0.
      std::memcpy(s.dbname, line.data(), std::min<size_t>(a, 8));
      size_t b = line.find('*', a + 1);
      std::string node = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      node = node.substr(0, 5);
      std::snprintf(s.node, sizeof s.node, "%s", node.c_str());
      size_t n = std::min<size_t>(node.size(), 4);
      // Right-aligns the last four characters of the node into "0000", so "2" becomes "0002" and
      // "10" becomes "0010". The byte comparison then sorts node 2 before node 10.
      std::memcpy(s.nodenum + 4 - n, node.data() + node.size() - n, n);
      // Without a second '*', the message id stays 0 and the row shows label 285.
      if (b != std::string::npos) s.msgid = static_cast<int16_t>(std::atoi(line.c_str() + b + 1));
    }
    data.push_back(s);
  }
  // Entries in the order of name and 4-digit node.
  std::stable_sort(data.begin(), data.end(), [](const STATUS& x, const STATUS& y) {
    int c = std::memcmp(x.dbname, y.dbname, 8);
    return c != 0 ? c < 0 : std::memcmp(x.nodenum, y.nodenum, 4) < 0;
  });
  std::string dbLabel = label(284), nodeLabel = label(394), statusLabel = label(393);
  // For example, an 8-character database label and a 4-character node label give nodeCol 10 and
  // statusCol 16. Longer labels push the columns right by their length plus 2.
  size_t nodeCol = dbLabel.size() > 8 ? dbLabel.size() + 2 : 10;
  size_t statusCol = nodeLabel.size() > 4 ? nodeCol + 2 + nodeLabel.size() : nodeCol + 6;
  const size_t width = 78;
  auto blank = [&] { return std::string(width, ' '); };
  std::string head = blank(), rule = blank();
  place(head, 0, dbLabel);
  place(head, nodeCol, nodeLabel);
  place(head, statusCol, statusLabel);
  place(rule, 0, std::string(dbLabel.size(), '-'));
  place(rule, nodeCol, std::string(nodeLabel.size(), '-'));
  place(rule, statusCol, std::string(width - statusCol, '-'));
  std::string out = head.substr(0, width) + "\n" + rule.substr(0, width) + "\n";
  for (const auto& s : data) {
    std::string line = blank();
    place(line, 0, std::string(s.dbname, 8));
    place(line, nodeCol, s.node);
    if (s.msgid == 0) {
      place(line, statusCol, label(285));
      out += line.substr(0, width) + "\n";
      continue;
    }
    std::string m = label(static_cast<unsigned long>(s.msgid));
    while (!m.empty() && m.back() == '\n') m.pop_back();
    size_t piece = width - statusCol;
    // The message is cut into pieces of width minus statusCol (62 when statusCol is 16). Only the
    // first piece shares a row with the name and node. The `at == 0` test together with the break
    // makes an empty message still produce one row.
    for (size_t at = 0; at < m.size() || at == 0; at += piece) {
      place(line, statusCol, m.substr(at, piece));
      out += line.substr(0, width) + "\n";
      line = blank();
      if (m.empty()) break;
    }
  }
  return out;
}

// Fills in the database name if it is empty, then passes the request's node number unchanged to
// the call. Only the good status is displayed; the error status goes to the trace.
void ProcessGetExtenderServicesStatus(KMX_CMD_STRUCT* req) {
  auto& r = req->scrivel_ext;
  clp::tracef("GetServerStatus: db=%s node=%d\n", r.database, static_cast<int>(r.nodenum));
  fillDatabase(r.database);
  // The API writes three times 2,731 characters and a terminator into each.
  std::vector<char> status(3 * kStatusLimit + 1, '\0'), errorStatus(3 * kStatusLimit + 1, '\0');
  int32_t sqlcode = 0;
  char text[1024] = "";
  int16_t rc = _bestGetExtenderServicesStatus(r.database, r.nodenum, status.data(), errorStatus.data(),
                                              &sqlcode, text);
  if (rc != 0) {
    display(std::string(text) + "\n");
  } else {
    clp::tracef("good status: \n%s===== end of good status\n", status.data());
    clp::tracef("erorr status:\n%s===== end of bad status\n", errorStatus.data());  // published: trace text
    display(_formatPXNStatus(status.data()));
  }
  commit(rc);
}

namespace {

// START and STOP SERVER: only a non-partitioned workstation server.
void startStop(KMX_CMD_STRUCT* req, bool start) {
  int32_t sqlcode = 0;
  char text[1024] = "";
  if (GetServerType(&sqlcode, text) != 0) {
    display(std::string(text) + "\n");
    return;
  }
  if (server_type != 1) {
    display(msg(391));
    commit(0);
    return;
  }
  if (start && req->scrivel_ext.nodenum != -1) {
    display(msg(402, {"NODENUM", "START SERVER", "OMX PXN"}));
    return;
  }
  // The database name is passed in empty and shown in message 52 or 53 afterwards.
  char dbname[19] = "";
  int16_t rc = start ? _bestStartServer(dbname, &sqlcode, text) : _bestStopServer(dbname, &sqlcode, text);
  if (rc != 0)
    display(std::string(text) + "\n");
  else
    display(msg(start ? 52 : 53, {dbname}));
  commit(rc);
}

}  // namespace

void ProcessStartServer(KMX_CMD_STRUCT* req) { startStop(req, true); }
void ProcessStopServer(KMX_CMD_STRUCT* req) { startStop(req, false); }

// Only type 2 is accepted. Command 42 passes mode 0 to the call, and any other command passes 1.
// Success shows message 400, and every path ends in a commit.
void ProcessDisconnectServer(KMX_CMD_STRUCT* req) {
  const auto& r = req->scrivel_ext;
  int32_t sqlcode = 0;
  char text[1024] = "";
  if (GetServerType(&sqlcode, text) != 0) {
    display(std::string(text) + "\n");
    commit(0);
    return;
  }
  if (server_type != 2) {
    display(msg(392));
    commit(0);
    return;
  }
  int16_t rc = _bestDisconnectServer(req->command_id == 42 ? 0 : 1, r.database, r.nodenum, &sqlcode, text);
  display(rc == 0 ? msg(400) : std::string(text) + "\n");
  commit(rc);
}

}  // namespace kmx::clpb
