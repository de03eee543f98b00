// Remote-call overhead: a trivial method over loopback, through the client
// library, on an in-process server. Prints latency percentiles for one
// session, calls per second and errors for 1, 8, 64 and 512 concurrent
// sessions over TCP and over HTTP, and how calls per second scale from one
// core to all cores (the whole process, server and clients, pinned in turn).
//
// Usage: bench_rpc_latency [seconds per run, default 1] [--scaling-sessions N]
//        [--no-scaling] [--tcp-only]
//
// With --raw the server runs in a child process and a lean load generator
// drives it: one thread, non-blocking sockets, a fixed request sent again as
// soon as its answer is complete (the way redis-benchmark drives redis). It
// prints p50 for one session, calls/s for 1 and 64 sessions over TCP and
// HTTP, and the server process's own CPU time and context switches per call.
// --http-anchor HOST:PORT[/PATH] runs the same HTTP driver against another
// server (e.g. nginx serving a tiny file); --anchor-pids P,Q names its
// processes for the CPU figures. --sessions LIST replaces 1,64.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/lib/OrdexClient.h"
#include "platform/rpc/Frame.h"
#include "platform/rpc/RpcServer.h"

namespace {

using namespace ordex;
using TClock = std::chrono::steady_clock;

// Carries no state; it is only the object type the Echo method is bound to.
struct TBench {};

// Builds the class "TBench" with a single method, Echo, which takes one Text parameter "S" and
// returns it unchanged. Both the in-process server in main and the forked server in ForkServer
// register this same class, so every mode measures the same work.
std::shared_ptr<rpc::TRpcClass> BenchClass() {
  auto C = std::make_shared<rpc::TRpcClassOf<TBench>>("TBench");
  C->Method("Echo", {rpc::In("S", rpc::TRpcType::Text)}, rpc::TRpcType::Text,
            [](TBench&, rpc::TCall& Call) { Call.Return(Call.Text("S")); });
  return C;
}

// Connect and Login errors are not caught here. Throughput catches them for each session, so a
// refused login costs one session, not the whole run.
std::unique_ptr<client::TOrdexClient> NewClient(std::uint16_t Port, client::TTransport T) {
  auto C = std::make_unique<client::TOrdexClient>();
  C->Connect("127.0.0.1", Port, T);
  C->Login("bench", "00000000000000000000000000000000", "bench");
  if (T != client::TTransport::Tcp) {
    // Over HTTP the session starts with the first call and counts as reused
    // from the second; unreused ones beyond a few are ended by the server.
    for (int I = 0; I < 2; ++I) C->Call("TBench", "Echo", nlohmann::json::array({"ping"}));
  }
  return C;
}

// The first 200 calls are untimed warm-up; the next 5000 are timed one by one. After sorting, the
// percentiles are plain indexes: p50 is Micros[2500], p99 is Micros[4950] (5000 * 99 / 100) and
// max is the last element.
void Latency(std::uint16_t Port, client::TTransport T, const char* Name) {
  auto C = NewClient(Port, T);
  const nlohmann::json Args = nlohmann::json::array({"ping"});
  for (int I = 0; I < 200; ++I) C->Call("TBench", "Echo", Args);
  std::vector<double> Micros;
  for (int I = 0; I < 5000; ++I) {
    const auto T0 = TClock::now();
    C->Call("TBench", "Echo", Args);
    Micros.push_back(std::chrono::duration<double, std::micro>(TClock::now() - T0).count());
  }
  std::sort(Micros.begin(), Micros.end());
  std::printf("%-5s latency, 1 session: p50 %7.1f us  p99 %7.1f us  max %8.1f us\n", Name,
              Micros[Micros.size() / 2], Micros[Micros.size() * 99 / 100], Micros.back());
  C->Logout();
}

// One Throughput run. Errors counts both logins that failed and sessions that stopped after a
// failed call.
struct TRate {
  double CallsPerSecond = 0;
  double CpuMicrosPerCall = 0;  // user + system time of the whole process (server and clients)
  long Errors = 0;
};

// Covers every thread of the process, since RUSAGE_SELF is used. Each timeval becomes seconds: 2 s
// and 500000 us give 2.5.
double CpuSeconds() {
  rusage U{};
  getrusage(RUSAGE_SELF, &U);
  const auto Sec = [](const timeval& T) { return static_cast<double>(T.tv_sec) + T.tv_usec / 1e6; };
  return Sec(U.ru_utime) + Sec(U.ru_stime);
}

// Starts one thread per client that logged in, so sessions whose login failed simply run no calls.
// Only the first login failure and the first call failure are printed. Every thread spins until Go
// so that all of them start together.
TRate Throughput(std::uint16_t Port, client::TTransport T, int Sessions, double Seconds) {
  std::vector<std::unique_ptr<client::TOrdexClient>> Clients;
  long Errors = 0;
  for (int I = 0; I < Sessions; ++I) {
    try {
      Clients.push_back(NewClient(Port, T));
    } catch (const std::exception& E) {
      if (Errors++ == 0) std::fprintf(stderr, "login failed: %s\n", E.what());
    }
  }
  std::atomic<bool> Go{false}, Halt{false};
  std::atomic<long> Calls{0}, Failed{0};
  std::vector<std::thread> Threads;
  for (auto& C : Clients) {
    // The raw pointer stays valid because Clients outlives the threads: they are joined before any
    // Logout.
    Threads.emplace_back([&, Client = C.get()] {
      const nlohmann::json Args = nlohmann::json::array({"ping"});
      while (!Go) std::this_thread::yield();
      long Mine = 0;
      // A thread stops for good at its first failed call (the break below), so it adds nothing for
      // the rest of the run.
      while (!Halt) {
        try {
          Client->Call("TBench", "Echo", Args);
          ++Mine;
        } catch (const std::exception& E) {
          if (Failed++ == 0) std::fprintf(stderr, "call failed: %s\n", E.what());
          break;
        }
      }
      // Each thread adds its own count to the shared total only once, at the end, so the atomic
      // stays out of the call loop.
      Calls += Mine;
    });
  }
  // T0 and Cpu0 are taken before Go. Elapsed and Cpu are taken after the joins, so both include
  // the time threads need to finish the call they are in.
  const auto T0 = TClock::now();
  const double Cpu0 = CpuSeconds();
  Go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
  Halt = true;
  for (auto& Th : Threads) Th.join();
  const double Elapsed = std::chrono::duration<double>(TClock::now() - T0).count();
  const double Cpu = CpuSeconds() - Cpu0;
  for (auto& C : Clients) C->Logout();
  // For example, 640000 calls in 1.0 s elapsed with 3.2 s of CPU give 640000 calls/s and 5 us of
  // CPU per call. With no calls, CPU per call is 0 rather than a division by zero.
  return {Calls / Elapsed, Calls ? Cpu * 1e6 / static_cast<double>(Calls) : 0.0, Errors + Failed};
}

// Pins every thread of the process (and those it makes later) to CPUs 0..Count-1.
void PinProcess(unsigned Count) {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  for (unsigned C = 0; C < Count; ++C) CPU_SET(C, &Set);
  // Each directory under /proc/self/task is named by a thread id. Only threads that exist now are
  // pinned; the return value of sched_setaffinity is not checked.
  for (const auto& Task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t Tid = static_cast<pid_t>(std::atol(Task.path().filename().c_str()));
    sched_setaffinity(Tid, sizeof Set, &Set);
  }
}


// ----- The lean load generator (--raw)

// CPU time (ns) and context switches of a process, summed over its threads.
struct TProcessUse {
  double CpuNs = 0;
  double Switches = 0;
};
// Sums, over each task of each pid, the first field of schedstat (CPU time in ns) and both the
// voluntary and the nonvoluntary context-switch counts from status. A pid whose /proc directory
// cannot be opened adds nothing, because the error_code form does not throw.
TProcessUse ProcessUse(const std::vector<pid_t>& Pids) {
  TProcessUse U;
  for (const pid_t Pid : Pids) {
    std::error_code Ec;
    for (const auto& Task : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/task", Ec)) {
      std::ifstream Sched(Task.path() / "schedstat");
      double Ns = 0;
      if (Sched >> Ns) U.CpuNs += Ns;
      std::ifstream Status(Task.path() / "status");
      std::string Line;
      while (std::getline(Status, Line)) {
        // rfind(prefix, 0) == 0 is a prefix test on the line.
        if (Line.rfind("voluntary_ctxt_switches:", 0) == 0 || Line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          U.Switches += std::atof(Line.c_str() + Line.find(':') + 1);
      }
    }
  }
  return U;
}

// TCP_NODELAY sends each small request at once instead of letting Nagle hold it back. On a failed
// connect the socket is closed before the throw.
int ConnectTo(const std::string& Host, std::uint16_t Port) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (Fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  inet_pton(AF_INET, Host.c_str(), &A.sin_addr);
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
    ::close(Fd);
    throw std::runtime_error("cannot connect to " + Host + ":" + std::to_string(Port));
  }
  const int One = 1;
  setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  return Fd;
}

// Bytes of the first complete answer at the start of In, or 0 while incomplete.
std::size_t TcpAnswerSize(const std::string& In) {
  if (In.size() < rpc::FramePrefixSize) return 0;
  const auto U32 = [&](std::size_t At) {
    std::uint32_t V = 0;
    std::memcpy(&V, In.data() + At, 4);
    return V;
  };
  // As the code reads it, a frame is the fixed prefix, then a u32 header length at offset 8 and a
  // u32 blob count at offset 12 (host byte order), then one 8-byte length per blob, then the
  // header, then the blobs. With Header 40 and two blobs of 100 and 5 bytes, the size is
  // FramePrefixSize + 16 + 40 + 105.
  const std::uint32_t Header = U32(8), Blobs = U32(12);
  // The blob length table must be fully received before it can be summed.
  if (In.size() < rpc::FramePrefixSize + 8ull * Blobs) return 0;
  std::uint64_t Size = rpc::FramePrefixSize + 8ull * Blobs + Header;
  for (std::uint32_t B = 0; B < Blobs; ++B) {
    std::uint64_t L = 0;
    std::memcpy(&L, In.data() + rpc::FramePrefixSize + 8 * B, 8);
    Size += L;
  }
  return In.size() >= Size ? static_cast<std::size_t>(Size) : 0;
}
// The head is lowercased so that Content-Length matches in any case. Without that header the body
// counts as 0 bytes. A head ending at offset 120 with length 17 gives 120 + 4 + 17 = 141 bytes.
std::size_t HttpAnswerSize(const std::string& In) {
  const auto End = In.find("\r\n\r\n");
  if (End == std::string::npos) return 0;
  std::string Head = In.substr(0, End);
  for (auto& C : Head) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  const auto L = Head.find("content-length:");
  const std::size_t Body = L == std::string::npos ? 0 : std::strtoull(Head.c_str() + L + 15, nullptr, 10);
  return In.size() >= End + 4 + Body ? End + 4 + Body : 0;
}

// Sends Request on Fd and reads one whole answer (blocking); returns it.
std::string Exchange(int Fd, const std::string& Request, bool Http) {
  if (::send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Request.size()))
    throw std::runtime_error("send failed");
  std::string In;
  char Buf[4096];
  for (;;) {
    // The check runs before each recv, and on the first pass In is empty. Bytes past the first
    // whole answer are dropped by the substr.
    const std::size_t Size = Http ? HttpAnswerSize(In) : TcpAnswerSize(In);
    if (Size) return In.substr(0, Size);
    const ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
    if (N <= 0) throw std::runtime_error("connection closed");
    In.append(Buf, static_cast<std::size_t>(N));
  }
}

