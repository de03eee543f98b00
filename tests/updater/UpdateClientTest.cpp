// The update client: version arithmetic, the check and its questions, the
// chunked download, unpacking and the upgrade step, against a scripted server.
#include <thread>

#include "tests/support/WaitFor.h"
#include "tests/updater/UpdaterTestSupport.h"

namespace ordex::test {
namespace {

using updater::TdmQxUpdates;

TEST(UpdateArithmetic, CalcVerInt64) {
  const std::vector<std::pair<std::string, std::int64_t>> Cases = {
      {"2.3.17", 230170000},   {"2.3.17.5", 230170005}, {"2.3.17.5.9", 230170005},
      {"2.10", 300000000},     {"2.9.99", 290990000},   {" 2.4 ", 240000000},
      {"0.0.0", 0},            {"", 0},                 {"-1.0", -100000000},
  };
  for (const auto& [Text, Value] : Cases) EXPECT_EQ(TdmQxUpdates::CalcVerInt64(Text), Value) << "'" << Text << "'";
  // Because of that carry, 2.10 still orders above 2.9.99: 300000000 against 290990000.
  EXPECT_GT(TdmQxUpdates::CalcVerInt64("2.10"), TdmQxUpdates::CalcVerInt64("2.9.99"));
  // A non-digit part, an empty part or a part too large for the arithmetic raises EConvertError
  // instead of yielding a number.
  for (const std::string Bad : {"2.3.x", "2..3", "2.3.1a", "99999999999999.0"})
    EXPECT_THROW(TdmQxUpdates::CalcVerInt64(Bad), EConvertError) << Bad;
}

// ProgressScale maps done/total onto 0..ProgressMax. The inline comments give the exact products,
// so an exact half goes to the even neighbour: up at 1/4 and down at 3/4.
TEST(UpdateArithmetic, ProgressScaleRoundsHalfToEven) {
  EXPECT_EQ(TdmQxUpdates::ProgressScale(0, 1000), 0);
  EXPECT_EQ(TdmQxUpdates::ProgressScale(1000, 1000), TdmQxUpdates::ProgressMax);
  EXPECT_EQ(TdmQxUpdates::ProgressScale(1, 4), 536870912);  // 536870911.5
  EXPECT_EQ(TdmQxUpdates::ProgressScale(3, 4), 1610612734);  // 1610612734.5
  // A zero total returns 0 instead of dividing by zero.
  EXPECT_EQ(TdmQxUpdates::ProgressScale(5, 0), 0);
}

// The Windows form is a batch file with CRLF line ends: it waits, copies the new folder over the
// program folder with xcopy, and starts the program.
TEST(UpgradeStep, BatchAndShellForms) {
  EXPECT_EQ(updater::UpdateBatchText("C:\\Srv\\", "C:\\Srv\\tmp\\new", "C:\\Srv\\OrdexServer.exe"),
            "echo on\r\n"
            "echo 'After 6 seconds, the program will be updated'\r\n"
            "timeout 6\r\n"
            "xcopy /E /y C:\\Srv\\tmp\\new\\*.* C:\\Srv\\\r\n"
            "C:\\Srv\\OrdexServer.exe\r\n");
  // The shell form puts every path in single quotes and writes an embedded quote as '\'', so a
  // folder named it's survives the shell.
  const std::string Sh = updater::UpdateScriptText("/opt/it's/", "/opt/it's/tmp/new", "/opt/it's/ordexd", 6);
  EXPECT_NE(Sh.find("sleep 6\n"), std::string::npos);
  // The source ends in "/." so cp copies the folder's contents, hidden files included, and not the
  // folder itself.
  EXPECT_NE(Sh.find("cp -R -f '/opt/it'\\''s/tmp/new/.' '/opt/it'\\''s/'\n"), std::string::npos) << Sh;
  EXPECT_NE(Sh.find("exec '/opt/it'\\''s/ordexd'\n"), std::string::npos);
  // With no program to start, the script has no exec line.
  EXPECT_EQ(updater::UpdateScriptText("/a/", "/a/tmp/new", "", 0).find("exec"), std::string::npos);
}

class UpdateClientTest : public TScriptedFixture<::testing::Test> {
 protected:
  // The base SetUp builds the server and the client first; the tmp folder under the program folder
  // is then created for downloads and unpacking.
  void SetUp() override {
    TScriptedFixture::SetUp();
    fs::create_directories(Tmp());
  }
  // Runs the whole check against the scripted server over HTTP; what follows depends on Release
  // and on UI.Consent.
  void Check() { Client->ConnectUpdateServer("127.0.0.1", Server->HttpPort(), "HTTP"); }
  fs::path Tmp() const { return App.Prog() / "tmp"; }
};

TEST_F(UpdateClientTest, AsksOnlyWhenTheServerHasANewerVersion) {
  // The same version as the running program brings no question and no message.
  Release->Version = "2.3.19";
  Check();
  EXPECT_TRUE(UI.Silent());

  // Declining must stop the check before the archive is requested and leave the client
  // disconnected.
  UI.Consent = false;
  Release->Version = " 2.4 ";
  Check();
  ASSERT_EQ(UI.Asked.size(), 1u);
  // Trimmed for the comparison, shown as received.
  EXPECT_EQ(UI.Asked[0],
            "Есть новая версия!|Есть более новая версия программы:  2.4 \rСейчас же установлена версия: 2.3.19\r\r"
            "Обновить версию ?");
  EXPECT_TRUE(Release->FileUpdateAsked.empty());
  EXPECT_FALSE(Client->Connected());
}

TEST_F(UpdateClientTest, ProtocolFieldChoosesTheTransport) {
  Release->Version = "2.3.19";
  // Each case holds the protocol as shown, the port it must use and the Protocol parameter
  // expected; HTTPS is carried as plain http.
  const std::vector<std::tuple<std::string, std::string, std::string>> Cases = {
      {"TCP", Server->TcpPort(), "Protocol=tcp/ip"},
      {"HTTP", Server->HttpPort(), "Protocol=http"},
      {"HTTPS", Server->HttpPort(), "Protocol=http"},
  };
  for (const auto& [Shown, Port, Param] : Cases) {
    // Host and port are padded with spaces to show they are trimmed before they go into Params.
    Client->ConnectUpdateServer(" 127.0.0.1 ", " " + Port + " ", Shown);
    // Params is rebuilt in this fixed order on every connect, replacing what the fixture put
    // there.
    EXPECT_EQ(Client->Params(),
              (std::vector<std::string>{"DriverID=DS", "Port=" + Port, "Server=127.0.0.1", Param}));
    // The scripted version equals the running one, so any message here is a connection failure; it
    // is printed to make that visible.
    EXPECT_TRUE(UI.Silent()) << Shown << ": " << (UI.Infos.empty() ? "" : UI.Infos[0]);
  }
}

TEST_F(UpdateClientTest, NonsenseFromTheServerIsReportedAndReplacesNothing) {
  struct TCase {
    const char* Name;
    std::string Version, SizeText, Bytes, Info, Error;
  };
  // Bad version or size text fails the check itself and shows as one info message. A bad download
  // fails later and shows as an error, possibly among several.
  const std::vector<TCase> Cases = {
      {"version 2.3.x", "2.3.x", "", "", "'x' is not a valid integer value", ""},
      {"non-numeric size", "2.3.20", "12ab", "", "'12ab' is not a valid integer value", ""},
      {"negative size", "2.3.20", "-5", "", "negative archive size", ""},
      {"short archive", "2.3.20", "5000", std::string(3000, 'z'), "", "Размер полученного файла: 3000"},
      {"not a zip", "2.3.20", "", std::string(3000, 'z'), "", "архив не распакован полностью"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A fresh recording per case keeps the counts per case.
    UI = TRecordingUI();
    Release->Version = C.Version;
    Release->SizeText = C.SizeText;
    Release->Bytes = C.Bytes;
    Check();
    if (!C.Info.empty()) {
      ASSERT_EQ(UI.Infos.size(), 1u);
      EXPECT_NE(UI.Infos[0].find("Не удалось подключиться к центу обновлений!"), std::string::npos);
      EXPECT_NE(UI.Infos[0].find(C.Info), std::string::npos) << UI.Infos[0];
    }
    if (!C.Error.empty()) {
      ASSERT_FALSE(UI.Errors.empty());
      bool Found = false;
      for (const auto& E : UI.Errors) Found = Found || E.find(C.Error) != std::string::npos;
      EXPECT_TRUE(Found) << UI.Errors[0];
    }
    // Whatever failed, the client must not ask to end the program or leave an upgrade script
    // behind.
    EXPECT_FALSE(Client->TerminateRequested());
    EXPECT_FALSE(fs::exists(App.Prog() / "update.sh"));
  }
}

TEST_F(UpdateClientTest, DownloadsInInclusiveChunksOfOneMiB) {
  // 0 bytes: no chunk, an empty file, no message.
  Release->Bytes.clear();
  // GetFileUpdate comes before GetBigFile, which then fetches the archive it named.
  Client->GetFileUpdate("Server", "ordexapp", "linux64", "2.3.20");
  // With size 0 no range is requested, yet an empty file is still created.
  EXPECT_TRUE(Client->GetBigFile((Tmp() / "a.zip").string(), 0));
  EXPECT_TRUE(Release->Ranges.empty());
  EXPECT_EQ(fs::file_size(Tmp() / "a.zip"), 0u);
  EXPECT_TRUE(UI.Silent());

  // 1 048 577 bytes: two calls, the second answered with no bytes.
  std::string Bytes(1048577, '\0');
  // The pattern is not a short repetition, so a chunk written at the wrong offset would change the
  // file.
  for (std::size_t I = 0; I < Bytes.size(); ++I) Bytes[I] = static_cast<char>(I * 7 + I / 1000);
  Release->Bytes = Bytes;
  struct TProgress : updater::IUpdateProgress {
    int Starts = 0, Updates = 0, Finishes = 0;
    std::int32_t Last = -1;
    std::string Total, Sended;
    void Start(const std::string&, const std::string& T) override { ++Starts, Total = T; }
    void Update(std::int32_t P, const std::string& S) override {
      ++Updates, Sended = S;
      if (P >= 0) Last = P;
    }
    void Finish() override { ++Finishes; }
  } Progress;
  TdmQxUpdates WithProgress(UI, &Progress);
  WithProgress.Params() = Client->Params();
  WithProgress.GetFileUpdate("Server", "ordexapp", "linux64", "2.3.20");
  EXPECT_TRUE(WithProgress.GetBigFile((Tmp() / "b.zip").string(), 1048577));
  // Ranges are inclusive. The first asks for bytes 0..1048576, which is 1048577 bytes and the
  // whole file. The next starts at 1048577, past the end, and its empty answer ends the loop.
  EXPECT_EQ(Release->Ranges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1048576}, {1048577, 1048577}}));
  EXPECT_EQ(ReadFile(Tmp() / "b.zip"), Bytes);
  EXPECT_TRUE(UI.Silent());
  EXPECT_EQ(Progress.Starts, 1);
  EXPECT_EQ(Progress.Finishes, 1);
  EXPECT_EQ(Progress.Total, "Общий размер: 1 Мб");
  // The second chunk starts by showing 1 MiB done and brings no bytes.
  EXPECT_EQ(Progress.Last, TdmQxUpdates::ProgressScale(1048576, 1048577));
  EXPECT_EQ(Progress.Sended, "Передано: 1 Мб");
  // 1048577 bytes are 1024 KiB and one byte, so there are at least 1025 updates.
  EXPECT_GE(Progress.Updates, 1025);  // one per KiB written
}

