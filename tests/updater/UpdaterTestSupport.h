// Helpers of the updater tests: a program folder in a temporary directory with
// a root object, a UI that records what the operator would see, zip archives
// made on the fly, and an in-process update server on free ports.
#pragma once

#include <stdlib.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/qxBase.h"
#include "common/qxError.h"
#include "config/qxroot.h"
#include "platform/rpc/RpcServer.h"
#include "updater/UpdateServer.h"
#include "updater/dmQxUpdate.h"

namespace ordex::test {

namespace fs = std::filesystem;

// A missing file reads as an empty string, which lets the wait loops poll for files not yet
// written.
inline std::string ReadFile(const fs::path& P) {
  std::ifstream In(P, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

// Creates missing parent folders and truncates any earlier content.
inline void WriteFile(const fs::path& P, const std::string& Bytes) {
  fs::create_directories(P.parent_path());
  std::ofstream Out(P, std::ios::binary | std::ios::trunc);
  Out << Bytes;
}

// A temporary folder, removed with everything in it.
class TTempDir {
 public:
  TTempDir() {
    // mkdtemp replaces the XXXXXX in place and creates the folder under that unique name.
    std::string Pattern = (fs::temp_directory_path() / "ordex-upd-XXXXXX").string();
    if (::mkdtemp(Pattern.data()) == nullptr) throw EFileError("Cannot create " + Pattern);
    FPath = Pattern;
  }
  ~TTempDir() {
    // The error code keeps removal failures from throwing out of the destructor.
    std::error_code Ignored;
    fs::remove_all(FPath, Ignored);
  }
  const fs::path& Path() const noexcept { return FPath; }

 private:
  fs::path FPath;
};

// The running program "ordexd" in <temp>/prog/, root object version 2.3.19.
class TProgramFolder {
 public:
  // Members are built first, so the temporary folder exists before prog is created inside it.
  TProgramFolder() {
    fs::create_directories(Prog());
    // The update client takes the program folder from this path.
    SetAppFileNameForTesting((Prog() / "ordexd").string());
    FRoot = std::make_unique<Tqxroot>();
    FRoot->Ver.SetPoductCode("ordexapp");
    FRoot->Ver.SetProductType("Server");
    // Installs the root as the global one that holds the product code and type; the destructor
    // clears it before FRoot is freed.
    SetQxroot(FRoot.get());
  }
  ~TProgramFolder() {
    SetQxroot(nullptr);
    SetAppFileNameForTesting({});
  }
  fs::path Prog() const { return FDir.Path() / "prog"; }
  Tqxroot& Root() { return *FRoot; }

 private:
  // Declared before FRoot, so the folder outlives the root object.
  TTempDir FDir;
  std::unique_ptr<Tqxroot> FRoot;
};

// Records every question, message and SQL log; answers questions with Consent.
class TRecordingUI : public updater::IUpdateUI {
 public:
  // The answer every question gets.
  bool Consent = true;
  std::vector<std::string> Asked, Infos, Errors, Messages;
  std::vector<std::string> SqlLogs;  // one text per script run

  bool AskOkCancel(const std::string& Caption, const std::string& Text) override {
    // Caption and text are joined by "|" so that a test can compare both at once.
    Asked.push_back(Caption + "|" + Text);
    return Consent;
  }
  void ShowInfo(const std::string& Text) override { Infos.push_back(Text); }
  void ShowError(const std::string& Text) override { Errors.push_back(Text); }
  void ShowMessage(const std::string& Text) override { Messages.push_back(Text); }
  // Each call adds one empty text to SqlLogs, and the returned log appends to it.
  std::unique_ptr<updater::ISqlLog> OpenSqlLog() override {
    struct TLog : updater::ISqlLog {
      std::string& Text;
      explicit TLog(std::string& T) : Text(T) {}
      void Append(const std::string& T) override { Text += T; }
    };
    SqlLogs.emplace_back();
    return std::make_unique<TLog>(SqlLogs.back());
  }
  // SQL logs do not count.
  bool Silent() const { return Asked.empty() && Infos.empty() && Errors.empty() && Messages.empty(); }
};

// A zip archive of (name, content) entries; a name ending in "/" is a folder.
inline void MakeZip(const fs::path& File, const std::vector<std::pair<std::string, std::string>>& Entries) {
  int Err = 0;
  // ZIP_TRUNCATE replaces an archive left by an earlier call.
  zip_t* Z = zip_open(File.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &Err);
  // ASSERT macros return from this void function and fail the test.
  ASSERT_NE(Z, nullptr);
  for (const auto& [Name, Content] : Entries) {
    // Folder entries carry no data.
    if (!Name.empty() && Name.back() == '/') {
      ASSERT_GE(zip_dir_add(Z, Name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // With freep set to 1, libzip owns and frees the copy; the extra byte keeps the allocation
    // nonzero for empty content.
    void* Copy = std::malloc(Content.size() + 1);
    std::memcpy(Copy, Content.data(), Content.size());
    zip_source_t* Src = zip_source_buffer(Z, Copy, Content.size(), 1);
    ASSERT_NE(Src, nullptr);
    // ZIP_FL_OVERWRITE lets a name appear twice, with the later content winning.
    ASSERT_GE(zip_file_add(Z, Name.c_str(), Src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0) << zip_strerror(Z);
  }
  // Entries are written to disk only here.
  ASSERT_EQ(zip_close(Z), 0);
}

// An update server on free TCP and HTTP ports serving Class.
class TTestUpdateServer {
 public:
  explicit TTestUpdateServer(std::shared_ptr<const rpc::TRpcClass> Class) {
    FServer.RegisterClass(std::move(Class));
    // Accepts every login, so clients need no credentials.
    FServer.SetAuthenticate([](const std::string&, const std::string&, const std::string&, rpc::TSession&) {});
    // Port 0 lets the system choose; the bound ports are read after Start.
    FServer.SetTcpPort(0);
    FServer.AttachHttp(0);
    FServer.Start();
  }
  ~TTestUpdateServer() { FServer.Stop(); }
  std::string TcpPort() const { return std::to_string(FServer.BoundTcpPort()); }
  std::string HttpPort() const { return std::to_string(FServer.BoundHttpPort()); }

 private:
  rpc::TRpcServer FServer;
};

// A scripted update server: answers what the test sets and records the
// ranges asked for.
struct TFakeRelease {
  // Guards every field between the server's handlers and the test.
  std::mutex Lock;
  std::string Version = "2.3.20";
  std::string Archive = "ordexapp-2.3.20-linux64.zip";
  // Sent as is, so a test can send text that is not a number.
  std::string SizeText;  // empty: the size of Bytes
  std::string Bytes;
  std::string Sql;
  // Each (PosFrom, PosTo) asked for, in order.
  std::vector<std::pair<std::int64_t, std::int64_t>> Ranges;
  std::vector<std::string> SqlAsked;  // "DBIdent|TypeServer|FromVersion"
  std::vector<std::string> FileUpdateAsked;
};

// The handlers share R, so a test changes the answers by editing the release it keeps.
inline std::shared_ptr<const rpc::TRpcClass> MakeFakeClass(std::shared_ptr<TFakeRelease> R) {
  using rpc::In;
  using rpc::TCall;
  using rpc::TRpcType;
  struct TNone {};
  auto C = std::make_shared<rpc::TRpcClassOf<TNone>>(updater::TdmQxUpdates::ServerClass);
  C->Method("GetVersion", {In("ProdIdent", TRpcType::Text)}, TRpcType::Text, [R](TNone&, TCall& Call) {
    std::lock_guard G(R->Lock);
    Call.Return(R->Version);
  });
  C->Method("GetFileUpdate",
            {In("ProductType", TRpcType::Text), In("PoductCode", TRpcType::Text), In("OSCode", TRpcType::Text),
             In("Version", TRpcType::Text)},
            TRpcType::Text, [R](TNone&, TCall& Call) {
              std::lock_guard G(R->Lock);
              R->FileUpdateAsked.push_back(Call.Text("ProductType") + "|" + Call.Text("PoductCode") + "|" +
                                           Call.Text("OSCode") + "|" + Call.Text("Version"));
              Call.Return(R->Archive);
            });
  C->Method("GetFileSizeUpdate", {}, TRpcType::Text, [R](TNone&, TCall& Call) {
    std::lock_guard G(R->Lock);
    Call.Return(R->SizeText.empty() ? std::to_string(R->Bytes.size()) : R->SizeText);
  });
  C->Method("GetFileFromServer", {In("PosFrom", TRpcType::Int64), In("PosTo", TRpcType::Int64)}, TRpcType::Stream,
            [R](TNone&, TCall& Call) {
              std::lock_guard G(R->Lock);
              const auto From = Call.Int64("PosFrom"), To = Call.Int64("PosTo");
              R->Ranges.emplace_back(From, To);
              const auto Size = static_cast<std::int64_t>(R->Bytes.size());
              // The same clipping as ReadFileRange: a start past the end or a reversed range
              // returns nothing; otherwise From..To inclusive, cut at the last byte.
              if (From >= Size || To < From) return Call.ReturnStream(std::string());
              Call.ReturnStream(R->Bytes.substr(From, std::min(To, Size - 1) - From + 1));
            });
  C->Method("GetSQLUpdate",
            {In("DBIdent", TRpcType::Text), In("TypeServer", TRpcType::Text), In("FromVersion", TRpcType::Text)},
            TRpcType::Text, [R](TNone&, TCall& Call) {
              std::lock_guard G(R->Lock);
              R->SqlAsked.push_back(Call.Text("DBIdent") + "|" + Call.Text("TypeServer") + "|" +
                                    Call.Text("FromVersion"));
              Call.Return(R->Sql);
            });
  return C;
}

// A fixture base: a program folder, a recording UI, a scripted update server
// and a client connected to it over Protocol ("http" or "tcp/ip").
template <class Base>
class TScriptedFixture : public Base {
 protected:
  void SetUp() override {
    Release = std::make_shared<TFakeRelease>();
    Server = std::make_unique<TTestUpdateServer>(MakeFakeClass(Release));
    Client = std::make_unique<updater::TdmQxUpdates>(UI);
    Client->SetRestartDelay(0);
    // Every client starts over HTTP with no restart delay; tests may replace Params.
    Client->Params() = {"DriverID=DS", "Server=127.0.0.1", "Port=" + Server->HttpPort(), "Protocol=http"};
  }

  // Members are destroyed in reverse order: the client goes before the server, and both go before
  // UI, which the client was built on, and the program folder.
  TProgramFolder App;
  TRecordingUI UI;
  std::shared_ptr<TFakeRelease> Release;
  std::unique_ptr<TTestUpdateServer> Server;
  std::unique_ptr<updater::TdmQxUpdates> Client;
};

}  // namespace ordex::test
