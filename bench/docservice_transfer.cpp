// Upload and download of one stored version through the document service, in
// process, with 1 MiB chunks (PutBigFileToServer / GetFilePart) on a temporary
// SQLite store, next to a plain file copy of the same size with 1 MiB buffers.
//
//   bench_docservice_transfer [MiB]     (default 1024)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/BenchSupport.h"
#include "common/qxError.h"
#include "common/qxversion.h"
#include "docservice/dmOrdexServerClass.h"

namespace {

namespace fs = std::filesystem;
using Clock = ordex::bench::TClock;
using ordex::bench::TFd;
using ordex::bench::WriteAll;
// One MiB, used as the upload block size, the download range length and the plain-copy buffer;
// Total in main is MiB times this.
constexpr std::size_t Chunk = 1048576;

// CPU time of the calling thread (the service runs its calls on it here).
double ThreadCpuSeconds() {
  timespec T{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

void PrintCpu(const char* What, double Secs, std::int64_t Calls) {
  // Average time per call, e.g. 0.5 s of CPU over 1024 chunks prints 488.3 us; main rejects MiB <=
  // 0, so Calls is at least 1.
  std::printf("%-32s %8.1f us\n", What, Secs * 1e6 / static_cast<double>(Calls));
}

void Print(const char* What, std::int64_t Bytes, double Secs) {
  // Divides by 1048576, so the "MB/s" figure is MiB per second: 1073741824 bytes in 2 s print
  // 512.0.
  std::printf("%-34s %8.1f MB/s  (%.2f s)\n", What, static_cast<double>(Bytes) / 1048576.0 / Secs, Secs);
}

// The plain copy: read + write through one 1 MiB buffer.
double PlainCopy(const fs::path& Source, const fs::path& Target) {
  // The clock starts before both opens, so opening and truncating the target count in the figure.
  const auto Start = Clock::now();
  const TFd In(::open(Source.c_str(), O_RDONLY), Source.string());
  const TFd Out(::open(Target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), Target.string());
  std::string Buffer(Chunk, '\0');
  while (true) {
    // A short read is passed on with exactly N bytes; a return of 0 means end of file and ends the
    // loop.
    const ssize_t N = ::read(In.Get(), Buffer.data(), Chunk);
    if (N < 0) throw ordex::EFileError("read failed");
    if (N == 0) break;
    WriteAll(Out.Get(), Buffer.data(), static_cast<std::size_t>(N));
  }
  return ordex::bench::SecondsSince(Start);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ordex;
  // atoll gives 0 for text that is not a number, so such an argument falls into the usage error
  // below.
  const std::int64_t MiB = argc > 1 ? std::atoll(argv[1]) : 1024;
  if (MiB <= 0) {
    std::fprintf(stderr, "usage: %s [MiB]\n", argv[0]);
    return 2;
  }
  // With the default 1024 this is 1073741824 bytes.
  const std::int64_t Total = MiB * static_cast<std::int64_t>(Chunk);
  try {
    const bench::TTempDir Temp("ordex-bench");
    const std::string DbFile = (Temp.Path() / "ordex.db").string();
    {
      // Conn lives only in this block, so the seeding connection is gone before the service root
      // opens the same store.
      db::TConnection Conn;
      bench::OpenNewStore(Conn, DbFile, Tqxversion().Version());
      // One folder and one file row "f1" are enough for the service to accept a version of that
      // file.
      Conn.ExecSQL("INSERT INTO oxTree (treeid, treename, parent_treeid) VALUES ('top', 'Top', '')");
      Conn.ExecSQL("INSERT INTO oxFiles (fileid, treeid, filename, fileext) VALUES ('f1', 'top', 'big', 'bin')");
    }
    const bench::TServiceRoot Root(DbFile, (Temp.Path() / "files").string());

    std::string Block(Chunk, '\0');
    // Each byte is derived from its index, and the same block is sent for every chunk.
    for (std::size_t I = 0; I < Chunk; ++I) Block[I] = static_cast<char>((I * 2654435761u) >> 13);

    std::printf("content: %lld MiB in 1 MiB chunks\n", static_cast<long long>(MiB));
    {
      TOrdexServerClass Srv;
      Srv.Sess.Login = "admin";  // an administrator: no rights lookups in the figures
      Srv.Sess.RoleID = "-1";
      // The version has to be opened before any chunk is sent to it.
      Srv.NewChange(R"({"histid":"h1","fileid":"f1","md5_file":"-","size_file":0})");
      auto Start = Clock::now();
      double Cpu = ThreadCpuSeconds();
      std::string Last;
      // The first chunk is sent with "Start" and the rest with "Next"; Last keeps the answer to
      // the final call, the size the service holds.
      for (std::int64_t I = 0; I < MiB; ++I) Last = Srv.PutBigFileToServer("f1", Block, "", I == 0 ? "Start" : "Next");
      Print("upload   PutBigFileToServer", Total, bench::SecondsSince(Start));
      PrintCpu("upload   CPU per chunk", ThreadCpuSeconds() - Cpu, MiB);
      // For 4 MiB the answer must read "4194304".
      if (Last != std::to_string(Total)) throw EFileError("stored size " + Last);

      Start = Clock::now();
      Cpu = ThreadCpuSeconds();
      std::uint64_t Check = 0;
      for (std::int64_t Pos = 0; Pos < Total; Pos += static_cast<std::int64_t>(Chunk)) {
        // Ranges are inclusive, so the first is 0..1048575 and each is one full chunk.
        const std::string Part = Srv.GetFilePart("f1", Pos, Pos + static_cast<std::int64_t>(Chunk) - 1);
        // One byte of each part goes into a sum, so every download is used.
        Check += static_cast<unsigned char>(Part[Part.size() / 2]);
      }
      Print("download GetFilePart", Total, bench::SecondsSince(Start));
      PrintCpu("download CPU per range", ThreadCpuSeconds() - Cpu, MiB);
      // The sum is printed only when it is zero, which leaves normal output unchanged.
      if (Check == 0) std::printf("(checksum %llu)\n", static_cast<unsigned long long>(Check));
    }
    fs::remove_all(Temp.Path() / "files");

    const fs::path Source = Temp.Path() / "plain-source.bin";
    {
      const TFd Out(::open(Source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), Source.string());
      // Writes the block MiB times, so the source holds Total bytes; this writing is not timed.
      for (std::int64_t I = 0; I < MiB; ++I) WriteAll(Out.Get(), Block.data(), Chunk);
    }
    Print("plain copy (read+write 1 MiB)", Total, PlainCopy(Source, Temp.Path() / "plain-target.bin"));
  } catch (const std::exception& E) {
    // Any failure, such as a wrong stored size or a failed read, ends the bench with status 1.
    std::fprintf(stderr, "%s: %s\n", ErrorClassName(E), E.what());
    return 1;
  }
  return 0;
}