TEST_F(UpdateClientTest, AServerThatSendsMoreThanAskedIsRefused) {
  struct TNone {};
  // A server class with only GetFileFromServer, which answers any range with 5000 bytes.
  auto Liar = std::make_shared<rpc::TRpcClassOf<TNone>>(TdmQxUpdates::ServerClass);
  Liar->Method("GetFileFromServer", {rpc::In("PosFrom", rpc::TRpcType::Int64), rpc::In("PosTo", rpc::TRpcType::Int64)},
               rpc::TRpcType::Stream, [](TNone&, rpc::TCall& C) { C.ReturnStream(std::string(5000, 'x')); });
  TTestUpdateServer LiarServer(Liar);
  // Params are set by hand to the liar's TCP port, since no check runs first.
  Client->Params() = {"DriverID=DS", "Server=127.0.0.1", "Port=" + LiarServer.TcpPort(), "Protocol=tcp/ip"};
  // Asking for 100 bytes and getting 5000 must fail the download and report an error naming
  // GetBigFile.
  EXPECT_FALSE(Client->GetBigFile((Tmp() / "c.zip").string(), 100));
  ASSERT_FALSE(UI.Errors.empty());
  EXPECT_NE(UI.Errors.back().find("Копирование файлаEConvertError. Функция GetBigFile."), std::string::npos)
      << UI.Errors.back();
}

