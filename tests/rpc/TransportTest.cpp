// HTTPS, slow peers on both sides, and the session id a TCP channel carries
// while its login is checked.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "client/lib/OrdexClient.h"
#include "common/qxError.h"
#include "platform/rpc/RpcServer.h"
#include "tests/rpc/TestCertificate.h"
#include "tests/support/WaitFor.h"

namespace ordex::rpc {
namespace {

using client::EConnectionError;
using client::TClientOptions;
using client::TOrdexClient;
using client::TTransport;
using nlohmann::json;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Passed as the second Login argument everywhere in this file; no authenticate hook here reads
// that argument, so only the user name decides whether a login is refused.
const std::string Md5 = "0123456789abcdef0123456789abcdef";

using test::WaitFor;

// Empty per-object state for the registered class: every TEcho method below works only on its call
// arguments and session.
struct TNothing {};

// Each test uses this class. Echo and Blob hand back their input, Sleep holds a worker for the
// given milliseconds to make an answer late, and Who reports "protocol/session id", for example
// "https/<id>", so a test can tell which transport and session ran the call.
std::shared_ptr<TRpcClass> MakeClass() {
  using T = TRpcType;
  auto C = std::make_shared<TRpcClassOf<TNothing>>("TEcho");
  C->Method("Echo", {In("S", T::Text)}, T::Text, [](TNothing&, TCall& C) { C.Return(C.Text("S")); });
  C->Method("Blob", {In("Data", T::Stream)}, T::Stream, [](TNothing&, TCall& C) { C.ReturnStream(C.Stream("Data")); });
  C->Method("Sleep", {In("Ms", T::Int32)}, T::Text, [](TNothing&, TCall& C) {
    std::this_thread::sleep_for(std::chrono::milliseconds(C.Int32("Ms")));
    C.Return("slept");
  });
  C->Method("Who", {}, T::Text, [](TNothing&, TCall& C) { C.Return(C.Session().Protocol() + "/" + C.Session().Id()); });
  return C;
}

// The header timeout is 5 s and the body timeout 300 ms. A test that sees a stalled request
// dropped within 2 s therefore knows the body deadline closed it.
TRpcServerSettings TestSettings() {
  TRpcServerSettings S;
  S.Address = "127.0.0.1";
  S.Workers = 2;
  S.IoThreads = 1;
  S.HeaderTimeout = 5s;
  S.BodyTimeout = 300ms;
  return S;
}

// A server with a self-signed certificate on its HTTP port.
class Https : public ::testing::Test {
 protected:
  // Port 0 lets the system choose free ports, and BoundHttpPort reads the choice back. The
  // certificate is set before Start, so the HTTP port speaks TLS. The hook refuses user "bad" and
  // records each accepted login's protocol under Lock, because the server calls it on its own
  // threads.
  void SetUp() override {
    Server = std::make_unique<TRpcServer>(TestSettings());
    Server->RegisterClass(MakeClass());
    Server->SetTcpPort(0);
    Server->AttachHttp(0);
    Server->SetHttpsCertificate(Cert.CertFile(), Cert.KeyFile());
    Server->SetAuthenticate([this](const std::string& Protocol, const std::string& User, const std::string&, TSession&) {
      if (User == "bad") throw EAuthError("refused");
      std::lock_guard L(Lock);
      Protocols.push_back(Protocol);
    });
    Server->Start();
  }
  void TearDown() override { Server->Stop(); }

  // Connect, Login and any later Call may each throw. The host string decides which name the
  // certificate is checked against.
  std::unique_ptr<TOrdexClient> Client(TClientOptions O, const std::string& Host = "127.0.0.1") {
    auto C = std::make_unique<TOrdexClient>();
    C->SetOptions(std::move(O));
    C->Connect(Host, Server->BoundHttpPort(), TTransport::Https);
    C->Login("ivan", Md5, "tests");
    return C;
  }
  // Trusts the test certificate itself as the CA, so verification can pass without system trust.
  TClientOptions Trusting() const {
    TClientOptions O;
    O.CaFile = Cert.CertFile();
    return O;
  }

