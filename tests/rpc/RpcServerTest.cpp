// The remote-call server end to end, through the client library: an echo
// class over TCP and HTTP, login and sessions, limits, connection events.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "client/lib/OrdexClient.h"
#include "common/qxError.h"
#include "platform/rpc/RpcServer.h"
#include "tests/support/WaitFor.h"

namespace ordex::rpc {
namespace {

using client::ERemoteError;
using client::TOrdexClient;
using client::TTransport;
using nlohmann::json;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// The refusal text holds non-ASCII characters and a bare carriage return. The tests compare it
// byte for byte after it crosses each transport.
const std::string Refusal = "Ошибка авторизации.\rЛогин или пароль не верны!";

using test::WaitFor;

// What the echo instances and the listeners saw.
struct TLog {
  // Atomic, because TEcho instances are made and destroyed on server threads while the test thread
  // reads the counts.
  std::atomic<int> Made{0}, Destroyed{0};
  // Guards Events, Connections and LastConnection, which server callbacks write and the test
  // thread reads.
  std::mutex Lock;
  std::vector<std::string> Events;  // "Created <id>" / "Closed <id>"
  std::vector<std::string> Connections;
  // Kept so a test can act on the server's side of the latest connection, for keep-alive settings
  // and a server-side close.
  TConnectionPtr LastConnection;

  void Add(std::string E) {
    std::lock_guard L(Lock);
    Events.push_back(std::move(E));
  }
  // Takes the lock, so it may be called from polling loops while listeners append.
  bool Has(const std::string& E) {
    std::lock_guard L(Lock);
    return std::find(Events.begin(), Events.end(), E) != Events.end();
  }
};

// One instance per session, made through the class factory. Count keeps state between calls, so
// the tests can tell whether calls share an instance.
class TEcho {
 public:
  explicit TEcho(TLog& Log) : FLog(Log) { ++FLog.Made; }
  ~TEcho() { ++FLog.Destroyed; }
  std::int64_t Count = 0;

 private:
  TLog& FLog;
};

// Registers the echo class. Each method exercises one part of the call machinery: argument types,
// in/var/out directions, streams, thrown errors, delays, instance state and the current session.
std::shared_ptr<TRpcClass> MakeEchoClass(TLog& Log) {
  using T = TRpcType;
  // The factory captures Log by reference, so Log must outlive every instance the server makes.
  auto C = std::make_shared<TRpcClassOf<TEcho>>("TEcho", [&Log] { return std::make_unique<TEcho>(Log); });
  C->Method("Echo", {In("S", T::Text)}, T::Text, [](TEcho&, TCall& C) { C.Return(C.Text("S")); });
  C->Method("Mix",
            {In("I", T::Int32), In("L", T::Int64), In("F", T::Float), In("B", T::Boolean), In("D", T::DateTime),
             Var("Count", T::Int32), Out("Sum", T::Float), Out("Later", T::DateTime), Out("Not", T::Boolean)},
            T::Text, [](TEcho&, TCall& C) {
              // Count is a Var: its value is read and written back, so the answer carries the
              // input plus one.
              C.Set("Count", C.Int32("Count") + 1);
              // The sum is I + L + F. For example, -5 + 9000000000 + 0.5 = 8999999995.5, which
              // needs L as a 64-bit integer.
              C.Set("Sum", C.Int32("I") + static_cast<double>(C.Int64("L")) + C.Float("F"));
              // Date values count in days. Adding 1.5 to 2024-02-28T12:00:00.250 crosses February
              // 29 and gives 2024-03-01T00:00:00.250.
              C.Set("Later", TRpcDateTime{C.DateTime("D") + 1.5});
              C.Set("Not", !C.Boolean("B"));
              // L is returned as text, so the 64-bit value can be compared exactly.
              C.Return(std::to_string(C.Int64("L")));
            });
  C->Method("Streams", {In("Data", T::Stream), Var("Extra", T::Stream), Out("Joined", T::Stream)}, T::Stream,
            [](TEcho&, TCall& C) {
              const auto Data = C.Stream("Data");
              const auto Extra = C.Stream("Extra");
              // A null stream is joined as an empty string. With Data null and Extra null, Joined
              // is empty but not null.
              C.SetStream("Joined", Data.value_or("") + Extra.value_or(""));
              // The optional is passed through, so a null Data gives a null ReturnValue.
              C.ReturnStream(Data);
            });
  // The thrown error's type name and message reach the client. Over HTTP this maps to status 500.
  C->Method("Fail", {In("Message", T::Text)}, [](TEcho&, TCall& C) { throw EDatabaseError(C.Text("Message")); });
  C->Method("Sleep", {In("Ms", T::Int32), In("Tag", T::Text)}, T::Text, [](TEcho&, TCall& C) {
    std::this_thread::sleep_for(std::chrono::milliseconds(C.Int32("Ms")));
    C.Return(C.Text("Tag"));
  });
  // The counter increments on the session's own instance. The values 1, 2, 3 across calls show
  // that they all reached the same instance.
  C->Method("Count", {}, T::Int64, [](TEcho& Self, TCall& C) { C.Return(++Self.Count); });
  C->Method("Who", {}, T::Text, [](TEcho&, TCall& C) {
    const TSession* S = CurrentSession();
    // The answer is "none" unless CurrentSession points to this call's own session. Otherwise it
    // is the id, user and protocol joined by slashes.
    C.Return(S && S == &C.Session() ? S->Id() + "/" + S->User() + "/" + S->Protocol() : std::string("none"));
  });
  return C;
}

class RpcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    TRpcServerSettings S;
    S.Address = "127.0.0.1";
    S.Workers = 4;
    // The short timeouts keep the timeout tests quick. The 400 ms idle time also ends idle HTTP
    // sessions, which the lifetime test waits for.
    S.HeaderTimeout = 400ms;
    S.HttpIdleTimeout = 400ms;
    // With a 64 KiB header limit and a 4 MiB frame limit, the 70 KiB header and 5 MiB blob in the
    // malformed-frame test are over the limits.
    S.Limits.MaxHeader = 64 * 1024;
    S.Limits.MaxFrame = 4 * 1024 * 1024;
    Server = std::make_unique<TRpcServer>(S);
    Server->RegisterClass(MakeEchoClass(Log));
    Server->SetTcpPort(0);
    Server->AttachHttp(0);
    // Refusal is by throwing EAuthError. The first check requires the session being logged in to
    // already be current. The user "bad" or an empty password gets the exact Refusal text, and a
    // protocol other than "tcp/ip" or "http" is also refused.
    Server->SetAuthenticate([](const std::string& Protocol, const std::string& User, const std::string& Password,
                               TSession& S) {
      if (CurrentSession() != &S) throw EAuthError("no current session");
      if (User == "bad" || Password.empty()) throw EAuthError(Refusal);
      if (Protocol != "tcp/ip" && Protocol != "http") throw EAuthError("protocol " + Protocol);
    });
    // Every session created or closed is logged with its id. The tests use these entries to wait
    // for closes and to count sessions.
    Server->AddSessionListener([this](TSessionEvent E, TSession& S) {
      Log.Add((E == TSessionEvent::Created ? "Created " : "Closed ") + S.Id());
    });
    // Records the peer address of each new connection and keeps the connection for later use.
    Server->SetOnConnect([this](TConnectionPtr C, TChannel& Ch) {
      std::lock_guard L(Log.Lock);
      Log.Connections.push_back("+" + Ch.ClientInfo().IpAddress);
      Log.LastConnection = C;
    });
    Server->SetOnDisconnect([this](TConnectionPtr) {
      std::lock_guard L(Log.Lock);
      Log.Connections.push_back("-");
    });
    Server->Start();
  }
  void TearDown() override { Server->Stop(); }

