#include "platform/rpc/HttpTransport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/qxError.h"
#include "common/qxLog.h"
#include "platform/rpc/ByteBudget.h"
#include "platform/rpc/Frame.h"
#include "platform/rpc/SendDeadline.h"

namespace ordex::rpc::detail {

namespace {

namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;

// Read buffer of a connection: enough for a request head in one read; large
// JSON (or chunked) bodies are read in 64 KiB pieces. A frame body of known
// length is read straight into its blobs (see ReadFrameBody).
constexpr std::size_t SmallReadBuffer = 16 * 1024;
constexpr std::size_t LargeReadBuffer = 64 * 1024;
// A JSON body reserves its declared length up to this; beyond it grows as it arrives.
constexpr std::size_t MaxBodyReserve = 16u << 20;

std::string_view SV(beast::string_view V) { return {V.data(), V.size()}; }

bool ContainsText(std::string_view Text, std::string_view Part) {
  return std::search(Text.begin(), Text.end(), Part.begin(), Part.end(), [](char A, char B) {
           return std::tolower(static_cast<unsigned char>(A)) == std::tolower(static_cast<unsigned char>(B));
         }) != Text.end();
}

// The media type of a Content-Type value, without parameters.
bool IsFrameType(std::string_view Type) {
  if (const auto Semi = Type.find(';'); Semi != std::string_view::npos) Type = Type.substr(0, Semi);
  while (!Type.empty() && Type.back() == ' ') Type.remove_suffix(1);
  return beast::iequals(beast::string_view(Type.data(), Type.size()), "application/x-ordex-frame");
}

// A request body as it arrives: a frame body goes straight into the frame
// reader (its blobs land in their own strings, no copy of the whole body);
// any other body is kept as text. A malformed frame is remembered, not
// thrown, so that it is answered 400 after the body has been read.
struct TRequestBody {
  struct value_type {
    TFrameLimits Limits;  // set before the body is read
    TBlobPool* Pool = nullptr;  // where the frame reader takes blob buffers
    bool Framed = false;
    std::optional<TFrameReader> Frame;
    std::string Text;
    std::string Error;  // why the frame is malformed
    // The body's bytes are taken from this budget as they arrive (when set).
    std::shared_ptr<TByteBudget> Budget;
    THeldBytes Held;
    bool OverTotal = false;  // refused for the server's budget, not the connection's
    bool JsonTooLarge = false;  // a JSON body over the header limit
  };

  class reader {
   public:
    // Made with the parser, before the head has arrived: the content type is
    // looked at in init().
    template <bool IsRequest, class TFields>
    reader(http::header<IsRequest, TFields>& Head, value_type& Body)
        : FHead(&Head),
          FContentType([](const void* H) {
            return SV((*static_cast<const http::header<IsRequest, TFields>*>(H))[http::field::content_type]);
          }),
          FBody(Body) {}

    void init(const boost::optional<std::uint64_t>& Length, beast::error_code& Ec) {
      Ec = {};
      FBody.Framed = IsFrameType(FContentType(FHead));
      if (FBody.Framed) {
        FBody.Frame.emplace(FBody.Limits);
        FBody.Frame->SetPool(FBody.Pool);
        return;
      }
      if (Length) FBody.Text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*Length, MaxBodyReserve)));
    }

    template <class TBuffers>
    std::size_t put(const TBuffers& Buffers, beast::error_code& Ec) {
      Ec = {};
      std::size_t Total = 0;
      for (const auto B : beast::buffers_range_ref(Buffers)) {
        const auto* Data = static_cast<const char*>(B.data());
        if (FBody.Budget) {
          const auto R = FBody.Held.TryGrow(FBody.Budget, B.size());
          if (R != TByteBudget::TResult::Taken) {
            FBody.OverTotal = R == TByteBudget::TResult::OverParent;
            Ec = http::error::body_limit;
            return Total;
          }
        }
        if (!FBody.Framed && FBody.Text.size() + B.size() > FBody.Limits.MaxHeader) {
          // Parsed whole, JSON takes many times its size: it is bounded like a frame's header.
          FBody.JsonTooLarge = true;
          Ec = http::error::body_limit;
          return Total;
        }
        Total += B.size();
        if (!FBody.Framed) {
          FBody.Text.append(Data, B.size());
          continue;
        }
        if (!FBody.Error.empty() || !FBody.Frame) continue;  // the rest of a malformed frame is dropped
        try {
          const std::size_t Used = FBody.Frame->Feed(Data, B.size());
          if (Used != B.size()) FBody.Error = "Bad frame: trailing bytes after the frame";
        } catch (const std::exception& E) {
          FBody.Error = E.what();
        }
      }
      return Total;
    }

    void finish(beast::error_code& Ec) { Ec = {}; }

   private:
    const void* FHead;  // the message's head, of the type the constructor was given
    std::string_view (*FContentType)(const void* Head);
    value_type& FBody;
  };
};

// TStream is beast::tcp_stream (plain HTTP) or an SSL stream over one (HTTPS).
template <class TStream>
class THttpConnection final : public TConnBase, public std::enable_shared_from_this<THttpConnection<TStream>> {
 public:
  static constexpr bool IsTls = !std::is_same_v<TStream, beast::tcp_stream>;

  THttpConnection(TRuntime& Run, tcp::socket Socket) requires(!IsTls)
      : FRun(Run),
        FBudget(Run.NewConnectionBudget()),
        FStream(std::move(Socket)),
        FIdleTimer(FStream.get_executor()),
        FSendDeadline(FStream.get_executor(), Lowest().socket().native_handle(), Run.Settings.SendTimeout) {
    Init();
  }
  THttpConnection(TRuntime& Run, tcp::socket Socket, ssl::context& Tls) requires IsTls
      : FRun(Run),
        FBudget(Run.NewConnectionBudget()),
        FStream(std::move(Socket), Tls),
        FIdleTimer(FStream.get_executor()),
        FSendDeadline(FStream.get_executor(), Lowest().socket().native_handle(), Run.Settings.SendTimeout) {
    Init();
  }

