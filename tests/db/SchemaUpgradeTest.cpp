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

// A store made by the previous version (no folder figures, the page index
// without the file id) gets both from the step's script run as the updater
// runs it, twice (an interrupted upgrade is repeated); the figures then match
// its rows and follow later writes.
TEST(SchemaUpgrade, PreviousStoreGetsItsFolderFigures) {
  for (const std::string& Kind : test::TestKinds()) {
    SCOPED_TRACE(Kind);
    test::TTestDatabase Db(Kind, true);
    db::TConnection Conn;
    Db.Open(Conn);
    const bool MySQL = Kind == "MySQL", PG = Kind == "PG";
    if (MySQL || PG) {
      for (const char* Op : {"ins", "upd", "del"})
        Conn.ExecSQL(std::string("DROP TRIGGER tr_oxFiles_figures_") + Op + (PG ? " ON oxFiles" : ""));
      Conn.ExecSQL("DROP TABLE oxFolderFiles");
    }
    if (MySQL) Conn.ExecSQL("DROP TABLE oxFolderFilesSide");
    if (PG) Conn.ExecSQL("DROP FUNCTION oxfiles_figures()");
    if (MySQL)
      Conn.ExecSQL("ALTER TABLE oxFiles DROP INDEX ix_oxFiles_page, ADD INDEX ix_oxFiles_page (treeid, filename, del)");
    else
      Conn.ExecSQL("DROP INDEX ix_oxFiles_page");
    if (PG)
      Conn.ExecSQL("CREATE INDEX ix_oxFiles_page ON oxFiles (treeid, filename) INCLUDE (fileid) "
                   "WHERE (del IS NULL) OR (del = 0)");
    else if (!MySQL)
      Conn.ExecSQL("CREATE INDEX ix_oxFiles_page ON oxFiles (treeid, filename, del)");
    Conn.ExecSQL(
        "INSERT INTO oxFiles (fileid, treeid, filename, del, size_file) VALUES "
        "('f1', 't', 'a', NULL, 1.5), ('f2', 't', 'b', 0, 2.25), ('f3', 't', 'c', 1, 10), ('f4', 't', 'd', NULL, NULL), "
        "('f5', 'u', 'e', 2, 4), ('f6', 'u', 'f', 0, 0.1234), ('f7', NULL, 'g', 0, 3), ('f8', 'u', 'h', 0, 0.001)");

    const std::string Script = "MainDBSrv-" + Kind + "-2.3.18-to-2.3.19.sql";
    EXPECT_EQ(RunLikeTheUpdater(Conn, schema::UpgradeScript(Script)), std::vector<std::string>{});
    EXPECT_EQ(RunLikeTheUpdater(Conn, schema::UpgradeScript(Script)), std::vector<std::string>{});

    db::TQuery Index(Conn, "iqIndex");
    Index.SetSQL(MySQL ? "SELECT count(*) AS n FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() "
                         "AND INDEX_NAME='ix_oxFiles_page' AND COLUMN_NAME='fileid' AND SEQ_IN_INDEX=3"
                 : PG ? "SELECT count(*) AS n FROM pg_indexes WHERE indexname='ix_oxfiles_page' "
                        "AND indexdef LIKE '%(treeid, filename, fileid)%'"
                      : "SELECT count(*) AS n FROM pragma_index_info('ix_oxFiles_page') WHERE name='fileid' AND seqno=2");
    Index.Open();
    EXPECT_EQ(Index.FieldByName("n").AsLargeInt(), 1);
    if (!MySQL && !PG) continue;  // SQLite keeps no figures

    const auto Figures = [&Conn] {
      db::TQuery Q(Conn, "iqFigures");
      Q.SetSQL("SELECT treeid, kol_files, kol_sized, size_milli, kol_odd FROM oxFolderFiles ORDER BY treeid");
      Q.Open();
      std::string Out;
      for (Q.First(); !Q.Eof(); Q.Next())
        Out += Q.Fields(0).AsString() + ":" + Q.Fields(1).AsString() + "|" + Q.Fields(2).AsString() + "|" +
               Q.Fields(3).AsString() + "|" + Q.Fields(4).AsString() + " ";
      return Out;
    };
    EXPECT_EQ(Figures(), "t:3|2|3750|0 u:2|2|1|1 ");
    Conn.ExecSQL("UPDATE oxFiles SET del=0 WHERE fileid='f3'");
    Conn.ExecSQL("DELETE FROM oxFiles WHERE fileid='f6'");
    EXPECT_EQ(Figures(), "t:4|3|13750|0 u:1|1|1|0 ");
  }
}

}  // namespace
}  // namespace ordex