  // Logs in as "ivan" with a 32-hex-digit password and app "tests". The authenticator accepts any
  // non-empty password for users other than "bad".
  std::unique_ptr<TOrdexClient> Connect(TTransport T = TTransport::Tcp, const std::string& User = "ivan") {
    auto C = std::make_unique<TOrdexClient>();
    C->Connect("127.0.0.1", T == TTransport::Tcp ? Server->BoundTcpPort() : Server->BoundHttpPort(), T);
    C->Login(User, "0123456789abcdef0123456789abcdef", "tests");
    return C;
  }

  // One raw HTTP exchange on a fresh connection.
  http::response<http::string_body> HttpRaw(http::verb Verb, const std::string& Target, const std::string& Body,
                                            std::vector<std::pair<std::string, std::string>> Headers = {}) {
    // Each call uses its own io_context and socket, so every raw exchange runs on a fresh
    // connection.
    asio::io_context Io;
    asio::ip::tcp::socket Socket(Io);
    Socket.connect({asio::ip::make_address("127.0.0.1"), Server->BoundHttpPort()});
    http::request<http::string_body> Req{Verb, Target, 11};
    Req.set(http::field::host, "localhost");
    for (const auto& [K, V] : Headers) Req.set(K, V);
    Req.body() = Body;
    // Sets Content-Length from the body, an empty body included.
    Req.prepare_payload();
    http::write(Socket, Req);
    boost::beast::flat_buffer Buffer;
    http::response<http::string_body> Res;
    http::read(Socket, Buffer, Res);
    return Res;
  }
  // The value of a Basic Authorization header: base64 of "user:password".
  static std::string Basic(const std::string& User) {
    return "Basic " + Base64Encode(User + ":0123456789abcdef0123456789abcdef");
  }

  // Declared before Server, so Server is destroyed first. Server callbacks and TEcho instances
  // refer to Log until then.
  TLog Log;
  std::unique_ptr<TRpcServer> Server;
};

TEST_F(RpcServer, CallsByPositionAndByNameWithEveryType) {
  for (const auto T : {TTransport::Tcp, TTransport::Http}) {
    SCOPED_TRACE(T == TTransport::Tcp ? "tcp" : "http");
    auto C = Connect(T);
    // Cyrillic UTF-8 text has to come back unchanged on both transports.
    EXPECT_EQ(C->Call("TEcho", "Echo", json::array({"привет"})).Values, json({{"ReturnValue", "привет"}}));
    EXPECT_EQ(C->Call("TEcho", "Echo", json{{"S", "x"}}).Values["ReturnValue"], "x");

    // Arguments are given by name. L is beyond the Int32 range, and D has milliseconds.
    const json Args = {{"I", -5}, {"L", 9000000000LL}, {"F", 0.5}, {"B", true}, {"D", "2024-02-28T12:00:00.250"},
                       {"Count", 41}};
    const json V = C->Call("TEcho", "Mix", Args).Values;
    EXPECT_EQ(V, json({{"ReturnValue", "9000000000"},
                       {"Count", 42},
                       {"Sum", 8999999995.5},
                       {"Later", "2024-03-01T00:00:00.250"},
                       {"Not", false}}));

    // Blob 0 is "tail" and blob 1 is "head-". Data refers to blob 1 and Extra to blob 0, so Joined
    // is "head-" + "tail".
    const auto R = C->Call("TEcho", "Streams", json::array({{{"$blob", 1}}, {{"$blob", 0}}}), {"tail", "head-"});
    ASSERT_EQ(R.Blobs.size(), 2u);
    // Only the result and the Out stream come back, renumbered from 0. The Var stream Extra is not
    // returned.
    EXPECT_EQ(R.Values, json({{"ReturnValue", {{"$blob", 0}}}, {"Joined", {{"$blob", 1}}}}));  // var stream not sent back
    EXPECT_EQ(R.Blobs[0], "head-");
    EXPECT_EQ(R.Blobs[1], "head-tail");
    // With both streams null, the result is null.
    const auto Null = C->Call("TEcho", "Streams", json::array({nullptr, nullptr}));
    EXPECT_EQ(Null.Values["ReturnValue"], nullptr);
    // The protocol part reads "tcp/ip" or "http", depending on the transport the session logged in
    // over.
    EXPECT_EQ(C->Call("TEcho", "Who").Values["ReturnValue"], C->SessionId() + "/ivan/" + (T == TTransport::Tcp ? "tcp/ip" : "http"));
  }
}