  testing::TTestCertificate Cert;
  std::unique_ptr<TRpcServer> Server;
  std::mutex Lock;
  std::vector<std::string> Protocols;
};

// Each host in the loop gets its own client and login. The certificate must verify whether the
// client reaches it by address or by name.
TEST_F(Https, CallsRunInHttpsSessions) {
  for (const std::string Host : {"127.0.0.1", "localhost"}) {
    auto C = Client(Trusting(), Host);
    const std::string Who = C->Call("TEcho", "Who").Values["ReturnValue"];
    EXPECT_EQ(Who, "https/" + C->SessionId());
    // A second call answering with the same "https/<id>" shows the client reuses one session
    // rather than logging in again.
    EXPECT_EQ(C->Call("TEcho", "Who").Values["ReturnValue"], Who);  // the same session
    // Streams travel as frame bodies and as bare octet streams.
    const std::string Bytes(200000, '\x7f');
    // The {"$blob": 0} argument refers to the first extra byte string. The 200000 bytes come back
    // as the call's first blob.
    EXPECT_EQ(C->Call("TEcho", "Blob", json::array({{{"$blob", 0}}}), {Bytes}).Blobs.at(0), Bytes);
    // Pipelined over TLS: the answers come back in order.
    std::vector<std::int64_t> Ids;
    // All four requests are sent before any answer is read. Each blob has its own length (70000 +
    // I) and letter ('a' + I), so an answer matched to the wrong request fails the blob check as
    // well as the id check.
    for (int I = 0; I < 4; ++I)
      Ids.push_back(C->Send("TEcho", "Blob", json::array({{{"$blob", 0}}}), {std::string(70000 + I, 'a' + I)}));
    for (int I = 0; I < 4; ++I) {
      const auto R = C->Receive();
      ASSERT_TRUE(R.Ok) << R.Error;
      EXPECT_EQ(R.Id, Ids[I]);
      EXPECT_EQ(R.Result.Blobs.at(0), std::string(70000 + I, 'a' + I));
    }
    // Lets the server answer with a bare octet stream instead of a frame body: the second form
    // named above.
    C->SetAcceptOctetStream(true);
    EXPECT_EQ(C->Call("TEcho", "Blob", json::array({{{"$blob", 0}}}), {"raw"}).Blobs.at(0), "raw");
    C->Logout();
  }
  std::lock_guard L(Lock);
  // One login per loop pass gives exactly two "https" entries. Any call that re-ran authentication
  // would add more.
  EXPECT_EQ(Protocols, (std::vector<std::string>{"https", "https"}));
  EXPECT_TRUE(Server->HttpsEnabled());
}

TEST_F(Https, ClientRefusesCertificatesItCannotVerify) {
  // Any step inside Client or the Call may raise the expected EConnectionError. The message must
  // contain Reason, which tells the failures apart.
  const auto Refused = [&](TClientOptions O, const std::string& Host, const std::string& Reason) {
    try {
      Client(std::move(O), Host)->Call("TEcho", "Who");
      ADD_FAILURE() << "accepted via " << Host;
    } catch (const EConnectionError& E) {
      EXPECT_NE(std::string(E.what()).find(Reason), std::string::npos) << E.what();
    }
  };
  // Not signed by anyone the system trusts.
  Refused({}, "127.0.0.1", "certificate verify failed");
  // Trusted, but for other names.
  TClientOptions Other = Trusting();
  // Overrides the name checked against the certificate while still connecting to 127.0.0.1.
  Other.ServerName = "files.example.org";
  Refused(Other, "127.0.0.1", "certificate verify failed");
  // A CA file that is not there.
  TClientOptions Missing;
  Missing.CaFile = Cert.CertFile() + ".missing";
  // Names a path that does not exist, so the error must come from loading the CA file, not from
  // the handshake.
  Refused(Missing, "127.0.0.1", "CA file");
  // Tests only: no verification at all.
  TClientOptions Insecure;
  Insecure.Insecure = true;
  // Insecure skips verification entirely, so even the default options without a CA file reach the
  // server.
  EXPECT_EQ(Client(Insecure)->Call("TEcho", "Echo", json::array({"x"})).Values["ReturnValue"], "x");
  // Plain HTTP on the HTTPS port gets no answer.
  TOrdexClient Plain;
  // Only the call is expected to fail: the TLS port gives a plaintext request no answer.
  Plain.Connect("127.0.0.1", Server->BoundHttpPort(), TTransport::Http);
  Plain.Login("ivan", Md5);
  EXPECT_THROW(Plain.Call("TEcho", "Who"), EConnectionError);
}

// The client offers only TLS 1.0 and 1.1. Security level 0 stops OpenSSL on the client side from
// refusing those versions itself, so any refusal comes from the server.
TEST_F(Https, ServerRefusesTlsBefore12) {
  asio::io_context Io;
  asio::ssl::context Ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(Ctx.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(Ctx.native_handle(), TLS1_1_VERSION);
  SSL_CTX_set_security_level(Ctx.native_handle(), 0);
  asio::ssl::stream<tcp::socket> Stream(Io, Ctx);
  Stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), Server->BoundHttpPort()});
  boost::system::error_code Ec;
  Stream.handshake(asio::ssl::stream_base::client, Ec);
  // The server's alert, not a client that would not even try.
  EXPECT_NE(Ec.message().find("protocol version"), std::string::npos) << Ec.message();
}

