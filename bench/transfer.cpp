// Transfer rates of one large content through the real server, in process on
// free loopback ports with a temporary SQLite store:
//   - upload: NewChange, PutBigFileToServer in 1 MiB chunks, EndChange;
//   - download: GetFileSizeServer, then GetFilePart in 1 MiB ranges;
// each over TCP and over HTTP (keep-alive, Accept: application/octet-stream),
// every byte compared with what was sent. For comparison: the disk write rate
// of the same size (1 MiB blocks, fsync at the end) and, when ORDEX_NGINX_URL
// names that written file on a local nginx, the same 1 MiB ranges fetched from
// it with HTTP Range requests over one keep-alive connection.
//
// Also: the same with several chunks or ranges in flight on one connection
// (--depth), the download over four connections at once (service
// and nginx), and `dd bs=1M conv=fsync` copying the disk-test file (the upload
// anchor: the same bytes written and synced by the system's tool). At the end,
// --rounds times: dd once more, then the pipelined upload over each transport,
// so that the anchor is taken beside each upload; the ratios' verdict takes
// the median of those rounds.
//
// The content is made once, before anything is timed; the client sends its
// chunks from it and compares the downloads with it, without copies.
//
//   bench_transfer [--mib 1024] [--disk-dir DIR] [--depth 4] [--rounds 3]
//
// --disk-dir: where the disk-write test file "ordex-transfer.bin" is written
// and left (the folder nginx serves); by default a temporary folder.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "bench/support/BenchServer.h"
#include "bench/support/BenchSupport.h"
#include "client/lib/OrdexClient.h"
#include "client/lib/OrdexTransfer.h"
#include "common/qxBase.h"
#include "common/qxError.h"
#include "common/qxversion.h"
#include "platform/db/Db.h"
#include "schema/OrdexSchema.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace ordex;
using nlohmann::json;
using bench::ServerClass;
using bench::TClock;
using bench::TextOf;
using bench::TUsageError;
using client::TTransport;

constexpr std::size_t Chunk = 1048576;
constexpr const char* FileID = "bigfile";
constexpr const char* DiskFileName = "ordex-transfer.bin";

constexpr int Connections = 4;  // the parallel download

struct TOptions {
  std::int64_t MiB = 1024;
  std::string DiskDir;
  std::int64_t Depth = 4;
  std::vector<TTransport> Transports{TTransport::Tcp, TTransport::Http};
  bool UploadOnly = false;  // --steps upload
  std::int64_t Rounds = 3;  // dd and the uploads once more, interleaved
};

constexpr const char* Usage =
    "usage: bench_transfer [--mib 1024] [--disk-dir DIR] [--depth 4] [--transport tcp|http|both] [--steps all|upload]\n"
    "                      [--rounds 3]\n"
    "  --mib       size of the content in MiB (1..65536)\n"
    "  --rounds    rounds of dd beside the pipelined uploads at the end, for the median ratio (0..20)\n"
    "  --depth     chunks or ranges in flight in the pipelined runs, both transports (1..64)\n"
    "  --transport the transports to run (default both, TCP first)\n"
    "  --steps     upload: the disk anchors and the uploads only (no downloads, no nginx)\n"
    "  --disk-dir  folder of the disk-write test file ordex-transfer.bin (kept); default a temporary one\n"
    "environment: ORDEX_NGINX_URL=http://127.0.0.1:PORT/ordex-transfer.bin fetches that file from nginx too\n";

TOptions ParseArgs(int Argc, char** Argv) {
  TOptions O;
  bench::ForEachOption(Argc, Argv, [&O](const std::string& A, const std::string& V) {
    if (A == "--mib") {
      O.MiB = bench::ParseLong(V, 1, 65536, "--mib");
    } else if (A == "--depth") {
      O.Depth = bench::ParseLong(V, 1, 64, "--depth");
    } else if (A == "--rounds") {
      O.Rounds = bench::ParseLong(V, 0, 20, "--rounds");
    } else if (A == "--disk-dir") {
      O.DiskDir = V;
    } else if (A == "--transport") {
      if (V == "tcp") O.Transports = {TTransport::Tcp};
      else if (V == "http") O.Transports = {TTransport::Http};
      else if (V == "both") O.Transports = {TTransport::Tcp, TTransport::Http};
      else throw TUsageError("--transport takes tcp, http or both");
    } else if (A == "--steps") {
      if (V != "all" && V != "upload") throw TUsageError("--steps takes all or upload");
      O.UploadOnly = V == "upload";
    } else {
      throw TUsageError("unknown argument " + A);
    }
  });
  return O;
}