TEST_F(RpcServer, BadCallsAnswerErrorsAndTheSessionGoesOn) {
  for (const auto T : {TTransport::Tcp, TTransport::Http}) {
    SCOPED_TRACE(T == TTransport::Tcp ? "tcp" : "http");
    auto C = Connect(T);
    // Each case names the remote error type, a piece of its message and the HTTP status. Argument
    // errors give 400, an error thrown by the method gives 500, and an unknown class or method
    // gives 404. The Fail message keeps its Cyrillic text and carriage return intact.
    const struct {
      const char* Class;
      const char* Method;
      json Args;
      const char* Type;
      const char* Part;
      int Status;
    } Cases[] = {
        {"TEcho", "Echo", json::array(), "EArgumentError", "takes 1", 400},
        {"TEcho", "Echo", json::object(), "EArgumentError", "\"S\": missing", 400},
        {"TEcho", "Echo", json{{"s", "x"}}, "EArgumentError", "\"s\"", 400},
        {"TEcho", "Echo", json::array({5}), "EArgumentError", "\"S\"", 400},
        {"TEcho", "Sleep", json::array({2147483648LL, "t"}), "EArgumentError", "\"Ms\"", 400},
        {"TEcho", "Mix", json{{"I", 1}, {"L", 1}, {"F", 1}, {"B", true}, {"D", "yesterday"}, {"Count", 0}},
         "EArgumentError", "\"D\"", 400},
        {"TEcho", "Streams", json::array({{{"$blob", 3}}, nullptr}), "EArgumentError", "\"Data\"", 400},
        {"TEcho", "Fail", json::array({"Нет доступа\rк папке"}), "EDatabaseError", "Нет доступа\rк папке", 500},
        {"TEcho", "Nope", json::array(), "EArgumentError", "Unknown method", 404},
        {"TNope", "Echo", json::array(), "EArgumentError", "Unknown class", 404},
    };
    for (const auto& K : Cases) {
      SCOPED_TRACE(std::string(K.Method) + " " + K.Args.dump());
      try {
        C->Call(K.Class, K.Method, K.Args);
        ADD_FAILURE() << "no error";
      } catch (const ERemoteError& E) {
        EXPECT_EQ(E.RemoteType(), K.Type);
        EXPECT_NE(std::string(E.what()).find(K.Part), std::string::npos) << E.what();
        // Only the HTTP transport carries a status code.
        if (T == TTransport::Http) {
          EXPECT_EQ(E.HttpStatus(), K.Status);
        }
      }
    }
    // A result of 1 shows that none of the failed calls reached the instance's counter, and that
    // the session survived all of them.
    EXPECT_EQ(C->Call("TEcho", "Count").Values["ReturnValue"], 1);
  }
}

TEST_F(RpcServer, RefusedLoginTextArrivesExactly) {
  for (const auto T : {TTransport::Tcp, TTransport::Http}) {
    TOrdexClient C;
    C.Connect("127.0.0.1", T == TTransport::Tcp ? Server->BoundTcpPort() : Server->BoundHttpPort(), T);
    try {
      // Depending on the transport, the refusal may surface at Login or at the first call. Either
      // way it must be an ELoginError with the exact text.
      C.Login("bad", "x", "tests");
      C.Call("TEcho", "Echo", json::array({"x"}));
      ADD_FAILURE() << "login accepted";
    } catch (const client::ELoginError& E) {
      EXPECT_EQ(std::string(E.what()), Refusal);
    }
    // The same with the first call sent behind the login.
    C.Connect("127.0.0.1", T == TTransport::Tcp ? Server->BoundTcpPort() : Server->BoundHttpPort(), T);
    try {
      C.LoginAndCall("bad", "x", "tests", "TEcho", "Echo", json::array({"x"}));
      ADD_FAILURE() << "login accepted";
    } catch (const client::ELoginError& E) {
      EXPECT_EQ(std::string(E.what()), Refusal);
    }
    C.Connect("127.0.0.1", T == TTransport::Tcp ? Server->BoundTcpPort() : Server->BoundHttpPort(), T);
    // The password "x" is accepted, since only the user "bad" or an empty password is refused.
    EXPECT_EQ(C.LoginAndCall("ivan", "x", "tests", "TEcho", "Echo", json::array({"y"})).Values["ReturnValue"], "y");
    EXPECT_EQ(C.Call("TEcho", "Echo", json::array({"z"})).Values["ReturnValue"], "z");
    // Logout closes the session, which adds a "Closed" event.
    C.Logout();
  }
  // Refused logins make no sessions; the two accepted ones open and close.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard L(Log.Lock);
    return Log.Events.size() == 4u;
  }));
  EXPECT_TRUE(Server->Sessions().empty());
}

TEST_F(RpcServer, TcpCallBeforeLoginIsRefusedAndClosed) {
  TOrdexClient C;
  C.Connect("127.0.0.1", Server->BoundTcpPort());
  // Over TCP, a call sent with no login is answered with a failed "login" answer, and the
  // connection is then closed.
  C.Send("TEcho", "Echo", json::array({"x"}));
  const auto R = C.Receive();
  EXPECT_EQ(R.Header["op"], "login");
  EXPECT_EQ(R.Header["ok"], false);
  EXPECT_THROW(C.Receive(), client::EConnectionError);
}

// A client may send calls right behind its login frame, without waiting for
// the login's answer: they run after the login, in order, in the new session;
// behind a refused login they never run and nothing but the refusal answers.
TEST_F(RpcServer, CallsSentBehindTheLoginFrame) {
  // A complete login frame with no blobs, so that calls can be concatenated behind it in the same
  // write.
  const auto Login = [](const std::string& User) {
    return EncodeFrame(json{{"op", "login"}, {"user", User}, {"password", "0123456789abcdef0123456789abcdef"},
                            {"app", "tests"}}
                           .dump(),
                       {});
  };
  const auto CallFrame = [](int Id, const std::string& Method) {
    return EncodeFrame(
        json{{"op", "call"}, {"id", Id}, {"class", "TEcho"}, {"method", Method}, {"args", json::array()}}.dump(), {});
  };
  const struct {
    const char* Name;
    std::string Bytes;
    bool Accepted;
    // After the login answer, the answers in order: "result <id>" for a successful call, or
    // "error".
    std::vector<std::string> Answers;  // after the login's: "result <id>" or "error"
  } Cases[] = {
      {"two calls", Login("ivan") + CallFrame(1, "Who") + CallFrame(2, "Count"), true, {"result 1", "result 2"}},
      {"refused login", Login("bad") + CallFrame(1, "Count") + CallFrame(2, "Count"), false, {}},
      {"malformed call", Login("ivan") + EncodeFrame(R"({"op":"call","class":"TEcho","method":"Count"})", {}), true,
       {"error"}},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Name);
    TOrdexClient C;
    C.Connect("127.0.0.1", Server->BoundTcpPort());
    C.SendRaw(K.Bytes);
    const auto L = C.Receive();
    EXPECT_EQ(L.Header["op"], "login");
    EXPECT_EQ(L.Header["ok"], K.Accepted);
    if (!K.Accepted) {
      EXPECT_EQ(L.Header["error"], Refusal);
    }
    // Empty when the login was refused. It is used only to predict what Who returns.
    const std::string Session = L.Header.value("session", "");
    for (const auto& Want : K.Answers) {
      const auto R = C.Receive();
      if (Want == "error") {
        EXPECT_FALSE(R.Ok);
        EXPECT_TRUE(R.Header.contains("error")) << R.Header.dump();
        continue;
      }
      ASSERT_TRUE(R.Ok) << R.Error;
      EXPECT_EQ("result " + std::to_string(R.Id), Want);
      // Call 1 is Who, which returns "session/ivan/tcp/ip". Call 2 is the first Count on a new
      // instance, which returns 1.
      const json Expected = R.Id == 1 ? json(Session + "/ivan/tcp/ip") : json(1);
      EXPECT_EQ(R.Result.Values["ReturnValue"], Expected);
    }
    // After a refusal or a malformed call, the server closes the connection.
    if (K.Answers.empty() || K.Answers.back() == "error") {
      EXPECT_THROW(C.Receive(), client::EConnectionError);
    }
  }
  // Only the calls of the first case ran (one instance); the refused login ran nothing.
  EXPECT_TRUE(WaitFor([&] { return Log.Destroyed == 1; }));
  EXPECT_EQ(Log.Made, 1);
  EXPECT_TRUE(WaitFor([&] { return Server->Sessions().empty(); }));
}

