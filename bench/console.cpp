// The console under load: 512 sessions log in and out against the console's
// own server (offscreen), and the console's memory is set against ordexd's.
//   bench_console [--sessions N]
// Prints: the time until the sessions table shows all N rows, the time until
// it is empty again, the longest stall of the UI thread (gaps between ticks of
// a 2 ms timer) and the resident memory of ordex-console and of ordexd, each
// run as its own process with N logged-in TCP sessions.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchServer.h"
#include "bench/support/BenchSupport.h"
#include "common/qxversion.h"
#include "console/SessionsGrid.h"
#include "console/fmOrdexServerMain.h"
#include "console/frmQxServer.h"
#include "schema/OrdexSchema.h"

namespace {

using namespace ordex;
using namespace ordex::bench;
namespace fs = std::filesystem;
using TConsoleFrame = ordex::console::TfrmQxServers;

const std::string Password = "bench-pw";

// More descriptors: both ends of every connection may live in this process.
void RaiseFileLimit() {
  rlimit L{};
  if (getrlimit(RLIMIT_NOFILE, &L) == 0 && L.rlim_cur < L.rlim_max) {
    L.rlim_cur = L.rlim_max;
    setrlimit(RLIMIT_NOFILE, &L);
  }
}

void MakeStore(const fs::path& Dir) {
  fs::create_directories(Dir / "files");
  db::TConnection Conn;
  OpenNewStore(Conn, (Dir / "ordex.db").string(), Tqxversion().Version());
  schema::CreateAdministrator(Conn, "bench", Password);
}

std::int64_t RssKiB(pid_t Pid) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind("VmRSS:", 0) == 0) return std::atoll(Line.c_str() + 6);
  return 0;
}

// A loopback port that was free a moment ago.
std::uint16_t FreePort() {
  const int S = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof A;
  std::uint16_t Port = 0;
  if (bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
      getsockname(S, reinterpret_cast<sockaddr*>(&A), &Len) == 0)
    Port = ntohs(A.sin_port);
  close(S);
  return Port;
}

// N clients logged in over TCP on Port.
std::vector<std::unique_ptr<client::TOrdexClient>> LogIn(std::uint16_t Port, int N) {
  std::vector<std::unique_ptr<client::TOrdexClient>> Clients;
  for (int I = 0; I < N; ++I)
    Clients.push_back(ConnectClient(Port, client::TTransport::Tcp, "bench", MD5Hex(Password), "bench_console"));
  return Clients;
}