// The fixture's server is stopped first, and each case then tries Start. Named is text the error
// must contain. Argument picks the exception: an empty path gives EArgumentError naming "key" or
// "certificate", while a missing, unparsable or mismatched file gives EFileError naming that file.
TEST_F(Https, UnusableFilesStopTheStart) {
  Server->Stop();
  const std::string Garbage = Cert.WriteFile("garbage.pem", "not a certificate\n");
  // A second certificate; its key does not belong to Cert.
  const testing::TTestCertificate Stranger;
  struct TCase {
    std::string CertFile, KeyFile, Named;
    bool Argument;  // EArgumentError rather than EFileError
  };
  const std::vector<TCase> Cases = {
      {Cert.CertFile() + ".none", Cert.KeyFile(), Cert.CertFile() + ".none", false},
      {Garbage, Cert.KeyFile(), Garbage, false},
      {Cert.CertFile(), Garbage, Garbage, false},
      {Cert.CertFile(), Stranger.KeyFile(), Stranger.KeyFile(), false},  // the key of another certificate
      {Cert.CertFile(), "", "key", true},
      {"", Cert.KeyFile(), "certificate", true},
  };
  for (const auto& C : Cases) {
    Server->SetHttpsCertificate(C.CertFile, C.KeyFile);
    try {
      Server->Start();
      ADD_FAILURE() << "started with " << C.CertFile << " / " << C.KeyFile;
    } catch (const EFileError& E) {
      EXPECT_FALSE(C.Argument);
      EXPECT_NE(std::string(E.what()).find(C.Named), std::string::npos) << E.what();
    } catch (const EArgumentError& E) {
      EXPECT_TRUE(C.Argument);
      EXPECT_NE(std::string(E.what()).find(C.Named), std::string::npos) << E.what();
    }
    // Every refused Start must leave the server stopped, so the next case starts from the same
    // state.
    EXPECT_FALSE(Server->IsRunning());
  }
  // Both cleared: plain HTTP again.
  Server->SetHttpsCertificate("", "");
  Server->Start();
  TOrdexClient Plain;
  Plain.Connect("127.0.0.1", Server->BoundHttpPort(), TTransport::Http);
  Plain.Login("ivan", Md5);
  const std::string Who = Plain.Call("TEcho", "Who").Values["ReturnValue"];
  EXPECT_EQ(Who, "http/" + Plain.SessionId());
}

// ---------------------------------------------------------------------------
// The session id on the TCP channel during the login.