// Calls sent ahead of their answers, over TCP frames and over pipelined HTTP
// requests (the first of which opens the session): answered in order, all in
// one session. A connection closed with answers due loses them: nothing is
// sent on a new connection behind their back.
TEST_F(RpcServer, PipelinedCallsAreAnsweredInOrder) {
  for (const TTransport T : {TTransport::Tcp, TTransport::Http}) {
    SCOPED_TRACE(T == TTransport::Tcp ? "tcp" : "http");
    auto C = Connect(T);
    std::vector<std::int64_t> Ids;
    // Every third call is Count. The others sleep (I * 7) % 5 ms, from 0 to 4, so calls end in
    // varied times while their answers must still come in sending order.
    for (int I = 0; I < 30; ++I)
      Ids.push_back(I % 3 == 0 ? C->Send("TEcho", "Count", json::array())
                               : C->Send("TEcho", "Sleep", json::array({(I * 7) % 5, std::to_string(I)})));
    for (int I = 0; I < 30; ++I) {
      const auto R = C->Receive();
      ASSERT_TRUE(R.Ok) << R.Error;
      EXPECT_EQ(R.Id, Ids[I]);
      // Counts at I = 0, 3, 6 and so on return 1, 2, 3, which is I / 3 + 1, so all of them ran on
      // one instance.
      if (I % 3 == 0)
        EXPECT_EQ(R.Result.Values["ReturnValue"], I / 3 + 1);  // the same session's instance
      else
        EXPECT_EQ(R.Result.Values["ReturnValue"], std::to_string(I));
    }
    // The answer to this call is still due when Close runs, and it is lost. Afterwards Send and
    // Receive both throw, and nothing reconnects.
    C->Send("TEcho", "Sleep", json::array({100, "lost"}));
    C->Close();
    EXPECT_THROW(C->Send("TEcho", "Echo", json::array({"behind"})), client::EConnectionError);
    EXPECT_THROW(C->Receive(), client::EConnectionError);
  }
}

// Answers larger than the socket takes at once wait for the client, and the
// small answers behind them keep their order; later answers go out as usual.
TEST_F(RpcServer, LargeAnswersQueueBehindTheSocketInOrder) {
  auto C = Connect();
  // The answer carries this 3 MiB blob twice, as Data and as Joined, which is more than a socket
  // takes at once.
  const std::string Big(3 << 20, 'b');
  for (int Round = 0; Round < 2; ++Round) {
    SCOPED_TRACE(Round);
    const auto BigId = C->Send("TEcho", "Streams", json::array({{{"$blob", 0}}, {{"$blob", 1}}}), {Big, "+"});
    std::vector<std::int64_t> Ids;
    for (int I = 0; I < 20; ++I) Ids.push_back(C->Send("TEcho", "Echo", json::array({std::to_string(I)})));
    // While the test waits, the server meets a full socket with the big answer, and the twenty
    // small answers queue behind it.
    std::this_thread::sleep_for(100ms);  // the server meets a full socket buffer meanwhile
    const auto R = C->Receive();
    ASSERT_TRUE(R.Ok) << R.Error;
    EXPECT_EQ(R.Id, BigId);
    ASSERT_EQ(R.Result.Blobs.size(), 2u);
    // The bytes are compared as a bool, so a failure does not print megabytes.
    EXPECT_TRUE(R.Result.Blobs[0] == Big);
    EXPECT_TRUE(R.Result.Blobs[1] == Big + "+");
    for (int I = 0; I < 20; ++I) {
      const auto E = C->Receive();
      ASSERT_TRUE(E.Ok) << E.Error;
      EXPECT_EQ(E.Id, Ids[I]);
      EXPECT_EQ(E.Result.Values["ReturnValue"], std::to_string(I));
    }
  }
  EXPECT_EQ(C->Call("TEcho", "Echo", json::array({"after"})).Values["ReturnValue"], "after");
}

// Over HTTP a large request body goes through the frame reader and a large
// answer leaves partly from the worker, the rest from the connection.
TEST_F(RpcServer, LargeStreamsRoundTripOverHttp) {
  auto C = std::make_unique<TOrdexClient>();
  client::TClientOptions O;
  // Five seconds of read timeout leave room for the slow multi-megabyte round trips.
  O.ReadTimeout = 5s;
  C->SetOptions(O);
  C->Connect("127.0.0.1", Server->BoundHttpPort(), TTransport::Http);
  C->Login("ivan", "0123456789abcdef0123456789abcdef", "tests");
  std::string Big(3 << 20, '\0');
  // The pattern (I * 131) % 251 includes zero bytes and changes at every position, so shifted or
  // misplaced bytes do not compare equal.
  for (std::size_t I = 0; I < Big.size(); ++I) Big[I] = static_cast<char>(I * 131 % 251);
  // The second round runs on what the first left behind, on the same connection and session.
  for (int Round = 0; Round < 2; ++Round) {
    const auto R = C->Call("TEcho", "Streams", json::array({{{"$blob", 0}}, {{"$blob", 1}}}), {Big, "+"});
    ASSERT_EQ(R.Blobs.size(), 2u);
    EXPECT_TRUE(R.Blobs[0] == Big);
    EXPECT_TRUE(R.Blobs[1] == Big + "+");
  }
  EXPECT_EQ(C->Call("TEcho", "Echo", json::array({"after"})).Values["ReturnValue"], "after");
}

// A result with more streams than a frame can carry fails that call with a
// clear error; the connection and session go on.
TEST_F(RpcServer, AnAnswerTooLargeToFrameFailsOnlyItsCall) {
  struct TWide {};
  auto Wide = std::make_shared<TRpcClassOf<TWide>>("TWide");
  std::vector<TRpcParam> Outs;
  // There are 65 Out streams, S0 to S64, one more than the 64 blobs a frame may carry.
  for (int I = 0; I <= 64; ++I) Outs.push_back(Out("S" + std::to_string(I), TRpcType::Stream));
  Wide->Method("Many", Outs, [](TWide&, TCall& C) {
    for (int I = 0; I <= 64; ++I) C.SetStream("S" + std::to_string(I), std::string("x"));
  });
  Server->RegisterClass(Wide);
  for (const auto T : {TTransport::Tcp, TTransport::Http}) {
    SCOPED_TRACE(T == TTransport::Tcp ? "tcp" : "http");
    auto C = Connect(T);
    try {
      C->Call("TWide", "Many");
      ADD_FAILURE() << "no error";
    } catch (const ERemoteError& E) {
      // The exact message and type must arrive, even though the method itself ran without error.
      EXPECT_STREQ(E.what(), "A frame carries at most 64 blobs");
      EXPECT_EQ(E.RemoteType(), "EArgumentError");
    }
    // The failed answer did not affect the connection or the session.
    EXPECT_EQ(C->Call("TEcho", "Echo", json::array({"still"})).Values["ReturnValue"], "still");
  }
}

