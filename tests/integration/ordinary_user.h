// ordinary_user.h: an ordinary user of the throw-away instance for one test: an account of this
// machine (test_account.h) added with rql user add, its role the name in upper case, the
// statements it types into rql sql, and its role and what it owns dropped at the end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "rql_fixture.h"
#include "rql_instance.h"
#include "test_account.h"

namespace kmx::rql::test {

class OrdinaryUser {
 public:
  // The account is prefix followed by a number of this process; sql(statement) types into db.
  explicit OrdinaryUser(const std::string& prefix, std::string db = {})
      : account_(prefix + std::to_string(::getpid() % 10000)), db_(std::move(db)) {
    role_ = account_.name();
    for (char& ch : role_) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!account_.made()) {
      why_ = "the account could not be made";
      return;
    }
    const CommandResult added = ThrowAwayInstance::shared().rql({"user", "add", account_.name()});
    made_ = added.status == 0;
    why_ = added.err;
  }
  // What the role owns is dropped in each database named by uses() and in the instance's own,
  // then the role.
  virtual ~OrdinaryUser() {
    if (!made_) return;
    for (const std::string& db : databases_) {
      Connection c(db);
      c.exec("DROP OWNED BY \"" + role_ + "\"");
    }
    Connection c;
    c.exec("DROP OWNED BY \"" + role_ + "\"");
    c.exec("DROP ROLE \"" + role_ + "\"");
  }
  OrdinaryUser(const OrdinaryUser&) = delete;
  OrdinaryUser& operator=(const OrdinaryUser&) = delete;
  bool made() const { return made_; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return account_.name(); }
  const std::string& role() const { return role_; }
  // A further database the role may come to own something in.
  void uses(const std::string& db) { databases_.push_back(db); }
  // What rql sql shows for statement typed by the user in db (a test failure when it fails).
  std::string sql(const std::string& db, const std::string& statement) const {
    const CommandResult r = ThrowAwayInstance::shared().rql({"sql", db, statement}, account_.name());
    EXPECT_EQ(r.status, 0) << statement << ": " << r.err << r.out;
    return r.out;
  }
  // The same in the database given at construction.
  std::string sql(const std::string& statement) const { return sql(db_, statement); }

 private:
  TestAccount account_;
  std::string db_, role_, why_;
  std::vector<std::string> databases_;
  bool made_ = false;
};

}  // namespace kmx::rql::test