// Ordex false means a foreign server: the plain request is sent with no login and no session
// header.
struct TTarget {
  bool Http = false;
  std::string Host = "127.0.0.1";
  std::uint16_t Port = 0;
  std::string Path = "/ordex/v1/TBench/Echo";
  bool Ordex = true;  // our server: log in first
};

// Extra must be whole header lines, each ending in CRLF. The fixed body is 17 bytes, so
// Content-Length is always 17.
std::string HttpRequest(const TTarget& T, const std::string& Extra) {
  const std::string Body = "{\"args\":[\"ping\"]}";
  return "POST " + T.Path + " HTTP/1.1\r\nHost: " + T.Host + "\r\nContent-Type: application/json\r\n" + Extra +
         "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

// A connection ready for the fixed request: logged in (TCP) or with a reused
// session id (HTTP); returns the request to repeat.
std::string OpenSession(const TTarget& T, int Fd) {
  // TCP: a login frame is accepted only when the answer contains "ok":true. The call frame
  // returned is then repeated unchanged, id included.
  if (!T.Http) {
    const std::string Login =
        rpc::EncodeFrame(R"({"op":"login","user":"bench","password":"00000000000000000000000000000000","app":"bench"})", {});
    if (Exchange(Fd, Login, false).find("\"ok\":true") == std::string::npos) throw std::runtime_error("login refused");
    return rpc::EncodeFrame(R"({"op":"call","id":1,"class":"TBench","method":"Echo","args":["ping"]})", {});
  }
  if (!T.Ordex) return HttpRequest(T, "");
  // The first request logs in with Basic authorization. The server's answer must have status 200
  // and carry an X-Ordex-Session header, which is matched case-sensitively here.
  const std::string First = Exchange(
      Fd, HttpRequest(T, "Authorization: Basic " + rpc::Base64Encode("bench:00000000000000000000000000000000") + "\r\n"),
      true);
  const auto At = First.find("X-Ordex-Session: ");
  if (First.rfind("HTTP/1.1 200", 0) != 0 || At == std::string::npos) throw std::runtime_error("HTTP login refused");
  // The 17 is the length of "X-Ordex-Session: ". The id runs from there to the end of that header
  // line.
  const std::string Id = First.substr(At + 17, First.find("\r\n", At) - At - 17);
  const std::string Request = HttpRequest(T, "X-Ordex-Session: " + Id + "\r\n");
  Exchange(Fd, Request, true);  // the session counts as reused from here
  return Request;
}

struct TRawRate {
  double CallsPerSecond = 0;
  double P50 = 0, P99 = 0;  // microseconds
  long Errors = 0;
};

// Sessions connections, each repeating its request for Seconds; one thread.
TRawRate RawRun(const TTarget& T, int Sessions, double Seconds) {
  struct TConn {
    int Fd = -1;
    std::string Request, In;
    TClock::time_point Sent;
  };
  std::vector<TConn> Conns(static_cast<std::size_t>(Sessions));
  TRawRate R;
  const int Ep = epoll_create1(0);
  for (std::size_t I = 0; I < Conns.size(); ++I) {
    Conns[I].Fd = ConnectTo(T.Host, T.Port);
    Conns[I].Request = OpenSession(T, Conns[I].Fd);
    epoll_event E{};
    E.events = EPOLLIN;
    E.data.u64 = I;
    epoll_ctl(Ep, EPOLL_CTL_ADD, Conns[I].Fd, &E);
  }
  std::vector<double> Micros;
  // 1 << 20 (1048576) latencies are reserved so that most runs do not reallocate inside the timed
  // loop.
  Micros.reserve(1 << 20);
  // A short send is counted as an error and not retried; the connection then waits for an answer
  // that may never come.
  const auto Send = [&](TConn& C) {
    C.Sent = TClock::now();
    if (::send(C.Fd, C.Request.data(), C.Request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(C.Request.size()))
      ++R.Errors;
  };
  const auto T0 = TClock::now();
  const auto Stop = T0 + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(Seconds));
  for (auto& C : Conns) Send(C);
  long Calls = 0;
  std::vector<epoll_event> Events(Conns.size());
  char Buf[65536];
  std::size_t Open = Conns.size();
  // The loop ends when every connection has been removed, or when epoll_wait fails or sees nothing
  // for 1000 ms.
  while (Open > 0) {
    const int N = epoll_wait(Ep, Events.data(), static_cast<int>(Events.size()), 1000);
    if (N <= 0) break;
    // One timestamp serves all events of this wakeup, so latencies are slightly coarsened under
    // load.
    const auto Now = TClock::now();
    for (int E = 0; E < N; ++E) {
      TConn& C = Conns[Events[E].data.u64];
      const ssize_t Got = ::recv(C.Fd, Buf, sizeof Buf, 0);
      if (Got <= 0) {
        ++R.Errors;
        epoll_ctl(Ep, EPOLL_CTL_DEL, C.Fd, nullptr);
        --Open;
        continue;
      }
      C.In.append(Buf, static_cast<std::size_t>(Got));
      // Each connection has only one request outstanding, so at most one answer is taken per read.
      // Erasing it keeps any surplus bytes for the next one.
      const std::size_t Size = T.Http ? HttpAnswerSize(C.In) : TcpAnswerSize(C.In);
      if (!Size) continue;
      // Success means status 200 for HTTP, or a frame containing "op":"result" for TCP.
      const bool Ok = T.Http ? C.In.rfind("HTTP/1.1 200", 0) == 0 : C.In.find("\"op\":\"result\"") != std::string::npos;
      if (!Ok) ++R.Errors;
      C.In.erase(0, Size);
      ++Calls;
      Micros.push_back(std::chrono::duration<double, std::micro>(Now - C.Sent).count());
      // After Stop, a connection leaves the set once its last answer has arrived, so every request
      // sent is awaited and Elapsed includes this drain.
      if (Now < Stop) {
        Send(C);
      } else {
        epoll_ctl(Ep, EPOLL_CTL_DEL, C.Fd, nullptr);
        --Open;
      }
    }
  }
  const double Elapsed = std::chrono::duration<double>(TClock::now() - T0).count();
  ::close(Ep);
  for (auto& C : Conns) ::close(C.Fd);
  R.CallsPerSecond = static_cast<double>(Calls) / Elapsed;
  if (!Micros.empty()) {
    std::sort(Micros.begin(), Micros.end());
    // Same index percentiles as Latency. They stay 0 when no answer arrived.
    R.P50 = Micros[Micros.size() / 2];
    R.P99 = Micros[Micros.size() * 99 / 100];
  }
  return R;
}

// Runs the lean generator against Target for each session count and prints
// one line each, with the CPU and context switches of Pids per call.
long RawReport(const char* Name, const TTarget& Target, const std::vector<pid_t>& Pids,
               const std::vector<int>& SessionCounts, double Seconds) {
  long Errors = 0;
  for (const int N : SessionCounts) {
    // U0 is read before RawRun, so the CPU figures also include connecting and logging in each
    // session.
    const TProcessUse U0 = ProcessUse(Pids);
    TRawRate R;
    try {
      R = RawRun(Target, N, Seconds);
    } catch (const std::exception& E) {
      std::fprintf(stderr, "%s: %s\n", Name, E.what());
      // A run that throws counts as one error and prints no line.
      ++Errors;
      continue;
    }
    const TProcessUse U1 = ProcessUse(Pids);
    // The call count is rebuilt from the rate and the requested seconds. Because Elapsed slightly
    // exceeds Seconds, it is an estimate. Example: 200000 calls/s over 1 s with 1.2e9 ns of server
    // CPU gives 6 us per call.
    const double Calls = R.CallsPerSecond * Seconds;
    std::printf("%-6s %3d sessions: %9.0f calls/s  p50 %6.1f us  p99 %7.1f us", Name, N, R.CallsPerSecond, R.P50, R.P99);
    if (!Pids.empty() && Calls > 0)
      std::printf("  server %5.2f us CPU/call  %4.2f switches/call", (U1.CpuNs - U0.CpuNs) / 1e3 / Calls,
                  (U1.Switches - U0.Switches) / Calls);
    std::printf("  errors %ld\n", R.Errors);
    std::fflush(stdout);
    Errors += R.Errors;
  }
  return Errors;
}

// The server in a child process (made before any thread exists): returns its
// pid and writes its ports; it stops when StopFd's other end closes.
pid_t ForkServer(std::uint16_t& TcpPort, std::uint16_t& HttpPort, int& StopFd, std::size_t Workers) {
  int Ports[2], Stop[2];
  // Ports carries the two u16 ports from child to parent. For Stop, the parent keeps the write end
  // and the child reads until end of file.
  if (pipe(Ports) != 0 || pipe(Stop) != 0) throw std::runtime_error("pipe failed");
  const pid_t Pid = fork();
  if (Pid < 0) throw std::runtime_error("fork failed");
  // The child closes the ends it does not use, so its read on Stop sees end of file as soon as the
  // parent closes StopFd or exits.
  if (Pid == 0) {
    ::close(Ports[0]);
    ::close(Stop[1]);
    rpc::TRpcServerSettings Settings;
    Settings.Address = "127.0.0.1";
    Settings.Workers = Workers;
    // ORDEX_BENCH_SPIN_US and ORDEX_BENCH_IO_THREADS override the worker spin and the I/O thread
    // count, but only for the forked server.
    if (const char* Spin = std::getenv("ORDEX_BENCH_SPIN_US")) Settings.WorkerSpin = std::chrono::microseconds(std::atoi(Spin));
    if (const char* Io = std::getenv("ORDEX_BENCH_IO_THREADS")) Settings.IoThreads = static_cast<std::size_t>(std::atoi(Io));
    rpc::TRpcServer Server(Settings);
    Server.RegisterClass(BenchClass());
    Server.SetTcpPort(0);
    Server.AttachHttp(0);
    Server.Start();
    const std::uint16_t P[2] = {Server.BoundTcpPort(), Server.BoundHttpPort()};
    // If the child cannot report its ports, it exits; the parent's short read then throws.
    if (::write(Ports[1], P, sizeof P) != sizeof P) _exit(1);
    char C;
    // read returns 0 at end of file and -1 on error, and either ends the wait.
    while (::read(Stop[0], &C, 1) > 0) {
    }
    Server.Stop();
    // _exit skips the atexit handlers and static destructors the child inherited from the parent.
    _exit(0);
  }
  ::close(Ports[1]);
  ::close(Stop[0]);
  std::uint16_t P[2] = {0, 0};
  if (::read(Ports[0], P, sizeof P) != sizeof P) throw std::runtime_error("the server did not start");
  ::close(Ports[0]);
  TcpPort = P[0];
  HttpPort = P[1];
  StopFd = Stop[1];
  return Pid;
}

int RawMain(double Seconds, const std::vector<int>& SessionCounts, const std::string& Anchor,
            const std::vector<pid_t>& AnchorPids, bool TcpOnly, std::size_t Workers) {
  std::uint16_t TcpPort = 0, HttpPort = 0;
  int StopFd = -1;
  const pid_t Server = ForkServer(TcpPort, HttpPort, StopFd, Workers);
  std::printf("server pid %d (own process), TCP %u, HTTP %u\n", Server, TcpPort, HttpPort);
  long Errors = 0;
  TTarget Tcp;
  Tcp.Port = TcpPort;
  Errors += RawReport("tcp", Tcp, {Server}, SessionCounts, Seconds);
  if (!TcpOnly) {
    TTarget Http;
    Http.Http = true;
    Http.Port = HttpPort;
    Errors += RawReport("http", Http, {Server}, SessionCounts, Seconds);
  }
  if (!Anchor.empty()) {
    TTarget A;
    A.Http = true;
    A.Ordex = false;
    const auto Colon = Anchor.find(':');
    const auto Slash = Anchor.find('/');
    A.Host = Anchor.substr(0, Colon);
    A.Port = static_cast<std::uint16_t>(std::atoi(Anchor.c_str() + Colon + 1));
    if (Slash != std::string::npos) A.Path = Anchor.substr(Slash);
    Errors += RawReport("anchor", A, AnchorPids, SessionCounts, Seconds);
  }
  ::close(StopFd);
  int Status = 0;
  waitpid(Server, &Status, 0);
  return Errors ? 1 : 0;
}
}  // namespace