TEST_F(RpcServer, HttpSessionKeepsOrderAcrossConnections) {
  auto First = Connect(TTransport::Http);
  EXPECT_EQ(First->Call("TEcho", "Count").Values["ReturnValue"], 1);
  const std::string Id = First->SessionId();
  ASSERT_EQ(Id.size(), 32u);
  // A slow call on one connection, a quick one on another: the session's
  // queue runs them in arrival order.
  std::thread Slow([&] { First->Call("TEcho", "Sleep", json::array({200, "slow"})); });
  std::this_thread::sleep_for(50ms);
  // A bare request carrying only the session header joins the existing session. Count returns 2
  // because it ran on the same instance as the first Count.
  const auto Res = HttpRaw(http::verb::post, "/ordex/v1/TEcho/Count", "", {{"X-Ordex-Session", Id}});
  Slow.join();
  EXPECT_EQ(Res.result_int(), 200u);
  EXPECT_EQ(json::parse(Res.body())["values"]["ReturnValue"], 2);
}

TEST_F(RpcServer, HttpRoutesAndBodies) {
  const auto Login = Basic("ivan");
  const auto Json = std::pair<std::string, std::string>{"Content-Type", "application/json"};
  // Basic credentials with no session header open a session. Its 32-character id comes back in
  // X-Ordex-Session.
  auto Res = HttpRaw(http::verb::post, "/ordex/v1/TEcho/Echo", R"({"args":["a"]})", {Json, {"Authorization", Login}});
  EXPECT_EQ(Res.result_int(), 200u);
  EXPECT_EQ(json::parse(Res.body()), json({{"values", {{"ReturnValue", "a"}}}}));
  const std::string Id(Res["X-Ordex-Session"]);
  EXPECT_EQ(Id.size(), 32u);

  // These are refused: a truncated JSON body, an array body, an empty body (all 400), a path
  // without a method, a foreign path and an unknown method (all 404), a GET (405), and a request
  // with neither session nor credentials (401). Each error body must carry "error" and "type".
  const struct {
    http::verb Verb;
    const char* Target;
    const char* Body;
    bool WithSession;
    unsigned Status;
  } Cases[] = {
      {http::verb::post, "/ordex/v1/TEcho/Echo", R"({"args":)", true, 400},
      {http::verb::post, "/ordex/v1/TEcho/Echo", R"([1])", true, 400},
      {http::verb::post, "/ordex/v1/TEcho/Echo", "", true, 400},
      {http::verb::post, "/ordex/v1/TEcho", "", true, 404},
      {http::verb::post, "/other", "", true, 404},
      {http::verb::post, "/ordex/v1/TEcho/Nope", "", true, 404},
      {http::verb::get, "/ordex/v1/TEcho/Echo", "", true, 405},
      {http::verb::post, "/ordex/v1/TEcho/Echo", R"({"args":["a"]})", false, 401},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(std::string(K.Target) + " " + K.Body);
    std::vector<std::pair<std::string, std::string>> H = {Json};
    if (K.WithSession) H.emplace_back("X-Ordex-Session", Id);
    const auto R = HttpRaw(K.Verb, K.Target, K.Body, H);
    EXPECT_EQ(R.result_int(), K.Status);
    const auto Body = json::parse(R.body());
    EXPECT_TRUE(Body.contains("error") && Body.contains("type")) << R.body();
  }

  // A stream result alone comes as bare bytes when asked for.
  const std::string Frame = EncodeFrame(R"({"args":{"Data":{"$blob":0},"Extra":null}})", {"raw bytes"});
  Res = HttpRaw(http::verb::post, "/ordex/v1/TEcho/Streams", Frame,
                {{"Content-Type", "application/x-ordex-frame"}, {"X-Ordex-Session", Id}});
  // The client did not ask for octet-stream, and the answer has two streams, so it comes back as a
  // frame.
  EXPECT_EQ(std::string(Res[http::field::content_type]), "application/x-ordex-frame");  // two streams: a frame
  const TFrame Answer = DecodeFrame(Res.body());
  EXPECT_EQ(json::parse(Answer.Header)["values"]["Joined"], json({{"$blob", 1}}));
  EXPECT_EQ(Answer.Blobs, (std::vector<std::string>{"raw bytes", "raw bytes"}));

  auto C = Connect(TTransport::Http);
  // Even when octet-stream is accepted, two stream results still force a frame, because bare bytes
  // carry only one.
  C->SetAcceptOctetStream(true);
  const auto R = C->Call("TEcho", "Streams", json::array({{{"$blob", 0}}, nullptr}), {"abc"});
  EXPECT_EQ(R.Blobs.size(), 2u);  // Joined is a stream too: still a frame
  C->Logout();
  // C's logout leaves only the session opened by the Basic request above.
  EXPECT_TRUE(WaitFor([&] { return Server->Sessions().size() == 1; }));

  // The logout route closes the session named in the header. Afterwards the same id gets 401.
  Res = HttpRaw(http::verb::post, "/ordex/v1/logout", "", {{"X-Ordex-Session", Id}});
  EXPECT_EQ(Res.result_int(), 200u);
  EXPECT_TRUE(WaitFor([&] { return Log.Has("Closed " + Id); }));
  Res = HttpRaw(http::verb::post, "/ordex/v1/TEcho/Count", "", {{"X-Ordex-Session", Id}});
  EXPECT_EQ(Res.result_int(), 401u);
}

