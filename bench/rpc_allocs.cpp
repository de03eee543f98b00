// Heap allocations the server makes per trivial call: an in-process server
// with a one-method class, driven by a blocking client on the main thread.
// Every operator new of the process is counted; the main thread's own are
// counted apart and left out, so the figure is the server's alone (I/O
// threads and workers). Prints allocations and bytes per call for TCP and
// HTTP (keep-alive, session named by id) and per TCP session opened (connect,
// login, one call, close).
//
// Usage: bench_rpc_allocs [calls, default 20000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/rpc/Frame.h"
#include "platform/rpc/RpcServer.h"

namespace {

std::atomic<long> GAllocs{0}, GBytes{0};
std::atomic<long> GClientAllocs{0}, GClientBytes{0};
thread_local bool TClientThread = false;
// With ORDEX_ALLOC_TRACE set, the server's allocations of one TCP call pass
// through TraceHook, where a debugger can print their stacks
// (gdb -batch -ex 'break TraceHook' -ex 'commands' -ex 'bt 16' -ex 'c' -ex 'end' -ex run --args ...).
std::atomic<bool> GTrace{false};
[[gnu::noinline]] void TraceHook() { asm volatile(""); }

void* Counted(std::size_t Size, std::size_t Align) {
  if (TClientThread) {
    GClientAllocs.fetch_add(1, std::memory_order_relaxed);
    GClientBytes.fetch_add(static_cast<long>(Size), std::memory_order_relaxed);
  } else {
    if (GTrace.load(std::memory_order_relaxed)) TraceHook();
    GAllocs.fetch_add(1, std::memory_order_relaxed);
    GBytes.fetch_add(static_cast<long>(Size), std::memory_order_relaxed);
  }
  if (Size == 0) Size = 1;
  void* P = Align > alignof(std::max_align_t) ? std::aligned_alloc(Align, (Size + Align - 1) / Align * Align)
                                              : std::malloc(Size);
  if (!P) throw std::bad_alloc();
  return P;
}

}  // namespace

