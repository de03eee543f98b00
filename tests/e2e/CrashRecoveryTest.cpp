// A server killed (SIGKILL) in the middle of an upload and started again:
// the half-stored new version is served to nobody, and every reader, the
// uploading login included, gets the bytes the file row's digest names.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <vector>

#include "client/lib/OrdexTransfer.h"
#include "common/qxBase.h"
#include "tests/e2e/E2eSupport.h"

namespace ordex::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct TParam {
  std::string Kind;
  bool Http;
};

void PrintTo(const TParam& P, std::ostream* Out) { *Out << P.Kind << (P.Http ? " over HTTP" : " over TCP"); }

std::vector<TParam> Params() {
  std::vector<TParam> L;
  for (const auto& K : test::TestKinds()) {
    L.push_back({K, false});
    L.push_back({K, true});
  }
  return L;
}

class CrashRecovery : public ::testing::TestWithParam<TParam> {
 protected:
  client::TConnectParams Params(const std::string& User, const std::string& Password) const {
    client::TConnectParams P;
    P.Port = GetParam().Http ? Server->HttpPort() : Server->TcpPort();
    P.Transport = GetParam().Http ? client::TTransport::Http : client::TTransport::Tcp;
    P.User = User;
    P.PasswordMd5 = MD5Hex(Password);
    return P;
  }

  std::unique_ptr<TServer> Server;
  TTempDir Local;
};

std::string Bytes(std::size_t Size, unsigned Seed) {
  std::string S(Size, '\0');
  for (std::size_t I = 0; I < Size; ++I) S[I] = static_cast<char>((I * 7919 + Seed) >> 5);
  return S;
}

TEST_P(CrashRecovery, KillDuringUploadLeavesTheLastClosedVersionForEveryReader) {
  Server = std::make_unique<TServer>(GetParam().Kind);
  // A second login that reads everything (administrator role).
  Server->Exec("INSERT INTO qxusers (user_id, login, password, roleid) VALUES ('u-petr', 'petr', '" +
               MD5Hex("petr-pw") + "', '1')");
  const std::string First = Bytes(300000, 1), Second = Bytes(3 * 1048576, 2);
  WriteFile(Local / "first.bin", First);
  WriteFile(Local / "second.bin", Second);

  std::string FileID;
  {
    client::TOrdexSession Admin(Params(kAdmin, kAdminPassword));
    Admin.Call("InsNode", json{{"NewTreeID", "top"}, {"ParentTreeID", "0"}, {"NodeText", "Top"}});
    FileID = client::CreateFileRow(Admin, "top", "doc", "bin");
    client::UploadVersion(Admin, FileID, Local / "first.bin");

    // The second version: the server dies after 1 MiB of 3 MiB has been stored.
    client::TTransferOptions O;
    O.MaxReconnects = 0;
    O.Depth = 1;  // one chunk at a time: the kill lands after exactly 1 MiB
    O.AfterChunk = [&](std::uint64_t Done) {
      if (Done == 1048576) Server->Kill();
    };
    EXPECT_THROW(client::UploadVersion(Admin, FileID, Local / "second.bin", O), client::EConnectionError);
  }
  // The prefix is on the disk under the unfinished version.
  std::size_t Prefixes = 0;
  for (const auto& E : fs::recursive_directory_iterator(Server->FilesDir()))
    if (E.is_regular_file() && E.file_size() == 1048576) ++Prefixes;
  EXPECT_EQ(Prefixes, 1u);

  Server->Restart();
  for (const auto& [User, Password] : {std::pair{std::string(kAdmin), std::string(kAdminPassword)},
                                       std::pair{std::string("petr"), std::string("petr-pw")}}) {
    client::TOrdexSession Reader(Params(User, Password));
    const auto Row = client::FindFileRow(Reader, FileID);
    ASSERT_TRUE(Row) << User;
    const std::string Md5 = Row->AsString("md5_file");
    EXPECT_EQ(Md5, MD5OfBytes(First)) << User;
    EXPECT_EQ(Reader.CallText("GetFileSizeServer", json{{"FileID", FileID}}), std::to_string(First.size())) << User;
    const std::string Out = Local / ("back-" + User + ".bin");
    client::DownloadFile(Reader, FileID, Out, Md5);  // verified against the row's digest
    EXPECT_TRUE(ReadFile(Out) == First) << User;
  }

  // A new upload after the restart closes normally and becomes what everyone reads.
  client::TOrdexSession Admin(Params(kAdmin, kAdminPassword));
  const client::TUploadResult Up = client::UploadVersion(Admin, FileID, Local / "second.bin");
  client::TOrdexSession Petr(Params("petr", "petr-pw"));
  client::DownloadFile(Petr, FileID, Local / "second-back.bin", Up.Md5);
  EXPECT_TRUE(ReadFile(Local / "second-back.bin") == Second);
}

TEST_P(CrashRecovery, UploadCutByAKilledServerStartsAfreshOnTheRestartedOne) {
  Server = std::make_unique<TServer>(GetParam().Kind);
  const std::string First = Bytes(300000, 3), Second = Bytes(3 * 1048576 + 12345, 4);
  WriteFile(Local / "first.bin", First);
  WriteFile(Local / "second.bin", Second);

  client::TOrdexSession Admin(Params(kAdmin, kAdminPassword));
  Admin.Call("InsNode", json{{"NewTreeID", "top"}, {"ParentTreeID", "0"}, {"NodeText", "Top"}});
  const std::string FileID = client::CreateFileRow(Admin, "top", "doc", "bin");
  const client::TUploadResult Before = client::UploadVersion(Admin, FileID, Local / "first.bin");

  // The server dies after 1 MiB of the new version is stored and comes back
  // without the open change; the client's next chunk finds it gone.
  client::TTransferOptions O;
  O.Depth = 1;  // one chunk at a time: the next chunk meets the restarted server
  std::vector<std::uint64_t> Chunks;
  O.AfterChunk = [&](std::uint64_t Done) {
    Chunks.push_back(Done);
    if (Chunks.size() == 1) {
      Server->Kill();
      Server->Restart();
    }
  };
  const client::TUploadResult Up = client::UploadVersion(Admin, FileID, Local / "second.bin", O);
  EXPECT_EQ(Up.Reconnects, 1);
  EXPECT_EQ(Up.Md5, MD5OfBytes(Second));
  EXPECT_EQ(Chunks, (std::vector<std::uint64_t>{1048576, 1048576, 2097152, 3145728, Second.size()}))
      << "every chunk is sent again from the start";

  // The committed version is kept, the abandoned one withdrawn, the new one is what everyone reads.
  auto History = Admin.Dataset("GetHistory", json{{"fileid", FileID}}, "iqHistory");
  EXPECT_EQ(History.RowCount(), 2u);
  EXPECT_TRUE(History.Locate("histid", db::TValue::Text(Before.HistID)));
  EXPECT_TRUE(History.Locate("histid", db::TValue::Text(Up.HistID)));
  const auto Row = client::FindFileRow(Admin, FileID);
  ASSERT_TRUE(Row);
  EXPECT_EQ(Row->AsString("md5_file"), MD5OfBytes(Second));
  client::DownloadFile(Admin, FileID, Local / "second-back.bin", Row->AsString("md5_file"));
  EXPECT_TRUE(ReadFile(Local / "second-back.bin") == Second);
}

INSTANTIATE_TEST_SUITE_P(E2e, CrashRecovery, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<TParam>& I) {
                           return I.param.Kind + (I.param.Http ? "Http" : "Tcp");
                         });

}  // namespace
}  // namespace ordex::e2e