int main(int Argc, char** Argv) {
  double Seconds = 1.0;
  int ScalingSessions = 64;
  bool Scaling = true, TcpOnly = false, Raw = false;
  std::vector<int> SessionCounts = {1, 64};
  std::string Anchor;
  std::vector<pid_t> AnchorPids;
  std::size_t Workers = 0;
  // Parses a comma-separated list with atoi: "1,64" gives {1, 64}, and an item that is not a
  // number gives 0.
  const auto List = [](const char* Text) {
    std::vector<int> Out;
    std::stringstream In(Text);
    std::string Item;
    while (std::getline(In, Item, ',')) Out.push_back(std::atoi(Item.c_str()));
    return Out;
  };
  // Any argument that is not a known flag is read as the seconds per run, with a minimum of 0.1.
  for (int I = 1; I < Argc; ++I) {
    if (!std::strcmp(Argv[I], "--raw"))
      Raw = true;
    else if (!std::strcmp(Argv[I], "--sessions") && I + 1 < Argc)
      SessionCounts = List(Argv[++I]);
    else if (!std::strcmp(Argv[I], "--http-anchor") && I + 1 < Argc)
      Anchor = Argv[++I];
    else if (!std::strcmp(Argv[I], "--anchor-pids") && I + 1 < Argc)
      for (const int P : List(Argv[++I])) AnchorPids.push_back(P);
    else if (!std::strcmp(Argv[I], "--workers") && I + 1 < Argc)
      Workers = static_cast<std::size_t>(std::atoi(Argv[++I]));
    else if (!std::strcmp(Argv[I], "--scaling-sessions") && I + 1 < Argc)
      ScalingSessions = std::max(1, std::atoi(Argv[++I]));
    else if (!std::strcmp(Argv[I], "--no-scaling"))
      Scaling = false;
    else if (!std::strcmp(Argv[I], "--tcp-only"))
      TcpOnly = true;
    else
      Seconds = std::max(0.1, std::atof(Argv[I]));
  }
  // Raw mode returns before the in-process server starts, so the fork in ForkServer happens while
  // the process has one thread.
  if (Raw) {
    try {
      return RawMain(Seconds, SessionCounts, Anchor, AnchorPids, TcpOnly, Workers);
    } catch (const std::exception& E) {
      std::fprintf(stderr, "%s\n", E.what());
      return 1;
    }
  }
  // hardware_concurrency may return 0; Cores is then 1, which skips the scaling run.
  const unsigned Cores = std::max(1u, std::thread::hardware_concurrency());
  rpc::TRpcServerSettings Settings;
  Settings.Workers = Workers;
  Settings.Address = "127.0.0.1";
  rpc::TRpcServer Server(Settings);
  Server.RegisterClass(BenchClass());
  Server.SetTcpPort(0);
  Server.AttachHttp(0);
  Server.Start();
  // Prints IoThreads as set in Settings, not the count the server actually chose.
  std::printf("server: %zu I/O threads (0 = one per core), default worker pool, %u cores\n", Settings.IoThreads, Cores);
  long TotalErrors = 0;
  for (const auto& [T, Name] : {std::pair{client::TTransport::Tcp, "tcp"}, std::pair{client::TTransport::Http, "http"}}) {
    if (TcpOnly && T != client::TTransport::Tcp) continue;
    const auto Port = T == client::TTransport::Tcp ? Server.BoundTcpPort() : Server.BoundHttpPort();
    Latency(Port, T, Name);
    for (const int N : {1, 8, 64, 512}) {
      const TRate R = Throughput(Port, T, N, Seconds);
      TotalErrors += R.Errors;
      std::printf("%-5s %4d sessions: %9.0f calls/s  %6.1f us CPU/call  errors %ld\n", Name, N, R.CallsPerSecond,
                  R.CpuMicrosPerCall, R.Errors);
    }
  }
  // The whole process, server threads included, is pinned to CPU 0 for one run and then to CPUs
  // 0..Cores-1 for the next. The client threads of each run are created after pinning and inherit
  // the mask. For example, 50000 and 300000 calls/s give a ratio of 6.00.
  if (Scaling && Cores > 1) {
    PinProcess(1);
    const TRate One = Throughput(Server.BoundTcpPort(), client::TTransport::Tcp, ScalingSessions, Seconds);
    PinProcess(Cores);
    const TRate All = Throughput(Server.BoundTcpPort(), client::TTransport::Tcp, ScalingSessions, Seconds);
    TotalErrors += One.Errors + All.Errors;
    std::printf("tcp   %4d sessions, whole process on 1 core: %9.0f calls/s; on %u cores: %9.0f calls/s; ratio %.2f\n",
                ScalingSessions, One.CallsPerSecond, Cores, All.CallsPerSecond,
                One.CallsPerSecond > 0 ? All.CallsPerSecond / One.CallsPerSecond : 0.0);
  }
  Server.Stop();
  // The exit status is 1 when any run had a failed login or call.
  return TotalErrors ? 1 : 0;
}
