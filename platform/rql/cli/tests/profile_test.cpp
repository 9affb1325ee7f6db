// Tests of the hint added to a refused connection: only the refusals that say the account is
// no user of the instance name "rql user add".
#include <gtest/gtest.h>

#include "profile.h"

namespace {

// Each case is a server's refusal text. The hint is expected only for a permission denied on the
// socket, a role that does not exist and a failed peer authentication. A missing database, a
// missing socket file and a refused connection must all give an empty hint.
TEST(NotAUserHint, NamesUserAddOnlyForRefusalsOfTheAccount) {
  struct Case {
    const char* serverMessage;
    bool hint;
  } cases[] = {
      {"connection to server on socket \"/i/socket/.s.PGSQL.50000\" failed: Permission denied\n"
       "\tIs the server running locally and accepting connections on that socket?",
       true},
      {"connection to server on socket \"/i/socket/.s.PGSQL.50000\" failed: FATAL:  role \"BOB\" does "
       "not exist",
       true},
      {"connection to server on socket \"/i/socket/.s.PGSQL.50000\" failed: FATAL:  Peer authentication "
       "failed for user \"BOB\"",
       true},
      {"connection to server on socket \"/i/socket/.s.PGSQL.50000\" failed: FATAL:  database \"NODB\" "
       "does not exist",
       false},
      {"connection to server on socket \"/i/socket/.s.PGSQL.50000\" failed: No such file or directory\n"
       "\tIs the server running locally and accepting connections on that socket?",
       false},
      {"connection to server on socket \"/i/socket/.s.PGSQL.50000\" failed: Connection refused", false},
  };
  for (const auto& c : cases) {
    const std::string h = kmx::rql::notAUserHint(c.serverMessage, "DEMO", "bob");
    // The expected hint names the account as it was passed, in lower case, and the instance as
    // given. The streamed message identifies the case that failed.
    if (c.hint)
      EXPECT_EQ(h,
                "; the account \"bob\" is no user of the instance \"DEMO\": its administrator makes it "
                "one with \"rql user add bob\"")
          << c.serverMessage;
    else
      EXPECT_EQ(h, "") << c.serverMessage;
  }
}

}  // namespace
