// query_procs.cpp: the sixteen query procedures of kmxqapi ("KMXQAPI.DLL!zVQUERYCREATE" and so
// on) and the table of query clients behind their handles.
//
// Every procedure checks the caller's descriptor against its argument letters before anything
// else (see kmxscis.h): entries 0 and 1 are the return code and message, the procedure's own
// arguments follow. A query handle is a number of this process's client table, never an
// address: an unknown handle gives 145 and sends nothing.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include "kmxscis.h"
#include "query_access.h"
#include "query_procs_int.h"
#include "rqlcli.h"

namespace kmx::qapi {

namespace {

constexpr int32_t kRcNoAuthority = 98;    // KMX0098E: a right on a table is missing
constexpr int32_t kRcQueryHandle = 145;   // KMX0145E: the query handle is not valid
constexpr int32_t kRcMemory = 150;        // KMX0150E: no memory
constexpr int32_t kRcNotSupported = 163;  // KMX0163I: that function is not yet supported
constexpr int32_t kRcNoCatalog = 205;     // KMX0205E: no catalog for the table and column
constexpr int32_t kSourceHandle = 1;      // feature data: an image handle

std::mutex& tableMutex() {
  static std::mutex m;
  return m;
}

std::map<int32_t, std::unique_ptr<ZviQueryObjectClient>>& clients() {
  static auto* m = new std::map<int32_t, std::unique_ptr<ZviQueryObjectClient>>();
  return *m;
}

// The descriptor's slots (slot k is entry k + 2), after descriptorFits has checked them.
class Slots {
 public:
  Slots(sqlda* da, sqlca* status) : _da(da), _status(status) {}
  int32_t integer(int slot) const {
    int32_t v = 0;
    std::memcpy(&v, var(slot).sqldata, sizeof v);
    return v;
  }
  double real(int slot) const {
    double v = 0;
    std::memcpy(&v, var(slot).sqldata, sizeof v);
    return v;
  }
  // A string input; absent (indicator -1) is the empty string.
  IString text(int slot) const {
    const sqlvar& v = var(slot);
    if (*v.sqlind == sci_ClientNull) return IString();
    return IString(std::string_view(v.sqldata, strnlen(v.sqldata, static_cast<size_t>(v.sqllen))));
  }
  int16_t length(int slot) const { return var(slot).sqllen; }
  void setInteger(int slot, int32_t value) {
    std::memcpy(var(slot).sqldata, &value, sizeof value);
    *var(slot).sqlind = sci_NotNull;
  }
  void setReal(int slot, double value) {
    std::memcpy(var(slot).sqldata, &value, sizeof value);
    *var(slot).sqlind = sci_NotNull;
  }
  void setCstr(int slot, const IString& text) {
    *var(slot).sqlind = sci_NotNull;
    sciSrvrDoSetCstr(_da, slot, text.c_str());
  }
  void setVchar(int slot, const IString& text) {
    *var(slot).sqlind = sci_NotNull;
    sciSrvrDoSetVchar(_da, slot, text.c_str());
  }
  // True when the caller may not read what the request would read: a missing right ends the
  // CALL with SQLCODE -551 and SQLSTATE 38704, a table that does not exist gives 205; nothing is
  // sent either way.
  bool refused(const ReadCheck& check) {
    if (check.allowed()) return false;
    if (!refuseCall(check, _status, ZviQueryObjectClient::getDBInfo(SQL_USER_NAME).str())) {
      _theSqlReturnCode = kRcNoCatalog;
      sciSrvrDoSetErrStr((check.table + " " + check.column).c_str());
    }
    return true;
  }
  // The read check of a search's table and column: a table without a dot is the caller's, as
  // the client qualifies it.
  bool tableRefused(int tableSlot, int columnSlot) {
    const std::string table = text(tableSlot).str();
    const std::string schema = table.find('.') == std::string::npos
                                   ? ZviQueryObjectClient::getDBInfo(SQL_USER_NAME).str()
                                   : std::string();
    return refused(checkReadColumn(table, text(columnSlot).str(), schema));
  }