// One keep-alive HTTP connection whose next request is read while the
// answer before it is made: requests sent back to back (and the client's end
// of sending right after them) are answered in order; a call longer than the
// header timeout is still answered; silence after an answer, or a head that
// stalls, is cut off after the header timeout.
TEST_F(RpcServer, HttpKeepAliveConnectionAcrossCalls) {
  const auto Session = HttpRaw(http::verb::post, "/ordex/v1/TEcho/Count", "", {{"Authorization", Basic("ivan")}});
  ASSERT_EQ(Session.result_int(), 200u);
  std::string Id(Session["X-Ordex-Session"]);
  // Builds a raw Sleep request in the session, so several requests can be written back to back in
  // one write.
  const auto Request = [&](const std::string& Ms, const std::string& Tag) {
    const std::string Body = R"({"args":[)" + Ms + R"(,")" + Tag + R"("]})";
    return "POST /ordex/v1/TEcho/Sleep HTTP/1.1\r\nHost: x\r\nX-Ordex-Session: " + Id +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
  };
  asio::io_context Io;
  const auto Open = [&] {
    asio::ip::tcp::socket S(Io);
    S.connect({asio::ip::make_address("127.0.0.1"), Server->BoundHttpPort()});
    return S;
  };
  // One buffer is shared by all reads, so bytes read past one response stay for the next.
  boost::beast::flat_buffer Buffer;
  const auto Read = [&](asio::ip::tcp::socket& S) {
    http::response<http::string_body> Res;
    http::read(S, Buffer, Res);
    return Res;
  };
  const auto Tag = [](const http::response<http::string_body>& Res) {
    return json::parse(Res.body())["values"]["ReturnValue"].get<std::string>();
  };
  {
    auto S = Open();
    asio::write(S, asio::buffer(Request("0", "warm")));
    EXPECT_EQ(Tag(Read(S)), "warm");  // from here on the next request is read ahead
    // The three sleeps are 60, 0 and 20 ms, yet the answers must come as a, b, c, in request order
    // and not in the order the calls finish.
    asio::write(S, asio::buffer(Request("60", "a") + Request("0", "b") + Request("20", "c")));
    // Half-closing the send side right after the requests must not cancel the answers still due.
    S.shutdown(asio::ip::tcp::socket::shutdown_send);
    for (const char* T : {"a", "b", "c"}) EXPECT_EQ(Tag(Read(S)), T);
  }
  {
    auto S = Open();
    asio::write(S, asio::buffer(Request("0", "warm")));
    EXPECT_EQ(Tag(Read(S)), "warm");
    // The call takes longer than the 400 ms header timeout. It is still answered, so the timeout
    // does not cut a connection while a call runs.
    asio::write(S, asio::buffer(Request("700", "long")));  // beyond the 400 ms header timeout
    EXPECT_EQ(Tag(Read(S)), "long");
    const auto Start = std::chrono::steady_clock::now();
    char Byte;
    boost::system::error_code Ec;
    // With nothing sent after the answer, the server closes the connection. The wait is bounded by
    // the header timeout: at least 300 ms and under 3 s.
    S.read_some(asio::buffer(&Byte, 1), Ec);  // silence: closed after the header timeout
    EXPECT_EQ(Ec, asio::error::eof);
    EXPECT_GE(std::chrono::steady_clock::now() - Start, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 3s);
  }
  {
    // The silence above outlasts the fixture's 400 ms session idle limit.
    const auto Fresh = HttpRaw(http::verb::post, "/ordex/v1/TEcho/Count", "", {{"Authorization", Basic("ivan")}});
    ASSERT_EQ(Fresh.result_int(), 200u);
    Id = std::string(Fresh["X-Ordex-Session"]);
    auto S = Open();
    asio::write(S, asio::buffer(Request("0", "warm")));
    EXPECT_EQ(Tag(Read(S)), "warm");
    // A head without its closing blank line stalls, and the server closes the connection after the
    // header timeout.
    asio::write(S, asio::buffer(std::string("POST /ordex/v1/TEcho/Count HTTP/1.1\r\nHost: x\r\n")));
    char Byte;
    boost::system::error_code Ec;
    S.read_some(asio::buffer(&Byte, 1), Ec);
    EXPECT_EQ(Ec, asio::error::eof);
  }
}

// Frame bodies read straight into their blobs: requests pipelined on one
// keep-alive connection and sent in odd-sized pieces keep their bounds. Each
// gets its own answer, in order, with exact bytes; a body that is not exactly
// one frame is refused (400) and the connection goes on.
TEST_F(RpcServer, HttpFrameBodiesKeepTheirBoundsOnOneConnection) {
  const auto Session = HttpRaw(http::verb::post, "/ordex/v1/TEcho/Count", "", {{"Authorization", Basic("ivan")}});
  ASSERT_EQ(Session.result_int(), 200u);
  const std::string Id(Session["X-Ordex-Session"]);
  const auto Post = [&](const std::string& Method, const std::string& Type, const std::string& Body) {
    return "POST /ordex/v1/TEcho/" + Method + " HTTP/1.1\r\nHost: x\r\nX-Ordex-Session: " + Id +
           "\r\nContent-Type: " + Type + "\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
  };
  // This blob is larger than 1.5 MiB and ends at an odd length. Its bytes are (I * 131) >> 7
  // truncated to char, so misplaced bytes show.
  std::string Big(1536 * 1024 + 12345, '\0');
  for (std::size_t I = 0; I < Big.size(); ++I) Big[I] = static_cast<char>((I * 131) >> 7);
  const std::string Args = R"({"args":{"Data":{"$blob":0},"Extra":{"$blob":1}}})";
  const std::string Frame = "application/x-ordex-frame";
  const struct {
    const char* Name;
    std::string Request;
    unsigned Status;
    std::vector<std::string> Blobs;  // of the answer (Data, Joined)
  } Cases[] = {
      {"large blob", Post("Streams", Frame, EncodeFrame(Args, {Big, "tail"})), 200, {Big, Big + "tail"}},
      {"empty blob", Post("Streams", Frame, EncodeFrame(Args, {"", "x"})), 200, {"", "x"}},
      {"trailing bytes", Post("Streams", Frame, EncodeFrame(Args, {"a", "b"}) + "zz"), 400, {}},
      {"truncated", Post("Streams", Frame, EncodeFrame(Args, {Big.substr(0, 70000), "b"}).substr(0, 50000)), 400, {}},
      {"wrong magic", Post("Streams", Frame, "XXXX" + EncodeFrame(Args, {Big.substr(0, 100000), "b"})), 400, {}},
      {"small after", Post("Streams", Frame, EncodeFrame(Args, {"c", "d"})), 200, {"c", "cd"}},
  };
  std::string All;
  for (const auto& K : Cases) All += K.Request;
  asio::io_context Io;
  asio::ip::tcp::socket S(Io);
  S.connect({asio::ip::make_address("127.0.0.1"), Server->BoundHttpPort()});
  // A separate thread writes while the test reads answers, so neither side can block the other
  // with full socket buffers.
  std::thread Writer([&] {
    std::size_t At = 0, Piece = 1;
    while (At < All.size()) {
      // Piece sizes follow (Piece * 7919 + 17) % 40000 + 1. From 1 this gives 7937, and pieces
      // keep changing so that they split heads, prefixes and blobs at odd points.
      Piece = (Piece * 7919 + 17) % 40000 + 1;  // 1 byte to 40000 bytes
      const std::size_t N = std::min(Piece, All.size() - At);
      asio::write(S, asio::buffer(All.data() + At, N));
      At += N;
    }
  });
  boost::beast::flat_buffer Buffer;
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Name);
    http::response_parser<http::string_body> Parser;
    // Raised to 64 MiB so a large answer is not cut off by the parser's default body limit.
    Parser.body_limit(64 * 1024 * 1024);
    http::read(S, Buffer, Parser);
    const auto Res = Parser.release();
    ASSERT_EQ(Res.result_int(), K.Status) << Res.body().substr(0, 200);
    if (K.Status != 200) {
      EXPECT_NE(Res.body().find("Bad frame"), std::string::npos) << Res.body();
      continue;
    }
    // Explicit limits large enough for the multi-megabyte answer frames.
    const TFrame Answer = DecodeFrame(Res.body(), {64 * 1024, 64 * 1024 * 1024, 64});
    EXPECT_EQ(Answer.Blobs == K.Blobs, true);
  }
  Writer.join();
}