TEST(TcpChannel, NamesTheSessionWhileTheLoginRuns) {
  // No HTTP port is attached, so only the TCP channel is tested. Seen records, from the
  // authenticate hook and from the Created event, whether the latest connection already reports
  // the id of the session being set up.
  TRpcServer Server(TestSettings());
  Server.RegisterClass(MakeClass());
  Server.SetTcpPort(0);
  std::mutex Lock;
  TConnectionPtr Channel;
  std::vector<std::string> Seen;
  // Keeps only the newest connection, so the Good client replaces the Refused one in Channel.
  Server.SetOnConnect([&](TConnectionPtr C, TChannel&) {
    std::lock_guard L(Lock);
    Channel = C;
  });
  // Reports "no channel" before any client has connected.
  const auto ChannelId = [&] {
    std::lock_guard L(Lock);
    return Channel ? Channel->SessionId() : std::string("no channel");
  };
  // ChannelId is called before taking Lock because it takes Lock itself, and std::mutex cannot be
  // locked twice by one thread.
  Server.SetAuthenticate([&](const std::string&, const std::string& User, const std::string&, TSession& S) {
    const std::string Id = ChannelId();
    std::lock_guard L(Lock);
    Seen.push_back("login " + std::string(Id == S.Id() ? "bound" : "unbound:" + Id));
    if (User == "bad") throw EAuthError("refused");
  });
  // Only Created events count; other session events are ignored.
  Server.AddSessionListener([&](TSessionEvent E, TSession& S) {
    if (E != TSessionEvent::Created) return;
    const std::string Id = ChannelId();
    std::lock_guard L(Lock);
    Seen.push_back("created " + std::string(Id == S.Id() ? "bound" : "unbound"));
  });
  Server.Start();

  TOrdexClient Refused;
  Refused.Connect("127.0.0.1", Server.BoundTcpPort());
  EXPECT_THROW(Refused.Login("bad", Md5), client::ELoginError);
  // The refused login still recorded "login bound", so the channel carried the session id during
  // authentication and lost it afterwards.
  EXPECT_EQ(ChannelId(), "");  // a refused login leaves the channel without a session

  TOrdexClient Good;
  Good.Connect("127.0.0.1", Server.BoundTcpPort());
  Good.Login("ivan", Md5);
  EXPECT_EQ(ChannelId(), Good.SessionId());
  std::lock_guard L(Lock);
  // Two "login bound" entries (refused, then good) and a single "created bound". The session is
  // created only after a successful authentication, and by then the channel already names it.
  EXPECT_EQ(Seen, (std::vector<std::string>{"login bound", "login bound", "created bound"}));
}

// ---------------------------------------------------------------------------
// Slow peers.

class SlowPeers : public ::testing::Test {
 protected:
  // No certificate is set, so the HTTP port here is plain HTTP.
  void SetUp() override {
    Server = std::make_unique<TRpcServer>(TestSettings());
    Server->RegisterClass(MakeClass());
    Server->SetTcpPort(0);
    Server->AttachHttp(0);
    Server->Start();
  }
  // The connect, read and write timeouts are all 200 ms. A 50 ms Sleep answers in time; a 1500 ms
  // Sleep does not.
  TClientOptions Short() const {
    TClientOptions O;
    O.ConnectTimeout = O.ReadTimeout = O.WriteTimeout = 200ms;
    return O;
  }
  static std::chrono::milliseconds Since(std::chrono::steady_clock::time_point Start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start);
  }

  std::unique_ptr<TRpcServer> Server;
};

// Over each transport, a Sleep of 1500 ms must end in a "timed out" error well before the worker
// wakes. The 1000 ms bound leaves room above the 200 ms read timeout.
TEST_F(SlowPeers, ClientGivesUpOnLateAnswers) {
  for (const auto T : {TTransport::Tcp, TTransport::Http}) {
    TOrdexClient C;
    C.SetOptions(Short());
    C.Connect("127.0.0.1", T == TTransport::Tcp ? Server->BoundTcpPort() : Server->BoundHttpPort(), T);
    C.Login("ivan", Md5);
    EXPECT_EQ(C.Call("TEcho", "Sleep", json::array({50})).Values["ReturnValue"], "slept");
    const auto Start = std::chrono::steady_clock::now();
    try {
      C.Call("TEcho", "Sleep", json::array({1500}));
      ADD_FAILURE() << "no timeout";
    } catch (const EConnectionError& E) {
      EXPECT_NE(std::string(E.what()).find("timed out"), std::string::npos) << E.what();
    }
    EXPECT_LT(Since(Start), 1000ms);
  }
}

