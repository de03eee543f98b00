// Ranges of a stored file downloaded from a real ordexd over TCP, HTTP and
// HTTPS: exactly the stored bytes, the same errors, and a slow or cut-short
// download that neither holds up other sessions nor sends a wrong frame; a
// reader that stops reading is cut off, one that reads slowly is not.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "client/lib/OrdexTransfer.h"
#include "common/qxBase.h"
#include "platform/rpc/Frame.h"
#include "tests/e2e/E2eSupport.h"
#include "tests/support/WaitFor.h"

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
  TStoredFile(bool Https, std::size_t Size, const std::map<std::string, std::string>& Limits = {})
      : Server("SQLite", Https, Limits), Content(Pattern(Size)) {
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

std::string TransportName(const ::testing::TestParamInfo<client::TTransport>& Info) {
  switch (Info.param) {
    case client::TTransport::Tcp: return "Tcp";
    case client::TTransport::Http: return "Http";
    case client::TTransport::Https: return "Https";
  }
  return "";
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
                         TransportName);

// A connection to the local server that reads only when told to, through a
// small receive buffer.
struct TSlowSocket {
  explicit TSlowSocket(std::uint16_t Port) : Fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int Small = 16 * 1024;
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
    const timeval Patience{20, 0};  // a server that neither ends the answer nor the connection fails the test
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Patience, sizeof Patience);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) throw std::runtime_error("connect failed");
  }
  ~TSlowSocket() { ::close(Fd); }
  TSlowSocket(const TSlowSocket&) = delete;
  TSlowSocket& operator=(const TSlowSocket&) = delete;

  const int Fd;
};

// A logged-in TCP connection that reads only when told to.
class TRawConnection {
 public:
  explicit TRawConnection(std::uint16_t Port) : FSocket(Port), FFd(FSocket.Fd) {
    Send({{"op", "login"}, {"user", kAdmin}, {"password", MD5Hex(kAdminPassword)}, {"app", "test"}});
    const auto Login = ReadFrame();
    if (!Login || rpc::ParseHeader(Login->Header).value("ok", false) != true) throw std::runtime_error("login failed");
  }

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
  TSlowSocket FSocket;
  const int FFd;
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

// Plain HTTP/1.1 requests written ahead of their answers, and the answers
// read back one by one (head, then Content-Length bytes of body).
class TRawHttp {
 public:
  explicit TRawHttp(std::uint16_t Port) : FSocket(Port) {}

