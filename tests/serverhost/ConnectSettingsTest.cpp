// The three sources of the main connection, loading and saving the settings.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/ConnectSettings.h"
#include "common/qxError.h"
#include "config/dmMHConn.h"
#include "config/qxSettings.h"
#include "docservice/dmOrdexServerClass.h"
#include "tests/serverhost/HostTestSupport.h"
#include "tests/support/TestDatabases.h"

namespace ordex {
namespace {

using test::TFakeApp;

// Records which databases were checked, and can fail like an upgrade that breaks.
class TRecordingCheck : public ISchemaCheck {
 public:
  // Appends the identity it was given, plus " (closed)" if the connection is not open. Tests
  // compare Calls to see which databases were checked and in what order.
  void CheckSchema(db::TConnection& Conn, const std::string& DbIdentity) override {
    Calls.push_back(DbIdentity + (Conn.Connected() ? "" : " (closed)"));
    if (Fail) throw EDatabaseError("upgrade failed");
  }
  std::vector<std::string> Calls;
  // When set, every check throws after recording, like a failed upgrade.
  bool Fail = false;
};

// Makes an SQLite file with one table.
void MakeSQLiteFile(const std::string& Path, const std::vector<std::string>& Statements = {"CREATE TABLE t (x INTEGER)"}) {
  // OpenMode=CreateUTF16 makes Open create the file if it is missing. The default statement leaves
  // one table in it.
  db::TConnection C;
  C.SetDriverName("SQLite");
  C.Params() = {"DriverID=SQLite", "Database=" + Path, "OpenMode=CreateUTF16"};
  C.Open();
  for (const auto& S : Statements) C.ExecSQL(S);
}

class ConnectSettingsTest : public ::testing::Test {
 protected:
  // The connection recorded under MainDBSrv in the application's root, which is the result the
  // tests inspect.
  TConnInfo Main() { return App.Root().GetConnectionByName(MainDBSrv); }
  // The frame's start: show the source, load, connect without a message.
  void Start(TConnectSettings& S) {
    S.ShowConnectSource();
    S.LoadConnectSettings();
    S.ConnectSelected(false);
  }
  // False while no data module exists yet, for example before any connect attempt.
  bool Connected(TConnectSettings& S) { return S.dmQxSrvConnects && S.dmQxSrvConnects->cnQxConn.Connected(); }