 private:
  sqlvar& var(int slot) const { return _da->sqlvar[slot + 2]; }
  sqlda* _da;
  sqlca* _status;
};

// The outcome of the procedure: its return code and message. A message of one insert is that
// insert as it stands (the name of a query, say); one of several inserts, which the 0xFF between
// them would leave unreadable wherever the message is shown as it comes (rql sql prints it so),
// is the catalogue's text of the code with them, identifier first, as the query client library
// records it (which takes such a text as it stands).
void setOutcome(int32_t code, const std::string& inserts) {
  _theSqlReturnCode = code;
  const std::string message = inserts.find('\xff') == std::string::npos
                                  ? inserts
                                  : catalogueText(static_cast<unsigned long>(code), inserts);
  sciSrvrDoSetErrStr(message.c_str());
}

// The client's outcome as the procedure's.
void report(const ZviQueryObjectClient& client) {
  if (client.errorCode() == 0) return;
  setOutcome(static_cast<int32_t>(client.errorCode()), client.errorString().str());
}

// The common course: check, setup, the work, finish; always 2.
template <typename Work>
int32_t runProcedure(sqlda* in, sqlda* out, sqlca* status, std::string_view letters, Work work) noexcept {
  sqlda* da = out ? out : in;
  if (!kmx::sci::descriptorFits(da, letters, status)) return 2;
  sciSrvrSetup(status, da);
  Slots slots(da, status);
  try {
    work(slots);
  } catch (const std::bad_alloc&) {
    _theSqlReturnCode = kRcMemory;
  } catch (...) {
    _theSqlReturnCode = kRcMemory;
  }
  sciSrvrFinish(status, da);
  return 2;
}

// The client of the handle in slot 0, or null with 145 reported.
ZviQueryObjectClient* clientOf(const Slots& s) {
  ZviQueryObjectClient* c = ClientTable::instance().find(s.integer(0));
  if (!c) _theSqlReturnCode = kRcQueryHandle;
  return c;
}

// A client of the procedure's own for one operation, destroyed before the procedure returns.
// It keeps its connection of the request server from its create to its delete (the three
// requests of one CALL on one connection, given back when it is destroyed) instead of
// connecting anew for each.
template <typename Op>
void withOwnClient(Op op) {
  std::unique_ptr<ZviQueryObjectClient> c(new (std::nothrow) ZviQueryObjectClient(
      IString::upperCase(ZviQueryObjectClient::getDBInfo(SQL_DATABASE_NAME)), 1));
  if (!c) {
    _theSqlReturnCode = kRcMemory;
    return;
  }
  op(*c);
  report(*c);
}

// The end of each entry of a list text: entries are runs of characters other than the
// separators. A list puts a separator before each entry (it starts with one) or after each;
// in the second form an entry ends after the separator that follows it.
std::vector<size_t> entryEnds(const std::string& text, const char* separators) {
  std::vector<size_t> ends;
  const bool before = !text.empty() && std::strchr(separators, text[0]);
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::strchr(separators, text[i])) ++i;
    if (i == text.size()) break;
    while (i < text.size() && !std::strchr(separators, text[i])) ++i;
    ends.push_back(i < text.size() && !before ? i + 1 : i);
  }
  return ends;
}

// The three search outputs, only after success. A list longer than its output entry holds
// is cut after its last whole handle, and the count says how many were delivered: never a
// handle cut in the middle, never a count beyond the list.
void storeSearch(Slots& s, const ZviQueryObjectClient& c, long count, const IString& hits,
                 const IString& distances) {
  if (c.errorCode() != 0) return;
  const std::vector<size_t> handleEnds = entryEnds(hits.str(), "?");
  const std::vector<size_t> distanceEnds = entryEnds(distances.str(), " \t");
  // Room of each output for text, its NUL taken.
  const size_t handleRoom = s.length(6) > 0 ? static_cast<size_t>(s.length(6)) - 1 : 0;
  const size_t distanceRoom = s.length(7) > 0 ? static_cast<size_t>(s.length(7)) - 1 : 0;
  size_t n = std::min({static_cast<size_t>(std::max(count, 0L)), handleEnds.size(), distanceEnds.size()});
  while (n > 0 && (handleEnds[n - 1] > handleRoom || distanceEnds[n - 1] > distanceRoom)) --n;
  s.setInteger(5, static_cast<int32_t>(n));
  s.setVchar(6, IString(hits.str().substr(0, n == 0 ? 0 : handleEnds[n - 1])));
  s.setVchar(7, IString(distances.str().substr(0, n == 0 ? 0 : distanceEnds[n - 1])));
}

// The decimal text of a double, as precise as the double.
IString doubleText(double v) {
  std::ostringstream o;
  o.precision(std::numeric_limits<double>::max_digits10);
  o << v;
  return IString(o.str());
}