  // A call with its own login; Raw asks for the bare stream.
  void Post(const std::string& Method, const json& Args, bool Raw) {
    const std::string Body = rpc::DumpJson(json{{"args", Args}});
    const std::string Request = "POST /ordex/v1/TOrdexServerClass/" + Method +
                                " HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                                rpc::Base64Encode(std::string(kAdmin) + ":" + MD5Hex(kAdminPassword)) +
                                "\r\nContent-Type: application/json\r\n" +
                                (Raw ? "Accept: application/octet-stream\r\n" : "") +
                                "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
    ASSERT_EQ(::send(FSocket.Fd, Request.data(), Request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(Request.size()));
  }

  struct TAnswer {
    std::string Head;
    std::uint64_t Length = 0;  // as the head says
    std::string Body;          // shorter than Length when the connection ended first
  };
  // The next answer, reading at most Limit bytes of its body.
  TAnswer Read(std::size_t Limit = SIZE_MAX) {
    TAnswer A;
    std::size_t End;
    while ((End = FIn.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) throw std::runtime_error("the connection ended before an answer's head");
    A.Head = FIn.substr(0, End + 4);
    FIn.erase(0, End + 4);
    const auto L = A.Head.find("Content-Length: ");
    if (L == std::string::npos) throw std::runtime_error("an answer without Content-Length");
    A.Length = std::stoull(A.Head.substr(L + 16));
    const std::size_t Want = static_cast<std::size_t>(std::min<std::uint64_t>(A.Length, Limit));
    while (FIn.size() < Want && Fill()) {
    }
    A.Body = FIn.substr(0, std::min(FIn.size(), Want));
    FIn.erase(0, A.Body.size());
    return A;
  }
  // Reads the rest of an answer's body into A.
  void ReadRest(TAnswer& A) {
    while (FIn.size() < A.Length - A.Body.size() && Fill()) {
    }
    const std::size_t Take = std::min<std::size_t>(FIn.size(), A.Length - A.Body.size());
    A.Body += FIn.substr(0, Take);
    FIn.erase(0, Take);
  }

 private:
  // False when the connection ended; a server that stalls fails the test.
  bool Fill() {
    char Buffer[65536];
    const ssize_t N = ::recv(FSocket.Fd, Buffer, sizeof Buffer, 0);
    if (N < 0) {
      EXPECT_NE(errno, EAGAIN) << "the server neither sent nor closed";
      return false;
    }
    if (N == 0) return false;
    FIn.append(Buffer, static_cast<std::size_t>(N));
    return true;
  }

  TSlowSocket FSocket;
  std::string FIn;
};

TEST(RangedDownloadHttp, ASlowReaderGetsRequestsReadAheadAnsweredInOrder) {
  const TStoredFile F(false, static_cast<std::size_t>(8 * MiB));
  TRawHttp Slow(F.Server.HttpPort());
  Slow.Post("GetFilePart", Range(F.FileID, 0, 8 * MiB - 1), /*Raw=*/true);
  Slow.Post("GetFilePart", Range(F.FileID, 3, 2 * MiB), /*Raw=*/false);
  Slow.Post("GetFileSizeServer", json{{"FileID", F.FileID}}, /*Raw=*/false);
  const auto First = Slow.Read(1);
  ASSERT_NE(First.Head.find(" 200 "), std::string::npos) << First.Head;

  // While that answer waits for its reader, another session downloads.
  client::TOrdexSession Other(Params(F.Server, client::TTransport::Http));
  EXPECT_TRUE(Other.CallStream("GetFilePart", Range(F.FileID, 0, 8 * MiB - 1)) == F.Content);

  auto Raw = First;
  Slow.ReadRest(Raw);
  EXPECT_NE(Raw.Head.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_EQ(Raw.Length, static_cast<std::uint64_t>(8 * MiB));
  EXPECT_TRUE(Raw.Body == F.Content);

  const auto Framed = Slow.Read();
  ASSERT_EQ(Framed.Body.size(), Framed.Length);
  const auto Frame = rpc::DecodeFrame(Framed.Body);
  ASSERT_EQ(Frame.Blobs.size(), 1u);
  EXPECT_TRUE(Frame.Blobs[0] == F.Content.substr(3, 2 * MiB - 2));

  const auto Size = Slow.Read();
  EXPECT_EQ(json::parse(Size.Body)["values"]["ReturnValue"], std::to_string(8 * MiB)) << Size.Body;
}

TEST(RangedDownloadHttp, AFileCutShortWhileSentEndsTheConnection) {
  const TStoredFile F(false, static_cast<std::size_t>(8 * MiB));
  const std::string Path = F.StoredPath();
  ASSERT_FALSE(Path.empty());
  TRawHttp Slow(F.Server.HttpPort());
  Slow.Post("GetFilePart", Range(F.FileID, 0, 8 * MiB - 1), /*Raw=*/true);
  auto A = Slow.Read(64 * 1024);
  ASSERT_EQ(A.Length, static_cast<std::uint64_t>(8 * MiB));
  fs::resize_file(Path, 1000);
  // Either the range left whole as it was stored, or the connection ends
  // before the body is whole: never a body of other bytes.
  Slow.ReadRest(A);
  if (A.Body.size() == A.Length) {
    EXPECT_TRUE(A.Body == F.Content);
  }
}

}  // namespace
}  // namespace ordex::e2e

namespace ordex::e2e {
namespace {

// A client that reads only when told to, through a small receive buffer,
// over TCP (logged in), HTTP or HTTPS (each request with its own login).
class TPeer {
 public:
  TPeer(const TServer& Server, client::TTransport Transport)
      : FTransport(Transport),
        FSocket(Transport == client::TTransport::Tcp ? Server.TcpPort() : Server.HttpPort()) {
    if (Transport == client::TTransport::Https) {
      FTls.reset(SSL_CTX_new(TLS_client_method()));
      FSsl.reset(SSL_new(FTls.get()));
      SSL_set_fd(FSsl.get(), FSocket.Fd);
      if (SSL_connect(FSsl.get()) != 1) throw std::runtime_error("TLS handshake failed");
    }
    if (Transport == client::TTransport::Tcp) {
      Write(rpc::EncodeFrame(
          rpc::DumpJson({{"op", "login"}, {"user", kAdmin}, {"password", MD5Hex(kAdminPassword)}, {"app", "test"}}), {}));
      if (rpc::ParseHeader(NextFrame({}).Header).value("ok", false) != true) throw std::runtime_error("login failed");
    }
  }