  TFakeApp App;
  TRecordingCheck Check;
};

// Neither a settings entry nor ordex.db exists beside the program.
TEST_F(ConnectSettingsTest, FirstStartWithoutStoreRefusesAndCreatesNoFile) {
  TConnectSettings S(&Check);
  Start(S);
  EXPECT_EQ(S.Source(), TConnectSource::Default);
  // With nothing loaded, the TCP port field shows 4321 and the HTTP field stays empty.
  EXPECT_EQ(S.edPortServer, "4321");
  EXPECT_EQ(S.edHttp, "");
  EXPECT_FALSE(S.Panels().paIniSettings);
  EXPECT_FALSE(S.Panels().tsDBTab);
  const auto Errors = App.Messages().TakeErrors();
  ASSERT_EQ(Errors.size(), 1u);
  // rfind with position 0 only matches at the start, so the single error must begin with the
  // connection-error prefix.
  EXPECT_EQ(Errors[0].rfind("Ошибка подключения! ", 0), 0u) << Errors[0];
  EXPECT_FALSE(Connected(S));
  EXPECT_TRUE(Check.Calls.empty());
  // The default source must not create its database file, even though a connection opened with
  // CreateUTF16 elsewhere would.
  EXPECT_FALSE(std::filesystem::exists(App.Dir() + "ordex.db"));
  // The failed source is still recorded as the main connection.
  const TConnInfo M = Main();
  EXPECT_EQ(M.TypeDB, "SQLite");
  EXPECT_EQ(M.Dbname, "");
  EXPECT_EQ(M.DirFiles, App.Dir() + "files/");
  EXPECT_EQ(M.NameConnection, "MainDBSrv");
}

TEST_F(ConnectSettingsTest, DefaultStoreNextToProgramConnectsWithCheckAndMessage) {
  MakeSQLiteFile(App.Dir() + "ordex.db");
  TConnectSettings S(&Check);
  S.ShowConnectSource();
  S.LoadConnectSettings();
  // Unlike ConnectSelected(false) in Start, the button click reports success as an info message.
  S.btnConnectClick();
  EXPECT_TRUE(Connected(S));
  EXPECT_EQ(App.Messages().TakeInfos(), std::vector<std::string>{"Подключение произошло успешно!"});
  EXPECT_TRUE(App.Messages().TakeErrors().empty());
  // Only the main database is checked, once, under the identity "MainDBSrv".
  EXPECT_EQ(Check.Calls, std::vector<std::string>{"MainDBSrv"});
  // The recorded name is the path that FindSQLiteDB resolves for ordex.db, and it must not be
  // empty.
  EXPECT_EQ(Main().Dbname, App.Root().FindSQLiteDB("ordex.db"));
  EXPECT_FALSE(Main().Dbname.empty());
}

// " 2 " is trimmed and chooses the database source, and "1" chooses the settings file. "3", an
// empty value and non-numbers all fall back to Default.
TEST_F(ConnectSettingsTest, IsIniValueChoosesTheSource) {
  const struct {
    const char* IsIni;
    TConnectSource Expected;
  } Cases[] = {{" 2 ", TConnectSource::DB}, {"1", TConnectSource::Ini}, {"3", TConnectSource::Default},
               {"", TConnectSource::Default}, {"x", TConnectSource::Default}};
  for (const auto& C : Cases) {
    App.WriteConnectSettings({{"IsIni", C.IsIni}});
    TConnectSettings S;
    // Ini is selected before loading, so a Default result shows the loaded value replaced it.
    S.SelectSource(TConnectSource::Ini);  // a different start, so the value decides
    S.LoadConnectSettings();
    EXPECT_EQ(S.Source(), C.Expected) << "IsIni \"" << C.IsIni << "\"";
    // The database tab is shown only when the database source is chosen.
    EXPECT_EQ(S.Panels().tsDBTab, C.Expected == TConnectSource::DB);
  }
}

TEST_F(ConnectSettingsTest, IniSourceConnectsWithTheFieldsInParameterOrder) {
  const std::string Path = App.Dir() + "other.db";
  MakeSQLiteFile(Path);
  // Port is a single blank, and DirFiles is empty to test the default folder.
  App.WriteConnectSettings({{"TypeDB", "sqlite"}, {"Database", Path}, {"Port", " "}, {"OrdexPort", "5000"},
                            {"OrdexHTTP", "8080"}, {"DirFiles", ""}, {"IsIni", "1"}});
  TConnectSettings S(&Check);
  S.ShowConnectSource();
  S.LoadConnectSettings();
  // Loading records the description as stored; the kind is shown without regard to case.
  EXPECT_EQ(Main().TypeDB, "sqlite");
  EXPECT_EQ(S.GetDBTypeName(), "SQLite");
  EXPECT_EQ(S.edDatabase, Path);
  EXPECT_EQ(S.edPortServer, "5000");
  EXPECT_EQ(S.edHttp, "8080");

  // With false, a successful connect shows no message at all, as the empty info list below
  // confirms.
  S.ConnectSelected(false);
  ASSERT_TRUE(Connected(S));
  EXPECT_TRUE(App.Messages().TakeErrors().empty());
  EXPECT_TRUE(App.Messages().TakeInfos().empty());
  // The full list in this exact order. The parameters still include a character set and locking
  // mode for SQLite, and the blank Port adds nothing.
  EXPECT_EQ(S.dmQxSrvConnects->cnQxConn.Params(),
            (std::vector<std::string>{"DriverID=SQLite", "Database=" + Path, "CharacterSet=utf8mb4",
                                      "LockingMode=Normal", "OpenMode=CreateUTF16"}));
  const TConnInfo M = Main();
  EXPECT_EQ(M.TypeDB, "SQLite");
  EXPECT_EQ(M.Dbname, Path);
  EXPECT_EQ(M.DirFiles, App.Dir() + "files/");  // a blank folder gets the default
  // Connecting replaces the loaded record instead of adding a second connection.
  EXPECT_EQ(App.Root().ConnectionCount(), 1);
}

// Row a is not selected. Rows b and c are both selected, and the first of them in table order (b,
// pointing at First) must win. The c row and the nonexistent a path would connect elsewhere or
// fail if chosen.
TEST_F(ConnectSettingsTest, DatabaseSourceUsesFirstSelectedRowAndKeepsEmptyFolder) {
  const std::string First = App.Dir() + "first.db", Second = App.Dir() + "second.db";
  MakeSQLiteFile(First);
  MakeSQLiteFile(Second);
  MakeSQLiteFile(App.Dir() + "OrdexServer.db",
                 {"CREATE TABLE dbconnects (id INTEGER PRIMARY KEY AUTOINCREMENT, NameConnect TEXT, Server TEXT, "
                  "Port INTEGER, Dbname TEXT, Username TEXT, Password TEXT, TypeDB TEXT, SelDB INTEGER, DirFiles TEXT)",
                  "INSERT INTO dbconnects (NameConnect, TypeDB, Dbname, SelDB, DirFiles) VALUES ('a', 'SQLite', "
                  "'/nonexistent/a.db', 0, '/a')",
                  "INSERT INTO dbconnects (NameConnect, TypeDB, Dbname, SelDB, DirFiles) VALUES ('b', 'SQLite', '" +
                      First + "', 1, '')",
                  "INSERT INTO dbconnects (NameConnect, TypeDB, Dbname, SelDB, DirFiles) VALUES ('c', 'SQLite', '" +
                      Second + "', 1, '/c')"});
  App.WriteConnectSettings({{"IsIni", "2"}});
  TConnectSettings S(&Check);
  Start(S);
  EXPECT_TRUE(App.Messages().TakeErrors().empty());
  ASSERT_TRUE(Connected(S));
  EXPECT_EQ(S.dmQxSrvConnects->cnQxConn.ParamValue("Database"), First);
  // The connections database is checked as "ConnSrv" before the main one.
  EXPECT_EQ(Check.Calls, (std::vector<std::string>{"ConnSrv", "MainDBSrv"}));
  const TConnInfo M = Main();
  EXPECT_EQ(M.Dbname, First);
  // The database source keeps an empty folder as empty, unlike the settings file, which fills in
  // the default.
  EXPECT_EQ(M.DirFiles, "");

  // A new row of the list is the current connection, of the default kind.
  db::TQuery& Q = *S.iqConnects();
  Q.Append();
  EXPECT_EQ(Q.FieldByName("SelDB").AsInteger(), 1);
  EXPECT_EQ(Q.FieldByName("TypeDB").AsString(), "MySQL");
  Q.Cancel();
}

// Neither row has SelDB set, so the search for the current database fails.
TEST_F(ConnectSettingsTest, DatabaseSourceWithoutSelectedRowRecordsTheRowTheListStartedOn) {
  MakeSQLiteFile(App.Dir() + "OrdexServer.db",
                 {"CREATE TABLE dbconnects (id INTEGER PRIMARY KEY AUTOINCREMENT, NameConnect TEXT, Server TEXT, "
                  "Port INTEGER, Dbname TEXT, Username TEXT, Password TEXT, TypeDB TEXT, SelDB INTEGER, DirFiles TEXT)",
                  "INSERT INTO dbconnects (NameConnect, TypeDB, Server, Port, Dbname, SelDB, DirFiles) VALUES "
                  "('a', 'MySQL', 'h1', 3306, 'first', 0, '/a')",
                  "INSERT INTO dbconnects (NameConnect, TypeDB, Server, Port, Dbname, SelDB, DirFiles) VALUES "
                  "('b', 'PG', 'h2', 5432, 'last', 0, '/b')"});
  App.WriteConnectSettings({{"IsIni", "2"}});
  TConnectSettings S(&Check);
  Start(S);
  EXPECT_EQ(App.Messages().TakeErrors(), std::vector<std::string>{"Не найдена текущая база данных!"});
  EXPECT_FALSE(Connected(S));
  // The failed search moved nothing: the first row is the list's current row.
  const TConnInfo M = Main();
  EXPECT_EQ(M.Dbname, "first");
  EXPECT_EQ(M.Server, "h1");
  EXPECT_EQ(M.Port, "3306");
  EXPECT_EQ(M.TypeDB, "MySQL");
  EXPECT_EQ(M.DirFiles, "/a");
}

// The table has the optional TLS columns. The selected row sets SSLMode and SSLCA and leaves
// SSLCert and SSLKey NULL.
TEST_F(ConnectSettingsTest, DatabaseSourceTakesTlsFromTheRowWhenTheTableHasTheColumns) {
  MakeSQLiteFile(App.Dir() + "OrdexServer.db",
                 {"CREATE TABLE dbconnects (id INTEGER PRIMARY KEY AUTOINCREMENT, NameConnect TEXT, Server TEXT, "
                  "Port INTEGER, Dbname TEXT, Username TEXT, Password TEXT, TypeDB TEXT, SelDB INTEGER, DirFiles TEXT, "
                  "SSLMode TEXT, SSLCA TEXT, SSLCert TEXT, SSLKey TEXT)",
                  "INSERT INTO dbconnects (NameConnect, TypeDB, Server, Port, Dbname, Username, SelDB, SSLMode, SSLCA) "
                  "VALUES ('tls', 'MySQL', '127.0.0.1', 1, 'qxordex', 'ordex', 1, 'Verify', '/etc/ordex/ca.pem')"});
  App.WriteConnectSettings({{"IsIni", "2"}});
  TConnectSettings S(&Check);
  Start(S);
  // Port 1 makes the connect itself fail, with exactly one error. The parameters checked below are
  // therefore those built before the attempt.
  EXPECT_EQ(App.Messages().TakeErrors().size(), 1u) << "nothing listens on port 1";
  const auto& P = S.dmQxSrvConnects->cnQxConn.Params();
  EXPECT_NE(std::find(P.begin(), P.end(), "SSLCA=/etc/ordex/ca.pem"), P.end());
  EXPECT_NE(std::find(P.begin(), P.end(), "SSLMode=Verify"), P.end());
  const TConnInfo M = Main();
  EXPECT_EQ(M.SSLMode, "Verify");
  EXPECT_EQ(M.SSLCA, "/etc/ordex/ca.pem");
  // An absent column value is recorded as an empty string.
  EXPECT_EQ(M.SSLCert, "");
}

TEST_F(ConnectSettingsTest, SelectingTheSelectedSourceAgainDoesNothing) {
  TConnectSettings S(&Check);
  // Choosing the database source searches at once. Without OrdexServer.db it reports that the
  // connections database is missing.
  S.SelectSource(TConnectSource::DB);
  EXPECT_EQ(App.Messages().TakeErrors(), std::vector<std::string>{"Не найдена база данных подключений!"});
  // Loading database mode while it is already chosen fires no click: no second search.
  App.WriteConnectSettings({{"IsIni", "2"}});
  S.LoadConnectSettings();
  // Loading already switched to the database source without a click, so choosing it again runs no
  // second search and adds no error.
  S.SelectSource(TConnectSource::DB);
  EXPECT_TRUE(App.Messages().TakeErrors().empty());
  // A change shows the panels again.
  S.SelectSource(TConnectSource::Default);
  EXPECT_FALSE(S.Panels().paIniSettings);
  EXPECT_FALSE(S.Panels().tsDBTab);
}

// Only IsIni is stored, and no OrdexServer.db exists.
TEST_F(ConnectSettingsTest, DatabaseSourceWithoutConnectionsDatabaseConnectsNothing) {
  App.WriteConnectSettings({{"IsIni", "2"}});
  TConnectSettings S(&Check);
  Start(S);
  // Two errors in this order: the connections database is missing, then no current database is
  // found.
  EXPECT_EQ(App.Messages().TakeErrors(),
            (std::vector<std::string>{"Не найдена база данных подключений!", "Не найдена текущая база данных!"}));
  EXPECT_FALSE(Connected(S));
  EXPECT_TRUE(Check.Calls.empty());
  // The search must not create the connections database file.
  EXPECT_FALSE(std::filesystem::exists(App.Dir() + "OrdexServer.db"));
  EXPECT_EQ(Main().Dbname, "");
}

TEST_F(ConnectSettingsTest, SaveWritesTheFieldsAsTheyStand) {
  // TypeDB names a kind the list does not contain.
  App.WriteConnectSettings({{"TypeDB", "NoSuchKind"}, {"Server", "db1"}, {"IsIni", "1"}});
  TConnectSettings S;
  S.LoadConnectSettings();
  // An unknown kind leaves the list with no selection (-1).
  EXPECT_EQ(S.lbTypeDB, -1);
  S.SelectSource(TConnectSource::Default);
  S.edPassword = " p w ";
  S.edHttp = "8081";
  S.SaveConnectSettings();
  const auto Saved = App.ReadConnectSettings();
  // The saved entry has exactly these ten keys. With no kind selected, TypeDB is written as
  // SQLite, blanks inside the password are kept, and IsIni becomes "0" for the Default source. The
  // empty HTTPS fields add no keys.
  const nlohmann::json Expected = {{"ConnectDB",
                                    {{"TypeDB", "SQLite"}, {"Server", "db1"}, {"Port", ""}, {"Database", ""},
                                     {"Login", ""}, {"Password", " p w "}, {"DirFiles", ""}, {"OrdexHTTP", "8081"},
                                     {"OrdexPort", "4321"}, {"IsIni", "0"}}}};
  EXPECT_EQ(Saved, Expected);
}

TEST_F(ConnectSettingsTest, HttpsFilesAreLoadedAndSavedOnlyWhenSet) {
  // SomethingNewer is a key the loader does not know; loading must still take the known ones.
  App.WriteConnectSettings({{"OrdexHTTP", "8443"}, {"HttpsCert", "/etc/ordex/cert.pem"},
                            {"HttpsKey", "/etc/ordex/key.pem"}, {"SomethingNewer", "x"}});
  TConnectSettings S;
  S.LoadConnectSettings();
  EXPECT_EQ(S.edHttp, "8443");
  EXPECT_EQ(S.edHttpsCert, "/etc/ordex/cert.pem");
  EXPECT_EQ(S.edHttpsKey, "/etc/ordex/key.pem");
  S.SaveConnectSettings();
  auto Saved = App.ReadConnectSettings().at("ConnectDB");
  EXPECT_EQ(Saved.at("HttpsCert"), "/etc/ordex/cert.pem");
  EXPECT_EQ(Saved.at("HttpsKey"), "/etc/ordex/key.pem");

  // Cleared fields leave the keys out: absent keys mean plain HTTP.
  S.edHttpsCert.clear();
  S.edHttpsKey.clear();
  S.SaveConnectSettings();
  Saved = App.ReadConnectSettings().at("ConnectDB");
  EXPECT_FALSE(Saved.contains("HttpsCert"));
  EXPECT_FALSE(Saved.contains("HttpsKey"));
  TConnectSettings Again;
  Again.LoadConnectSettings();
  EXPECT_EQ(Again.edHttpsCert, "");
  EXPECT_EQ(Again.edHttpsKey, "");
}

// The TLS keys of a MySQL connection reach the main connection (and through
// it every session's connection parameters) and survive a save.
TEST_F(ConnectSettingsTest, MySQLTlsKeysReachTheMainConnectionAndSurviveASave) {
  App.WriteConnectSettings({{"IsIni", "1"}, {"TypeDB", "MySQL"}, {"Server", "db1"}, {"SSLMode", "Verify"},
                            {"SSLCA", "/etc/ordex/ca.pem"}, {"SSLCert", "/etc/ordex/c.pem"}, {"SSLKey", "/etc/ordex/k.pem"}});
  TConnectSettings S;
  S.LoadConnectSettings();
  // The braced list is evaluated left to right. The first snapshot is taken right after loading;
  // the comma operator runs RestoreToConnInfo before the second Main(), so both paths must carry
  // all four TLS values.
  for (const TConnInfo& M : {Main(), (S.RestoreToConnInfo(), Main())}) {
    EXPECT_EQ(M.SSLMode, "Verify");
    EXPECT_EQ(M.SSLCA, "/etc/ordex/ca.pem");
    EXPECT_EQ(M.SSLCert, "/etc/ordex/c.pem");
    EXPECT_EQ(M.SSLKey, "/etc/ordex/k.pem");
  }
  S.SaveConnectSettings();
  const auto Saved = App.ReadConnectSettings().at("ConnectDB");
  EXPECT_EQ(Saved.at("SSLMode"), "Verify");
  EXPECT_EQ(Saved.at("SSLCA"), "/etc/ordex/ca.pem");
  EXPECT_EQ(Saved.at("SSLCert"), "/etc/ordex/c.pem");
  EXPECT_EQ(Saved.at("SSLKey"), "/etc/ordex/k.pem");
}

TEST_F(ConnectSettingsTest, SettingsThatAreNotJsonChangeNothing) {
  // Writes an entry that cannot be parsed as JSON.
  ProgramSettingsFile().Write("ConnectionSettings", "TfmOrdexServerMains", "{not json");
  TConnectSettings S;
  S.SelectSource(TConnectSource::Ini);
  S.LoadConnectSettings();
  // The source chosen before loading stays, and no connection is recorded.
  EXPECT_EQ(S.Source(), TConnectSource::Ini);
  EXPECT_EQ(App.Root().ConnectionCount(), 0);
}

TEST_F(ConnectSettingsTest, FailingSchemaCheckEndsTheConnectBeforeRecording) {
  MakeSQLiteFile(App.Dir() + "ordex.db");
  Check.Fail = true;
  TConnectSettings S(&Check);
  // The schema check runs before the connection is recorded. Its exception passes out of
  // ConnectSelected and leaves no connection behind.
  EXPECT_THROW(S.ConnectSelected(false), EDatabaseError);
  EXPECT_EQ(App.Root().ConnectionCount(), 0);
}

// The entry exactly as given (tests of members the helper cannot write).
void WriteEntry(const nlohmann::json& Entry) {
  // Writes the raw JSON under the same section and key the loader reads. This lets tests store
  // ServerLimits without ConnectDB, or values of the wrong JSON type.
  ProgramSettingsFile().Write("ConnectionSettings", "TfmOrdexServerMains", Entry.dump());
}

TEST_F(ConnectSettingsTest, ServerLimitsAreLoadedWithoutConnectDB) {
  // Values are mostly strings, some with surrounding blanks. WorkerThreads is a bare JSON number.
  WriteEntry({{"ServerLimits",
               {{"MaxHeaderBytes", "65536"}, {"MaxFrameBytes", " 8388608 "}, {"MaxConnections", "2"},
                {"HeaderTimeoutMs", "500"}, {"BodyTimeoutMs", "60000"}, {"HttpIdleMinutes", "5"},
                {"WorkerThreads", 3}, {"ListenAddress", " 127.0.0.1 "}, {"MaxLoginBytes", "8192"},
                {"MaxConnectionBytes", "33554432"}, {"MaxTotalBytes", "134217728"}, {"MaxOneShotSessions", "8"},
                {"SendTimeoutMs", "15000"}, {"MaxUnsentBytes", "8388608"}, {"WorkerWatchMicros", "0"}}}});
  TConnectSettings S;
  S.LoadConnectSettings();
  EXPECT_TRUE(App.Messages().TakeErrors().empty());
  const TServerLimits& L = S.ServerLimits;
  EXPECT_EQ(L.MaxHeaderBytes, 65536u);
  EXPECT_EQ(L.MaxFrameBytes, 8388608u);
  EXPECT_EQ(L.MaxConnections, 2u);
  EXPECT_EQ(L.HeaderTimeoutMs, 500u);
  EXPECT_EQ(L.BodyTimeoutMs, 60000u);
  EXPECT_EQ(L.HttpIdleMinutes, 5u);
  EXPECT_EQ(L.WorkerThreads, 3u);  // a plain JSON number is taken as well
  // Blanks around the address are trimmed, as they are around the numbers.
  EXPECT_EQ(L.ListenAddress, "127.0.0.1");
  EXPECT_EQ(L.MaxLoginBytes, 8192u);
  EXPECT_EQ(L.MaxConnectionBytes, 33554432u);
  EXPECT_EQ(L.MaxTotalBytes, 134217728u);
  EXPECT_EQ(L.MaxOneShotSessions, 8u);
  EXPECT_EQ(L.SendTimeoutMs, 15000u);
  EXPECT_EQ(L.MaxUnsentBytes, 8388608u);
  EXPECT_EQ(L.WorkerWatchMicros, 0u);  // zero is a value here: workers sleep at once
  // No "ConnectDB": the connection part of the entry changes nothing.
  EXPECT_EQ(App.Root().ConnectionCount(), 0);
}

// Each bad value is written alone beside a valid BodyTimeoutMs.
TEST_F(ConnectSettingsTest, BadServerLimitIsShownByNameAndKeepsTheDefault) {
  const struct {
    const char* Key;
    nlohmann::json Value;
  } Bad[] = {
      {"MaxConnections", "0"},
      {"MaxConnections", "-1"},
      {"MaxConnections", "2x"},
      {"MaxConnections", "1.5"},
      {"MaxConnections", "100001"},
      {"MaxConnections", "99999999999999999999999"},
      {"MaxConnections", true},
      {"MaxConnections", -3},
      {"MaxConnections", 2.5},
      {"MaxFrameBytes", "65536"},  // below a client's transfer chunk
      {"HeaderTimeoutMs", "10"},
      {"SendTimeoutMs", "0"},  // would cut every answer that waits
      {"MaxUnsentBytes", "4096"},
      {"HttpIdleMinutes", nlohmann::json::object()},
      {"WorkerThreads", "1"},
      {"WorkerWatchMicros", "10001"},  // a spinning worker for no call
      {"MaxLoginBytes", "100"},       // too small for a login
      {"MaxTotalBytes", "0"},         // would refuse everything
      {"MaxOneShotSessions", "0"},
      {"ListenAddress", "localhost"},
      {"ListenAddress", "10.0.0.256"},
      {"ListenAddress", 127},
      {"ListenAddress", std::string("127.0.0.1\0x", 11)},
  };
  for (const auto& C : Bad) {
    WriteEntry({{"ServerLimits", {{C.Key, C.Value}, {"BodyTimeoutMs", "5000"}}}});
    TConnectSettings S;
    S.LoadConnectSettings();
    const auto Errors = App.Messages().TakeErrors();
    // Exactly one error per bad value. It must name the full "ServerLimits.<key>" path and the
    // default-value wording.
    ASSERT_EQ(Errors.size(), 1u) << C.Key << " " << C.Value;
    EXPECT_NE(Errors[0].find(std::string("ServerLimits.") + C.Key), std::string::npos) << Errors[0];
    EXPECT_NE(Errors[0].find("по умолчанию"), std::string::npos) << Errors[0];
    TServerLimits Expected;
    Expected.BodyTimeoutMs = 5000;  // the good key beside it still counts
    // Describe covers every limit. Equality with a default set that has only BodyTimeoutMs = 5000
    // shows the bad key fell back to its default while its valid neighbour was kept.
    EXPECT_EQ(S.ServerLimits.Describe(), Expected.Describe()) << C.Key << " " << C.Value;
  }

  // Blank values are absent values; a misspelt key and a sub-tree that is not
  // an object are shown too.
  WriteEntry({{"ServerLimits", {{"MaxConnections", "  "}, {"ListenAddress", ""}}}});
  TConnectSettings Blank;
  Blank.LoadConnectSettings();
  EXPECT_TRUE(App.Messages().TakeErrors().empty());
  EXPECT_TRUE(Blank.ServerLimits.Empty());
  WriteEntry({{"ServerLimits", {{"MaxConection", "2"}}}});
  TConnectSettings Misspelt;
  Misspelt.LoadConnectSettings();
  // An unknown key is reported by its exact path and otherwise ignored.
  EXPECT_EQ(App.Messages().TakeErrors(),
            std::vector<std::string>{"Неизвестный параметр ServerLimits.MaxConection не учитывается."});
  // A ServerLimits value that is a string instead of an object gives one error and sets no limit.
  WriteEntry({{"ServerLimits", "2"}});
  TConnectSettings NotObject;
  NotObject.LoadConnectSettings();
  EXPECT_EQ(App.Messages().TakeErrors().size(), 1u);
  EXPECT_TRUE(NotObject.ServerLimits.Empty());
}

TEST_F(ConnectSettingsTest, SavingKeepsTheServerLimitsAsTheFileHoldsThem) {
  // The number 4 and the unknown key "Typo" must survive a save unchanged.
  const nlohmann::json Limits = {{"MaxConnections", "2"}, {"WorkerThreads", 4}, {"Typo", "x"}};
  WriteEntry({{"ConnectDB", {{"IsIni", "1"}, {"Server", "db1"}}}, {"ServerLimits", Limits}});
  TConnectSettings S;
  S.LoadConnectSettings();
  App.Messages().TakeErrors();
  S.edServer = "db2";
  S.SaveConnectSettings();
  auto Saved = App.ReadConnectSettings();
  EXPECT_EQ(Saved.at("ConnectDB").at("Server"), "db2");
  // The saved tree equals what the file held, not a reformatted copy of the loaded limits.
  EXPECT_EQ(Saved.at("ServerLimits"), Limits);

  // The operator edits the file while the console runs: the newer tree is kept.
  Saved["ServerLimits"]["MaxConnections"] = "50";
  WriteEntry(Saved);
  // Saving re-reads the file's ServerLimits and writes them back, so the outside edit survives.
  S.SaveConnectSettings();
  EXPECT_EQ(App.ReadConnectSettings().at("ServerLimits").at("MaxConnections"), "50");
  // The loaded limits are what the running server uses until the next load.
  EXPECT_EQ(S.ServerLimits.MaxConnections, 2u);
}

// The storage folder is trimmed where the main connection is made, whichever
// source names it, and the document service then stores in that folder.
class StorageFolderTest : public ::testing::TestWithParam<std::string> {
 protected:
  TConnInfo Main() { return App.Root().GetConnectionByName(MainDBSrv); }
  TFakeApp App;
  TRecordingCheck Check;
};

// Runs once per database kind from TestKinds. Padded puts two spaces before the folder and a space
// and a tab after it.
TEST_P(StorageFolderTest, BlanksAroundTheStorageFolderAreTrimmedAtEverySource) {
  const test::TTestDatabase Db(GetParam(), true);
  const TConnInfo& I = Db.Info();
  const std::string Files = App.Dir() + "store";
  const std::string Padded = "  " + Files + " \t";
  const auto Start = [&](TConnectSettings& S) {
    S.ShowConnectSource();
    S.LoadConnectSettings();
    S.ConnectSelected(false);
  };

  // The settings file: as loaded, and as recorded after connecting.
  App.WriteConnectSettings({{"TypeDB", I.TypeDB}, {"Server", I.Server}, {"Port", I.Port}, {"Database", I.Dbname},
                            {"Login", I.Username}, {"Password", I.Password}, {"DirFiles", Padded}, {"IsIni", "1"}});
  {
    TConnectSettings S(&Check);
    S.ShowConnectSource();
    S.LoadConnectSettings();
    // The folder is trimmed already at load, before any connect.
    EXPECT_EQ(Main().DirFiles, Files) << "loaded";
    S.ConnectSelected(false);
    EXPECT_EQ(Main().DirFiles, Files) << "settings file";
  }
  // The default store keeps the loaded folder.
  App.WriteConnectSettings({{"DirFiles", Padded}, {"IsIni", "0"}});
  {
    // The Default source is only loaded here, not connected.
    TConnectSettings S(&Check);
    S.ShowConnectSource();
    S.LoadConnectSettings();
    EXPECT_EQ(Main().DirFiles, Files) << "default store";
  }
  // A row of the connections database.
  MakeSQLiteFile(App.Dir() + "OrdexServer.db",
                 {"CREATE TABLE dbconnects (id INTEGER PRIMARY KEY AUTOINCREMENT, NameConnect TEXT, Server TEXT, "
                  "Port INTEGER, Dbname TEXT, Username TEXT, Password TEXT, TypeDB TEXT, SelDB INTEGER, DirFiles TEXT)",
                  "INSERT INTO dbconnects (NameConnect, TypeDB, Server, Port, Dbname, Username, Password, SelDB, "
                  "DirFiles) VALUES ('main', '" + I.TypeDB + "', '" + I.Server + "', " +
                      (I.Port.empty() ? std::string("NULL") : I.Port) + ", '" + I.Dbname + "', '" + I.Username +
                      "', '" + I.Password + "', 1, '" + Padded + "')"});
  App.WriteConnectSettings({{"IsIni", "2"}});
  TConnectSettings S(&Check);
  Start(S);
  ASSERT_TRUE(S.dmQxSrvConnects && S.dmQxSrvConnects->cnQxConn.Connected());
  EXPECT_EQ(Main().DirFiles, Files) << "connections database";

  // The service stores under the folder itself, and its own check of picture
  // paths accepts what it stored (the decoder, not the check, refuses text).
  App.Root().SetIsRun(true);
  TOrdexServerClass Srv;
  Srv.Sess.Login = "admin";
  Srv.Sess.RoleID = "1";
  // The sequence creates node "top", inserts a file row for it, then opens a change and stores the
  // 4 bytes "text" before closing it. The size_file of 4 in both change records matches those
  // bytes.
  Srv.InsNode("top", "", "Top");
  Srv.dmQxSrvConnects->cnQxConn.ExecSQL(
      "INSERT INTO oxFiles (fileid, treeid, filename, fileext) VALUES ('f1', 'top', 'pic', 'jpg')");
  Srv.NewChange(R"({"histid":"h1","fileid":"f1","md5_file":"m","size_file":4})");
  Srv.PutBigFileToServer("f1", "text", "", "Start");
  Srv.EndChange(R"({"histid":"h1","fileid":"f1","md5_file":"m","size_file":4})");
  const std::string Stored = Srv.GetServerFileName("f1", true);
  // The stored path starts with the trimmed folder followed by "/oxupload/top/". A padded folder
  // would not match this prefix.
  EXPECT_EQ(Stored.rfind(Files + "/oxupload/top/", 0), 0u) << Stored;
  // Asking for 9 bytes returns only the 4 that were stored.
  EXPECT_EQ(Srv.GetFilePart("f1", 0, 9), "text");
  // The path passes the service's own check, and the image decoder refuses the text content with
  // EImageError.
  EXPECT_THROW(Srv.ResizeJPEGImage(Stored, 20, 20), EImageError);
}

// Each instance is named after its database kind.
INSTANTIATE_TEST_SUITE_P(Engines, StorageFolderTest, ::testing::ValuesIn(test::TestKinds()),
                         [](const ::testing::TestParamInfo<std::string>& I) { return I.param; });

}  // namespace
}  // namespace ordex
