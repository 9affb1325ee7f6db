// media_fixture.h: what the integration tests of the media UDFs and procedures share when they
// set up the database server beside the throw-away instance: the built libraries copied into
// the server's $KMXPATH/lib, the directories of the file-name settings (RQLMM*, RQL<MEDIA>*)
// reachable by the server's account, and the group through which the server's processes reach
// kmxsrv's pipe.
//
// The settings themselves are set at static initialisation, before the test environment starts
// the instance: "rql instance start" passes them to the database server from this process.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rql_fixture.h"

namespace kmx::rql::test {

// A settings top directory of its own for this test process ("/tmp/<prefix>.<pid>").
inline std::string mediaTop(const char* prefix) {
  return std::string("/tmp/") + prefix + "." + std::to_string(::getpid());
}

// Copies the named libraries of the build directory, and any further files, into the server's
// $KMXPATH/lib, so that each finds the others beside it.
inline void placeBuiltLibraries(const std::string& builtDir, std::initializer_list<const char*> names,
                                std::initializer_list<std::string> more = {}) {
  std::vector<std::string> files;
  for (const char* name : names) files.push_back(builtDir + "/" + name);
  files.insert(files.end(), more.begin(), more.end());
  ASSERT_NO_THROW(ThrowAwayInstance::shared().placeServerFiles(files));
}

// Makes the top directory afresh (one left by an earlier run of the same process number goes)
// with the named directories below it, as an instance is set up for the extender: each
// directory belongs to the instance's owner (the database server's and the request server's
// account) and is open to it alone (0700); this process reaches them as root or as the owner.
inline void makeSettingsDirectories(const std::string& top, const std::string& owner,
                                    std::initializer_list<const char*> dirs) {
  runCommand("/bin/rm", {"-rf", top});
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0) << top;
  ::chmod(top.c_str(), 0755);
  uid_t uid = ::geteuid();
  if (!owner.empty())
    if (struct passwd* pw = ::getpwnam(owner.c_str())) uid = pw->pw_uid;
  for (const char* d : dirs) {
    const std::string p = top + "/" + d;
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    ASSERT_EQ(::chown(p.c_str(), uid, static_cast<gid_t>(-1)), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), 0700), 0) << p;
  }
}

// Removes the settings directories at the end of a suite.
inline void removeMediaSetup(const std::string& top) { runCommand("/bin/rm", {"-rf", top}); }

// The libraries the enable procedures, the base procedures and the base and image UDFs need
// in the database server's $KMXPATH/lib, and the bind files of the administration and media
// client packages in its $KMXPATH/bin, where binding on demand finds them.
inline void placeAdministrationFiles(ThrowAwayInstance& inst, const std::string& builtDir,
                                     const std::string& bindDir) {
  placeBuiltLibraries(builtDir,
                      {"libkmxbudf.so", "libkmxbenbl.so", "libkmxienbl.so", "libkmxaenbl.so",
                       "libkmxvenbl.so", "libkmxbrpc.so", "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so",
                       "libkmxbcmn.so", "libkmxclslib.so", "librqlcli.so", "librqlapp.so", "libkmxos.so",
                       "libkmxiudf.so", "libkmxiany.so", "libkmxvudf.so"},
                      {builtDir + "/kmxvideo.thn"});
  std::vector<std::string> bindFiles;
  for (const char* b :
       {"kmxbadm3", "kmxbenb3", "kmxicnt3", "kmxvcnt3", "kmxacnt3", "kmxibr3", "kmxvpl3", "kmxapl3"})
    bindFiles.push_back(bindDir + "/" + b + ".bnd");
  ASSERT_NO_THROW(inst.placeServerFiles(bindFiles, "bin"));
}

// The bytes as hexadecimal digits, two a byte; upper case (as the server writes them) when asked.
inline std::string hexDigits(const std::string& bytes, bool upper = false) {
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Queries of the media tests, by text as a user types them (a namespace of their own: other
// test programs that include this file keep helpers of the same names).
namespace media {

// The first column of the first row, "<no row>", "<null>" or "<error SQLSTATE message>".
inline std::string value(Connection& c, const std::string& sql) {
  SQLHSTMT s = c.stmt();
  std::string t = sql;
  std::string out = "<no row>";
  SQLRETURN rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(t.data()), SQL_NTS);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    rc = SQLFetch(s);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      std::vector<char> buf(200000);  // a thumbnail's hexadecimal text fits
      SQLINTEGER len = 0;
      SQLGetData(s, 1, SQL_C_CHAR, buf.data(), static_cast<SQLINTEGER>(buf.size()), &len);
      out = len == SQL_NULL_DATA ? "<null>" : buf.data();
    } else if (rc == SQL_ERROR) {
      CliError e = firstError(0, 0, s);
      out = "<error " + e.state + " " + e.message + ">";
    }
  } else {
    CliError e = firstError(0, 0, s);
    out = "<error " + e.state + " " + e.message + ">";
  }
  SQLFreeStmt(s, SQL_DROP);
  return out;
}

// The SQLSTATE of a statement that is expected to fail ("" when it succeeds).
inline std::string failure(Connection& c, const std::string& sql) {
  std::string v = value(c, sql);
  return v.rfind("<error ", 0) == 0 ? v.substr(7, 5) : std::string();
}

// Every row of a query, each column as text ("<null>" for NULL); the first error as a row
// "<error SQLSTATE message>".
inline std::vector<std::vector<std::string>> rows(Connection& c, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  SQLHSTMT s = c.stmt();
  std::string t = sql;
  SQLRETURN rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(t.data()), SQL_NTS);
  SQLSMALLINT cols = 0;
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) SQLNumResultCols(s, &cols);
  while ((rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) &&
         ((rc = SQLFetch(s)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)) {
    std::vector<std::string> row;
    for (SQLSMALLINT i = 1; i <= cols; ++i) {
      char buf[8192] = {0};
      SQLINTEGER len = 0;
      SQLGetData(s, static_cast<SQLUSMALLINT>(i), SQL_C_CHAR, buf, sizeof buf, &len);
      row.emplace_back(len == SQL_NULL_DATA ? "<null>" : buf);
    }
    out.push_back(row);
  }
  if (rc == SQL_ERROR) {
    const CliError e = firstError(0, 0, s);
    out.push_back({"<error " + e.state + " " + e.message + ">"});
  }
  SQLFreeStmt(s, SQL_DROP);
  return out;
}

// Runs `clients` clients at once, each on a connection of its own to db: every client waits
// until all are connected, then client t runs statement(k) for k from t * each to
// t * each + each - 1. Each failed statement is listed as "<what> k: SQLSTATE message".
template <class Statement>
std::vector<std::string> atTheSameMoment(const std::string& db, int clients, int each, const char* what,
                                         Statement statement) {
  std::mutex m;
  std::condition_variable cv;
  int ready = 0;
  bool go = false;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      Connection own(db);
      {
        std::unique_lock<std::mutex> lock(m);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      for (int i = 0; i < each; ++i) {
        const int k = t * each + i;
        if (own.exec(statement(k)) == SQL_ERROR) {
          std::lock_guard<std::mutex> lock(m);
          failures.push_back(std::string(what) + " " + std::to_string(k) + ": " + own.lastError().state +
                             " " + own.lastError().message);
        }
      }
    });
  }
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready == clients; });
    go = true;
  }
  cv.notify_all();
  for (std::thread& th : threads) th.join();
  return failures;
}

}  // namespace media

}  // namespace kmx::rql::test
