// Memory and session bounds seen through real sockets: what is read before
// login, bytes in flight per connection and in total, answers a client leaves
// unread, and sessions left by one-shot HTTP calls.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "client/lib/OrdexClient.h"
#include "common/qxError.h"
#include "platform/rpc/RpcServer.h"
#include "tests/support/WaitFor.h"

namespace ordex::rpc {
namespace {

using client::TOrdexClient;
using client::TTransport;
using nlohmann::json;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using test::WaitFor;

const std::string Md5 = "0123456789abcdef0123456789abcdef";
constexpr std::uint64_t MiB = 1 << 20;

struct TNothing {};

class MemoryBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    TRpcServerSettings S;
    S.Address = "127.0.0.1";
    S.Workers = 4;
    S.IoThreads = 1;
    S.HeaderTimeout = 5s;
    S.BodyTimeout = 5s;
    S.MaxLoginBytes = 4096;
    S.Limits.MaxHeader = MiB;
    S.MaxConnectionBytes = 4 * MiB;
    S.MaxTotalBytes = 6 * MiB;
    S.MaxOneShotSessions = 5;
    Server = std::make_unique<TRpcServer>(S);
    auto C = std::make_shared<TRpcClassOf<TNothing>>("TMem");
    using T = TRpcType;
    C->Method("Echo", {In("S", T::Text)}, T::Text, [](TNothing&, TCall& C) { C.Return(C.Text("S")); });
    // Holds its stream (in flight) for a while, then answers its size.
    C->Method("Hold", {In("Data", T::Stream), In("Ms", T::Int32)}, T::Int64, [](TNothing&, TCall& C) {
      const auto Size = static_cast<std::int64_t>(C.Stream("Data")->size());
      std::this_thread::sleep_for(std::chrono::milliseconds(C.Int32("Ms")));
      C.Return(Size);
    });
    Server->RegisterClass(C);
    Server->SetTcpPort(0);
    Server->AttachHttp(0);
    Server->SetAuthenticate([](const std::string&, const std::string& User, const std::string&, TSession&) {
      if (User != "ivan") throw EAuthError("Refused");
    });
    Server->Start();
  }
  void TearDown() override { Server->Stop(); }

  std::unique_ptr<TOrdexClient> Tcp() {
    auto C = std::make_unique<TOrdexClient>();
    C->Connect("127.0.0.1", Server->BoundTcpPort());
    C->Login("ivan", Md5);
    return C;
  }
  // A raw socket on the HTTP port.
  tcp::socket HttpSocket() {
    tcp::socket S(Io);
    S.connect({asio::ip::make_address("127.0.0.1"), Server->BoundHttpPort()});
    return S;
  }
  // Reads one response head (and its body, when it has one).
  static http::response<http::string_body> ReadResponse(tcp::socket& S, boost::beast::flat_buffer& Buffer) {
    http::response<http::string_body> Res;
    http::read(S, Buffer, Res);
    return Res;
  }
  static std::string Basic(const std::string& User) { return "Basic " + Base64Encode(User + ":" + Md5); }
  // The error an established connection answers to Bytes, then its close.
  static std::string RefusalOf(TOrdexClient& C, const std::string& Bytes) {
    C.SendRaw(Bytes);
    const auto R = C.Receive();
    EXPECT_FALSE(R.Ok);
    EXPECT_THROW(C.Receive(), client::EConnectionError);  // closed
    return R.Header.value("error", "");
  }
  static std::string HoldFrame(std::uint64_t Size, int Ms, int Id = 1) {
    return EncodeFrame(json{{"op", "call"}, {"id", Id}, {"class", "TMem"}, {"method", "Hold"}, {"args", {{{"$blob", 0}}, Ms}}}.dump(),
                       {std::string(Size, 'x')});
  }

  asio::io_context Io;
  std::unique_ptr<TRpcServer> Server;
};

TEST_F(MemoryBounds, LargeTcpLoginIsRefusedFromItsPrefix) {
  auto Good = Tcp();
  const struct {
    const char* Name;
    std::string Bytes;
  } Cases[] = {
      // Only the 16-byte prefix is sent: the declared size alone refuses it.
      {"16 MiB login header", EncodeFrameHead(std::string(16 * MiB, ' '), {}).substr(0, 16)},
      {"login with a large blob", EncodeFrameHead(R"({"op":"login","user":"ivan","password":"x"})", {std::string(8192, 'b')})},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Name);
    TOrdexClient Bad;
    Bad.Connect("127.0.0.1", Server->BoundTcpPort());
    Bad.SendRaw(K.Bytes);
    const auto R = Bad.Receive();
    EXPECT_EQ(R.Header.value("op", ""), "login");
    EXPECT_EQ(R.Header.value("ok", true), false);
    EXPECT_NE(R.Header.value("error", "").find("too large"), std::string::npos) << R.Header.dump();
    EXPECT_THROW(Bad.Receive(), client::EConnectionError);
  }
  EXPECT_EQ(Good->Call("TMem", "Echo", json::array({"still"})).Values["ReturnValue"], "still");
}