// The feature list cut or blank-padded to n characters, then trimmed, and its word count.
void cutList(const std::string& list, size_t n, std::string& text, int32_t& words) {
  text = list.substr(0, n);
  const size_t first = text.find_first_not_of(' ');
  const size_t last = text.find_last_not_of(' ');
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  std::istringstream in(text);
  std::string w;
  words = 0;
  while (in >> w) ++words;
}

}  // namespace

ClientTable& ClientTable::instance() {
  static ClientTable t;
  return t;
}

int32_t ClientTable::add(std::unique_ptr<ZviQueryObjectClient> client) {
  std::lock_guard<std::mutex> lock(tableMutex());
  static int32_t next = 0;
  auto& m = clients();
  do next = next == std::numeric_limits<int32_t>::max() ? 1 : next + 1;
  while (m.count(next) != 0);
  m.emplace(next, std::move(client));
  return next;
}

ZviQueryObjectClient* ClientTable::find(int32_t handle) {
  std::lock_guard<std::mutex> lock(tableMutex());
  auto it = clients().find(handle);
  return it == clients().end() ? nullptr : it->second.get();
}

bool ClientTable::remove(int32_t handle) {
  std::unique_ptr<ZviQueryObjectClient> gone;
  {
    std::lock_guard<std::mutex> lock(tableMutex());
    auto it = clients().find(handle);
    if (it == clients().end()) return false;
    gone = std::move(it->second);
    clients().erase(it);
  }
  return true;  // the client goes here, outside the lock: its destruction talks to the server
}

}  // namespace kmx::qapi

using kmx::qapi::ClientTable;
using kmx::qapi::Slots;

extern "C" {

KMX_API int32_t zVQUERYCREATE(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "isi", [](Slots& s) {
    std::unique_ptr<ZviQueryObjectClient> c(new (std::nothrow) ZviQueryObjectClient());
    if (!c) {
      _theSqlReturnCode = kmx::qapi::kRcMemory;
      return;
    }
    // The creation's own error shows in the first later operation.
    s.setInteger(0, ClientTable::instance().add(std::move(c)));
  });
}

KMX_API int32_t zVQUERYDELETE(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "isi", [](Slots& s) {
    const int32_t h = s.integer(0);
    if (h != 0 && !ClientTable::instance().remove(h)) _theSqlReturnCode = kmx::qapi::kRcQueryHandle;
  });
}

KMX_API int32_t zVQUERYADDFEATURE(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "isis", [](Slots& s) {
    if (auto* c = kmx::qapi::clientOf(s)) {
      c->ZvQueryAddFeature(s.text(1));
      kmx::qapi::report(*c);
    }
  });
}

KMX_API int32_t zVQUERYREMOVEFEATURE(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "isis", [](Slots& s) {
    if (auto* c = kmx::qapi::clientOf(s)) {
      c->ZvQueryRemoveFeature(s.text(1));
      kmx::qapi::report(*c);
    }
  });
}

KMX_API int32_t zVQUERYGETFEATURECOUNT(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "isii", [](Slots& s) {
    if (auto* c = kmx::qapi::clientOf(s)) {
      s.setInteger(1, static_cast<int32_t>(c->ZvQueryGetFeatureCount()));
      kmx::qapi::report(*c);
    }
  });
}

KMX_API int32_t zVQUERYGETFEATUREWEIGHT(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "isisd", [](Slots& s) {
    if (auto* c = kmx::qapi::clientOf(s)) {
      s.setReal(2, c->ZvQueryGetFeatureWeight(s.text(1)));
      kmx::qapi::report(*c);
    }
  });
}

KMX_API int32_t zVQUERYSETFEATUREWEIGHT(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "isisd", [](Slots& s) {
    if (auto* c = kmx::qapi::clientOf(s)) {
      c->ZvQuerySetFeatureWeight(s.text(1), kmx::qapi::doubleText(s.real(2)));
      kmx::qapi::report(*c);
    }
  });
}

KMX_API int32_t zVQUERYSETFEATUREDATA(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "isisis", [](Slots& s) {
    auto* c = kmx::qapi::clientOf(s);
    if (!c) return;
    const int32_t type = s.integer(2);
    if (type < 1 || type > 7 || type == 6) {
      _theSqlReturnCode = kmx::qapi::kRcNotSupported;
      return;
    }
    if (type == kmx::qapi::kSourceHandle && s.refused(kmx::qapi::checkReadImage(s.text(3).str()))) return;
    c->ZvQuerySetFeatureData(s.text(1), type, s.text(3));
    kmx::qapi::report(*c);
  });
}