TEST_F(RpcServer, OctetStreamWhenTheResultIsTheOnlyStream) {
  // The instance type is a plain int, and no factory is given.
  auto Cls = std::make_shared<TRpcClassOf<int>>("TBytes");
  Cls->Method("Get", {In("N", TRpcType::Int32)}, TRpcType::Stream,
              [](int&, TCall& C) { C.ReturnStream(std::string(C.Int32("N"), 'z')); });
  Server->RegisterClass(Cls);
  // When the client accepts octet-stream and the result is the only stream, the answer body is the
  // bare bytes.
  const auto Res = HttpRaw(http::verb::post, "/ordex/v1/TBytes/Get", R"({"args":[2000000]})",
                           {{"Authorization", Basic("ivan")}, {"Accept", "application/octet-stream"}});
  EXPECT_EQ(Res.result_int(), 200u);
  EXPECT_EQ(std::string(Res[http::field::content_type]), "application/octet-stream");
  EXPECT_EQ(Res.body(), std::string(2000000, 'z'));
}

TEST_F(RpcServer, MalformedFramesCloseOnlyTheirConnection) {
  auto Good = Connect();
  const struct {
    const char* Name;
    std::string Bytes;
    bool LoggedIn;
  } Cases[] = {
      {"http on the tcp port", "GET / HTTP/1.1\r\n\r\n", false},
      {"header over limit", EncodeFrameHead(std::string(70 * 1024, ' '), {}), true},
      {"frame over limit", EncodeFrameHead("{}", {std::string(5 * 1024 * 1024, 'x')}), true},
      {"header not json", EncodeFrame("{op", {}), true},
      {"unknown op", EncodeFrame(R"({"op":"dance"})", {}), true},
      {"call without id", EncodeFrame(R"({"op":"call","class":"TEcho","method":"Count"})", {}), true},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Name);
    auto Bad = K.LoggedIn ? Connect() : std::make_unique<TOrdexClient>();
    if (!K.LoggedIn) Bad->Connect("127.0.0.1", Server->BoundTcpPort());
    Bad->SendRaw(K.Bytes);
    const auto R = Bad->Receive();
    EXPECT_FALSE(R.Ok);
    EXPECT_TRUE(R.Header.contains("error")) << R.Header.dump();
    EXPECT_THROW(Bad->Receive(), client::EConnectionError);
  }
  // Truncated: the client goes away mid-frame.
  {
    auto Bad = Connect();
    // Only 30 bytes of the frame are sent, and the client is destroyed at the end of the block,
    // mid-frame.
    Bad->SendRaw(EncodeFrame(R"({"op":"call","id":1,"class":"TEcho","method":"Count","args":[]})", {}).substr(0, 30));
  }
  // The good connection is unaffected. Count gives 1 because this is its session's first call.
  EXPECT_EQ(Good->Call("TEcho", "Count").Values["ReturnValue"], 1);
  EXPECT_TRUE(Server->IsRunning());
}

TEST_F(RpcServer, SlowHeadersAreDropped) {
  TOrdexClient Tcp;
  Tcp.Connect("127.0.0.1", Server->BoundTcpPort());
  // Five bytes of the 16-byte prefix, then silence. The 400 ms header timeout closes the
  // connection well before 3 s.
  Tcp.SendRaw("ORDX\x01");
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_THROW(Tcp.Receive(), client::EConnectionError);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 3s);

  asio::io_context Io;
  asio::ip::tcp::socket Http(Io);
  Http.connect({asio::ip::make_address("127.0.0.1"), Server->BoundHttpPort()});
  // A head without its closing blank line. The server closes the connection instead of waiting for
  // the rest.
  asio::write(Http, asio::buffer(std::string("POST /ordex/v1/TEcho/Count HTTP/1.1\r\nHost: x\r\n")));
  char Byte;
  boost::system::error_code Ec;
  Http.read_some(asio::buffer(&Byte, 1), Ec);
  EXPECT_EQ(Ec, asio::error::eof);
}

TEST_F(RpcServer, SessionEventsAndInstanceLifetimes) {
  // Logout.
  auto A = Connect();
  A->Call("TEcho", "Count");
  const std::string IdA = A->SessionId();
  EXPECT_TRUE(Log.Has("Created " + IdA));
  A->Logout();
  EXPECT_TRUE(WaitFor([&] { return Log.Has("Closed " + IdA); }));
  // Logout destroyed the session's only instance.
  EXPECT_EQ(Log.Made, 1);
  EXPECT_EQ(Log.Destroyed, 1);

  // Socket closed by the client.
  auto B = Connect();
  B->Call("TEcho", "Count");
  const std::string IdB = B->SessionId();
  // Closing the TCP socket ends its session, and with it the instance.
  B->Close();
  EXPECT_TRUE(WaitFor([&] { return Log.Has("Closed " + IdB); }));
  EXPECT_EQ(Log.Destroyed, 2);

  // HTTP idle expiry (400 ms here).
  auto H = Connect(TTransport::Http);
  H->Call("TEcho", "Count");
  const std::string IdH = H->SessionId();
  EXPECT_TRUE(Log.Has("Created " + IdH));
  // Nothing closes this HTTP session except the 400 ms idle limit.
  EXPECT_TRUE(WaitFor([&] { return Log.Has("Closed " + IdH); }));
  EXPECT_EQ(Log.Destroyed, 3);
  // Once the session has expired, the call is refused by the server.
  EXPECT_THROW(H->Call("TEcho", "Count"), ERemoteError);
  EXPECT_TRUE(Server->Sessions().empty());
}