TEST_F(MemoryBounds, HttpBodyWithoutSessionIsReadOnlyAfterTheLogin) {
  // Only the head of a 3 MB request is sent (more than may be read before
  // login, less than a connection may hold); a refusal comes at once, with no
  // "100 Continue" before it.
  const struct {
    const char* Name;
    std::string Authorization;
    bool Expect;
    unsigned Status;
  } Refused[] = {
      {"no credentials", "", false, 401},
      {"no credentials, expects continue", "", true, 401},
      {"wrong credentials, expects continue", Basic("bad"), true, 401},
      {"wrong credentials", Basic("bad"), false, 401},
  };
  for (const auto& K : Refused) {
    SCOPED_TRACE(K.Name);
    auto S = HttpSocket();
    std::string Head = "POST /ordex/v1/TMem/Hold HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-ordex-frame\r\n"
                       "Content-Length: 3000000\r\n";
    if (!K.Authorization.empty()) Head += "Authorization: " + K.Authorization + "\r\n";
    if (K.Expect) Head += "Expect: 100-continue\r\n";
    asio::write(S, asio::buffer(Head + "\r\n"));
    boost::beast::flat_buffer Buffer;
    const auto Res = ReadResponse(S, Buffer);
    EXPECT_EQ(Res.result_int(), K.Status);
    EXPECT_TRUE(json::parse(Res.body()).contains("error")) << Res.body();
    EXPECT_FALSE(Res.keep_alive());
  }
  EXPECT_TRUE(Server->Sessions().empty());

  // Good credentials: "100 Continue" after the login, then the body is read
  // and the call runs in the new session.
  auto S = HttpSocket();
  const std::string Body = EncodeFrame(R"({"args":[{"$blob":0},0]})", {std::string(MiB, 'y')});
  asio::write(S, asio::buffer("POST /ordex/v1/TMem/Hold HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-ordex-frame\r\n"
                              "Authorization: " + Basic("ivan") + "\r\nExpect: 100-continue\r\nContent-Length: " +
                              std::to_string(Body.size()) + "\r\n\r\n"));
  boost::beast::flat_buffer Buffer;
  http::response_parser<http::empty_body> Interim;
  http::read_header(S, Buffer, Interim);
  EXPECT_EQ(Interim.get().result(), http::status::continue_);
  asio::write(S, asio::buffer(Body));
  const auto Res = ReadResponse(S, Buffer);
  EXPECT_EQ(Res.result_int(), 200u) << Res.body();
  EXPECT_EQ(json::parse(Res.body())["values"]["ReturnValue"], MiB);
  EXPECT_EQ(std::string(Res["X-Ordex-Session"]).size(), 32u);

  // A small body without a session is read as before, but only up to the login limit.
  auto Small = HttpSocket();
  const std::string Big(5000, ' ');
  asio::write(Small, asio::buffer("POST /ordex/v1/TMem/Echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(Big.size()) + "\r\n\r\n" + Big));
  boost::beast::flat_buffer SmallBuffer;
  EXPECT_EQ(ReadResponse(Small, SmallBuffer).result_int(), 401u);  // no credentials: nothing is read
}

TEST_F(MemoryBounds, BytesInFlightAreCappedPerConnectionAndInTotal) {
  auto Other = Tcp();
  const auto Served = [&] { return Other->Call("TMem", "Echo", json::array({"on"})).Values["ReturnValue"] == "on"; };

  // One frame larger than a connection may hold.
  {
    auto C = Tcp();
    EXPECT_NE(RefusalOf(*C, HoldFrame(5 * MiB, 0)).find("per connection"), std::string::npos);
  }
  EXPECT_TRUE(Served());

  // Over the connection's budget only because of earlier calls: reading waits
  // for their answers, and every call is answered.
  {
    auto C = Tcp();
    C->SendRaw(HoldFrame(3 * MiB, 300, 1) + HoldFrame(3 * MiB, 0, 2));
    const auto A = C->Receive(), B = C->Receive();
    EXPECT_TRUE(A.Ok && B.Ok) << A.Header.dump() << B.Header.dump();
    EXPECT_EQ(B.Header["values"]["ReturnValue"], 3 * MiB);
  }

  // Over the server's budget: 3 MiB held by one client leave no room for
  // 3.5 MiB from another (TCP and HTTP), while small calls go on.
  auto Holder = Tcp();
  Holder->SendRaw(HoldFrame(3 * MiB, 1500));
  ASSERT_TRUE(WaitFor([&] { return Served() && Server->Sessions().size() >= 2; }));
  std::this_thread::sleep_for(100ms);  // the held frame has been read
  {
    auto C = Tcp();
    const auto Error = RefusalOf(*C, HoldFrame(3 * MiB + MiB / 2, 0));
    EXPECT_NE(Error.find("Server busy"), std::string::npos) << Error;
  }
  {
    auto S = HttpSocket();
    asio::write(S, asio::buffer("POST /ordex/v1/TMem/Hold HTTP/1.1\r\nHost: x\r\nAuthorization: " + Basic("ivan") +
                                "\r\nContent-Type: application/x-ordex-frame\r\nContent-Length: " +
                                std::to_string(3 * MiB + MiB / 2) + "\r\n\r\n"));
    boost::beast::flat_buffer Buffer;
    const auto Res = ReadResponse(S, Buffer);
    EXPECT_EQ(Res.result_int(), 503u) << Res.body();
    EXPECT_NE(Res.body().find("Server busy"), std::string::npos);
  }
  for (const auto& [Type, Size] : {std::pair<std::string, std::uint64_t>{"application/x-ordex-frame", 5 * MiB},
                                    {"application/json", 2 * MiB}}) {
    // HTTP, logged in: over the connection's limit, or JSON over the header limit.
    SCOPED_TRACE(Type);
    auto S = HttpSocket();
    asio::write(S, asio::buffer("POST /ordex/v1/TMem/Hold HTTP/1.1\r\nHost: x\r\nAuthorization: " + Basic("ivan") +
                                "\r\nContent-Type: " + Type + "\r\nContent-Length: " + std::to_string(Size) +
                                "\r\n\r\n"));
    boost::beast::flat_buffer Buffer;
    EXPECT_EQ(ReadResponse(S, Buffer).result_int(), 413u);
  }
  EXPECT_TRUE(Served());
  const auto Held = Holder->Receive();
  EXPECT_TRUE(Held.Ok);
  EXPECT_EQ(Held.Header["values"]["ReturnValue"], 3 * MiB);
  // Answered, the bytes are given back: the same call now fits.
  {
    auto C = Tcp();
    C->SendRaw(HoldFrame(3 * MiB + MiB / 2, 0));
    EXPECT_TRUE(C->Receive().Ok);
  }
}

TEST_F(MemoryBounds, OneShotHttpCallsLeaveBoundedSessions) {
  // A client that goes on with the id it was given.
  TOrdexClient Keeper;
  Keeper.Connect("127.0.0.1", Server->BoundHttpPort(), TTransport::Http);
  Keeper.Login("ivan", Md5);
  EXPECT_EQ(Keeper.Call("TMem", "Echo", json::array({"k"})).Values["ReturnValue"], "k");
  EXPECT_EQ(Keeper.Call("TMem", "Echo", json::array({"k"})).Values["ReturnValue"], "k");
  std::string KeeperId;
  for (const auto& S : Server->Sessions()) KeeperId = S->Id();

  for (int I = 0; I < 300; ++I) {
    auto S = HttpSocket();
    http::request<http::string_body> Req{http::verb::post, "/ordex/v1/TMem/Echo", 11};
    Req.set(http::field::host, "x");
    Req.set(http::field::authorization, Basic("ivan"));
    Req.body() = R"({"args":["once"]})";
    Req.prepare_payload();
    http::write(S, Req);
    boost::beast::flat_buffer Buffer;
    ASSERT_EQ(ReadResponse(S, Buffer).result_int(), 200u);
    ASSERT_LE(Server->Sessions().size(), 1u + 5u + 1u);  // the keeper, the one-shot limit, the newest
  }
  EXPECT_TRUE(WaitFor([&] { return Server->Sessions().size() <= 1u + 5u; }));
  EXPECT_EQ(Keeper.Call("TMem", "Echo", json::array({"still"})).Values["ReturnValue"], "still");
  bool KeeperLive = false;
  for (const auto& S : Server->Sessions()) KeeperLive = KeeperLive || S->Id() == KeeperId;
  EXPECT_TRUE(KeeperLive);
}

}  // namespace
}  // namespace ordex::rpc