  // Asks for a range of a stored file, as its bare bytes over HTTP.
  void Ask(const std::string& FileID, std::int64_t From, std::int64_t To) {
    if (FTransport == client::TTransport::Tcp) {
      Write(rpc::EncodeFrame(rpc::DumpJson({{"op", "call"}, {"id", 1}, {"class", "TOrdexServerClass"},
                                            {"method", "GetFilePart"}, {"args", Range(FileID, From, To)}}),
                             {}));
      return;
    }
    const std::string Body = rpc::DumpJson(json{{"args", Range(FileID, From, To)}});
    Write("POST /ordex/v1/TOrdexServerClass/GetFilePart HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
          rpc::Base64Encode(std::string(kAdmin) + ":" + MD5Hex(kAdminPassword)) +
          "\r\nContent-Type: application/json\r\nAccept: application/octet-stream\r\nContent-Length: " +
          std::to_string(Body.size()) + "\r\n\r\n" + Body);
  }

  // At most Max bytes; empty once the connection has ended.
  std::string Read(std::size_t Max) {
    std::string Bytes(Max, '\0');
    const long N = FSsl ? SSL_read(FSsl.get(), Bytes.data(), static_cast<int>(Max)) : ::recv(FSocket.Fd, Bytes.data(), Max, 0);
    Bytes.resize(N > 0 ? static_cast<std::size_t>(N) : 0);
    return Bytes;
  }
  // Reads until the connection ends; the number of bytes that came.
  std::uint64_t Drain() {
    std::uint64_t Total = 0;
    for (std::string Bytes; !(Bytes = Read(1 << 16)).empty();) Total += Bytes.size();
    return Total;
  }
  // The range the answer carries, once the rest of it is read; In: its first bytes.
  std::string RangeOfAnswer(std::string In) {
    if (FTransport == client::TTransport::Tcp) {
      rpc::TFrame Frame = NextFrame(std::move(In));
      if (Frame.Blobs.size() != 1) throw std::runtime_error("an answer without its stream: " + Frame.Header);
      return std::move(Frame.Blobs[0]);
    }
    std::size_t End;
    while ((End = In.find("\r\n\r\n")) == std::string::npos) In += More();
    const auto L = In.find("Content-Length: ");
    if (L == std::string::npos || L > End) throw std::runtime_error("an answer without Content-Length");
    const std::size_t Length = std::stoull(In.substr(L + 16));
    In.erase(0, End + 4);
    while (In.size() < Length) In += More();
    return In;
  }