void* operator new(std::size_t Size) { return Counted(Size, 0); }
void* operator new[](std::size_t Size) { return Counted(Size, 0); }
void* operator new(std::size_t Size, std::align_val_t A) { return Counted(Size, static_cast<std::size_t>(A)); }
void* operator new[](std::size_t Size, std::align_val_t A) { return Counted(Size, static_cast<std::size_t>(A)); }
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept {
  try {
    return Counted(Size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t Size, const std::nothrow_t&) noexcept {
  try {
    return Counted(Size, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* P) noexcept { std::free(P); }
void operator delete[](void* P) noexcept { std::free(P); }
void operator delete(void* P, std::size_t) noexcept { std::free(P); }
void operator delete[](void* P, std::size_t) noexcept { std::free(P); }
void operator delete(void* P, std::align_val_t) noexcept { std::free(P); }
void operator delete[](void* P, std::align_val_t) noexcept { std::free(P); }
void operator delete(void* P, std::size_t, std::align_val_t) noexcept { std::free(P); }
void operator delete[](void* P, std::size_t, std::align_val_t) noexcept { std::free(P); }

namespace {

using namespace ordex;

struct TBench {};

int ConnectTo(std::uint16_t Port) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  inet_pton(AF_INET, "127.0.0.1", &A.sin_addr);
  if (Fd < 0 || ::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
    throw std::runtime_error("cannot connect to port " + std::to_string(Port));
  const int One = 1;
  setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  return Fd;
}

// Sends Request and reads until the answer's last byte: Ends(Buffer, Size)
// says when it is complete. Text: the answer (first 4 KiB).
template <class F>
std::string Exchange(int Fd, const std::string& Request, F&& Ends) {
  if (::send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Request.size()))
    throw std::runtime_error("send failed");
  static char Buf[4096];
  std::size_t Have = 0;
  while (!Ends(Buf, Have)) {
    if (Have == sizeof Buf) throw std::runtime_error("answer too long");
    const ssize_t N = ::recv(Fd, Buf + Have, sizeof Buf - Have, 0);
    if (N <= 0) throw std::runtime_error("connection closed");
    Have += static_cast<std::size_t>(N);
  }
  return std::string(Buf, Have);
}

bool FrameComplete(const char* B, std::size_t N) {
  if (N < rpc::FramePrefixSize) return false;
  std::uint32_t Header = 0, Blobs = 0;
  std::memcpy(&Header, B + 8, 4);
  std::memcpy(&Blobs, B + 12, 4);
  return Blobs == 0 && N >= rpc::FramePrefixSize + Header;
}

bool HttpComplete(const char* B, std::size_t N) {
  const std::string_view In(B, N);
  const auto End = In.find("\r\n\r\n");
  if (End == std::string_view::npos) return false;
  const auto L = In.find("Content-Length: ");
  if (L == std::string_view::npos || L > End) return true;
  return N >= End + 4 + std::strtoull(B + L + 16, nullptr, 10);
}

const std::string Login =
    rpc::EncodeFrame(R"({"op":"login","user":"bench","password":"00000000000000000000000000000000","app":"bench"})", {});
const std::string TcpCall = rpc::EncodeFrame(R"({"op":"call","id":1,"class":"TBench","method":"Echo","args":["ping"]})", {});

std::string HttpRequest(const std::string& Extra) {
  const std::string Body = R"({"args":["ping"]})";
  return "POST /ordex/v1/TBench/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + Extra +
         "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

struct TCount {
  long Allocs, Bytes;
};
TCount Now() { return {GAllocs.load(), GBytes.load()}; }

void Report(const char* What, const TCount& Before, long Times) {
  // Give the server's threads a moment to finish what the last answer left.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const TCount After = Now();
  std::printf("%-34s %8.2f allocations %9.0f bytes\n", What, double(After.Allocs - Before.Allocs) / double(Times),
              double(After.Bytes - Before.Bytes) / double(Times));
}

int Run(long Calls) {
  rpc::TRpcServerSettings Settings;
  Settings.Address = "127.0.0.1";
  std::unique_ptr<rpc::TRpcServer> Server;
  {
    // The server's own objects are made on this thread and count as the server's.
    Server = std::make_unique<rpc::TRpcServer>(Settings);
    auto C = std::make_shared<rpc::TRpcClassOf<TBench>>("TBench");
    C->Method("Echo", {rpc::In("S", rpc::TRpcType::Text)}, rpc::TRpcType::Text,
              [](TBench&, rpc::TCall& Call) { Call.Return(Call.Text("S")); });
    Server->RegisterClass(C);
    Server->SetTcpPort(0);
    Server->AttachHttp(0);
    Server->Start();
    TClientThread = true;
  }
  std::printf("server allocations (operator new) per operation, %ld calls each\n", Calls);

  {
    const int Fd = ConnectTo(Server->BoundTcpPort());
    if (Exchange(Fd, Login, FrameComplete).find("\"ok\":true") == std::string::npos) throw std::runtime_error("login refused");
    for (int I = 0; I < 1000; ++I) Exchange(Fd, TcpCall, FrameComplete);  // warm-up
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const TCount Before = Now();
    for (long I = 0; I < Calls; ++I) Exchange(Fd, TcpCall, FrameComplete);
    Report("tcp trivial call", Before, Calls);
    if (std::getenv("ORDEX_ALLOC_TRACE")) {
      GTrace = true;
      Exchange(Fd, TcpCall, FrameComplete);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      GTrace = false;
    }
    ::close(Fd);
  }
  {
    const int Fd = ConnectTo(Server->BoundHttpPort());
    const std::string First = Exchange(
        Fd, HttpRequest("Authorization: Basic " + rpc::Base64Encode("bench:00000000000000000000000000000000") + "\r\n"),
        HttpComplete);
    const auto At = First.find("X-Ordex-Session: ");
    if (At == std::string::npos) throw std::runtime_error("HTTP login refused");
    const std::string Request = HttpRequest("X-Ordex-Session: " + First.substr(At + 17, First.find("\r\n", At) - At - 17) + "\r\n");
    for (int I = 0; I < 1000; ++I) Exchange(Fd, Request, HttpComplete);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const TCount Before = Now();
    for (long I = 0; I < Calls; ++I) Exchange(Fd, Request, HttpComplete);
    Report("http trivial call (keep-alive)", Before, Calls);
    ::close(Fd);
  }
  {
    const long Opens = std::max(100L, Calls / 50);
    const TCount Before = Now();
    for (long I = 0; I < Opens; ++I) {
      const int Fd = ConnectTo(Server->BoundTcpPort());
      Exchange(Fd, Login, FrameComplete);
      Exchange(Fd, TcpCall, FrameComplete);
      ::close(Fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Report("tcp session (login, call, close)", Before, Opens);
  }
  TClientThread = false;
  Server->Stop();
  return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
  try {
    return Run(Argc > 1 ? std::max(1000L, std::atol(Argv[1])) : 20000);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "bench_rpc_allocs: %s\n", E.what());
    return 1;
  }
}