namespace ordex::rpc {
namespace {

// The resident memory of this process (the server runs in it), in bytes.
std::uint64_t ResidentBytes() {
  std::ifstream Status("/proc/self/status");
  for (std::string Line; std::getline(Status, Line);)
    if (Line.rfind("VmRSS:", 0) == 0) return std::stoull(Line.substr(6)) * 1024;
  return 0;
}

class UnreadAnswers : public ::testing::TestWithParam<bool> {};

// A client sends many calls ahead and reads nothing: the server keeps at most
// about MaxUnsentBytes of answers (TCP) or one answer (HTTP), not one per
// call, and every answer still comes, in order, once the client reads.
TEST_P(UnreadAnswers, KeepTheServersMemoryBounded) {
  const bool Http = GetParam();
  TRpcServerSettings S;
  S.Address = "127.0.0.1";
  S.IoThreads = 1;
  TRpcServer Server(S);
  std::atomic<int> Made{0};
  auto C = std::make_shared<TRpcClassOf<TNothing>>("TMem");
  C->Method("Bytes", {In("Size", TRpcType::Int32)}, TRpcType::Stream, [&Made](TNothing&, TCall& C) {
    ++Made;
    C.ReturnStream(std::string(static_cast<std::size_t>(C.Int32("Size")), 'b'));
  });
  Server.RegisterClass(C);
  Server.SetTcpPort(0);
  Server.AttachHttp(0);
  Server.Start();

  constexpr int Calls = 1000;
  std::string Requests;
  if (Http) {
    const std::string Body = R"({"args":[1048576]})";
    for (int I = 0; I < Calls; ++I)
      Requests += "POST /ordex/v1/TMem/Bytes HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + Base64Encode("ivan:x") +
                  "\r\nAccept: application/octet-stream\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
  } else {
    Requests = EncodeFrame(R"({"op":"login","user":"ivan","password":"x","app":"t"})", {});
    for (int I = 0; I < Calls; ++I)
      Requests += EncodeFrame(json{{"op", "call"}, {"id", I}, {"class", "TMem"}, {"method", "Bytes"}, {"args", {MiB}}}.dump(), {});
  }
  asio::io_context Io;
  tcp::socket Socket(Io);
  Socket.connect({asio::ip::make_address("127.0.0.1"), Http ? Server.BoundHttpPort() : Server.BoundTcpPort()});
  const std::uint64_t Before = ResidentBytes();
  // Written on its own thread: the server stops reading them at some point.
  std::thread Writer([&] { asio::write(Socket, asio::buffer(Requests)); });

  // Until the server has stopped making answers.
  for (int Seen = -1; Seen != Made.load();) {
    Seen = Made.load();
    std::this_thread::sleep_for(500ms);
  }
  const std::uint64_t Growth = ResidentBytes() - std::min(Before, ResidentBytes());
  EXPECT_LT(Growth, 256 * MiB) << Made.load() << " answers made";
  EXPECT_LT(Made.load(), Calls);

  boost::beast::flat_buffer Buffer;
  if (Http) {
    for (int I = 0; I < Calls; ++I) {
      http::response<http::string_body> Res;
      http::read(Socket, Buffer, Res);
      ASSERT_EQ(Res.result_int(), 200u) << I;
      ASSERT_EQ(Res.body().size(), MiB) << I;
    }
  } else {
    TFrameReader Reader;
    const auto Next = [&] {
      while (!Reader.Done()) {
        const auto Room = Reader.NextBuffer();
        Reader.Commit(Socket.read_some(asio::buffer(Room.data(), Room.size())));
      }
      return Reader.Take();
    };
    ASSERT_EQ(ParseHeader(Next().Header).value("ok", false), true);
    for (int I = 0; I < Calls; ++I) {
      const TFrame F = Next();
      ASSERT_EQ(ParseHeader(F.Header).value("id", -1), I);
      ASSERT_EQ(F.Blobs.size(), 1u);
      ASSERT_EQ(F.Blobs[0].size(), MiB);
    }
  }
  Writer.join();
  EXPECT_EQ(Made.load(), Calls);
}

INSTANTIATE_TEST_SUITE_P(Transports, UnreadAnswers, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "Http" : "Tcp"; });

}  // namespace
}  // namespace ordex::rpc
