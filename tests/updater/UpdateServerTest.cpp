// The update server's release folder and ranges; and end to end: the real
// ordex-updated serving a release made by scripts/make-release.sh, a client in
// a program folder that upgrades itself, and a store that upgrades its schema.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

#include "tests/support/TestDatabases.h"
#include "tests/support/WaitFor.h"
#include "tests/updater/UpdaterTestSupport.h"

namespace ordex::test {
namespace {

using updater::TdmQxUpdates;
using updater::TReleaseFolder;

// ReadFileRange reads From..To inclusive and stops at the end of the file. It returns empty when
// From is at or past the end or To is below From; for example, 3..100 of ten bytes gives the seven
// bytes 3..9.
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
  // A negative start is refused, not clipped.
  EXPECT_THROW(updater::ReadFileRange(F.string(), -1, 3), EArgumentError);
  // 0..MaxRangeBytes spans MaxRangeBytes+1 bytes, one more than allowed, so the limit counts bytes
  // inclusively.
  EXPECT_THROW(updater::ReadFileRange(F.string(), 0, TReleaseFolder::MaxRangeBytes), EArgumentError);
}

TEST(UpdateServer, ReleaseFolderLookupsAndRefusals) {
  TTempDir Dir;
  const fs::path R = Dir.Path();
  // Only the first line of VERSION, trimmed, is the version; the notes after it are ignored.
  WriteFile(R / "ordexapp" / "VERSION", " 2.3.20 \nnotes\n");
  WriteFile(R / "ordexapp" / "Server" / "linux64" / "2.3.20" / "o.zip", "zip");
  // Scripts are named by the version they start from; README has no version name and is skipped.
  WriteFile(R / "sql" / "MainDBSrv" / "MySQL" / "2.3.9.sql", "a;\nb");
  WriteFile(R / "sql" / "MainDBSrv" / "MySQL" / "2.3.12.sql", "c;");
  WriteFile(R / "sql" / "MainDBSrv" / "MySQL" / "2.3.1.sql", "old;");
  WriteFile(R / "sql" / "MainDBSrv" / "MySQL" / "README", "not a script");
  WriteFile(R / "ordexapp" / "history" / "2.3.20.txt", "h18");
  WriteFile(R / "ordexapp" / "history" / "2.3.19.txt", "h17");
  const TReleaseFolder F(R.string());
  EXPECT_EQ(F.NewestVersion("ordexapp"), "2.3.20");
  // The archive is whatever file lies in product/type/OS/version, whatever its name.
  EXPECT_EQ(F.ArchivePath("Server", "ordexapp", "linux64", "2.3.20"), (R / "ordexapp/Server/linux64/2.3.20/o.zip").string());
  // Scripts from the starting version on, in version order (2.3.12 after 2.3.9).
  EXPECT_EQ(F.SqlUpdate("MainDBSrv", "MySQL", "2.3.9"), "a;\nb;\nc;\n");
  // No script at or above 2.3.13 gives an empty text, as does a database or server kind with no
  // folder.
  EXPECT_EQ(F.SqlUpdate("MainDBSrv", "MySQL", "2.3.13"), "");
  EXPECT_EQ(F.SqlUpdate("ConnSrv", "SQLite", "0.0.0"), "");
  // Texts from the given version on, oldest first, joined by newlines with none at the end.
  EXPECT_EQ(F.Texts("ordexapp", "history", "2.3.19"), "h17\nh18");
  // A missing OS folder is a file error, not an empty answer.
  EXPECT_THROW(F.ArchivePath("Server", "ordexapp", "win32", "2.3.20"), EFileError);
  // A name that could leave the release folder, is hidden or empty, or holds a space is refused.
  for (const std::string Bad : {"..", "../x", "a/b", ".hidden", "", "a b"}) {
    EXPECT_THROW(F.NewestVersion(Bad), EArgumentError) << Bad;
    EXPECT_THROW(F.SqlUpdate(Bad, "MySQL", "1.0"), EArgumentError) << Bad;
  }
  // The starting version must parse as a version, so path steps cannot hide in it.
  for (const std::string Bad : {"2.3.x", "../2", "2..3", ""})
    EXPECT_THROW(F.SqlUpdate("MainDBSrv", "MySQL", Bad), EArgumentError) << Bad;
}

// The real ordex-updated on a free HTTP port; stopped with SIGTERM.
class TUpdatedProcess {
 public:
  // Port 0 for both HTTP and TCP lets the server choose; the chosen HTTP port is read from the
  // "http <port>" line it prints on stdout.
  explicit TUpdatedProcess(const fs::path& Release) {
    int Out[2];
    if (::pipe(Out) != 0) throw EOSError("pipe");
    FPid = ::fork();
    // In the child, stdout goes to the pipe. If exec fails, exit 127 closes the pipe, and the
    // parent's read loop ends with HttpPort still empty.
    if (FPid == 0) {
      ::dup2(Out[1], 1);
      ::close(Out[0]);
      ::execl(ORDEX_UPDATED, ORDEX_UPDATED, "--release", Release.c_str(), "--http", "0", "--tcp", "0",
              "--listen", "127.0.0.1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(Out[1]);
    // The parent's write end is closed just above, so fgets sees end of file once the child is
    // gone.
    FOut = ::fdopen(Out[0], "r");
    char Line[128];
    // Lines before the port line are skipped; reading stops there while the pipe stays open for
    // the process's life.
    while (std::fgets(Line, sizeof Line, FOut)) {
      const std::string L = Line;
      if (L.rfind("http ", 0) == 0) {
        HttpPort = Trim(L.substr(5));
        break;
      }
    }
  }
  // SIGTERM, then waitpid, so the child is reaped before its pipe is closed.
  ~TUpdatedProcess() {
    ::kill(FPid, SIGTERM);
    int Status = 0;
    ::waitpid(FPid, &Status, 0);
    if (FOut) std::fclose(FOut);
  }
  // Stays empty when the server never announced a port.
  std::string HttpPort;

 private:
  pid_t FPid = -1;
  FILE* FOut = nullptr;
};

TEST(UpdateEndToEnd, ProgramAndSchemaUpgradeFromOrdexUpdated) {
  TProgramFolder App;
  TTempDir Work;
  // Version 2.3.20: our built programs, a marker and a new start-up probe.
  WriteFile(Work.Path() / "MARKER", "2.3.20");
  WriteFile(Work.Path() / "probe",
            "#!/bin/sh\necho \"new $(cat \"$(dirname \"$0\")/MARKER\")\" > \"$(dirname \"$0\")/started\"\n");
  fs::permissions(Work.Path() / "probe", fs::perms::owner_all);
  const fs::path Release = Work.Path() / "release";
  // make-release.sh packs the programs built next to ORDEXD and the two added files into a 2.3.20
  // release under Release.
  const std::string Make = std::string(ORDEX_SOURCE) + "/scripts/make-release.sh --release '" + Release.string() +
                           "' --version 2.3.20 --build '" + fs::path(ORDEXD).parent_path().string() + "' --add '" +
                           (Work.Path() / "MARKER").string() + "' --add '" + (Work.Path() / "probe").string() +
                           "' > /dev/null";
  ASSERT_EQ(std::system(Make.c_str()), 0);
  // The same migration for every database kind, named 2.3.9 so that a store at 2.3.9 receives it.
  for (const auto& Kind : TestKinds())
    WriteFile(Release / "sql" / "MainDBSrv" / Kind / "2.3.9.sql",
              "create table upg_e2e (id int not null primary key);\ninsert into upg_e2e (id) values (7);\n");

  // The running program 2.3.19 is the old probe.
  WriteFile(App.Prog() / "probe", "#!/bin/sh\necho old > \"$(dirname \"$0\")/started\"\n");
  fs::permissions(App.Prog() / "probe", fs::perms::owner_all);
  // The client takes the probe as the running program, so the upgrade restarts the probe and uses
  // App.Prog() as the program folder.
  SetAppFileNameForTesting((App.Prog() / "probe").string());

  TUpdatedProcess Server(Release);
  ASSERT_FALSE(Server.HttpPort.empty());
  // Public methods: a plain HTTP request without credentials is served.
  const std::string Curl = "curl -s -d '{\"args\":{\"ProdIdent\":\"ordexapp\"}}' -H 'Content-Type: application/json' "
                           "http://127.0.0.1:" + Server.HttpPort + "/ordex/v1/TdmQxUpdateServerClasses/GetVersion > '" +
                           (Work.Path() / "curl.txt").string() + "'";
  ASSERT_EQ(std::system(Curl.c_str()), 0);
  EXPECT_EQ(ReadFile(Work.Path() / "curl.txt"), R"({"values":{"ReturnValue":"2.3.20"}})");

  TRecordingUI UI;
  TdmQxUpdates Client(UI);
  // The upgrade script waits one second before it copies and restarts.
  Client.SetRestartDelay(1);
  Client.ConnectUpdateServer("127.0.0.1", Server.HttpPort, "HTTP");
  EXPECT_TRUE(UI.Infos.empty()) << UI.Infos[0];
  EXPECT_TRUE(UI.Errors.empty()) << UI.Errors[0];
  ASSERT_EQ(UI.Asked.size(), 1u);
  // Consent defaults to true, so the client downloads, unpacks, writes the step and asks to end.
  ASSERT_TRUE(Client.TerminateRequested());
  // The new probe writes "new 2.3.20" only after the copy has brought both it and MARKER.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(App.Prog() / "started") == "new 2.3.20\n"; }, std::chrono::seconds(15)))
      << ReadFile(App.Prog() / "tmp" / "update.log");
  // The program folder now holds the released programs, runnable.
  const std::string Run = "'" + (App.Prog() / "ordexd").string() + "' --version > '" +
                          (Work.Path() / "version.txt").string() + "'";
  // The copied ordexd runs from the program folder; its own version stays 2.3.19, whatever the
  // release is labelled.
  ASSERT_EQ(std::system(Run.c_str()), 0);
  EXPECT_NE(ReadFile(Work.Path() / "version.txt").find("Version: 2.3.19"), std::string::npos);

  // A store at 2.3.9 gets its script and its version row from the same server.
  for (const auto& Kind : TestKinds()) {
    SCOPED_TRACE(Kind);
    TTestDatabase Db(Kind, true);
    db::TConnection Conn;
    Db.Open(Conn);
    db::TParams P;
    P.Add("v").SetText("2.3.9");
    // Marks the store as 2.3.9 so that the server's 2.3.9.sql applies.
    Conn.ExecSQL("update qxconst set value=:v where var_name='ordexapp-ver'", &P);
    TdmQxUpdates Page(UI);
    // Params are set by hand, since no program check runs on this client.
    Page.Params() = {"DriverID=DS", "Server=127.0.0.1", "Port=" + Server.HttpPort, "Protocol=http"};
    // Fetches the scripts from the store's version on, runs them and then records a new version.
    Page.CheckSQLVersion(Conn, "MainDBSrv");
    db::TQuery Q(Conn, "q");
    Q.SetSQL("select id from upg_e2e");
    Q.Open();
    ASSERT_EQ(Q.RecordCount(), 1);
    EXPECT_EQ(Q.FieldByName("id").AsLargeInt(), 7);
    db::TQuery V(Conn, "v");
    V.SetSQL("select value from qxconst where var_name='ordexapp-ver'");
    V.Open();
    // The version row becomes the running program's 2.3.19, not the release's 2.3.20.
    EXPECT_EQ(V.FieldByName("value").AsString(), "2.3.19");
  }
}

// A TCP port that was free a moment ago.
std::uint16_t FreePort() {
  // Binds to port 0 on loopback so the kernel picks a free port, reads it back and closes the
  // socket; another process may take the port before it is used.
  const int S = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t L = sizeof A;
  ::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A);
  ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
  ::close(S);
  return ntohs(A.sin_port);
}

// Runs ordexd of Dir until its log shows Until (then SIGTERM) or it ends by
// itself; returns its exit status.
int RunOrdexd(const fs::path& Dir, const std::string& Until) {
  const fs::path Log = Dir / "server.log";
  fs::remove(Log);
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    // In the child, stdout and stderr both go to server.log, where Until is searched.
    const int Fd = ::open(Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(Fd, 2);
    ::dup2(Fd, 1);
    ::execl((Dir / "ordexd").c_str(), "ordexd", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int Status = 0;
  // Ends when the process exits (waitpid then reaps it and fills Status) or when Until appears in
  // the log, after at most 30 seconds.
  const bool Running = WaitFor(
      [&] {
        if (::waitpid(Pid, &Status, WNOHANG) == Pid) return true;
        return ReadFile(Log).find(Until) != std::string::npos;
      },
      std::chrono::seconds(30));
  // On timeout, or when the log matched while the process still runs (WNOHANG returns 0), the
  // process is stopped and reaped. A process already reaped in the loop makes waitpid fail instead
  // of returning 0, so it is left alone.
  if (!Running || ::waitpid(Pid, &Status, WNOHANG) == 0) {
    ::kill(Pid, SIGTERM);
    ::waitpid(Pid, &Status, 0);
  }
  // An end by signal returns -1.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

TEST(UpdateEndToEnd, HeadlessServerUpgradesOnlyWithTheUnattendedSetting) {
  TTempDir Work;
  const fs::path Prog = Work.Path() / "prog";
  fs::create_directories(Prog);
  // A copy of the built ordexd, so the upgrade can overwrite it.
  fs::copy_file(ORDEXD, Prog / "ordexd");
  WriteFile(Work.Path() / "stage" / "MARKER", "2.3.20");
  const fs::path Release = Work.Path() / "release";
  const std::string Make = std::string(ORDEX_SOURCE) + "/scripts/make-release.sh --release '" + Release.string() +
                           "' --version 2.3.20 --from '" + (Work.Path() / "stage").string() + "' > /dev/null";
  // --from packs the stage folder, whose only file is MARKER.
  ASSERT_EQ(std::system(Make.c_str()), 0);
  WriteFile(Release / "sql" / "MainDBSrv" / "SQLite" / "2.3.9.sql", "create table upg_headless (id int);");
  TUpdatedProcess Server(Release);

  TTestDatabase Db("SQLite", true);
  const auto StoreVersion = [&] {
    db::TConnection Conn;
    Db.Open(Conn);
    db::TQuery Q(Conn, "q");
    Q.SetSQL("select value from qxconst where var_name='ordexapp-ver'");
    Q.Open();
    return Q.FieldByName("value").AsString();
  };
  {
    db::TConnection Conn;
    Db.Open(Conn);
    // Sets value in every qxconst row to 2.3.9, so the store needs the 2.3.9 script.
    Conn.ExecSQL("update qxconst set value='2.3.9'");
  }
  // Each ini gets a fresh OrdexPort so that runs do not collide on a port; Updater is a JSON
  // object of settings.
  const auto WriteIni = [&](const std::string& Updater) {
    const nlohmann::json Connect = {{"ConnectDB",
                                     {{"IsIni", "1"},
                                      {"TypeDB", "SQLite"},
                                      {"Database", Db.Info().Dbname},
                                      {"DirFiles", (Work.Path() / "files").string()},
                                      {"OrdexPort", std::to_string(FreePort())}}}};
    WriteFile(Prog / "ordexd.ini", "[ConnectionSettings]\nTfmOrdexServerMains = " + Connect.dump() +
                                       "\n[UpdateSettings]\nUpdater = " + Updater + "\n");
  };
  // The update server's place as JSON members, completed into an object for each run.
  const std::string Where = R"("Server":"127.0.0.1","Port":")" + Server.HttpPort + R"(","Protocol":"HTTP")";

  // Without consent: both questions are logged and declined, nothing changes.
  WriteIni("{" + Where + "}");
  // Stopped by SIGTERM after it logs "is running", the program must exit with 0.
  EXPECT_EQ(RunOrdexd(Prog, "is running"), 0);
  std::string Log = ReadFile(Prog / "server.log");
  EXPECT_NE(Log.find("Есть новая версия!"), std::string::npos) << Log;
  EXPECT_NE(Log.find("Проверка версии базы данных"), std::string::npos) << Log;
  EXPECT_NE(Log.find("Declined: unattended upgrades are off"), std::string::npos);
  EXPECT_FALSE(fs::exists(Prog / "update.sh"));
  // Not even a download folder was made.
  EXPECT_FALSE(fs::exists(Prog / "tmp"));
  // The schema question was declined too, so the store stays at 2.3.9.
  EXPECT_EQ(StoreVersion(), "2.3.9");

  // Unattended, restarted by the service manager: the files are in place when it ends with 75.
  WriteIni("{" + Where + R"(,"Unattended":"1","Restart":"service"})");
  // With Unattended, and Restart set to service, the program installs and ends with status 75
  // before reaching "is running"; the log is printed on failure.
  EXPECT_EQ(RunOrdexd(Prog, "is running"), 75) << ReadFile(Prog / "server.log");
  EXPECT_EQ(ReadFile(Prog / "MARKER"), "2.3.20");

  // Started again still as 2.3.19: the same step is not repeated; the schema is upgraded.
  EXPECT_EQ(RunOrdexd(Prog, "is running"), 0);
  Log = ReadFile(Prog / "server.log");
  EXPECT_NE(Log.find("уже устанавливалось"), std::string::npos) << Log;
  EXPECT_EQ(StoreVersion(), "2.3.19");
}

}  // namespace
}  // namespace ordex::test
