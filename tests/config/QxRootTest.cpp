// The root object: its settings entry, the connection list, the text services,
// the local SQLite database and the global reference.
#include "config/qxroot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/qxError.h"
#include "config/dmMHConn.h"
#include "tests/config/ConfigTestSupport.h"

namespace ordex {
namespace {

using test::TRootFixture;
using test::WriteTextFile;

// Builds a record with only name, ident and files folder set; the other fields keep their
// defaults.
TConnInfo Conn(std::string Name, std::string Ident, std::string DirFiles = {}) {
  TConnInfo C;
  C.NameConnection = std::move(Name);
  C.IdentConnection = std::move(Ident);
  C.DirFiles = std::move(DirFiles);
  return C;
}

TEST(QxRootSettings, FirstRunUsesDefaultsAndSavesThemToTheIniFile) {
  TRootFixture F;
  EXPECT_TRUE(F.Root.IsUpdate());
  EXPECT_FALSE(F.Root.IsRun());
  // With no saved entry, Init keeps the defaults Ru and Amakrits, and Destr writes them as JSON
  // under section App, key Tqxroot, inside an App object.
  F.Root.Init();
  EXPECT_EQ(F.Root.CurrentLang(), "Ru");
  EXPECT_EQ(F.Root.CurrentDesign(), "Amakrits");
  F.Root.Destr();
  const std::string Ini = F.Dir / "bin/OrdexServer.ini";
  ASSERT_EQ(IniFileName(), Ini);
  const TSettingsTree Saved = TSettingsTree::FromJSON(TSettingsFile(Ini).Read("App", "Tqxroot"));
  ASSERT_TRUE(Saved.HasTree("App"));
  EXPECT_EQ(Saved.Tree("App")->Value("CurrentLang"), "Ru");
  EXPECT_EQ(Saved.Tree("App")->Value("CurrentDesign"), "Amakrits");
  EXPECT_FALSE(std::filesystem::exists(F.Dir / "bin/OrdexServer.Ini"));  // one settings file only
}

TEST(QxRootSettings, SavedValuesComeBackAndOtherSectionsSurvive) {
  TRootFixture F;
  // Another section written before Init must survive SaveSettings rewriting the App entry.
  TSettingsFile(IniFileName()).Write("ConnectionSettings", "TfrmQxServers", "{\"x\":\"1\"}");
  F.Root.Init();
  F.Root.SetCurrentLang("En");
  F.Root.SetCurrentDesign("Dark");
  F.Root.SaveSettings();
  Tqxroot Second;
  Second.Init();
  EXPECT_EQ(Second.CurrentLang(), "En");
  EXPECT_EQ(Second.CurrentDesign(), "Dark");
  EXPECT_EQ(TSettingsFile(IniFileName()).Read("ConnectionSettings", "TfrmQxServers"), "{\"x\":\"1\"}");
}

TEST(QxRootSettings, UnusableEntriesKeepTheDefaults) {
  struct Case {
    const char* Value;
    const char* Lang;
    const char* Design;
  } Cases[] = {
      {"not json", "Ru", "Amakrits"},
      {"[1,2]", "Ru", "Amakrits"},
      {R"({"App":"x"})", "Ru", "Amakrits"},
      {R"({"App":{"CurrentLang":5,"CurrentDesign":true}})", "Ru", "Amakrits"},
      {R"({"CurrentLang":"En"})", "Ru", "Amakrits"},  // not inside "App"
      {R"({"App":{"CurrentLang":"En"}})", "En", "Amakrits"},
  };
  // Only an App object holding string values changes a setting; each row uses a fresh fixture, so
  // earlier rows leave nothing behind.
  for (const Case& C : Cases) {
    TRootFixture F;
    TSettingsFile(IniFileName()).Write("App", "Tqxroot", C.Value);
    F.Root.Init();
    EXPECT_EQ(F.Root.CurrentLang(), C.Lang) << C.Value;
    EXPECT_EQ(F.Root.CurrentDesign(), C.Design) << C.Value;
  }
}

TEST(QxRootSettings, InitStyleSwitchesOnlyWhenTheStyleDiffers) {
  Tqxroot Root;
  Root.SetCurrentDesign(" Dark ");
  std::vector<std::string> Applied;
  Root.OnApplyStyle = [&](const std::string& Name) { Applied.push_back(Name); };
  // Per the expected list, the argument is the style in use: Dark equals the trimmed stored design
  // and is not switched, while Light differs and the trimmed design Dark is applied once.
  Root.InitStyle("Dark");
  Root.InitStyle("Light ");
  EXPECT_EQ(Applied, std::vector<std::string>{"Dark"});
}

TEST(QxRootConnections, FindAndReplaceUseTheLastMatchingIdent) {
  Tqxroot Root;
  Root.AddConnections(Conn("A", "MainDBSrv", "first"));
  Root.AddConnections(Conn("B", "Other"));
  Root.AddConnections(Conn("C", " MainDBSrv ", "second"));
  // Stored idents are trimmed but keep their case, and the search runs from the end, so the padded
  // entry at index 2 wins over index 0.
  EXPECT_EQ(Root.FindConnection("MainDBSrv"), 2);
  EXPECT_EQ(Root.FindConnection("mainDBSrv"), -1);  // case-sensitive
  EXPECT_EQ(Root.FindConnection("none"), -1);
  // The argument is trimmed too; no match yields an empty record, not an error.
  EXPECT_EQ(Root.GetConnectionByName(" MainDBSrv").DirFiles, "second");
  EXPECT_EQ(Root.GetConnectionByName("none").NameConnection, "");

  // The record's name is looked up among the idents and the last match, index 2, is overwritten; a
  // name with no match is appended.
  Root.ReplConnections(Conn("MainDBSrv", "MainDBSrv", "third"));  // matched by its name against the idents
  ASSERT_EQ(Root.ConnectionCount(), 3);
  EXPECT_EQ(Root.GetConnectionInfo(0).DirFiles, "first");
  EXPECT_EQ(Root.GetConnectionInfo(2).DirFiles, "third");
  Root.ReplConnections(Conn("New", "New"));
  EXPECT_EQ(Root.ConnectionCount(), 4);
}

TEST(QxRootConnections, GetDirFilesTrimsTheConnectionName) {
  Tqxroot Root;
  // GetDirFiles picks the entry by its trimmed name, not its ident, and gives empty when there are
  // no entries.
  EXPECT_EQ(Root.GetDirFiles(), "");
  Root.AddConnections(Conn(" MainDBSrv ", "x", "/store/"));
  EXPECT_EQ(Root.GetDirFiles(), "/store/");
  // Name lookup keeps case, so this finds nothing and returns an empty record.
  EXPECT_EQ(Root.GetConnectionInfo("mainDBSrv").DirFiles, "");
}

TEST(QxRootConnections, IndexOperationsRefuseBadIndexes) {
  Tqxroot Root;
  Root.AddConnections(Conn("A", "A"));
  Root.SetConnection(0, Conn("B", "B"));
  EXPECT_EQ(Root.GetConnectionInfo(0).NameConnection, "B");
  // Valid indexes are 0 to count minus one; others throw EArgumentError on both set and get.
  for (const std::int32_t Bad : {-1, 1, 100}) {
    EXPECT_THROW(Root.SetConnection(Bad, Conn("X", "X")), EArgumentError) << Bad;
    EXPECT_THROW(Root.GetConnectionInfo(Bad), EArgumentError) << Bad;
  }
  // Afterwards only this entry remains, and its name reads Main rather than the MainDBSrv passed
  // in.
  Root.IniConnections(Conn("MainDBSrv", "MainDBSrv"));
  ASSERT_EQ(Root.ConnectionCount(), 1);
  EXPECT_EQ(Root.GetConnectionInfo(0).NameConnection, "Main");
  Root.ClearConnections();
  EXPECT_EQ(Root.ConnectionCount(), 0);
}

TEST(QxRootConnections, ReadersNeverSeeAHalfReplacedEntry) {
  Tqxroot Root;
  // Each record keeps Server equal to DirFiles, at lengths 200 and 300, so a read mixing fields of
  // both writes shows unequal strings.
  TConnInfo A = Conn("MainDBSrv", "MainDBSrv", std::string(200, 'a'));
  A.Server = std::string(200, 'a');
  TConnInfo B = Conn("MainDBSrv", "MainDBSrv", std::string(300, 'b'));
  B.Server = std::string(300, 'b');
  Root.AddConnections(A);
  std::thread Writer([&] {
    // The writer flips the same entry between the two records while this thread reads it.
    for (int I = 0; I < 20000; ++I) Root.ReplConnections(I % 2 ? A : B);
  });
  for (int I = 0; I < 20000; ++I) {
    const TConnInfo C = Root.GetConnectionByName("MainDBSrv");
    ASSERT_EQ(C.Server, C.DirFiles);
  }
  Writer.join();
}

// Collects the error messages instead of showing them.
struct TCapture : IMessagePresenter {
  std::vector<std::string> Errors;
  void ShowError(const std::string& Text) override { Errors.push_back(Text); }
  void ShowInfo(const std::string&) override {}
  int AskOkCancel(const std::string&, const std::string&) override { return 2; }
  void ShowErrorWindow(const std::string&, const std::string&) override {}
};

TEST(QxRootText, StrToConnectInfoReportsEachBadLine) {
  struct Case {
    std::string Input;
    std::string Server, Dbname, Username, Password;
    std::vector<std::string> Errors;
  } Cases[] = {
      {"Server=db1\r\nPort=3306", "db1", "", "", "", {"Error Name Param: Port=3306"}},
      {" Database = /data/ordex.db \r\n\r\nUsername=sa\r\nPassword=p w ", "", "/data/ordex.db", "sa", "p w", {}},
      {"Password=\r\nServer=a=b\r\nnoequals", "", "", "", "", {"Error Setting String: Password=",
                                                               "Error Setting String: Server=a=b",
                                                               "Error Setting String: noequals"}},
      {"server=x\r\n=y", "", "", "", "", {"Error Name Param: server=x", "Error Name Param: =y"}},
      {"Server=a\r\nServer=b", "b", "", "", "", {}},
      {"", "", "", "", "", {}},
  };
  Tqxroot Root;
  for (const Case& C : Cases) {
    auto Capture = std::make_shared<TCapture>();
    const auto Previous = SetMessagePresenter(Capture);
    // Lines are split on CR LF and trimmed, and blank ones are skipped. A line needs exactly one
    // equals sign and a value, else Error Setting String, and a known case-sensitive name, else
    // Error Name Param. Port is not a known name, and a repeated name keeps its last value.
    const TConnInfo Info = Root.StrToConnectInfo(C.Input);
    SetMessagePresenter(Previous);
    EXPECT_EQ(Info.Server, C.Server) << C.Input;
    EXPECT_EQ(Info.Dbname, C.Dbname) << C.Input;
    EXPECT_EQ(Info.Username, C.Username) << C.Input;
    EXPECT_EQ(Info.Password, C.Password) << C.Input;
    EXPECT_EQ(Info.Port, "") << C.Input;
    EXPECT_EQ(Capture->Errors, C.Errors) << C.Input;
  }
}

TEST(QxRootText, NameTypeDBToZeosType) {
  const std::pair<const char*, const char*> Cases[] = {
      {"SQLite", "sqlite-3"}, {"MySQL", "mysql"},     {"PostgreSQL", "postgresql"}, {"Firebird", "firebird"},
      {"Interbase", "interbase"}, {"InterbaseLite", "interbase"}, {"Mongo", "mysql"}, {"MsSQL", "mysql"},
      {"MsAccess", "ado"},    {"DB2", "ado"},         {"Informix", "ado"},          {"Oracle", "oracle"},
      {"mysql", ""},          {" MySQL", ""},         {"", ""},                     {"PG", ""},
  };
  // Names match exactly, with case; unknown, lowercase or padded names give empty, and several
  // names share a protocol, such as Mongo and MsSQL with mysql.
  for (const auto& [Name, Protocol] : Cases) EXPECT_EQ(Tqxroot::NameTypeDBToZeosType(Name), Protocol) << Name;
}

TEST(QxRootServices, IsCommand) {
  Tqxroot Root;
  struct Case {
    std::vector<std::string> Args;
    bool Update;
  } Cases[] = {
      {{"-update"}, true},   {{"--update"}, true},  {{" -update "}, true}, {{"/update"}, false},
      {{"-Update"}, false},  {{"---update"}, false}, {{"x", "--update"}, true}, {{}, false},
  };
  for (const Case& C : Cases) {
    Root.SetCommandLine(C.Args);
    // A match needs one or two leading dashes and exact case, in any argument position; argument
    // and command are both trimmed, so ---update and /update fail.
    EXPECT_EQ(Root.isCommand("update"), C.Update) << (C.Args.empty() ? "" : C.Args.back());
    EXPECT_EQ(Root.isCommand(" update "), C.Update);
  }
}

TEST(QxRootServices, GetNowAndOperatingSystemCode) {
  Tqxroot Root;
  // Without GetNowFunc the value tracks NowLocal within five seconds, written as a fraction of a
  // day; once set, its result is returned unchanged.
  EXPECT_NEAR(Root.GetNow(), NowLocal(), 5.0 / 86400);
  Root.GetNowFunc = [] { return 45000.5; };
  EXPECT_EQ(Root.GetNow(), 45000.5);
  EXPECT_EQ(Tqxroot::GetOSApp(), sizeof(void*) == 8 ? "linux64" : "linux32");
}

TEST(QxRootLocalDb, FindSQLiteDBLooksNextToTheProgramThenInData) {
  TRootFixture F("Prog/Server/Linux64/Debug/OrdexServer");
  EXPECT_EQ(F.Root.FindSQLiteDB("OrdexServer.db"), "");
  std::filesystem::create_directories(F.Dir / "Data/OrdexServer.db");  // a folder is not a database
  EXPECT_EQ(F.Root.FindSQLiteDB("OrdexServer.db"), "");
  std::filesystem::remove(F.Dir / "Data/OrdexServer.db");
  WriteTextFile(F.Dir / "Data/OrdexServer.db", "");
  EXPECT_EQ(F.Root.FindSQLiteDB("OrdexServer.db"), F.Dir / "Data/OrdexServer.db");
  // Found only in Data, that path comes back; once a file also sits in the program folder, that
  // one wins, joined with a doubled slash.
  WriteTextFile(F.Dir / "Prog/Server/Linux64/Debug/OrdexServer.db", "");
  EXPECT_EQ(F.Root.FindSQLiteDB("OrdexServer.db"), F.Dir.Path() + "/Prog/Server/Linux64/Debug//OrdexServer.db");
}

TEST(QxRootLocalDb, IniMainDBOpensAFoundFileWithTheLocalParameters) {
  TRootFixture F;
  F.Root.IniMainDB("local.db");
  ASSERT_NE(F.Root.MHConns(), nullptr);  // the module exists even when nothing is found
  EXPECT_FALSE(F.Root.Connected());

  WriteTextFile(F.Dir / "bin/local.db", "");
  // The file now next to the program in bin is found and opened.
  F.Root.IniMainDB("local.db");
  EXPECT_TRUE(F.Root.Connected());
  const db::TConnection& C = F.Root.MHConns()->cnMyHost;
  EXPECT_EQ(C.DriverName(), "SQLite");
  // The main connection gets Database first, then four SQLite settings; cnConn gets the same four
  // with no Database.
  EXPECT_EQ(C.Params(), (std::vector<std::string>{"Database=" + F.Dir.Path() + "/bin//local.db", "DriverID=SQLite",
                                                  "LockingMode=Normal", "OpenMode=CreateUTF16",
                                                  "StringFormat=Unicode"}));
  EXPECT_EQ(F.Root.MHConns()->cnConn.Params(),
            (std::vector<std::string>{"DriverID=SQLite", "LockingMode=Normal", "OpenMode=CreateUTF16",
                                      "StringFormat=Unicode"}));
}

TEST(QxRootGlobal, TheGlobalReferenceIsSetAndCleared) {
  // Cleared first so a root left by another test does not leak in; qxroot throws while none is
  // set.
  SetQxroot(nullptr);
  EXPECT_FALSE(HasQxroot());
  EXPECT_THROW(qxroot(), Exception);
  Tqxroot Root;
  SetQxroot(&Root);
  EXPECT_TRUE(HasQxroot());
  EXPECT_EQ(&qxroot(), &Root);
  EXPECT_EQ(qxroot().Ver.Version(), "2.3.19");
  // Cleared again before Root leaves scope, so the global does not outlive the object it points
  // to.
  SetQxroot(nullptr);
  EXPECT_FALSE(HasQxroot());
}

}  // namespace
}  // namespace ordex