TEST_F(UpdateClientTest, UnpackRefusesEntriesLeavingTheFolderAndExtractsNothing) {
  const fs::path Archive = Tmp() / "u.zip";
  fs::create_directories(Tmp());
  // Parent steps, absolute paths, a drive letter and a backslash step each lead out of the target
  // folder.
  for (const std::string Bad : {"../x", "/etc/x", "sub/../../x", "C:/x", "..\\x"}) {
    SCOPED_TRACE(Bad);
    fs::remove_all(Tmp() / "new");
    MakeZip(Archive, {{"good.txt", "g"}, {Bad, "evil"}});
    UI = TRecordingUI();
    // The bad entry comes after good.txt, yet good.txt must not appear: the whole archive is
    // checked before anything is written.
    EXPECT_FALSE(Client->Unpack(Archive.string()));
    EXPECT_FALSE(fs::exists(Tmp() / "new" / "good.txt"));
    EXPECT_FALSE(fs::exists(Tmp() / "x"));
    ASSERT_EQ(UI.Errors.size(), 1u);
    EXPECT_NE(UI.Errors[0].find("выходит за папку new"), std::string::npos);
  }
  // A good archive keeps its folders and overwrites earlier files.
  WriteFile(Tmp() / "new" / "bin" / "tool", "old");
  // "./" and folder entries are accepted, "empty/" must become an empty folder, and bin/tool must
  // replace the old file.
  MakeZip(Archive, {{"./", ""}, {"bin/", ""}, {"bin/tool", "new"}, {"empty/", ""}, {"MARKER", "2.3.20"}});
  EXPECT_TRUE(Client->Unpack(Archive.string()));
  EXPECT_EQ(ReadFile(Tmp() / "new" / "bin" / "tool"), "new");
  EXPECT_TRUE(fs::is_directory(Tmp() / "new" / "empty"));
  EXPECT_EQ(ReadFile(Tmp() / "new" / "MARKER"), "2.3.20");
  // Not a zip: nothing, no message.
  WriteFile(Tmp() / "junk.zip", "PK nonsense");
  UI = TRecordingUI();
  // A file that libzip cannot open fails quietly, unlike a refused entry.
  EXPECT_FALSE(Client->Unpack((Tmp() / "junk.zip").string()));
  EXPECT_TRUE(UI.Silent());
}

