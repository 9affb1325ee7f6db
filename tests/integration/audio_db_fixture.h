// audio_db_fixture.h: a database enabled for audio on the throw-away instance: the audio enable
// procedures called as an administrator types them, through the instance's command tool.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "rql_fixture.h"

namespace kmx::rql::test {

// A statement on db through the instance's command tool; the procedures' return code must be 0.
inline void rqlSql(const std::string& db, const std::string& statement) {
  const CommandResult r = ThrowAwayInstance::shared().rql({"sql", db, statement});
  ASSERT_EQ(r.status, 0) << statement << "\n" << r.out << r.err;
}

// Enables database db for audio.
inline void enableAudioDatabase(const std::string& db) {
  rqlSql(db, "CALL \"KMXAENBL.DLL!dbaEnableDatabaseSP\"('', '" + db + "', ?, ?, ?)");
}

// Enables the existing table "<schema>.<name>" of db and its TAVOSYS.RQLAUDIO column for audio.
inline void enableAudioColumn(const std::string& db, const std::string& schema, const std::string& table,
                              const std::string& column) {
  rqlSql(db, "CALL \"KMXAENBL.DLL!dbaEnableTableSP\"('', '" + table + "', '" + db + "', '" + schema +
                 "', ?, ?, ?)");
  rqlSql(db, "CALL \"KMXAENBL.DLL!dbaEnableColumnSP\"('" + table + "', '" + column + "', '" + db + "', '" +
                 schema + "', ?, ?, ?)");
}

}  // namespace kmx::rql::test