KMX_API int32_t zVQUERYLISTFEATURES(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "isiiis", [](Slots& s) {
    auto* c = kmx::qapi::clientOf(s);
    if (!c) return;
    const IString list = c->ZvQueryListFeatures();
    kmx::qapi::report(*c);
    // The caller's buffer size, bounded by the output slot it names.
    const int32_t asked = s.integer(1);
    const size_t n =
        asked <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(asked), static_cast<size_t>(s.length(3)));
    std::string text;
    int32_t words = 0;
    kmx::qapi::cutList(list.str(), n, text, words);
    s.setInteger(2, words);
    s.setCstr(3, IString(text));
  });
}

// The named queries record their creator, the user the CALL acts for; a delete removes only that
// user's own, unless the table's grants give the user DELETE on it (then any).
KMX_API int32_t zVQUERYNAMECREATE(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "isiss", [](Slots& s) {
    if (auto* c = kmx::qapi::clientOf(s)) {
      c->ZvQueryNameCreate(s.text(1), s.text(2), ZviQueryObjectClient::getDBInfo(SQL_USER_NAME));
      kmx::qapi::report(*c);
    }
  });
}

KMX_API int32_t zVQUERYNAMECREATE501(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "issss", [](Slots& s) {
    if (s.refused(kmx::qapi::checkReadQuery(s.text(0).str()))) return;
    const IString user = ZviQueryObjectClient::getDBInfo(SQL_USER_NAME);
    kmx::qapi::withOwnClient(
        [&](ZviQueryObjectClient& c) { c.ZvQueryNameCreate501(s.text(0), s.text(1), s.text(2), user); });
  });
}

KMX_API int32_t zVQUERYNAMEDELETE(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "iss", [](Slots& s) {
    const bool every = kmx::qapi::mayDeleteEveryNamedQuery();
    const IString user = every ? IString() : ZviQueryObjectClient::getDBInfo(SQL_USER_NAME);
    if (!every && user.empty()) {
      // Whose queries are the caller's cannot be told: none is.
      kmx::qapi::setOutcome(kmx::qapi::kRcNoAuthority, "DELETE\xffTAVOSYS.VEXOQUERIES");
      return;
    }
    kmx::qapi::withOwnClient([&](ZviQueryObjectClient& c) { c.ZvQueryNameDelete(s.text(0), user); });
  });
}

KMX_API int32_t zVQUERYSEARCH(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "isissiiivv", [](Slots& s) {
    auto* c = kmx::qapi::clientOf(s);
    if (!c || s.tableRefused(1, 2)) return;
    long count = 0;
    IString hits, distances;
    c->ZvQuerySearch(s.text(1), s.text(2), s.integer(3), count, hits, distances);
    kmx::qapi::report(*c);
    kmx::qapi::storeSearch(s, *c, count, hits, distances);
  });
}

KMX_API int32_t zVQUERYNAMESEARCH(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "issssiiivv", [](Slots& s) {
    if (s.tableRefused(1, 2)) return;
    kmx::qapi::withOwnClient([&](ZviQueryObjectClient& c) {
      long count = 0;
      IString hits, distances;
      c.ZvQueryNameSearch(s.text(0), s.text(1), s.text(2), s.integer(3), count, hits, distances);
      kmx::qapi::storeSearch(s, c, count, hits, distances);
    });
  });
}

KMX_API int32_t zVQUERYSTRINGSEARCH(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "issssiiivv", [](Slots& s) {
    if (s.refused(kmx::qapi::checkReadQuery(s.text(0).str())) || s.tableRefused(1, 2)) return;
    kmx::qapi::withOwnClient([&](ZviQueryObjectClient& c) {
      long count = 0;
      IString hits, distances;
      c.ZvQueryStringSearch(s.text(0), s.text(1), s.text(2), s.integer(3), count, hits, distances);
      kmx::qapi::storeSearch(s, c, count, hits, distances);
    });
  });
}

KMX_API int32_t zVSTARTDEBUG(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  return kmx::qapi::runProcedure(in, out, ca, "iss", [](Slots& s) { (void)s.text(0); });
}

}  // extern "C"