 private:
  void Write(const std::string& Bytes) {
    const long N = FSsl ? SSL_write(FSsl.get(), Bytes.data(), static_cast<int>(Bytes.size()))
                        : ::send(FSocket.Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
    if (N != static_cast<long>(Bytes.size())) throw std::runtime_error("a request was not sent whole");
  }
  std::string More() {
    std::string Bytes = Read(1 << 16);
    if (Bytes.empty()) throw std::runtime_error("the connection ended within an answer");
    return Bytes;
  }
  // The next frame, whose first bytes are In.
  rpc::TFrame NextFrame(std::string In) {
    rpc::TFrameReader Reader;
    for (std::size_t Used = Reader.Feed(In.data(), In.size()); !Reader.Done(); Used = 0) {
      In = More();
      Used = Reader.Feed(In.data(), In.size());
      if (Used != In.size() && !Reader.Done()) throw std::runtime_error("bad frame");
    }
    return Reader.Take();
  }

  struct TFreeTls {
    void operator()(SSL_CTX* C) const { SSL_CTX_free(C); }
    void operator()(SSL* S) const { SSL_free(S); }
  };
  const client::TTransport FTransport;
  TSlowSocket FSocket;
  std::unique_ptr<SSL_CTX, TFreeTls> FTls;
  std::unique_ptr<SSL, TFreeTls> FSsl;
};

const std::map<std::string, std::string> OneSecondToSend{{"SendTimeoutMs", "1000"}};

class StalledReader : public ::testing::TestWithParam<client::TTransport> {};

TEST_P(StalledReader, IsCutOffAndTheUploadIntoTheChangeItReadsGoesOn) {
  TServer Server("SQLite", GetParam() == client::TTransport::Https, OneSecondToSend);
  client::TOrdexSession Admin(Params(Server, client::TTransport::Tcp));
  Admin.Call("InsNode", json{{"NewTreeID", "top"}, {"ParentTreeID", "0"}, {"NodeText", "Top"}});
  TTempDir Local;
  const std::string Content = Pattern(16 * MiB);
  WriteFile(Local / "big.bin", Content);
  const std::string FileID = client::CreateFileRow(Admin, "top", "big", "bin");

  // Halfway through the upload, another session of the same login reads the
  // open change and stops reading: its answer keeps the file under a shared
  // lock, which the next chunk has to wait for.
  client::TTransferOptions Options;
  std::future<void> Upload;  // before the reader: a failed test closes it, then waits for the upload
  std::unique_ptr<TPeer> Stalled;
  Options.ChunkSize = 8 * MiB;
  Options.Depth = 1;
  Options.AfterChunk = [&](std::uint64_t Done) {
    if (Done != static_cast<std::uint64_t>(8 * MiB) || Stalled) return;
    Stalled = std::make_unique<TPeer>(Server, GetParam());
    Stalled->Ask(FileID, 0, 8 * MiB - 1);
    ASSERT_FALSE(Stalled->Read(1).empty()) << "the answer has begun";
  };
  Upload = std::async(std::launch::async, [&] { client::UploadVersion(Admin, FileID, Local / "big.bin", Options); });
  ASSERT_EQ(Upload.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the upload still waits";
  Upload.get();
  ASSERT_TRUE(Stalled);
  // Over HTTPS the range is copied out of the file before it is sent, so the
  // upload never waited: the cut comes on its own.
  EXPECT_TRUE(test::WaitFor([&] { return Server.Log().find("made no progress") != std::string::npos; },
                            std::chrono::seconds(20)))
      << Server.Log();
  EXPECT_LT(Stalled->Drain(), static_cast<std::uint64_t>(8 * MiB)) << "the answer was not cut short";

  client::TOrdexSession Reader(Params(Server, GetParam()));
  client::DownloadFile(Reader, FileID, Local / "back.bin", MD5OfBytes(Content));
  EXPECT_TRUE(ReadFile(Local / "back.bin") == Content);
}

TEST_P(StalledReader, OneThatKeepsReadingSlowlyGetsEveryByte) {
  const TStoredFile F(GetParam() == client::TTransport::Https, static_cast<std::size_t>(8 * MiB), OneSecondToSend);
  TPeer Slow(F.Server, GetParam());
  Slow.Ask(F.FileID, 0, 8 * MiB - 1);
  // 16 KiB every 300 ms for three seconds: the server's side of the socket
  // stays full much longer than the timeout, while the client reads on.
  std::string In;
  for (int I = 0; I < 10; ++I) {
    In += Slow.Read(16 * 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(Slow.RangeOfAnswer(std::move(In)) == F.Content);
  EXPECT_EQ(F.Server.Log().find("made no progress"), std::string::npos) << F.Server.Log();
}

INSTANTIATE_TEST_SUITE_P(Transports, StalledReader,
                         ::testing::Values(client::TTransport::Tcp, client::TTransport::Http, client::TTransport::Https),
                         TransportName);

}  // namespace
}  // namespace ordex::e2e
