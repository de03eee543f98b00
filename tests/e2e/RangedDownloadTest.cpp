// Ranges of a stored file downloaded from a real ordexd over TCP, HTTP and
// HTTPS: exactly the stored bytes, the same errors, and a slow or cut-short
// download that neither holds up other sessions nor sends a wrong frame.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "client/lib/OrdexTransfer.h"
#include "common/qxBase.h"
#include "platform/rpc/Frame.h"
#include "tests/e2e/E2eSupport.h"

namespace ordex::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t MiB = 1 << 20;

std::string Pattern(std::size_t Size) {
  std::string S(Size, '\0');
  for (std::size_t I = 0; I < Size; ++I) S[I] = static_cast<char>((I * 7919 + (I >> 13)) >> 3);
  return S;
}

client::TConnectParams Params(const TServer& Server, client::TTransport Transport) {
  client::TConnectParams P;
  P.Transport = Transport;
  P.Port = Transport == client::TTransport::Tcp ? Server.TcpPort() : Server.HttpPort();
  P.Options.CaFile = Server.CertFile();
  P.User = kAdmin;
  P.PasswordMd5 = MD5Hex(kAdminPassword);
  return P;
}

// A server with one stored file of Content.
struct TStoredFile {
  explicit TStoredFile(bool Https, std::size_t Size) : Server("SQLite", Https), Content(Pattern(Size)) {
    client::TOrdexSession Admin(Params(Server, client::TTransport::Tcp));
    Admin.Call("InsNode", json{{"NewTreeID", "top"}, {"ParentTreeID", "0"}, {"NodeText", "Top"}});
    WriteFile(Local / "big.bin", Content);
    FileID = client::CreateFileRow(Admin, "top", "big", "bin");
    client::UploadVersion(Admin, FileID, Local / "big.bin");
  }
  // The one stored content file of that size.
  std::string StoredPath() const {
    for (const auto& E : fs::recursive_directory_iterator(Server.FilesDir()))
      if (E.is_regular_file() && E.file_size() == Content.size()) return E.path().string();
    return {};
  }

  TServer Server;
  TTempDir Local;
  std::string Content;
  std::string FileID;
};

json Range(const std::string& FileID, std::int64_t From, std::int64_t To) {
  return json{{"FileID", FileID}, {"PosFrom", From}, {"PosTo", To}};
}

class RangedDownload : public ::testing::TestWithParam<client::TTransport> {};

TEST_P(RangedDownload, AnswersExactlyTheStoredBytesAndTheSameErrors) {
  const std::int64_t Size = 9 * MiB + 4321;
  const TStoredFile F(GetParam() == client::TTransport::Https, static_cast<std::size_t>(Size));
  client::TOrdexSession S(Params(F.Server, GetParam()));
  struct TCase {
    const char* Name;
    std::int64_t From, To;
    std::optional<std::string> Bytes;  // none: the call fails
  };
  const TCase Cases[] = {
      {"first bytes", 0, 999, F.Content.substr(0, 1000)},
      {"8 MiB from an odd offset", 1, 8 * MiB, F.Content.substr(1, 8 * MiB)},
      {"last short range", Size - 100, Size + 5000, F.Content.substr(Size - 100)},
      {"last byte", Size - 1, Size - 1, F.Content.substr(Size - 1)},
      {"end before start", 10, 9, std::string()},
      {"start at the end", Size, Size + 10, std::string()},
      {"start before the file", -1, 10, std::nullopt},
      {"range of 2 GiB", 0, std::int64_t{1} << 31, std::nullopt},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.Bytes) {
      const std::string Got = S.CallStream("GetFilePart", Range(F.FileID, C.From, C.To));
      EXPECT_EQ(Got.size(), C.Bytes->size());
      EXPECT_TRUE(Got == *C.Bytes);
    } else {
      EXPECT_THROW(S.CallStream("GetFilePart", Range(F.FileID, C.From, C.To)), std::exception);
    }
  }
  // A whole download in 1 MiB ranges, checked against the row's digest.
  client::DownloadFile(S, F.FileID, F.Local / "back.bin", MD5OfBytes(F.Content));
  EXPECT_TRUE(ReadFile(F.Local / "back.bin") == F.Content);
}