// Phase 1: the console in this process.
void MeasureTable(int N) {
  TTempDir Dir("ordex-console-bench");
  MakeStore(Dir.Path());
  SetAppFileNameForTesting((Dir.Path() / "ordex-console").string());
  WriteServerSettings(ProgramSettingsFile(), Dir.Path(), "0", "");
  SetLogSink([](TLogLevel Level, const std::string& Line) {
    if (Level >= TLogLevel::Warning) std::fprintf(stderr, "console: %s\n", Line.c_str());
  });
  Tqxroot Root;
  SetQxroot(&Root);
  Root.Init();
  {
    auto* Main = new console::TfmOrdexServerMains(nullptr, true);
    Main->setAttribute(Qt::WA_DeleteOnClose, false);
    Main->show();
    TConsoleFrame& F = Main->Frame();
    const std::uint16_t Port = F.Core().dmQxServers().QxDSServer.BoundTcpPort();

    // The window is drawn for the first time (fonts, style) before measuring.
    QElapsedTimer Clock;
    Clock.start();
    while (Clock.elapsed() < 500) QApplication::processEvents(QEventLoop::AllEvents, 5);
    // UI stalls: the longest gap between ticks of a 2 ms timer.
    Clock.restart();
    qint64 LastTick = 0, LongestStall = 0;
    QTimer Tick;
    Tick.setInterval(2);
    QObject::connect(&Tick, &QTimer::timeout, [&] {
      const qint64 Now = Clock.elapsed();
      LongestStall = std::max(LongestStall, Now - LastTick);
      LastTick = Now;
    });
    Tick.start();

    std::vector<std::unique_ptr<client::TOrdexClient>> Clients;
    const qint64 LoginStart = Clock.elapsed();
    qint64 LoginsDone = 0;
    std::thread Worker([&] {
      Clients = LogIn(Port, N);
      LoginsDone = 1;
    });
    while (F.meSession->SessionCount() < N && Clock.elapsed() - LoginStart < 60000)
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    const qint64 Shown = Clock.elapsed() - LoginStart;
    Worker.join();
    const qint64 LogoutStart = Clock.elapsed();
    std::thread Closer([&] { Clients.clear(); });
    while (F.meSession->SessionCount() > 0 && Clock.elapsed() - LogoutStart < 60000)
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    const qint64 Gone = Clock.elapsed() - LogoutStart;
    Closer.join();
    Tick.stop();
    std::printf("sessions: %d\n", N);
    std::printf("table shows all rows after logins began: %lld ms (target 1000 ms)\n", static_cast<long long>(Shown));
    std::printf("table empty after logouts began:         %lld ms\n", static_cast<long long>(Gone));
    std::printf("longest UI-thread stall:                 %lld ms (target 50 ms)\n",
                static_cast<long long>(LongestStall));
    delete Main;
  }
  SetQxroot(nullptr);
  SetAppFileNameForTesting({});
  SetLogSink({});
}

// Phase 2: a server program in its own folder with N sessions; its resident memory.
std::int64_t ProgramMemory(const std::string& Program, int N) {
  TTempDir Dir("ordex-console-bench");
  MakeStore(Dir.Path());
  const fs::path Copy = Dir.Path() / fs::path(Program).filename();
  fs::copy_file(Program, Copy);
  const std::uint16_t Port = FreePort();
  const TSettingsFile File((Dir.Path() / (Copy.filename().string() + ".ini")).string());
  WriteServerSettings(File, Dir.Path(), std::to_string(Port), "");
  const pid_t Pid = fork();
  if (Pid == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int Null = open("/dev/null", O_WRONLY);
    dup2(Null, 1);
    dup2(Null, 2);
    execl(Copy.c_str(), Copy.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<std::unique_ptr<client::TOrdexClient>> Clients;
  for (int Try = 0; Try < 100 && Clients.empty(); ++Try) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      Clients = LogIn(Port, N);
    } catch (const std::exception&) {
      Clients.clear();
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the console has drained and drawn
  const std::int64_t Rss = Clients.empty() ? 0 : RssKiB(Pid);
  Clients.clear();
  kill(Pid, SIGTERM);
  int Status = 0;
  waitpid(Pid, &Status, 0);
  return Rss;
}

}  // namespace

int main(int argc, char** argv) {
  RaiseFileLimit();
  int N = 512;
  return BenchMain("bench_console", "bench_console [--sessions N]", [&] {
    ForEachOption(argc, argv, [&](const std::string& Name, const std::string& Value) {
      if (Name == "--sessions") N = static_cast<int>(ParseLong(Value, 1, 4096, Name));
      else throw TUsageError("unknown option " + Name);
    });
    int QtArgc = 1;
    char* QtArgv[] = {argv[0], nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication App(QtArgc, QtArgv);
    MeasureTable(N);
    const std::int64_t Console = ProgramMemory(ORDEX_CONSOLE_PROGRAM, N);
    const std::int64_t Server = ProgramMemory(ORDEXD_PROGRAM, N);
    std::printf("resident memory at %d sessions: ordex-console %lld KiB, ordexd %lld KiB, difference %lld KiB\n", N,
                static_cast<long long>(Console), static_cast<long long>(Server),
                static_cast<long long>(Console - Server));
    return 0;
  });
}
