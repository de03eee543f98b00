// The update server's release folder and ranges; and end to end: the real
// ordex-updated serving a release made by scripts/make-release.sh, a client in
// a program folder that upgrades itself, and a store that upgrades its schema.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/TestDatabases.h"
#include "tests/support/WaitFor.h"
#include "tests/updater/UpdaterTestSupport.h"

namespace ordex::test {
namespace {

using updater::TdmQxUpdates;
using updater::TReleaseFolder;

TEST(UpdateServer, RangesAreInclusiveAndEndEarly) {
  TTempDir Dir;
  const fs::path F = Dir.Path() / "a.zip";
  WriteFile(F, "0123456789");
  struct TCase {
    std::int64_t From, To;
    std::string Bytes;
  };
  for (const auto& C : std::vector<TCase>{{0, 0, "0"}, {0, 9, "0123456789"}, {3, 100, "3456789"}, {9, 9, "9"},
                                          {10, 10, ""}, {5, 4, ""}, {1000, 2000, ""}})
    EXPECT_EQ(updater::ReadFileRange(F.string(), C.From, C.To), C.Bytes) << C.From << ".." << C.To;
  EXPECT_THROW(updater::ReadFileRange(F.string(), -1, 3), EArgumentError);
  EXPECT_THROW(updater::ReadFileRange(F.string(), 0, TReleaseFolder::MaxRangeBytes), EArgumentError);
}

TEST(UpdateServer, ReleaseFolderLookupsAndRefusals) {
  TTempDir Dir;
  const fs::path R = Dir.Path();
  WriteFile(R / "ordexapp" / "VERSION", " 2.3.18 \nnotes\n");
  WriteFile(R / "ordexapp" / "Server" / "linux64" / "2.3.18" / "o.zip", "zip");
  WriteFile(R / "sql" / "MainDBSrv" / "MySQL" / "2.3.9.sql", "a;\nb");
  WriteFile(R / "sql" / "MainDBSrv" / "MySQL" / "2.3.12.sql", "c;");
  WriteFile(R / "sql" / "MainDBSrv" / "MySQL" / "2.3.1.sql", "old;");
  WriteFile(R / "sql" / "MainDBSrv" / "MySQL" / "README", "not a script");
  WriteFile(R / "ordexapp" / "history" / "2.3.18.txt", "h18");
  WriteFile(R / "ordexapp" / "history" / "2.3.17.txt", "h17");
  const TReleaseFolder F(R.string());
  EXPECT_EQ(F.NewestVersion("ordexapp"), "2.3.18");
  EXPECT_EQ(F.ArchivePath("Server", "ordexapp", "linux64", "2.3.18"), (R / "ordexapp/Server/linux64/2.3.18/o.zip").string());
  // Scripts from the starting version on, in version order (2.3.12 after 2.3.9).
  EXPECT_EQ(F.SqlUpdate("MainDBSrv", "MySQL", "2.3.9"), "a;\nb;\nc;\n");
  EXPECT_EQ(F.SqlUpdate("MainDBSrv", "MySQL", "2.3.13"), "");
  EXPECT_EQ(F.SqlUpdate("ConnSrv", "SQLite", "0.0.0"), "");
  EXPECT_EQ(F.Texts("ordexapp", "history", "2.3.17"), "h17\nh18");
  EXPECT_THROW(F.ArchivePath("Server", "ordexapp", "win32", "2.3.18"), EFileError);
  for (const std::string Bad : {"..", "../x", "a/b", ".hidden", "", "a b"}) {
    EXPECT_THROW(F.NewestVersion(Bad), EArgumentError) << Bad;
    EXPECT_THROW(F.SqlUpdate(Bad, "MySQL", "1.0"), EArgumentError) << Bad;
  }
  for (const std::string Bad : {"2.3.x", "../2", "2..3", ""})
    EXPECT_THROW(F.SqlUpdate("MainDBSrv", "MySQL", Bad), EArgumentError) << Bad;
}

// The real ordex-updated on a free HTTP port; stopped with SIGTERM.
class TUpdatedProcess {
 public:
  explicit TUpdatedProcess(const fs::path& Release) {
    int Out[2];
    if (::pipe(Out) != 0) throw EOSError("pipe");
    FPid = ::fork();
    if (FPid == 0) {
      ::dup2(Out[1], 1);
      ::close(Out[0]);
      ::execl(ORDEX_UPDATED, ORDEX_UPDATED, "--release", Release.c_str(), "--http", "0", "--tcp", "0",
              "--listen", "127.0.0.1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(Out[1]);
    FOut = ::fdopen(Out[0], "r");
    char Line[128];
    while (std::fgets(Line, sizeof Line, FOut)) {
      const std::string L = Line;
      if (L.rfind("http ", 0) == 0) {
        HttpPort = Trim(L.substr(5));
        break;
      }
    }
  }
  ~TUpdatedProcess() {
    ::kill(FPid, SIGTERM);
    int Status = 0;
    ::waitpid(FPid, &Status, 0);
    if (FOut) std::fclose(FOut);
  }
  std::string HttpPort;

 private:
  pid_t FPid = -1;
  FILE* FOut = nullptr;
};

TEST(UpdateEndToEnd, ProgramAndSchemaUpgradeFromOrdexUpdated) {
  TProgramFolder App;
  TTempDir Work;
  // Version 2.3.18: our built programs, a marker and a new start-up probe.
  WriteFile(Work.Path() / "MARKER", "2.3.18");
  WriteFile(Work.Path() / "probe",
            "#!/bin/sh\necho \"new $(cat \"$(dirname \"$0\")/MARKER\")\" > \"$(dirname \"$0\")/started\"\n");
  fs::permissions(Work.Path() / "probe", fs::perms::owner_all);
  const fs::path Release = Work.Path() / "release";
  const std::string Make = std::string(ORDEX_SOURCE) + "/scripts/make-release.sh --release '" + Release.string() +
                           "' --version 2.3.18 --build '" + fs::path(ORDEXD).parent_path().string() + "' --add '" +
                           (Work.Path() / "MARKER").string() + "' --add '" + (Work.Path() / "probe").string() +
                           "' > /dev/null";
  ASSERT_EQ(std::system(Make.c_str()), 0);
  for (const auto& Kind : TestKinds())
    WriteFile(Release / "sql" / "MainDBSrv" / Kind / "2.3.9.sql",
              "create table upg_e2e (id int not null primary key);\ninsert into upg_e2e (id) values (7);\n");

  // The running program 2.3.17 is the old probe.
  WriteFile(App.Prog() / "probe", "#!/bin/sh\necho old > \"$(dirname \"$0\")/started\"\n");
  fs::permissions(App.Prog() / "probe", fs::perms::owner_all);
  SetAppFileNameForTesting((App.Prog() / "probe").string());

  TUpdatedProcess Server(Release);
  ASSERT_FALSE(Server.HttpPort.empty());
  // Public methods: a plain HTTP request without credentials is served.
  const std::string Curl = "curl -s -d '{\"args\":{\"ProdIdent\":\"ordexapp\"}}' -H 'Content-Type: application/json' "
                           "http://127.0.0.1:" + Server.HttpPort + "/ordex/v1/TdmQxUpdateServerClasses/GetVersion > '" +
                           (Work.Path() / "curl.txt").string() + "'";
  ASSERT_EQ(std::system(Curl.c_str()), 0);
  EXPECT_EQ(ReadFile(Work.Path() / "curl.txt"), R"({"values":{"ReturnValue":"2.3.18"}})");

  TRecordingUI UI;
  TdmQxUpdates Client(UI);
  Client.SetRestartDelay(1);
  Client.ConnectUpdateServer("127.0.0.1", Server.HttpPort, "HTTP");
  EXPECT_TRUE(UI.Infos.empty()) << UI.Infos[0];
  EXPECT_TRUE(UI.Errors.empty()) << UI.Errors[0];
  ASSERT_EQ(UI.Asked.size(), 1u);
  ASSERT_TRUE(Client.TerminateRequested());
  ASSERT_TRUE(WaitFor([&] { return ReadFile(App.Prog() / "started") == "new 2.3.18\n"; }, std::chrono::seconds(15)))
      << ReadFile(App.Prog() / "tmp" / "update.log");
  // The program folder now holds the released programs, runnable.
  const std::string Run = "'" + (App.Prog() / "ordexd").string() + "' --version > '" +
                          (Work.Path() / "version.txt").string() + "'";
  ASSERT_EQ(std::system(Run.c_str()), 0);
  EXPECT_NE(ReadFile(Work.Path() / "version.txt").find("Version: 2.3.17"), std::string::npos);

  // A store at 2.3.9 gets its script and its version row from the same server.
  for (const auto& Kind : TestKinds()) {
    SCOPED_TRACE(Kind);
    TTestDatabase Db(Kind, true);
    db::TConnection Conn;
    Db.Open(Conn);
    db::TParams P;
    P.Add("v").SetText("2.3.9");
    Conn.ExecSQL("update qxconst set value=:v where var_name='ordexapp-ver'", &P);
    TdmQxUpdates Page(UI);
    Page.Params() = {"DriverID=DS", "Server=127.0.0.1", "Port=" + Server.HttpPort, "Protocol=http"};
    Page.CheckSQLVersion(Conn, "MainDBSrv");
    db::TQuery Q(Conn, "q");
    Q.SetSQL("select id from upg_e2e");
    Q.Open();
    ASSERT_EQ(Q.RecordCount(), 1);
    EXPECT_EQ(Q.FieldByName("id").AsLargeInt(), 7);
    db::TQuery V(Conn, "v");
    V.SetSQL("select value from qxconst where var_name='ordexapp-ver'");
    V.Open();
    EXPECT_EQ(V.FieldByName("value").AsString(), "2.3.17");
  }
}

}  // namespace
}  // namespace ordex::test