TEST_F(UpdateClientTest, WithConsentTheArchiveIsInstalledAndTheProgramEnds) {
  // The running program is a shell script that writes "old" into started; owner_all makes it
  // executable.
  WriteFile(App.Prog() / "ordexd", "#!/bin/sh\necho old > \"$(dirname \"$0\")/started\"\n");
  fs::permissions(App.Prog() / "ordexd", fs::perms::owner_all);
  // The archive is built outside the program folder, so building it leaves that folder as the old
  // program.
  const fs::path Zip = App.Prog() / ".." / "release.zip";
  MakeZip(Zip, {{"ordexd", "#!/bin/sh\necho new > \"$(dirname \"$0\")/started\"\n"}, {"MARKER", "2.3.20"}});
  Release->Bytes = ReadFile(Zip);
  // Path parts in the name the server returns are dropped, so the download lands in tmp under the
  // bare file name, as checked below.
  Release->Archive = "..\\..\\evil/ordexapp-2.3.20-linux64.zip";  // only the file name counts
  bool Terminated = false;
  // The callback records that the client asked to end the program.
  Client->OnTerminate = [&] { Terminated = true; };
  Check();
  EXPECT_TRUE(UI.Infos.empty()) << UI.Infos[0];
  EXPECT_TRUE(UI.Errors.empty()) << UI.Errors[0];
  // Exactly one archive request, carrying the product type, code, OS code and new version.
  EXPECT_EQ(Release->FileUpdateAsked, std::vector<std::string>{"Server|ordexapp|linux64|2.3.20"});
  EXPECT_TRUE(Terminated);
  EXPECT_TRUE(fs::exists(Tmp() / "ordexapp-2.3.20-linux64.zip"));
  // The step copies "new" over the program folder and starts the program again.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(App.Prog() / "started") == "new\n"; }, std::chrono::seconds(10)))
      << ReadFile(Tmp() / "update.log");
  EXPECT_EQ(ReadFile(App.Prog() / "MARKER"), "2.3.20");

  // Started again still as 2.3.19 (a release whose program kept the old
  // version): an unattended run does not install the same step again.
  TRecordingUI Again;
  TdmQxUpdates Second(Again);
  // With the guard on, meeting the same upgrade step again is reported as an error instead of a
  // question, and the program keeps running.
  Second.SetRepeatGuard(true);
  Second.ConnectUpdateServer("127.0.0.1", Server->HttpPort(), "HTTP");
  EXPECT_TRUE(Again.Asked.empty());
  ASSERT_EQ(Again.Errors.size(), 1u);
  EXPECT_NE(Again.Errors[0].find("уже устанавливалось"), std::string::npos);
  EXPECT_FALSE(Second.TerminateRequested());
}

}  // namespace
}  // namespace ordex::test
