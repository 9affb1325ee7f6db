// account_session.h: a session of another account held open beside a test, for the tests in
// which a user's session holds locks (or anything else a session holds) while our code runs.
#ifndef KMX_TESTS_INTEGRATION_ACCOUNT_SESSION_H
#define KMX_TESTS_INTEGRATION_ACCOUNT_SESSION_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "rql_fixture.h"
#include "test_account.h"

namespace kmx::rql::test {

// A session of another account (peer authentication: the database user rql user add made for
// it) held open while the test goes on: a child process of that account with a connection of its
// own to db (the instance's test database unless named) runs each statement the test sends, in
// order, and answers. Its session, and the locks it takes, last until the object goes.
class AccountSession {
 public:
  explicit AccountSession(const std::string& account,
                          const std::string& db = ThrowAwayInstance::shared().database()) {
    int commands[2], answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) return;
    toChild_ = commands[1];
    fromChild_ = answers[0];
    child_ = std::thread(
        [this, account, db, in = commands[0], out = answers[1], mine = commands[1], theirs = answers[0]] {
          status_ = runAs(account, [&] {
            ::close(mine);
            ::close(theirs);
            FILE* cmd = ::fdopen(in, "r");
            FILE* ans = ::fdopen(out, "w");
            if (!cmd || !ans) return 2;
            Connection c(db);
            char line[8192];
            while (std::fgets(line, sizeof line, cmd)) {
              std::string sql(line);
              if (!sql.empty() && sql.back() == '\n') sql.pop_back();
              std::string answer = firstValue(c, sql);
              if (answer.rfind("<error", 0) == 0) {
                // The statement again, for the server's message.
                c.exec(sql);
                answer += " " + c.lastError().message;
              }
              for (char& ch : answer)
                if (ch == '\n') ch = ' ';
              std::fprintf(ans, "%s\n", answer.c_str());
              std::fflush(ans);
            }
            return 0;
          });
          ::close(in);
          ::close(out);
        });
  }
  ~AccountSession() {
    if (toChild_ >= 0) ::close(toChild_);
    if (child_.joinable()) child_.join();
    if (fromChild_ >= 0) ::close(fromChild_);
  }
  AccountSession(const AccountSession&) = delete;
  AccountSession& operator=(const AccountSession&) = delete;

  // What the statement gave in the account's session: firstValue's text, after "<error
  // SQLSTATE>" the server's message.
  std::string run(const std::string& sql) {
    const std::string line = sql + "\n";
    if (toChild_ < 0 || ::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return "<not sent>";
    std::string answer;
    char ch = 0;
    while (::read(fromChild_, &ch, 1) == 1 && ch != '\n') answer += ch;
    return answer;
  }

 private:
  int toChild_ = -1, fromChild_ = -1;
  int status_ = -1;
  std::thread child_;
};

}  // namespace kmx::rql::test

#endif