// CPU seconds of the whole process, and of the calling thread.
double CpuSeconds(clockid_t Clock) {
  timespec T{};
  ::clock_gettime(Clock, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

// CPU time of the in-process server: the whole process less the calling
// (client) thread, from construction on.
class TServerCpu {
 public:
  TServerCpu() : FStart(Now()), FClientStart(CpuSeconds(CLOCK_THREAD_CPUTIME_ID)) {}
  double Seconds() const { return Now() - FStart; }
  double ClientSeconds() const { return CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - FClientStart; }

 private:
  static double Now() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }
  double FStart, FClientStart;
};

double Rate(std::int64_t Bytes, double Seconds) { return static_cast<double>(Bytes) / 1048576.0 / Seconds; }

// ---------------------------------------------------------------------------
// Resources

// The content, made once in memory: chunk I is one of 16 random 1 MiB blocks
// with I stamped into its first bytes, so that every chunk differs.
class TContent {
 public:
  explicit TContent(std::int64_t Size) : FBytes(static_cast<std::size_t>(Size), '\0') {
    std::mt19937_64 Gen(20240307);
    std::array<std::string, 16> Pool;
    for (auto& B : Pool) {
      B.resize(Chunk);
      for (std::size_t I = 0; I < Chunk; I += 8) {
        const std::uint64_t V = Gen();
        std::memcpy(B.data() + I, &V, 8);
      }
    }
    for (std::int64_t I = 0; I < Chunks(); ++I) {
      char* Out = FBytes.data() + static_cast<std::size_t>(I) * Chunk;
      const std::size_t Len = ChunkOf(I).size();
      std::memcpy(Out, Pool[static_cast<std::size_t>(I) % Pool.size()].data(), Len);
      std::memcpy(Out, &I, std::min(sizeof I, Len));
    }
  }
  std::int64_t Size() const noexcept { return static_cast<std::int64_t>(FBytes.size()); }
  std::int64_t Chunks() const noexcept { return (Size() + static_cast<std::int64_t>(Chunk) - 1) / static_cast<std::int64_t>(Chunk); }
  // Chunk I (shorter at the end).
  std::string_view ChunkOf(std::int64_t I) const {
    return std::string_view(FBytes).substr(static_cast<std::size_t>(I) * Chunk, Chunk);
  }
  // The MD5 of the whole content, lower-case hex.
  std::string Digest() const {
    client::TMd5 Md5;
    Md5.Update(FBytes);
    return Md5.FinalHex();
  }

 private:
  std::string FBytes;
};

// ---------------------------------------------------------------------------
// The store of the server: an administrator, one folder and one file row.

void SeedStore(const std::string& DbFile) {
  db::TConnection Conn;
  bench::OpenNewStore(Conn, DbFile, Tqxversion().Version());
  schema::CreateAdministrator(Conn, "admin", "secret");
  Conn.ExecSQL("INSERT INTO oxTree (treeid, treename, parent_treeid, ccount, kolrights, del) "
               "VALUES ('top', 'Файлы', '0', 0, 0, 0)");
  Conn.ExecSQL("INSERT INTO oxFiles (fileid, treeid, filename, fileext, size_file, count_history, del) "
               "VALUES ('bigfile', 'top', 'большой', 'bin', 0, 0, 0)");
}

// ---------------------------------------------------------------------------
// Transfers through the service

std::unique_ptr<client::TOrdexClient> Connect(std::uint16_t Port, TTransport T) {
  const std::string Md5 = MD5Hex("secret");
  auto C = bench::ConnectClient(Port, T, "admin", Md5, "bench_transfer");
  C->Call(ServerClass, "Hello", json::array({json{{"Login", "admin"}, {"PasswdMd5", Md5}}.dump()}));
  return C;
}

// Stores the content as a new version; returns the seconds taken.
double Upload(client::TOrdexClient& C, const TContent& Content, const std::string& Digest) {
  const json Version = bench::NewVersion(FileID, "admin", Digest, Content.Size());
  const auto T0 = TClock::now();
  C.Call(ServerClass, "NewChange", json::array({Version.dump()}));
  std::int64_t Sent = 0;
  for (std::int64_t I = 0; I < Content.Chunks(); ++I) {
    const std::string_view Bytes = Content.ChunkOf(I);
    Sent += static_cast<std::int64_t>(Bytes.size());
    C.Send(ServerClass, "PutBigFileToServer",
           json::array({FileID, {{"$blob", 0}}, std::to_string(Content.Size()), I == 0 ? "Start" : "Next"}),
           std::span<const std::string_view>(&Bytes, 1));
    client::TReply R = C.Receive();
    if (!R.Ok) throw EStreamError("PutBigFileToServer: " + R.Error);
    if (TextOf(R.Result) != std::to_string(Sent))
      throw EStreamError("the server holds " + TextOf(R.Result) + " bytes after " + std::to_string(Sent) + " were sent");
  }
  C.Call(ServerClass, "EndChange", json::array({Version.dump()}));
  return bench::SecondsSince(T0);
}

// Fetches the content in 1 MiB ranges with Fetch(From, To) and compares every byte; returns the seconds taken.
template <typename TFetch>
double Download(const TContent& Content, TFetch&& Fetch) {
  const auto T0 = TClock::now();
  for (std::int64_t I = 0; I < Content.Chunks(); ++I) {
    const std::int64_t From = I * static_cast<std::int64_t>(Chunk);
    const std::int64_t To = std::min(Content.Size(), From + static_cast<std::int64_t>(Chunk)) - 1;
    const std::string Got = Fetch(From, To);
    if (Got != Content.ChunkOf(I))
      throw EStreamError("range " + std::to_string(From) + "-" + std::to_string(To) + " differs (" +
                         std::to_string(Got.size()) + " bytes)");
  }
  return bench::SecondsSince(T0);
}

double DownloadService(client::TOrdexClient& C, const TContent& Content) {
  const auto T0 = TClock::now();
  const std::string Size = TextOf(C.Call(ServerClass, "GetFileSizeServer", json::array({FileID})));
  if (Size != std::to_string(Content.Size())) throw EStreamError("stored size " + Size);
  return bench::SecondsSince(T0) + Download(Content, [&](std::int64_t From, std::int64_t To) {
           auto R = C.Call(ServerClass, "GetFilePart", json::array({FileID, From, To}));
           return bench::TakeBlob(R, "GetFilePart");
         });
}

// Upload with Depth chunks in flight (over HTTP pipelined requests); returns the seconds taken.
double UploadPipelined(client::TOrdexClient& C, const TContent& Content, const std::string& Digest, std::int64_t Depth) {
  const json Version = bench::NewVersion(FileID, "admin", Digest, Content.Size());
  const auto T0 = TClock::now();
  C.Call(ServerClass, "NewChange", json::array({Version.dump()}));
  std::int64_t Sent = 0, Answered = 0, Confirmed = 0;
  while (Answered < Content.Chunks()) {
    for (; Sent < Content.Chunks() && Sent - Answered < Depth; ++Sent) {
      const std::string_view Bytes = Content.ChunkOf(Sent);
      C.Send(ServerClass, "PutBigFileToServer",
             json::array({FileID, {{"$blob", 0}}, std::to_string(Content.Size()), Sent == 0 ? "Start" : "Next"}),
             std::span<const std::string_view>(&Bytes, 1));
    }
    client::TReply R = C.Receive();
    if (!R.Ok) throw EStreamError("PutBigFileToServer: " + R.Error);
    Confirmed = std::min(Content.Size(), (Answered + 1) * static_cast<std::int64_t>(Chunk));
    if (TextOf(R.Result) != std::to_string(Confirmed))
      throw EStreamError("the server holds " + TextOf(R.Result) + " bytes, expected " + std::to_string(Confirmed));
    ++Answered;
  }
  C.Call(ServerClass, "EndChange", json::array({Version.dump()}));
  return bench::SecondsSince(T0);
}

// Download with Depth ranges in flight; every byte compared; returns the seconds taken.
double DownloadPipelined(client::TOrdexClient& C, const TContent& Content, std::int64_t Depth) {
  const auto T0 = TClock::now();
  const std::string Size = TextOf(C.Call(ServerClass, "GetFileSizeServer", json::array({FileID})));
  if (Size != std::to_string(Content.Size())) throw EStreamError("stored size " + Size);
  std::int64_t Sent = 0;
  for (std::int64_t I = 0; I < Content.Chunks(); ++I) {
    for (; Sent < Content.Chunks() && Sent - I < Depth; ++Sent) {
      const std::int64_t From = Sent * static_cast<std::int64_t>(Chunk);
      const std::int64_t To = std::min(Content.Size(), From + static_cast<std::int64_t>(Chunk)) - 1;
      C.Send(ServerClass, "GetFilePart", json::array({FileID, From, To}));
    }
    client::TReply R = C.Receive();
    if (!R.Ok) throw EStreamError("GetFilePart: " + R.Error);
    if (bench::TakeBlob(R.Result, "GetFilePart") != Content.ChunkOf(I))
      throw EStreamError("range " + std::to_string(I) + " differs");
  }
  return bench::SecondsSince(T0);
}

// Runs Connections fetchers at once, each over its own connection for its
// share of the ranges (every byte compared); returns the seconds taken.
template <typename TMakeFetch>
double DownloadParallel(const TContent& Content, TMakeFetch&& MakeFetch) {
  std::vector<std::function<std::string(std::int64_t, std::int64_t)>> Fetchers;
  for (int K = 0; K < Connections; ++K) Fetchers.push_back(MakeFetch());
  std::vector<std::string> Errors(Connections);
  std::vector<std::thread> Threads;
  const auto T0 = TClock::now();
  for (int K = 0; K < Connections; ++K) {
    Threads.emplace_back([&, K] {
      try {
        for (std::int64_t I = K; I < Content.Chunks(); I += Connections) {
          const std::int64_t From = I * static_cast<std::int64_t>(Chunk);
          const std::int64_t To = std::min(Content.Size(), From + static_cast<std::int64_t>(Chunk)) - 1;
          if (Fetchers[static_cast<std::size_t>(K)](From, To) != Content.ChunkOf(I))
            throw EStreamError("range " + std::to_string(I) + " differs");
        }
      } catch (const std::exception& E) {
        Errors[static_cast<std::size_t>(K)] = E.what();
      }
    });
  }
  for (auto& T : Threads) T.join();
  const double Secs = bench::SecondsSince(T0);
  for (const auto& E : Errors)
    if (!E.empty()) throw EStreamError(E);
  return Secs;
}

// `dd bs=1M conv=fsync` copying From to To; returns the seconds taken.
double DdCopy(const fs::path& From, const fs::path& To) {
  const std::string Cmd = "dd if='" + From.string() + "' of='" + To.string() + "' bs=1M conv=fsync status=none";
  ::sync();
  const auto T0 = TClock::now();
  if (std::system(Cmd.c_str()) != 0) throw EFileError("dd failed: " + Cmd);
  return bench::SecondsSince(T0);
}

// Removes the stored contents of earlier uploads (not timed), so that a run
// holds one content at most: on tmpfs they would fill the memory.
void ClearStore(const fs::path& Files) {
  std::vector<fs::path> Stored;
  for (const auto& E : fs::recursive_directory_iterator(Files))
    if (E.is_regular_file()) Stored.push_back(E.path());
  for (const auto& P : Stored) fs::remove(P);
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  const std::size_t N = V.size();
  return N % 2 == 1 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
}

// Writes the content to Path in 1 MiB blocks and syncs it; returns the seconds taken.
double DiskWrite(const fs::path& Path, const TContent& Content) {
  const auto T0 = TClock::now();
  const bench::TFd Fd(::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), Path.string());
  for (std::int64_t I = 0; I < Content.Chunks(); ++I) {
    const std::string_view Bytes = Content.ChunkOf(I);
    bench::WriteAll(Fd.Get(), Bytes.data(), Bytes.size());
  }
  if (::fsync(Fd.Get()) != 0) throw EFileError("fsync failed: " + std::string(std::strerror(errno)));
  return bench::SecondsSince(T0);
}

