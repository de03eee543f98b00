// The MySQL upgrade to exact text comparison: a database made before it
// (case-insensitive collations everywhere) ends, after the upgrade script ran
// the way the updater runs it, with the collations of a new installation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/qxBase.h"
#include "common/qxError.h"
#include "platform/db/Db.h"
#include "platform/db/DbDriver.h"
#include "schema/OrdexSchema.h"
#include "tests/support/TestDatabases.h"

namespace ordex {
namespace {

constexpr const char* kUpgrade = "MainDBSrv-MySQL-2.3.17-to-2.3.18.sql";

// table.column -> collation of every text column of the document tables.
std::map<std::string, std::string> Collations(db::TConnection& Conn) {
  auto Stmt = Conn.Engine().Prepare(
      "SELECT TABLE_NAME, COLUMN_NAME, COLLATION_NAME FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND COLLATION_NAME IS NOT NULL");
  Stmt->Execute({});
  std::map<std::string, std::string> Out;
  std::vector<db::TValue> Row;
  while (Stmt->Fetch(Row)) Out[Row[0].AsString() + "." + Row[1].AsString()] = Row[2].AsString();
  return Out;
}

// Runs a script as the updater does: split at every ";", each piece trimmed
// and run on its own. Returns the pieces that failed, with their errors.
std::vector<std::string> RunLikeTheUpdater(db::TConnection& Conn, std::string_view Script) {
  std::vector<std::string> Failed;
  for (const std::string& Piece : SplitText(std::string(Script), ";")) {
    const std::string Statement = Trim(Piece);
    try {
      Conn.ExecSQL(Statement);
    } catch (const std::exception& E) {
      Failed.push_back(Statement + ": " + E.what());
    }
  }
  return Failed;
}

TEST(SchemaUpgrade, UnknownScriptIsRefused) {
  EXPECT_THROW(schema::UpgradeScript("MainDBSrv-MySQL-0.0.0-to-9.9.9.sql"), EArgumentError);
  EXPECT_FALSE(schema::UpgradeScript(kUpgrade).empty());
}

TEST(SchemaUpgrade, MySQLDatabaseFromBeforeGetsTheCollationsOfANewOne) {
  if (std::getenv("ORDEX_TEST_MYSQL") == nullptr) GTEST_SKIP() << "ORDEX_TEST_MYSQL is not set";
  test::TTestDatabase Fresh("MySQL", true);
  db::TConnection FreshConn;
  Fresh.Open(FreshConn);
  const auto Wanted = Collations(FreshConn);
  ASSERT_EQ(Wanted.at("oxTree.treeid"), "utf8mb4_bin");
  ASSERT_EQ(Wanted.at("oxTree.treename"), "utf8mb4_unicode_ci");
  ASSERT_EQ(Wanted.at("oxFiles.filename"), "utf8mb4_unicode_ci");

  // The earlier form: the same tables with the server's case-insensitive default.
  test::TTestDatabase Old("MySQL", true);
  db::TConnection Conn;
  Old.Open(Conn);
  for (const std::string& Table : schema::DocumentTables())
    Conn.ExecSQL("ALTER TABLE " + Table + " CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
  Conn.ExecSQL("INSERT INTO oxTree (treeid, treename, parent_treeid) VALUES ('a', 'lower', '')");
  EXPECT_THROW(Conn.ExecSQL("INSERT INTO oxTree (treeid, treename, parent_treeid) VALUES ('A', 'upper', '')"),
               EDatabaseError)
      << "the earlier form should confuse a and A";

  EXPECT_EQ(RunLikeTheUpdater(Conn, schema::UpgradeScript(kUpgrade)), std::vector<std::string>{});
  EXPECT_EQ(Collations(Conn), Wanted);
  EXPECT_NO_THROW(Conn.ExecSQL("INSERT INTO oxTree (treeid, treename, parent_treeid) VALUES ('A', 'upper', '')"));

  // Run again (an interrupted upgrade is repeated): nothing fails, nothing changes.
  EXPECT_EQ(RunLikeTheUpdater(Conn, schema::UpgradeScript(kUpgrade)), std::vector<std::string>{});
  EXPECT_EQ(Collations(Conn), Wanted);
}

}  // namespace
}  // namespace ordex