// The acceptor never calls accept. The operating system still completes connections into the
// listen backlog, so Connect succeeds at the TCP level but nothing ever reads or replies.
TEST_F(SlowPeers, ClientGivesUpOnSilentServers) {
  // A listener that accepts (through the backlog) but never reads or answers.
  asio::io_context Io;
  tcp::acceptor Mute(Io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto Port = Mute.local_endpoint().port();

  TOrdexClient Tls;
  TClientOptions O = Short();
  O.Insecure = true;
  Tls.SetOptions(O);
  auto Start = std::chrono::steady_clock::now();
  // The HTTPS client waits for a handshake reply that never comes, and its 200 ms limit must end
  // the wait.
  EXPECT_THROW(Tls.Connect("127.0.0.1", Port, TTransport::Https), EConnectionError);  // no handshake
  EXPECT_LT(Since(Start), 1000ms);

  TOrdexClient Writer;
  Writer.SetOptions(Short());
  Writer.Connect("127.0.0.1", Port, TTransport::Tcp);
  Start = std::chrono::steady_clock::now();
  // 64 << 20 = 67108864 bytes is more than the socket buffers hold while nobody reads, so the
  // write blocks until WriteTimeout ends it.
  EXPECT_THROW(Writer.SendRaw(std::string(64 << 20, 'x')), EConnectionError);  // the buffers fill up
  EXPECT_LT(Since(Start), 3000ms);
}

TEST_F(SlowPeers, ServerDropsFramesThatStall) {
  TOrdexClient C;
  C.Connect("127.0.0.1", Server->BoundTcpPort());
  C.Login("ivan", Md5);
  // Silence between frames is fine, however long.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(C.Call("TEcho", "Echo", json::array({"a"})).Values["ReturnValue"], "a");
  // A frame that stops halfway is not: the connection closes after BodyTimeout.
  const std::string Frame = EncodeFrame(R"({"op":"call","id":9,"class":"TEcho","method":"Echo","args":["b"]})", {});
  // Only the first 20 bytes of an otherwise valid frame are sent, leaving the server waiting
  // inside a frame.
  C.SendRaw(Frame.substr(0, 20));
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_THROW(C.Receive(), EConnectionError);
  // At least 250 ms stays close to the 300 ms BodyTimeout with some slack. The 2000 ms upper bound
  // is far below the 5 s HeaderTimeout.
  EXPECT_GE(Since(Start), 250ms);
  EXPECT_LT(Since(Start), 2000ms);
  // Closing the stalled connection must also end the session that its login created.
  EXPECT_TRUE(WaitFor([&] { return Server->Sessions().empty(); }));
}

TEST_F(SlowPeers, ServerDropsHttpBodiesThatStall) {
  // A JSON body, and a frame body that stalls in its blob.
  const std::string Frame = EncodeFrameHead(R"({"args":["x"]})", {std::string(100000, 'x')}) + std::string(30000, 'x');
  // The first request declares 100 body bytes and sends 7. The second declares the frame's size
  // plus 70000 and sends only the frame, so 70000 blob bytes never arrive.
  for (const std::string& Part : {std::string("Content-Length: 100\r\n\r\n{\"args\""),
                                  "Content-Type: application/x-ordex-frame\r\nContent-Length: " +
                                      std::to_string(Frame.size() + 70000) + "\r\n\r\n" + Frame}) {
    // Labels failures with the first 40 characters of the request part that caused them.
    SCOPED_TRACE(Part.substr(0, 40));
    asio::io_context Io;
    tcp::socket S(Io);
    S.connect({asio::ip::make_address("127.0.0.1"), Server->BoundHttpPort()});
    // The fixed request head is completed by Part, which ends the headers and starts the stalled
    // body.
    asio::write(S, asio::buffer("POST /ordex/v1/TEcho/Who HTTP/1.1\r\nHost: x\r\nAuthorization: Basic aXZhbjp4\r\n" + Part));
    const auto Start = std::chrono::steady_clock::now();
    char Byte;
    boost::system::error_code Ec;
    // Blocks until the server closes the socket; eof means the request was dropped without an
    // answer.
    S.read_some(asio::buffer(&Byte, 1), Ec);
    EXPECT_EQ(Ec, asio::error::eof);
    // The body's deadline, not the head's (5 s here).
    EXPECT_LT(Since(Start), 2000ms);
  }
}

}  // namespace
}  // namespace ordex::rpc
