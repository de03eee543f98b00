// The schema-version check and the script runner on every test engine.
#include "tests/support/TestDatabases.h"
#include "tests/updater/UpdaterTestSupport.h"

namespace ordex::test {
namespace {

using updater::TdmQxUpdates;

// The fixture is run once per engine kind from TestKinds, as the instantiation at the end shows.
class SchemaUpgradeTest : public TScriptedFixture<::testing::TestWithParam<std::string>> {
 protected:
  void SetUp() override {
    TScriptedFixture::SetUp();
    // The client is pointed at the fixture's script server, from which the upgrade script is
    // fetched.
    Client->Params() = {"DriverID=DS", "Server=127.0.0.1", "Port=" + Server->TcpPort(), "Protocol=tcp/ip"};
  }
  // A fresh database of this test's engine with the document schema, opened on
  // Conn, its version row set to Version.
  void OpenAt(const std::string& Version) {
    // A new database is made for each call, with the schema and its version row.
    Db = std::make_unique<TTestDatabase>(GetParam(), true);
    Db->Open(Conn);
    SetVersionRow(Conn, Version);
  }
  std::unique_ptr<TTestDatabase> Db;
  db::TConnection Conn;  // closed before the database goes
  // The version row's value, or "" when there is none.
  static std::string VersionRow(db::TConnection& Conn) {
    db::TQuery Q(Conn, "q");
    // Besides the value, the row must be the only match, have constid "ordexapp-ver" and pub 0.
    Q.SetSQL("select value, constid, username, pub, del from qxconst where var_name='ordexapp-ver'");
    Q.Open();
    if (Q.IsEmpty()) return "";
    EXPECT_EQ(Q.RecordCount(), 1);
    EXPECT_EQ(Q.FieldByName("constid").AsString(), "ordexapp-ver");
    EXPECT_EQ(Q.FieldByName("pub").AsLargeInt(), 0);
    return Q.FieldByName("value").AsString();
  }
  static bool HasTable(db::TConnection& Conn, const std::string& Table) {
    try {
      db::TQuery Q(Conn, "q");
      Q.SetSQL("select count(*) from " + Table);
      Q.Open();
      return true;
    } catch (const EDatabaseError&) {
      return false;
    }
  }
  static void SetVersionRow(db::TConnection& Conn, const std::string& Value) {
    db::TParams P;
    P.Add("v").SetText(Value);
    // This only updates, so it changes nothing when the version row is missing.
    Conn.ExecSQL("update qxconst set value=:v where var_name='ordexapp-ver'", &P);
  }
};

TEST_P(SchemaUpgradeTest, CurrentDatabasePassesSilently) {
  // "2.3.19" is the program's version, so there is no question, no message and no script fetch.
  OpenAt("2.3.19");
  Client->CheckSQLVersion(Conn, "MainDBSrv");
  EXPECT_TRUE(UI.Silent());
  EXPECT_TRUE(Release->SqlAsked.empty());
}

TEST_P(SchemaUpgradeTest, OlderDatabaseGetsItsScriptAndVersionRow) {
  // The stored value has blanks around it. The question shows it trimmed, and a declined upgrade
  // leaves it as stored.
  OpenAt(" 2.3.9 ");
  // The "; ;" pair makes an empty statement between the two real ones.
  Release->Sql = "create table upg_a (x int);\r\n ; insert into upg_a (x) values (1);";

  UI.Consent = false;
  updater::TUpdaterSchemaCheck Check(*Client);
  Check.CheckSchema(Conn, "MainDBSrv");
  ASSERT_EQ(UI.Asked.size(), 1u);
  EXPECT_EQ(UI.Asked[0],
            "Проверка версии базы данных|Версии базы данных MainDBSrv и программного обесчения отличаются.\r\r"
            "Версия базы данных: 2.3.9\rВерсия программы: 2.3.19\r\rОбновить базу данных ?");
  EXPECT_TRUE(Release->SqlAsked.empty());
  EXPECT_EQ(VersionRow(Conn), " 2.3.9 ");

  UI.Consent = true;
  Check.CheckSchema(Conn, "MainDBSrv");
  // The script is asked for as "connection|kind|version", with the version trimmed.
  EXPECT_EQ(Release->SqlAsked, std::vector<std::string>{"MainDBSrv|" + GetParam() + "|2.3.9"});
  EXPECT_TRUE(HasTable(Conn, "upg_a"));
  EXPECT_EQ(VersionRow(Conn), "2.3.19");
  // a ; ; b: the empty statement fails and is logged, b still runs.
  ASSERT_EQ(UI.SqlLogs.size(), 1u);
  const std::string& Log = UI.SqlLogs[0];
  EXPECT_EQ(Log.find("\r\n\r\ncreate table upg_a (x int)\r\n\r\n"), 0u) << Log;
  EXPECT_NE(Log.find("\r\n\r\n\r\n\r\n\r\nEDatabaseError\rОШИБКА ВЫПОЛНЕНИЯ SQL: \r\nEmpty SQL statement\r\n\r\n"),
            std::string::npos)
      << Log;
  EXPECT_NE(Log.find("insert into upg_a (x) values (1)"), std::string::npos);
  EXPECT_TRUE(UI.Errors.empty());
}

TEST_P(SchemaUpgradeTest, DatabaseWithoutQxconstStartsFromZero) {
  Db = std::make_unique<TTestDatabase>(GetParam(), false);
  Db->Open(Conn);
  // A script that does not make the table: the version row cannot be written.
  Release->Sql = "create table upg_b (x int)";
  // With no qxconst the version counts as 0.0.0. The script runs, but writing the version row then
  // throws.
  EXPECT_THROW(Client->CheckSQLVersion(Conn, "ConnSrv"), EDatabaseError);
  EXPECT_EQ(Release->SqlAsked, std::vector<std::string>{"ConnSrv|" + GetParam() + "|0.0.0"});
  ASSERT_EQ(UI.Asked.size(), 1u);
  EXPECT_NE(UI.Asked[0].find("Версия базы данных: 0.0.0\r"), std::string::npos);

  // One that does: the row is appended.
  Release->Sql =
      "create table qxconst (constid varchar(100) not null primary key, var_name varchar(100), "
      "username varchar(100), comment varchar(1000), value text, pub int default 0, del int default 0);";
  // Once the script creates qxconst, the version row is added to it.
  Client->CheckSQLVersion(Conn, "ConnSrv");
  EXPECT_EQ(VersionRow(Conn), "2.3.19");
}

TEST_P(SchemaUpgradeTest, AScriptWhoseStatementsAllFailStillRecordsTheVersionAndSaysSo) {
  OpenAt("2.3.9");
  Release->Sql = "select * from no_such_table; drop table no_such_table_either;";
  // Even when every statement fails, the version is recorded and one error is shown.
  Client->CheckSQLVersion(Conn, "MainDBSrv");
  EXPECT_EQ(VersionRow(Conn), "2.3.19");
  ASSERT_EQ(UI.Errors.size(), 1u);
  EXPECT_NE(UI.Errors[0].find("Ни одна инструкция"), std::string::npos);
  ASSERT_EQ(UI.SqlLogs.size(), 1u);
  std::size_t Count = 0;
  // Each failed statement writes one "ОШИБКА ВЫПОЛНЕНИЯ SQL" entry to the log, so two are
  // expected.
  for (std::size_t P = 0; (P = UI.SqlLogs[0].find("ОШИБКА ВЫПОЛНЕНИЯ SQL", P)) != std::string::npos; ++P) ++Count;
  EXPECT_EQ(Count, 2u);
}

TEST_P(SchemaUpgradeTest, FetchFailurePassesToTheCaller) {
  OpenAt("2.3.9");
  // Port 1 over HTTP, so fetching the script fails.
  Client->Params() = {"DriverID=DS", "Server=127.0.0.1", "Port=1", "Protocol=http"};
  EXPECT_THROW(Client->CheckSQLVersion(Conn, "MainDBSrv"), Exception);
  // A fetch that fails leaves the version row untouched.
  EXPECT_EQ(VersionRow(Conn), "2.3.9");
}

INSTANTIATE_TEST_SUITE_P(Engines, SchemaUpgradeTest, ::testing::ValuesIn(TestKinds()));

}  // namespace
}  // namespace ordex::test