// ---------------------------------------------------------------------------
// nginx: HTTP Range requests over one keep-alive connection

struct TUrl {
  std::string Host, Port, Target;
};

// Accepts http://127.0.0.1[:port]/path or http://localhost[:port]/path only.
TUrl ParseLocalUrl(const std::string& Url) {
  const std::string Prefix = "http://";
  if (Url.rfind(Prefix, 0) != 0) throw EArgumentError("ORDEX_NGINX_URL must start with http://");
  const std::string Rest = Url.substr(Prefix.size());
  const std::size_t Slash = Rest.find('/');
  const std::string HostPort = Rest.substr(0, Slash);
  TUrl U;
  U.Target = Slash == std::string::npos ? "/" : Rest.substr(Slash);
  const std::size_t Colon = HostPort.rfind(':');
  U.Host = HostPort.substr(0, Colon);
  U.Port = Colon == std::string::npos ? "80" : HostPort.substr(Colon + 1);
  if (U.Host != "127.0.0.1" && U.Host != "localhost") throw EArgumentError("ORDEX_NGINX_URL must name 127.0.0.1");
  if (U.Port.empty() || U.Port.find_first_not_of("0123456789") != std::string::npos || U.Port.size() > 5)
    throw EArgumentError("ORDEX_NGINX_URL has a bad port");
  return U;
}