TEST_F(RpcServer, ChannelsReportClientAndKeepAlive) {
  auto C = Connect();
  TConnectionPtr Conn;
  // OnConnect runs on a server thread, so the pointer is polled under the lock.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard L(Log.Lock);
    Conn = Log.LastConnection;
    return Conn != nullptr;
  }));
  const TClientInfo Info = Conn->ClientInfo();
  EXPECT_EQ(Info.IpAddress, "127.0.0.1");
  EXPECT_NE(Info.ClientPort, 0);
  EXPECT_EQ(Info.Protocol, "tcp/ip");
  // The app name is the one the client gave at login.
  EXPECT_EQ(Info.AppName, "tests");
  EXPECT_EQ(Conn->SessionId(), C->SessionId());

  // Times are given in milliseconds and set in whole seconds, rounded up: 5000 ms gives 5 s, and
  // 100 ms gives 1 s.
  Conn->EnableKeepAlive(5000, 100);
  auto K = Conn->QueryKeepAlive();
  ASSERT_TRUE(K);
  EXPECT_TRUE(K->Enabled);
  EXPECT_EQ(K->IdleSeconds, 5);
  EXPECT_EQ(K->IntervalSeconds, 1);  // rounded up to Linux's unit
  // 1001 ms rounds up to 2 s, and 2500 ms to 3 s.
  Conn->EnableKeepAlive(1001, 2500);
  K = Conn->QueryKeepAlive();
  EXPECT_EQ(K->IdleSeconds, 2);
  EXPECT_EQ(K->IntervalSeconds, 3);
  Conn->DisableKeepAlive();
  EXPECT_FALSE(Conn->QueryKeepAlive()->Enabled);

  // Closed from the server side: the client sees it, events follow.
  const std::string Id = C->SessionId();
  // A server-side close ends the session. It fires the disconnect listener once, giving exactly
  // one "+" and one "-".
  Conn->Close();
  EXPECT_THROW(C->Call("TEcho", "Count"), client::EConnectionError);
  EXPECT_TRUE(WaitFor([&] { return Log.Has("Closed " + Id); }));
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard L(Log.Lock);
    return Log.Connections == std::vector<std::string>{"+127.0.0.1", "-"};
  }));
  // Once the connection is closed, the query returns an empty result, and a second Close does
  // nothing.
  EXPECT_FALSE(Conn->QueryKeepAlive());
  Conn->Close();  // again: harmless
}

TEST_F(RpcServer, StopClosesEverythingAndStartsOnANewPort) {
  auto Tcp = Connect();
  auto Http = Connect(TTransport::Http);
  Tcp->Call("TEcho", "Count");
  Http->Call("TEcho", "Count");
  const auto OldPort = Server->BoundTcpPort();
  Server->Stop();
  EXPECT_FALSE(Server->IsRunning());
  // Stop closed both sessions, so both instances were destroyed before it returned.
  EXPECT_EQ(Log.Destroyed, 2);
  EXPECT_TRUE(Log.Has("Closed " + Tcp->SessionId()));
  EXPECT_TRUE(Log.Has("Closed " + Http->SessionId()));
  {
    std::lock_guard L(Log.Lock);
    EXPECT_EQ(Log.Connections.back(), "-");
  }
  // Listening on port 0 may give a new port, so the old port is checked only when it changed.
  Server->Start();
  EXPECT_TRUE(Server->IsRunning());
  EXPECT_NE(Server->BoundTcpPort(), 0);
  auto Again = Connect();
  EXPECT_EQ(Again->Call("TEcho", "Count").Values["ReturnValue"], 1);
  if (Server->BoundTcpPort() != OldPort) {
    TOrdexClient Old;
    EXPECT_THROW(Old.Connect("127.0.0.1", OldPort), client::EConnectionError);
  }
  // A port in use refuses the start.
  TRpcServer Other;
  Other.SetTcpPort(Server->BoundTcpPort());
  EXPECT_THROW(Other.Start(), EOSError);
  EXPECT_FALSE(Other.IsRunning());
}

// Stop while several sessions have pipelined calls queued and running: it
// returns, every instance is destroyed, and each client got a gapless prefix
// of its answers, in order, before its connection closed.
TEST_F(RpcServer, StopWithCallsInFlight) {
  constexpr int Clients = 6, Calls = 40;
  std::vector<std::unique_ptr<TOrdexClient>> C;
  std::vector<std::vector<std::int64_t>> Ids(Clients);
  for (int K = 0; K < Clients; ++K) {
    C.push_back(Connect());
    // Each call sleeps 0 to 2 ms, so a share of them finish before the stop, and the rest run or
    // wait.
    for (int I = 0; I < Calls; ++I)
      Ids[K].push_back(C[K]->Send("TEcho", "Sleep", json::array({I % 3, std::to_string(I)})));
  }
  std::this_thread::sleep_for(20ms);  // some calls are done, some run, most wait
  // Stop runs on its own thread, so the test can read answers while Stop is closing connections.
  std::thread Stopper([this] { Server->Stop(); });
  for (int K = 0; K < Clients; ++K) {
    SCOPED_TRACE(K);
    int Answered = 0;
    try {
      for (;;) {
        const auto R = C[K]->Receive();
        // A call that was still queued when its session closed may be refused; never out of order.
        ASSERT_LT(Answered, Calls);
        // Answers must match the sent ids one by one from the start, so none is skipped or out of
        // order.
        EXPECT_EQ(R.Id, Ids[K][Answered]);
        // A refused answer still counts in the sequence, but only successful ones carry the Sleep
        // tag.
        if (R.Ok) {
          EXPECT_EQ(R.Result.Values["ReturnValue"], std::to_string(Answered));
        }
        ++Answered;
      }
    } catch (const client::EConnectionError&) {
      // closed by the stop
    }
  }
  Stopper.join();
  EXPECT_FALSE(Server->IsRunning());
  // Each client's session made exactly one instance, and Stop destroyed all of them.
  EXPECT_EQ(Log.Made, Clients);
  EXPECT_EQ(Log.Destroyed, Clients);
}

TEST_F(RpcServer, ConnectionLimitClosesNewcomers) {
  // The settings change only while the server is stopped: Stop, then SetSettings, then Start.
  Server->Stop();
  auto S = Server->Settings();
  S.MaxConnections = 1;
  Server->SetSettings(S);
  Server->Start();
  auto First = Connect();
  TOrdexClient Second;
  Second.Connect("127.0.0.1", Server->BoundTcpPort());
  // The connection opens, but with one connection already held, the server closes it before the
  // login is answered.
  EXPECT_THROW(Second.Login("ivan", "x", "tests"), client::EConnectionError);
  // The first connection keeps working.
  EXPECT_EQ(First->Call("TEcho", "Count").Values["ReturnValue"], 1);
}

TEST(SessionIds, AreRandomHex128) {
  const auto A = NewSessionId(), B = NewSessionId();
  EXPECT_EQ(A.size(), 32u);
  // 32 lowercase hex digits hold 128 bits, and two calls give different ids.
  EXPECT_EQ(A.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(A, B);
}

}  // namespace
}  // namespace ordex::rpc