INSTANTIATE_TEST_SUITE_P(Transports, RangedDownload,
                         ::testing::Values(client::TTransport::Tcp, client::TTransport::Http, client::TTransport::Https),
                         [](const auto& Info) {
                           switch (Info.param) {
                             case client::TTransport::Tcp: return "Tcp";
                             case client::TTransport::Http: return "Http";
                             case client::TTransport::Https: return "Https";
                           }
                           return "";
                         });

// A logged-in TCP connection that reads only when told to, through a small
// receive buffer.
class TRawConnection {
 public:
  explicit TRawConnection(std::uint16_t Port) : FFd(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int Small = 16 * 1024;
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
    const timeval Patience{20, 0};  // a server that neither ends the frame nor the connection fails the test
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &Patience, sizeof Patience);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) throw std::runtime_error("connect failed");
    Send({{"op", "login"}, {"user", kAdmin}, {"password", MD5Hex(kAdminPassword)}, {"app", "test"}});
    const auto Login = ReadFrame();
    if (!Login || rpc::ParseHeader(Login->Header).value("ok", false) != true) throw std::runtime_error("login failed");
  }
  ~TRawConnection() { ::close(FFd); }

  void Send(const json& Header) {
    const std::string Bytes = rpc::EncodeFrame(rpc::DumpJson(Header), {});
    ASSERT_EQ(::send(FFd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(Bytes.size()));
  }
  // Reads at most Limit bytes towards the next frame; none when the
  // connection ended (or Limit was reached) before the frame was whole.
  std::optional<rpc::TFrame> ReadFrame(std::size_t Limit = SIZE_MAX) {
    while (!FReader.Done() && Limit > 0) {
      const auto Room = FReader.NextBuffer();
      const ssize_t N = ::recv(FFd, Room.data(), std::min(Room.size(), Limit), 0);
      if (N <= 0) return std::nullopt;
      FReader.Commit(static_cast<std::size_t>(N));
      Limit -= static_cast<std::size_t>(N);
    }
    if (!FReader.Done()) return std::nullopt;
    return FReader.Take();
  }

 private:
  int FFd;
  rpc::TFrameReader FReader;
};

TEST(RangedDownloadTcp, ASlowReaderHoldsUpNoOtherSession) {
  const TStoredFile F(false, static_cast<std::size_t>(8 * MiB));
  TRawConnection Slow(F.Server.TcpPort());
  Slow.Send({{"op", "call"}, {"id", 1}, {"class", "TOrdexServerClass"}, {"method", "GetFilePart"},
             {"args", Range(F.FileID, 0, 8 * MiB - 1)}});
  ASSERT_FALSE(Slow.ReadFrame(1)) << "the answer has begun";

  // While that answer waits for its reader, other sessions download and call.
  for (int I = 0; I < 3; ++I) {
    client::TOrdexSession Other(Params(F.Server, client::TTransport::Tcp));
    EXPECT_TRUE(Other.CallStream("GetFilePart", Range(F.FileID, 0, 8 * MiB - 1)) == F.Content);
    EXPECT_EQ(Other.CallText("GetFileSizeServer", json{{"FileID", F.FileID}}), std::to_string(8 * MiB));
  }

  const auto Frame = Slow.ReadFrame();
  ASSERT_TRUE(Frame);
  ASSERT_EQ(Frame->Blobs.size(), 1u);
  EXPECT_TRUE(Frame->Blobs[0] == F.Content);
}

TEST(RangedDownloadTcp, AFileCutShortWhileSentIsNeverAnsweredWithWrongBytes) {
  const TStoredFile F(false, static_cast<std::size_t>(8 * MiB));
  const std::string Path = F.StoredPath();
  ASSERT_FALSE(Path.empty());
  TRawConnection Slow(F.Server.TcpPort());
  Slow.Send({{"op", "call"}, {"id", 1}, {"class", "TOrdexServerClass"}, {"method", "GetFilePart"},
             {"args", Range(F.FileID, 0, 8 * MiB - 1)}});
  ASSERT_FALSE(Slow.ReadFrame(64 * 1024)) << "the answer has begun with its head";
  // Another program cuts the file (the store's locks bind only the server).
  fs::resize_file(Path, 1000);
  // Either the range left whole as it was stored, or the connection ends
  // before the frame is whole: never a frame of other bytes.
  if (const auto Frame = Slow.ReadFrame()) {
    ASSERT_EQ(Frame->Blobs.size(), 1u);
    EXPECT_TRUE(Frame->Blobs[0] == F.Content);
  }
}

}  // namespace
}  // namespace ordex::e2e