// Reads its answers like the client library does (Beast parser, string body,
// a flat buffer per connection). ReadBuffer: capacity reserved in that buffer;
// 0 leaves it as the client library leaves it, so Beast reads 512 bytes at a time.
class TRangeClient {
 public:
  TRangeClient(const TUrl& Url, std::size_t ReadBuffer) : FUrl(Url), FStream(FIo) {
    if (ReadBuffer > 0) FBuffer.reserve(ReadBuffer);
    asio::ip::tcp::resolver Resolver(FIo);
    FStream.connect(Resolver.resolve(FUrl.Host, FUrl.Port));
    FStream.socket().set_option(asio::ip::tcp::no_delay(true));
  }
  std::string Get(std::int64_t From, std::int64_t To) {
    http::request<http::empty_body> Req{http::verb::get, FUrl.Target, 11};
    Req.set(http::field::host, FUrl.Host);
    Req.set(http::field::range, "bytes=" + std::to_string(From) + "-" + std::to_string(To));
    Req.keep_alive(true);
    http::write(FStream, Req);
    http::response_parser<http::string_body> Parser;
    Parser.body_limit(2 * Chunk);
    http::read(FStream, FBuffer, Parser);
    auto Res = Parser.release();
    if (Res.result() != http::status::partial_content)
      throw EStreamError("nginx answered " + std::to_string(Res.result_int()) + " to a range request");
    if (!Res.keep_alive()) throw EStreamError("nginx closed the keep-alive connection");
    return std::move(Res.body());
  }