  // Over TLS the handshake comes first; it must be done within the header timeout.
  void Begin() {
    if constexpr (IsTls) {
      Lowest().expires_after(FRun.Settings.HeaderTimeout);
      FStream.async_handshake(ssl::stream_base::server, [Self = this->shared_from_this()](const boost::system::error_code& Ec) {
        if (Self->FClosed) return;
        if (Ec) {
          LogInfo("TLS handshake with " + Self->FIp + " failed: " + Ec.message());
          return Self->Finish();
        }
        Self->ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  void Shutdown() override {
    asio::post(FStream.get_executor(), [Self = this->shared_from_this()] { Self->Finish(); });
  }

 private:
  void Init() {
    boost::system::error_code Ec;
    const auto Remote = Lowest().socket().remote_endpoint(Ec);
    if (!Ec) {
      FIp = Remote.address().to_string();
      FPort = Remote.port();
    }
    FBuffer.reserve(SmallReadBuffer);
    // sendfile() of a file range must never block on a full socket.
    if constexpr (!IsTls) Lowest().socket().native_non_blocking(true, Ec);
  }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(FStream); }

  using TRequest = http::request<TRequestBody>;

  // Ahead: the request is read while the answer to the one before is still
  // being made (see ReadAhead).
  void ReadRequest(bool Ahead = false) {
    if (FClosed) return;
    // A large body's buffer is given back between requests.
    if (FBuffer.size() == 0 && FBuffer.capacity() > SmallReadBuffer) {
      FBuffer.shrink_to_fit();
      FBuffer.reserve(SmallReadBuffer);
    }
    FRequestHeld.Reset();
    FSession.reset();
    FNewSession = false;
    FBodyUnread = true;
    FParser.emplace();
    FParser->header_limit(static_cast<std::uint32_t>(FRun.Settings.MaxHttpHeader));
    // A declared length beyond what a logged-in client may send is refused
    // with the head; the login limit is applied once the head is known.
    FParser->body_limit(MaxBody());
    FParser->get().body().Limits = FRun.Settings.Limits;
    FParser->get().body().Pool = &FRun.Sessions.Blobs();
    if (Ahead) {
      // The stream's own deadline would also cut a call that runs long; the
      // idle timer starts counting once the answer has left.
      Lowest().expires_never();
      FIdleArmed = true;
      FIdleTimer.expires_after(FRun.Settings.HeaderTimeout);
      FIdleTimer.async_wait([Self = this->shared_from_this()](const boost::system::error_code& Ec) { Self->OnIdle(Ec); });
    } else {
      Lowest().expires_after(FRun.Settings.HeaderTimeout);
    }
    http::async_read_header(FStream, FBuffer, *FParser,
                            [Self = this->shared_from_this()](const boost::system::error_code& Ec, std::size_t) {
                              Self->OnHeader(Ec);
                            });
  }

  // The most a request body may carry after login.
  std::uint64_t MaxBody() const { return std::min(FRun.Settings.Limits.MaxFrame, FRun.Settings.MaxConnectionBytes); }

  // The next request is read while the answer to the last one is made, so
  // that the worker that writes the answer need not hand the connection back
  // to this strand (a wake-up of the I/O thread per call): the next request
  // (or the end of the connection) simply arrives. Plain HTTP with keep-alive only.
  void ReadAhead() { ReadRequest(/*Ahead=*/true); }

  // The request head read ahead must arrive within the header timeout of the
  // last answer having left; not counted while that answer is being made.
  void OnIdle(const boost::system::error_code& Ec) {
    if (Ec || FClosed || !FIdleArmed) return;
    std::chrono::steady_clock::duration Left = FRun.Settings.HeaderTimeout;
    if (FAhead.load() == TAhead::Idle)
      Left -= std::chrono::steady_clock::now() - std::chrono::steady_clock::time_point(
                                                      std::chrono::steady_clock::duration(FAnswerLeft.load()));
    if (Left <= std::chrono::steady_clock::duration::zero()) return Finish();
    FIdleTimer.expires_after(Left);
    FIdleTimer.async_wait([Self = this->shared_from_this()](const boost::system::error_code& E) { Self->OnIdle(E); });
  }

  // Marks the answer read ahead of as gone (any thread); true when the next
  // request's head waits for it.
  bool AnswerLeft() {
    FAnswerLeft = std::chrono::steady_clock::now().time_since_epoch().count();
    return FAhead.exchange(TAhead::Idle) == TAhead::Parked;
  }

  void OnHeader(const boost::system::error_code& Ec) {
    if (FClosed) return;
    if (FIdleArmed) {
      FIdleArmed = false;
      FIdleTimer.cancel();
    }
    // Read ahead: this request (or the error, e.g. the client's end of
    // sending) waits until the answer before it has left. Without a lock: the
    // worker writing that answer may be holding FSendLock.
    FParkedEc = Ec;
    if (auto Due = TAhead::Due; FAhead.compare_exchange_strong(Due, TAhead::Parked)) return;
    if (Ec) {
      if (Ec == http::error::header_limit) return Answer(431, ErrorBody("Request head too large", "EArgumentError"), false);
      if (Ec == http::error::body_limit) return Answer(413, ErrorBody(BodyTooLarge(), "EArgumentError"), false);
      return Finish();
    }
    // The body (and the "100 Continue" before it) gets its own deadline: a
    // client that sends its head and then trickles the body is cut off.
    Lowest().expires_after(FRun.Settings.BodyTimeout);
    const auto& Req = FParser->get();
    if (const auto Length = FParser->content_length();
        Length && *Length > SmallReadBuffer && !IsFrameType(SV(Req[http::field::content_type])))
      FBuffer.reserve(LargeReadBuffer);
    FSession = FRun.Sessions.FindHttp(SV(Req["X-Ordex-Session"]));
    if (FSession) return ReadBodyLoggedIn();
    // Without a live session only a small body is read before the
    // credentials are checked; a larger one (or one of unknown length, or
    // one that waits for "100 Continue") is read only after the login.
    const auto Length = FParser->content_length();
    if (Length && *Length <= FRun.Settings.MaxLoginBytes && !ExpectsContinue()) {
      FParser->get().body().Budget = FBudget;
      return ReadBody();
    }
    LoginFirst();
  }

  bool ExpectsContinue() const { return beast::iequals(FParser->get()[http::field::expect], "100-continue"); }

  std::string BodyTooLarge() const {
    return "Request body too large (at most " + std::to_string(MaxBody()) + " bytes)";
  }
  std::string JsonTooLarge() const {
    return "JSON request body too large (at most " + std::to_string(FRun.Settings.Limits.MaxHeader) +
           " bytes; streams travel as the blobs of a frame body)";
  }
  std::string ServerBusy() const {
    return "Server busy: the limit of " + std::to_string(FRun.Bytes->Limit()) +
           " bytes in flight over all connections is reached; try again later";
  }

  // The credentials of a request, or false when it has none or they are malformed.
  // The request's Basic credentials; with AnonymousHttp, a request carrying
  // neither credentials nor a session id logs in with an empty name and password.
  bool Credentials(const TRequest& Req, std::string& User, std::string& Password) const {
    const auto Auth = Req[http::field::authorization];
    if (Auth.empty() && Req["X-Ordex-Session"].empty() && FRun.Settings.AnonymousHttp) {
      User.clear();
      Password.clear();
      return true;
    }
    if (Auth.size() < 6 || !beast::iequals(Auth.substr(0, 6), "Basic ")) return false;
    std::string Decoded;
    std::string Encoded(Auth.substr(6));
    Encoded.erase(0, Encoded.find_first_not_of(' '));
    const auto Colon = Base64Decode(Encoded, Decoded) ? Decoded.find(':') : std::string::npos;
    if (Colon == std::string::npos) return false;
    User = Decoded.substr(0, Colon);
    Password = Decoded.substr(Colon + 1);
    return true;
  }

  // Why a request without a live session and without usable credentials is refused.
  static std::string NoLogin(const TRequest& Req) {
    const auto Auth = Req[http::field::authorization];
    if (Auth.size() >= 6 && beast::iequals(Auth.substr(0, 6), "Basic ")) return "Malformed credentials";
    return Req["X-Ordex-Session"].empty() ? "Login required" : "Session is closed or unknown";
  }

  // Logs in with the request's credentials before its body is read; a
  // refusal is answered at once and the connection closes (the body stays unread).
  void LoginFirst() {
    const auto& Req = FParser->get();
    std::string User, Password;
    if (!Credentials(Req, User, Password)) return Answer(401, ErrorBody(NoLogin(Req), "EAuthError"), false);
    std::shared_ptr<TSession> S;
    try {
      S = FRun.Sessions.NewSession(IsTls ? "https" : "http", FIp, FPort, true);
    } catch (const std::exception& E) {
      return Answer(500, ErrorBody(E.what(), ErrorClassName(E)), false);
    }
    auto Job = [Run = &FRun, S, Self = this->shared_from_this(), User, Password, App = std::string(Req[http::field::user_agent])] {
      try {
        Run->Sessions.Authenticate(S, User, Password, App);
      } catch (const std::exception& E) {
        Run->Sessions.Close(S);
        Self->Post([Self, O = Failure(TStatus::Unauthorized, E)]() mutable {
          if (Self->FClosed) return;
          Self->Write(Self->ErrorReply(401, ErrorBody(O.Error, O.Type), false), {});
        });
        return;
      }
      // Busy until its call is queued, so that neither the idle sweep nor
      // the one-shot limit ends it while its body arrives.
      ++S->Core().Busy;
      Self->Post([Self, S] { Self->OnLoginFirst(S); });
    };
    if (!S->Core().Post(std::move(Job))) Answer(500, ErrorBody("Server is stopping", "EAuthError"), false);
  }

  void OnLoginFirst(const std::shared_ptr<TSession>& S) {
    FSession = S;
    FNewSession = true;
    if (FClosed) return ReleaseNewSession(true);
    ReadBodyLoggedIn();
  }

  // The new session of this request is no longer busy with it; Close ends it
  // too (its id never reached the client).
  void ReleaseNewSession(bool Close) {
    if (!FNewSession || !FSession) return;
    FNewSession = false;
    --FSession->Core().Busy;
    if (Close) FRun.Sessions.Close(FSession);
  }

  // Reads the body of a logged-in request: its declared length must fit the
  // budgets now, and its bytes are taken from them as they arrive.
  void ReadBodyLoggedIn() {
    if (const auto Length = FParser->content_length();
        Length && !IsFrameType(SV(FParser->get()[http::field::content_type])) && *Length > FRun.Settings.Limits.MaxHeader) {
      ReleaseNewSession(true);
      return Answer(413, ErrorBody(JsonTooLarge(), "EArgumentError"), false);
    }
    if (const auto Length = FParser->content_length()) {
      switch (FBudget->Check(*Length)) {
        case TByteBudget::TResult::Taken:
          break;
        case TByteBudget::TResult::OverOwn:
          ReleaseNewSession(true);
          return Answer(413, ErrorBody(BodyTooLarge(), "EArgumentError"), false);
        case TByteBudget::TResult::OverParent:
          ReleaseNewSession(true);
          LogWarning("Refusing a request body of " + std::to_string(*Length) + " bytes from " + FIp +
                     ": the server's limit of bytes in flight is reached");
          return Answer(503, ErrorBody(ServerBusy(), "Exception"), false);
      }
    }
    FParser->body_limit(MaxBody());
    FParser->get().body().Budget = FBudget;
    if (ExpectsContinue()) {
      auto Continue = std::make_shared<http::response<http::empty_body>>(http::status::continue_, FParser->get().version());
      http::async_write(FStream, *Continue,
                        [Self = this->shared_from_this(), Continue](const boost::system::error_code& E, std::size_t) {
                          if (E) return Self->Finish();
                          Self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (const auto Length = FParser->content_length(); Length && IsFrameType(SV(FParser->get()[http::field::content_type])))
      return ReadFrameBody(*Length);
    http::async_read(FStream, FBuffer, *FParser, [Self = this->shared_from_this()](const boost::system::error_code& Ec, std::size_t) {
      if (Self->FClosed) return;
      Self->OnBodyRead(Ec);
    });
  }

  // A frame body of known length, read like a frame on the TCP transport:
  // the parts of a blob that fill at least SmallReadBuffer go from the socket
  // straight into the blob, the small parts (prefix, lengths, header) through
  // the read buffer. Never reads beyond the body, so that a pipelined request
  // after it stays for the next head. The parser is left behind after the
  // head; the request's head stays readable in it.
  void ReadFrameBody(std::uint64_t Length) {
    auto& Body = FParser->get().body();
    Body.Framed = true;
    Body.Frame.emplace(Body.Limits);
    Body.Frame->SetPool(Body.Pool);
    FBodyLeft = Length;
    // What arrived with the head.
    const std::size_t Early = static_cast<std::size_t>(std::min<std::uint64_t>(FBuffer.size(), Length));
    if (Early > 0) {
      const bool Kept = TakeFrameBytes(static_cast<const char*>(FBuffer.data().data()), Early, false);
      FBuffer.consume(Early);
      if (!Kept) return OnBodyRead(http::error::body_limit);
    }
    ReadFrameBodyMore();
  }

  void ReadFrameBodyMore() {
    if (FBodyLeft == 0) return OnBodyRead({});
    auto& Body = FParser->get().body();
    if (Body.Error.empty() && !Body.Frame->Done()) {
      const auto Room = Body.Frame->NextBuffer();
      const std::size_t Want = static_cast<std::size_t>(std::min<std::uint64_t>(Room.size(), FBodyLeft));
      if (Want >= SmallReadBuffer) {
        FStream.async_read_some(asio::buffer(Room.data(), Want), [Self = this->shared_from_this()](
                                                                      const boost::system::error_code& Ec, std::size_t N) {
          Self->OnFrameBodyRead(Ec, N, true);
        });
        return;
      }
    }
    const std::size_t Want = static_cast<std::size_t>(std::min<std::uint64_t>(FBodyLeft, SmallReadBuffer));
    FStream.async_read_some(FBuffer.prepare(Want), [Self = this->shared_from_this()](const boost::system::error_code& Ec,
                                                                                    std::size_t N) {
      Self->OnFrameBodyRead(Ec, N, false);
    });
  }

  void OnFrameBodyRead(const boost::system::error_code& Ec, std::size_t N, bool Direct) {
    if (FClosed) return;
    if (Ec) return OnBodyRead(Ec);
    bool Kept = true;
    if (Direct) {
      Kept = TakeFrameBytes(nullptr, N, true);
    } else {
      FBuffer.commit(N);
      Kept = TakeFrameBytes(static_cast<const char*>(FBuffer.data().data()), N, false);
      FBuffer.consume(N);
    }
    if (!Kept) return OnBodyRead(http::error::body_limit);
    ReadFrameBodyMore();
  }

  // N more bytes of the frame body: at Data, or (InPlace) already written to
  // the frame's NextBuffer(). Takes them from the budgets; false when refused.
  // A malformed frame is remembered and the rest of the body dropped, as the
  // parser's body does.
  bool TakeFrameBytes(const char* Data, std::size_t N, bool InPlace) {
    auto& Body = FParser->get().body();
    if (Body.Budget) {
      const auto R = Body.Held.TryGrow(Body.Budget, N);
      if (R != TByteBudget::TResult::Taken) {
        Body.OverTotal = R == TByteBudget::TResult::OverParent;
        return false;
      }
    }
    FBodyLeft -= N;
    if (!Body.Error.empty()) return true;
    try {
      if (InPlace) {
        Body.Frame->Commit(N);
      } else if (Body.Frame->Feed(Data, N) != N) {
        Body.Error = "Bad frame: trailing bytes after the frame";
      }
    } catch (const std::exception& E) {
      Body.Error = E.what();
    }
    return true;
  }

  // The end of reading a request body: refused, failed, or read whole.
  void OnBodyRead(const boost::system::error_code& Ec) {
    // No deadline while the call runs and its answer is written.
    Lowest().expires_never();
    if (Ec == http::error::body_limit) {
      ReleaseNewSession(true);
      const auto& Body = FParser->get().body();
      if (Body.OverTotal) return Answer(503, ErrorBody(ServerBusy(), "Exception"), false);
      if (Body.JsonTooLarge && FSession) return Answer(413, ErrorBody(JsonTooLarge(), "EArgumentError"), false);
      if (!FSession)
        return Answer(413, ErrorBody("Request body too large before login (at most " +
                                         std::to_string(FRun.Settings.MaxLoginBytes) + " bytes)",
                                     "EArgumentError"),
                      false);
      return Answer(413, ErrorBody(BodyTooLarge(), "EArgumentError"), false);
    }
    FBodyUnread = false;
    if (Ec) {
      if (Ec == beast::error::timeout) LogWarning("Closing " + FIp + ": a request body did not arrive in time");
      return Finish();
    }
    Dispatch();
  }

  static json ErrorBody(const std::string& Error, const std::string& Type) { return {{"error", Error}, {"type", Type}}; }

  void Dispatch() {
    TRequest& Req = FParser->get();
    FRequestHeld = std::move(Req.body().Held);  // in flight until the answer has left
    FKeepAlive = Req.keep_alive();
    FAcceptRaw = ContainsText(SV(Req[http::field::accept]), "application/octet-stream");
    // A refused request does not keep the session made for it.
    const auto Refuse = [this](unsigned Status, const json& Body) {
      ReleaseNewSession(true);
      Answer(Status, Body);
    };
    std::string Target(Req.target());
    if (const auto Q = Target.find('?'); Q != std::string::npos) Target.resize(Q);
    static constexpr std::string_view Prefix = "/ordex/v1/";
    if (Target.rfind(Prefix, 0) != 0) return Refuse(404, ErrorBody("Unknown path", "EArgumentError"));
    const std::string Route = Target.substr(Prefix.size());
    const bool Logout = Route == "logout";
    TCallRequest R;
    if (!Logout) {
      const auto Slash = Route.find('/');
      if (Slash == std::string::npos || Slash == 0 || Slash + 1 == Route.size() ||
          Route.find('/', Slash + 1) != std::string::npos)
        return Refuse(404, ErrorBody("Unknown path", "EArgumentError"));
      R.Class = Route.substr(0, Slash);
      R.Method = Route.substr(Slash + 1);
    }
    if (Req.method() != http::verb::post) return Refuse(405, ErrorBody("Only POST is served", "EArgumentError"));

    if (!Logout) {
      try {
        ReadArguments(Req.body(), R);
      } catch (const std::exception& E) {
        return Refuse(400, ErrorBody(E.what(), ErrorClassName(E)));
      }
    }
    Req.body() = {};

    if (FNewSession) {
      // Logged in before the body was read (see LoginFirst).
      const auto S = FSession;
      if (Logout) {
        ReleaseNewSession(true);
        return Answer(200, {{"values", json::object()}});
      }
      const bool Ahead = RunCall(S, std::move(R), S->Id());
      ReleaseNewSession(false);
      if (Ahead) ReadAhead();
      return;
    }
    auto Session = FRun.Sessions.FindHttp(SV(Req["X-Ordex-Session"]));
    if (Session) {
      if (Logout) return DoLogout(Session);
      if (RunCall(Session, std::move(R), {})) ReadAhead();
      return;
    }
    std::string User, Password;
    if (!Credentials(Req, User, Password)) return Answer(401, ErrorBody(NoLogin(Req), "EAuthError"));
    const std::string App(Req[http::field::user_agent]);
    std::shared_ptr<TSession> S;
    try {
      S = FRun.Sessions.NewSession(IsTls ? "https" : "http", FIp, FPort, true);
    } catch (const std::exception& E) {
      return Answer(500, ErrorBody(E.what(), ErrorClassName(E)));
    }
    // Login, then the call, in the new session's queue.
    auto Job = [Run = &FRun, S, Self = this->shared_from_this(), User, Password, App, Logout, R = std::move(R),
                Form = CurrentForm(false)]() mutable {
      try {
        Run->Sessions.Authenticate(S, User, Password, App);
      } catch (const std::exception& E) {
        Run->Sessions.Close(S);
        Self->Post([Self, O = Failure(TStatus::Unauthorized, E)]() mutable { Self->Answer(std::move(O), {}); });
        return;
      }
      if (Logout) {
        Run->Sessions.Close(S);
        Self->Post([Self] { Self->Answer(200, {{"values", json::object()}}); });
        return;
      }
      ++S->Core().Busy;
      TOutcome O = Run->Sessions.Execute(*S, R);
      S->Core().LastActivity = NowTicks();
      --S->Core().Busy;
      Self->AnswerFromWorker(std::move(O), S->Id(), Form);
    };
    if (!S->Core().Post(std::move(Job))) Answer(500, ErrorBody("Server is stopping", "EAuthError"));
  }

  // Reads the arguments and blobs of a call body; throws for a malformed body.
  void ReadArguments(TRequestBody::value_type& Body, TCallRequest& R) {
    if (Body.Framed) {
      if (!Body.Error.empty()) throw EStreamError(Body.Error);
      if (!Body.Frame || !Body.Frame->Done()) throw EStreamError("Bad frame: truncated");
      TFrame Frame = Body.Frame->Take();
      json Header = ParseHeader(Frame.Header);
      if (const auto It = Header.find("args"); It != Header.end()) R.Args = std::move(*It);
      R.Blobs = std::move(Frame.Blobs);
      return;
    }
    if (Body.Text.find_first_not_of(" \t\r\n") == std::string::npos) return;  // no arguments
    json Header = ParseHeader(Body.Text);
    if (const auto It = Header.find("args"); It != Header.end()) R.Args = std::move(*It);
  }

  // Queues the call; true when the next request is to be read ahead (see ReadAhead).
  bool RunCall(const std::shared_ptr<TSession>& S, TCallRequest R, std::string NewSessionId) {
    auto Held = std::make_shared<THeldBytes>(std::move(FRequestHeld));
    const TForm Form = CurrentForm(!IsTls && FKeepAlive);
    if (Form.Ahead) FAhead = TAhead::Due;
    FRun.Sessions.RunCall(S, std::move(R), [Self = this->shared_from_this(), NewSessionId, Held, Form](TOutcome O) {
      Held->Reset();  // the request's bytes are gone with the call
      Self->AnswerFromWorker(std::move(O), NewSessionId, Form);
    });
    return Form.Ahead;
  }

  void DoLogout(const std::shared_ptr<TSession>& S) {
    // Answered once the session's earlier calls are done.
    auto Done = [Self = this->shared_from_this()] { Self->Post([Self] { Self->Answer(200, {{"values", json::object()}}); }); };
    if (!S->Core().Post(Done)) Done();
    FRun.Sessions.Close(S);
  }

  template <class F>
  void Post(F&& Fn) {
    asio::post(FStream.get_executor(), std::forward<F>(Fn));
  }

  // How the request being answered wants its answer, fixed when its call is
  // queued: a worker builds the answer while the connection may already read
  // the next request.
  struct TForm {
    unsigned Version = 11;
    bool KeepAlive = true;
    bool AcceptRaw = false;
    bool Ahead = false;  // the next request is read ahead of this answer
  };
  TForm CurrentForm(bool Ahead) const {
    return {FParser ? FParser->get().version() : 11u, FKeepAlive, FAcceptRaw, Ahead};
  }

  // One answer before it is framed: status, content type, body pieces, and
  // optionally a file range that ends the body.
  struct TReply {
    unsigned Status = 200;
    std::string ContentType = "application/json";
    std::vector<std::string> Pieces;
    bool KeepAlive = true;
    std::optional<TFileRange> Tail;
  };

  // One response on its way out: the head and body pieces, the file range
  // that ends the body (if any), and how much of both has left already.
  struct TOut {
    std::vector<std::string> Pieces;
    std::size_t Sent = 0;  // bytes of Pieces
    std::optional<TFileRange> Tail;
    std::uint64_t TailSent = 0;

    std::uint64_t TailLeft() const noexcept { return Tail ? Tail->Length - TailSent : 0; }
  };

  static TReply ErrorReply(unsigned Status, const json& Body, bool KeepAlive = true) {
    return {Status, "application/json", {DumpJson(Body)}, KeepAlive, {}};
  }

  // The answer to a call; AcceptRaw: the request accepts a bare octet stream.
  // Plain HTTP sends a file range in the last blob straight from the file;
  // over TLS, and for any other blob, the bytes are read into memory.
  static TReply Reply(TOutcome O, bool AcceptRaw) {
    if (O.Status != TStatus::Ok) return ErrorReply(HttpStatusOf(O.Status), ErrorBody(O.Error, O.Type));
    std::optional<TFileRange> Tail;
    if (!IsTls && O.Files.size() == 1 && O.Files.front().Blob + 1 == O.Blobs.size()) {
      Tail = std::move(O.Files.front());
      O.Files.clear();
      O.Blobs.pop_back();
    }
    try {
      ReadFileBlobs(O);
    } catch (const std::exception& E) {
      return ErrorReply(500, ErrorBody(E.what(), ErrorClassName(E)));
    }
    TReply R;
    const std::size_t Count = O.Blobs.size() + (Tail ? 1 : 0);
    const auto Ret = O.Values.find("ReturnValue");
    if (AcceptRaw && Count == 1 && Ret != O.Values.end() && *Ret == json{{"$blob", 0}}) {
      R.ContentType = "application/octet-stream";
      if (Tail)
        R.Tail = std::move(Tail);
      else
        R.Pieces.push_back(std::move(O.Blobs.front()));
    } else if (Count == 0) {
      R.Pieces.push_back(DumpJson({{"values", std::move(O.Values)}}));
    } else {
      R.ContentType = "application/x-ordex-frame";
      try {
        std::vector<std::uint64_t> Sizes;
        for (const auto& B : O.Blobs) Sizes.push_back(B.size());
        if (Tail) Sizes.push_back(Tail->Length);
        R.Pieces.push_back(EncodeFrameHeadOfSizes(DumpJson({{"values", std::move(O.Values)}}), Sizes));
      } catch (const std::exception& E) {
        // An answer that cannot be framed (e.g. too many streams) fails the call.
        return ErrorReply(500, ErrorBody(E.what(), ErrorClassName(E)));
      }
      for (auto& B : O.Blobs) R.Pieces.push_back(std::move(B));
      R.Tail = std::move(Tail);
    }
    return R;
  }

  void Answer(TOutcome O, const std::string& NewSessionId) {
    if (FClosed) return;
    Write(Reply(std::move(O), FAcceptRaw), NewSessionId);
  }

  void Answer(unsigned Status, const json& Body, bool KeepAlive = true, const std::string& NewSessionId = {}) {
    if (FClosed) return;
    Write(ErrorReply(Status, Body, KeepAlive), NewSessionId);
  }

  // The response head, written out as the serializer would: status line,
  // Server, Content-Type, X-Ordex-Session, Content-Length, Connection.
  static std::string ResponseHead(unsigned Status, unsigned Version, bool KeepAlive, const std::string& ContentType,
                                  const std::string& NewSessionId, std::uint64_t Length) {
    std::string Head;
    Head.reserve(160 + ContentType.size() + NewSessionId.size());
    Head += "HTTP/";
    Head += std::to_string(Version / 10);
    Head += '.';
    Head += std::to_string(Version % 10);
    Head += ' ';
    Head += std::to_string(Status);
    Head += ' ';
    const auto Reason = http::obsolete_reason(http::int_to_status(Status));
    Head.append(Reason.data(), Reason.size());
    Head += "\r\nServer: ordex\r\nContent-Type: ";
    Head += ContentType;
    if (!NewSessionId.empty()) {
      Head += "\r\nX-Ordex-Session: ";
      Head += NewSessionId;
    }
    Head += "\r\nContent-Length: ";
    Head += std::to_string(Length);
    if (Version >= 11 && !KeepAlive) Head += "\r\nConnection: close";
    if (Version < 11 && KeepAlive) Head += "\r\nConnection: keep-alive";
    Head += "\r\n\r\n";
    return Head;
  }

  // The response head followed by the body pieces; decides whether the
  // connection stays open.
  std::shared_ptr<TOut> Frame(TReply R, const std::string& NewSessionId) {
    FKeepAlive = FKeepAlive && R.KeepAlive;
    return FrameAs(std::move(R), NewSessionId, FParser ? FParser->get().version() : 11, FKeepAlive);
  }
  static std::shared_ptr<TOut> FrameAs(TReply R, const std::string& NewSessionId, unsigned Version, bool KeepAlive) {
    std::uint64_t Length = R.Tail ? R.Tail->Length : 0;
    for (const auto& P : R.Pieces) Length += P.size();
    R.Pieces.insert(R.Pieces.begin(), ResponseHead(R.Status, Version, KeepAlive, R.ContentType, NewSessionId, Length));
    auto Out = std::make_shared<TOut>();
    Out->Pieces = std::move(R.Pieces);
    Out->Tail = std::move(R.Tail);
    return Out;
  }

  // On the strand: writes a response in one gathering write, straight from its strings.
  void Write(TReply R, const std::string& NewSessionId) { WriteRest(Frame(std::move(R), NewSessionId)); }

  // On the strand: writes what is left of a response, the pieces in one
  // gathering write, then the file range.
  void WriteRest(std::shared_ptr<TOut> Out, bool Ahead = false) {
    std::vector<asio::const_buffer> Buffers;
    Buffers.reserve(Out->Pieces.size());
    std::size_t Skip = Out->Sent;
    for (const auto& P : Out->Pieces) {
      if (Skip >= P.size()) {
        Skip -= P.size();
        continue;
      }
      Buffers.emplace_back(P.data() + Skip, P.size() - Skip);
      Skip = 0;
    }
    if (Buffers.empty()) return WriteTail(std::move(Out), Ahead);
    FSendDeadline.Arm([Self = this->shared_from_this()] { Self->SendStalled(); });
    asio::async_write(FStream, Buffers, FSendDeadline.WriteCondition(),
                      [Self = this->shared_from_this(), Out, Ahead](const boost::system::error_code& E, std::size_t N) {
                        if (E) return Self->Finish();
                        Out->Sent += N;
                        Self->WriteTail(Out, Ahead);
                      });
  }

  // On the strand: the answer has made no progress for SendTimeout.
  void SendStalled() {
    if (FClosed) return;
    LogWarning("Closing " + FIp + ":" + std::to_string(FPort) + ": an answer made no progress for " +
               std::to_string(FSendDeadline.Timeout().count()) + " ms (the client does not read)");
    Finish();
  }

  // On the strand: sends the response's file range (plain HTTP only), waiting
  // for room in the socket between pieces, then goes on after the answer.
  void WriteTail(std::shared_ptr<TOut> Out, bool Ahead) {
    if (FClosed) return;
    if constexpr (!IsTls) {
      bool Broken = false;
      const std::uint64_t Before = Out->TailSent;
      SendTail(*Out, Broken);
      if (Broken) return Finish();
      if (Out->TailSent != Before) FSendDeadline.Progress();
      if (Out->TailLeft() > 0) {
        FSendDeadline.Arm([Self = this->shared_from_this()] { Self->SendStalled(); });
        Lowest().socket().async_wait(tcp::socket::wait_write,
                                     [Self = this->shared_from_this(), Out, Ahead](const boost::system::error_code& E) {
                                       if (E) return Self->Finish();
                                       Self->WriteTail(Out, Ahead);
                                     });
        return;
      }
    }
    AfterAnswer(Ahead);
  }

  // Ahead: the next request is being read already; it goes on if it waited.
  void AfterAnswer(bool Ahead = false) {
    FSendDeadline.Disarm();
    if (Ahead) {
      if (FClosed) return;
      if (AnswerLeft()) OnHeader(FParkedEc);
      return;
    }
    FRequestHeld.Reset();
    if (FClosed) return;
    if (!FKeepAlive) return CloseGently();
    ReadRequest();
  }

  // On the worker that ran the call: answers it. Plain HTTP writes at once
  // what the socket takes, without waiting; the strand writes the rest. When
  // the next request is read ahead and the whole answer leaves at once, that
  // is all: nothing goes back to the strand unless the next request's head is
  // already waiting for this answer. Over TLS the strand writes it all.
  void AnswerFromWorker(TOutcome O, const std::string& NewSessionId, const TForm& Form) {
    if constexpr (IsTls) {
      Post([Self = this->shared_from_this(), NewSessionId, O = std::move(O)]() mutable {
        Self->Answer(std::move(O), NewSessionId);
      });
    } else {
      auto Out = FrameAs(Reply(std::move(O), Form.AcceptRaw), NewSessionId, Form.Version, Form.KeepAlive);
      std::size_t Total = 0;
      for (const auto& P : Out->Pieces) Total += P.size();
      bool Broken = false;
      {
        std::lock_guard L(FSendLock);
        if (FSocketClosed) return;
        Out->Sent = WriteNow(Out->Pieces, Broken);
        if (!Broken && Out->Sent == Total) SendTail(*Out, Broken);
      }
      const bool Done = Out->Sent == Total && Out->TailLeft() == 0;
      if (Form.Ahead && !Broken && Done) {
        if (!AnswerLeft()) return;
        Post([Self = this->shared_from_this()] {
          if (!Self->FClosed) Self->OnHeader(Self->FParkedEc);
        });
        return;
      }
      Post([Self = this->shared_from_this(), Out, Done, Broken, Ahead = Form.Ahead] {
        if (Self->FClosed) return;
        if (Broken) return Self->Finish();
        if (Done) return Self->AfterAnswer(Ahead);
        Self->WriteRest(Out, Ahead);
      });
    }
  }

  // Writes what the socket takes without waiting; under FSendLock. Returns the bytes sent.
  std::size_t WriteNow(const std::vector<std::string>& Pieces, bool& Broken) {
    const int Fd = Lowest().socket().native_handle();
    std::size_t Sent = 0;
    for (;;) {
      std::array<iovec, 2 + FrameMaxBlobs> Vec;
      std::size_t Count = 0, Skip = Sent;
      for (const auto& P : Pieces) {
        if (Skip >= P.size()) {
          Skip -= P.size();
          continue;
        }
        if (Count == Vec.size()) break;
        Vec[Count++] = {const_cast<char*>(P.data()) + Skip, P.size() - Skip};
        Skip = 0;
      }
      if (Count == 0) return Sent;
      msghdr Msg{};
      Msg.msg_iov = Vec.data();
      Msg.msg_iovlen = Count;
      const ssize_t N = ::sendmsg(Fd, &Msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (N < 0) {
        if (errno == EINTR) continue;
        Broken = errno != EAGAIN && errno != EWOULDBLOCK;
        return Sent;
      }
      Sent += static_cast<std::size_t>(N);
    }
  }

  // Sends what the socket takes of the response's file range without waiting.
  // A file that ends before the range does breaks the connection: the head
  // has promised bytes that cannot come.
  void SendTail(TOut& Out, bool& Broken) {
    if (Out.Tail)
      Broken = SendFileRange(Lowest().socket().native_handle(), *Out.Tail, Out.TailSent) == TSendResult::Broken;
  }

  // After the last answer: over TLS say goodbye (close_notify) first, so the
  // client can tell the end of the stream from a cut; at most a second.
  // A body left unread is drained for that second too: closing with unread
  // bytes would reset the connection and could destroy the answer before the
  // client reads it.
  void CloseGently() {
    if (FClosed) return;
    Lowest().expires_after(std::chrono::seconds(1));
    if constexpr (IsTls) {
      FStream.async_shutdown([Self = this->shared_from_this()](const boost::system::error_code&) { Self->Finish(); });
    } else {
      if (!FBodyUnread) return Finish();
      boost::system::error_code Ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, Ec);
      Drain();
    }
  }
  void Drain() {
    auto Sink = std::make_shared<std::array<char, 16384>>();
    Lowest().async_read_some(asio::buffer(*Sink), [Self = this->shared_from_this(), Sink](const boost::system::error_code& Ec,
                                                                                          std::size_t) {
      if (Ec) return Self->Finish();
      Self->Drain();
    });
  }

  void Finish() {
    if (FClosed) return;
    FClosed = true;
    {
      // No worker writes to the socket once this is set.
      std::lock_guard L(FSendLock);
      FSocketClosed = true;
    }
    ReleaseNewSession(true);
    FRequestHeld.Reset();
    FIdleArmed = false;
    FIdleTimer.cancel();
    FSendDeadline.Cancel();
    boost::system::error_code Ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, Ec);
    Lowest().socket().close(Ec);
    FRun.RemoveConnection(this->shared_from_this());
  }

  TRuntime& FRun;  // outlives the connection's handlers (see TRuntime)
  const std::shared_ptr<TByteBudget> FBudget;  // bytes in flight on this connection
  TStream FStream;  // its executor is the connection's strand
  beast::flat_buffer FBuffer;
  std::optional<http::request_parser<TRequestBody>> FParser;
  std::string FIp;
  std::uint16_t FPort = 0;
  bool FKeepAlive = true;   // set per request
  bool FAcceptRaw = false;  // set per request
  asio::steady_timer FIdleTimer;  // the head read ahead must come within the header timeout
  TSendDeadline FSendDeadline;    // of the answer waiting for the socket
  bool FIdleArmed = false;        // FIdleTimer counts for the head being read ahead
  boost::system::error_code FParkedEc;  // how the parked head's read ended
  bool FClosed = false;
  THeldBytes FRequestHeld;             // the request body's bytes, until its answer has left
  std::shared_ptr<TSession> FSession;  // the live session the request runs in, once known
  bool FNewSession = false;            // FSession was made for this request and is held busy
  bool FBodyUnread = true;             // the request's body has not been read (yet)
  std::uint64_t FBodyLeft = 0;         // bytes of a frame body still to read (ReadFrameBody)
  std::mutex FSendLock;        // a worker's write against the socket's closing
  bool FSocketClosed = false;  // guarded by FSendLock
  // Reading ahead: Due while the answer to the request before has not left;
  // Parked when the next head arrived meanwhile and waits (FParkedEc).
  enum class TAhead { Idle, Due, Parked };
  std::atomic<TAhead> FAhead{TAhead::Idle};
  std::atomic<std::int64_t> FAnswerLeft{0};  // when the last answer read ahead of left (steady clock ticks)
};

// OpenSSL's reasons for the last failure (and clears its error queue).
std::string OpenSslReason() {
  std::string Text;
  while (const unsigned long Code = ERR_get_error()) {
    char Buffer[256];
    ERR_error_string_n(Code, Buffer, sizeof Buffer);
    if (!Text.empty()) Text += "; ";
    Text += Buffer;
  }
  return Text.empty() ? std::string("unknown error") : Text;
}

}  // namespace

void StartHttpConnection(TRuntime& Run, tcp::socket Socket) {
  const auto Strand = Socket.get_executor();
  if (Run.Tls) {
    auto Tls = std::make_shared<THttpConnection<beast::ssl_stream<beast::tcp_stream>>>(Run, std::move(Socket), *Run.Tls);
    Run.AddConnection(Tls);
    asio::post(Strand, [Tls] { Tls->Begin(); });
  } else {
    auto Plain = std::make_shared<THttpConnection<beast::tcp_stream>>(Run, std::move(Socket));
    Run.AddConnection(Plain);
    asio::post(Strand, [Plain] { Plain->Begin(); });
  }
}

std::shared_ptr<ssl::context> MakeServerTls(const std::string& CertFile, const std::string& KeyFile) {
  if (CertFile.empty() != KeyFile.empty())
    throw EArgumentError("HTTPS needs both a certificate file and a key file (" +
                         std::string(CertFile.empty() ? "the certificate" : "the key") + " is missing)");
  auto Tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* Ctx = Tls->native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(Ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(Ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cipher_list(Ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  // A key with a passphrase must fail here, not wait for someone to type it.
  SSL_CTX_set_default_passwd_cb(Ctx, [](char*, int, int, void*) { return 0; });
  if (SSL_CTX_use_certificate_chain_file(Ctx, CertFile.c_str()) != 1)
    throw EFileError("Cannot use the HTTPS certificate file " + CertFile + ": " + OpenSslReason());
  if (SSL_CTX_use_PrivateKey_file(Ctx, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw EFileError("Cannot use the HTTPS key file " + KeyFile + ": " + OpenSslReason());
  if (SSL_CTX_check_private_key(Ctx) != 1)
    throw EFileError("The HTTPS key file " + KeyFile + " does not belong to the certificate file " + CertFile);
  return Tls;
}

}  // namespace ordex::rpc::detail