 private:
  TUrl FUrl;
  asio::io_context FIo;
  beast::tcp_stream FStream;
  beast::flat_buffer FBuffer;
};

void PrintRate(const char* What, std::int64_t Bytes, double Seconds) {
  std::printf("%-44s %9.1f MB/s  (%.2f s)\n", What, Rate(Bytes, Seconds), Seconds);
  std::fflush(stdout);
}

void PrintRatio(const char* What, double Value, double Target, bool AtLeast = true) {
  std::printf("%-44s %9.2f   target %s %.2f  %s\n", What, Value, AtLeast ? ">=" : ">", Target,
              Value >= Target ? "met" : "MISSED");
}

int Run(const TOptions& Options) {
  std::signal(SIGPIPE, SIG_IGN);
  const bench::TTempDir Dir("ordex-transfer");
  fs::create_directories(Dir.Path() / "files");
  SeedStore((Dir.Path() / "ordex.db").string());
  const TContent Content(Options.MiB * static_cast<std::int64_t>(Chunk));
  const std::string Digest = Content.Digest();
  const std::int64_t Bytes = Content.Size();
  std::printf("content: %lld MiB, md5 %s; 1 MiB chunks and ranges\n", static_cast<long long>(Options.MiB),
              Digest.c_str());

  const fs::path DiskFile = (Options.DiskDir.empty() ? Dir.Path() : fs::path(Options.DiskDir)) / DiskFileName;
  const double Disk = DiskWrite(DiskFile, Content);
  PrintRate("disk write (1 MiB blocks + fsync)", Bytes, Disk);

  // dd reads the disk-test file (in the page cache now) and writes and syncs a copy.
  const fs::path DdFile = fs::path(DiskFile).concat(".dd");
  const double Dd = DdCopy(DiskFile, DdFile);
  fs::remove(DdFile);
  PrintRate("dd bs=1M conv=fsync (copy)", Bytes, Dd);

  const bench::TInProcessServer Server(Dir.Path());
  double UpRate[2] = {0, 0}, DownRate[2] = {0, 0}, DownParallel[2] = {0, 0};
  const double MiBs = static_cast<double>(Bytes) / 1048576.0;
  for (const TTransport T : Options.Transports) {
    const int K = T == TTransport::Tcp ? 0 : 1;
    const char* Name = K == 0 ? "tcp" : "http";
    auto C = Connect(Server.Port(T), T);
    ClearStore(Dir.Path() / "files");
    ::sync();  // what earlier steps left dirty is not charged to this one
    const TServerCpu Cpu;
    const double Up = Upload(*C, Content, Digest);
    const double UpCpu = Cpu.Seconds(), UpClientCpu = Cpu.ClientSeconds();
    UpRate[K] = Rate(Bytes, Up);
    PrintRate((std::string("upload ") + Name + " (NewChange..EndChange)").c_str(), Bytes, Up);
    std::printf("%-44s %9.0f µs (client %.0f µs)\n", (std::string("  server CPU per MiB uploaded, ") + Name).c_str(),
                UpCpu * 1e6 / MiBs, UpClientCpu * 1e6 / MiBs);
    if (!Options.UploadOnly) {
      const TServerCpu DownCpu;
      const double Down = DownloadService(*C, Content);
      const double ServerCpu = DownCpu.Seconds();
      DownRate[K] = Rate(Bytes, Down);
      PrintRate((std::string("download ") + Name + " (GetFilePart)").c_str(), Bytes, Down);
      std::printf("%-44s %9.0f µs\n", (std::string("  server CPU per 1 MiB range, ") + Name).c_str(),
                  ServerCpu * 1e6 / static_cast<double>(Content.Chunks()));
    }
    {
      const std::string InFlight = std::string(Name) + ", " + std::to_string(Options.Depth) + " in flight";
      ClearStore(Dir.Path() / "files");
      ::sync();
      const TServerCpu PipeCpu;
      const double PipeUp = UploadPipelined(*C, Content, Digest, Options.Depth);
      const double PipeUpCpu = PipeCpu.Seconds(), PipeUpClientCpu = PipeCpu.ClientSeconds();
      UpRate[K] = Rate(Bytes, PipeUp);  // the ratios take what the client does
      PrintRate(("upload " + InFlight).c_str(), Bytes, PipeUp);
      std::printf("%-44s %9.0f µs (client %.0f µs)\n", ("  server CPU per MiB uploaded, " + InFlight).c_str(),
                  PipeUpCpu * 1e6 / MiBs, PipeUpClientCpu * 1e6 / MiBs);
      if (!Options.UploadOnly) {
        const double PipeDown = DownloadPipelined(*C, Content, Options.Depth);
        DownRate[K] = Rate(Bytes, PipeDown);
        PrintRate(("download " + InFlight).c_str(), Bytes, PipeDown);
      }
    }
    C->Logout();
    if (Options.UploadOnly) continue;
    std::vector<std::unique_ptr<client::TOrdexClient>> Conns;
    const double Par = DownloadParallel(Content, [&] {
      Conns.push_back(Connect(Server.Port(T), T));
      client::TOrdexClient* P = Conns.back().get();
      return [P](std::int64_t From, std::int64_t To) {
        auto R = P->Call(ServerClass, "GetFilePart", json::array({FileID, From, To}));
        return bench::TakeBlob(R, "GetFilePart");
      };
    });
    DownParallel[K] = Rate(Bytes, Par);
    PrintRate((std::string("download ") + Name + ", 4 connections").c_str(), Bytes, Par);
    for (auto& P : Conns) P->Logout();
  }

  // The upload anchors taken again beside each upload: the plain write and
  // dd, then the pipelined upload over each transport, Rounds times.
  std::vector<double> RoundRatios[2], RoundDiskRatios[2];
  for (std::int64_t Round = 1; Round <= Options.Rounds; ++Round) {
    ::sync();
    const double RoundDisk = Rate(Bytes, DiskWrite(DdFile, Content));
    fs::remove(DdFile);
    ::sync();
    const double RoundDd = Rate(Bytes, DdCopy(DiskFile, DdFile));
    fs::remove(DdFile);
    std::printf("round %lld: disk write %.1f MB/s, dd %.1f MB/s", static_cast<long long>(Round), RoundDisk, RoundDd);
    for (const TTransport T : Options.Transports) {
      const int K = T == TTransport::Tcp ? 0 : 1;
      auto C = Connect(Server.Port(T), T);
      ClearStore(Dir.Path() / "files");
      ::sync();
      const TServerCpu Cpu;
      const double Up = Rate(Bytes, UploadPipelined(*C, Content, Digest, Options.Depth));
      const double ServerCpu = Cpu.Seconds() * 1e6 / MiBs, ClientCpu = Cpu.ClientSeconds() * 1e6 / MiBs;
      C->Logout();
      RoundRatios[K].push_back(Up / RoundDd);
      RoundDiskRatios[K].push_back(Up / RoundDisk);
      std::printf(", %s %.1f MB/s (%.2f; server %.0f µs, client %.0f µs per MiB)", K == 0 ? "tcp" : "http", Up,
                  Up / RoundDd, ServerCpu, ClientCpu);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  ClearStore(Dir.Path() / "files");

  std::optional<double> NginxRate, NginxParallel;
  if (const char* Url = std::getenv("ORDEX_NGINX_URL"); Url && *Url && !Options.UploadOnly) {
    const TUrl Parsed = ParseLocalUrl(Url);
    TRangeClient Nginx(Parsed, 0);
    const double Secs = Download(Content, [&](std::int64_t From, std::int64_t To) { return Nginx.Get(From, To); });
    NginxRate = Rate(Bytes, Secs);
    PrintRate("nginx ranges (keep-alive)", Bytes, Secs);
    // The same with 64 KiB socket reads: how much the client's buffering costs.
    TRangeClient Wide(Parsed, 65536);
    const double WideSecs = Download(Content, [&](std::int64_t From, std::int64_t To) { return Wide.Get(From, To); });
    PrintRate("nginx ranges, 64 KiB reads", Bytes, WideSecs);
    // The anchor is the faster way of reading nginx's answers.
    NginxRate = std::max(*NginxRate, Rate(Bytes, WideSecs));
    std::vector<std::unique_ptr<TRangeClient>> Clients;
    const double Par = DownloadParallel(Content, [&] {
      Clients.push_back(std::make_unique<TRangeClient>(Parsed, 65536));
      TRangeClient* P = Clients.back().get();
      return [P](std::int64_t From, std::int64_t To) { return P->Get(From, To); };
    });
    NginxParallel = Rate(Bytes, Par);
    PrintRate("nginx ranges, 4 connections, 64 KiB reads", Bytes, Par);
  }
  if (Options.DiskDir.empty()) fs::remove(DiskFile);

  std::printf("\n");
  const double DiskRate = Rate(Bytes, Disk), DdRate = Rate(Bytes, Dd);
  for (const int K : {0, 1}) {
    if (UpRate[K] <= 0) continue;
    const std::string Name = K == 0 ? "upload tcp" : "upload http";
    if (RoundRatios[K].empty()) {
      PrintRatio((Name + " / disk write").c_str(), UpRate[K] / DiskRate, 0.8);
      PrintRatio((Name + " / dd conv=fsync").c_str(), UpRate[K] / DdRate, 1.0);
    } else {
      // The disk's fsync rate swings from minute to minute: the verdicts take
      // the anchors measured beside each upload.
      std::printf("%-44s %9.2f   (first disk write of the run)\n", (Name + " / disk write").c_str(),
                  UpRate[K] / DiskRate);
      PrintRatio((Name + " / disk write, median of rounds").c_str(), Median(RoundDiskRatios[K]), 0.8);
      std::printf("%-44s %9.2f   (first dd of the run)\n", (Name + " / dd conv=fsync").c_str(), UpRate[K] / DdRate);
      PrintRatio((Name + " / dd, median of rounds").c_str(), Median(RoundRatios[K]), 1.0);
    }
  }
  if (Options.UploadOnly) return 0;
  if (NginxRate && Options.Transports.size() == 2) {
    PrintRatio("download http / nginx", DownRate[1] / *NginxRate, 1.0);
    PrintRatio("download tcp / nginx", DownRate[0] / *NginxRate, 1.0);
    PrintRatio("download http, 4 conns / nginx", DownParallel[1] / *NginxParallel, 1.1);
    PrintRatio("download tcp, 4 conns / nginx", DownParallel[0] / *NginxParallel, 1.1);
  } else {
    std::printf("(set ORDEX_NGINX_URL, or run bench/transfer-nginx.sh, for the nginx comparison)\n");
  }
  return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
  return bench::BenchMain("bench_transfer", Usage, [&] { return Run(ParseArgs(Argc, Argv)); });
}
