/*
 * Runs the real server and command-line programs as child processes for end-to-end tests. A
 * TServer builds a temporary program folder holding a linked or copied server binary, its settings
 * file and a storage folder. It initialises a database with ordex-initdb, picks two free loopback
 * ports, then starts the process and polls until both ports accept connections. Kill and Restart
 * reuse the same folder, database and ports, so what was stored on disk outlives a crash. Every
 * child is started through Spawn with an environment stripped of ORDEX_* variables, and RunProgram
 * reads its captured output files back after it exits.
 */
#include "tests/e2e/E2eSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <turbojpeg.h>

#include "common/qxError.h"
#include "platform/db/Db.h"

extern char** environ;

namespace ordex::e2e {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string MakeTemp(const char* Prefix) {
  // mkdtemp replaces the trailing six X's in place, so Pattern's own buffer becomes the path of
  // the new, uniquely named folder; on failure nothing is created and EFileError is thrown.
  std::string Pattern = (fs::temp_directory_path() / (std::string(Prefix) + "XXXXXX")).string();
  if (::mkdtemp(Pattern.data()) == nullptr) throw EFileError("Cannot create " + Pattern);
  return Pattern;
}

std::uint16_t FreePort() {
  asio::io_context Io;
  // Binding port 0 lets the system pick an unused port; the acceptor closes when the function
  // returns, which leaves the port free for the server to bind.
  tcp::acceptor A(Io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return A.local_endpoint().port();
}

bool Answers(std::uint16_t Port) {
  asio::io_context Io;
  tcp::socket S(Io);
  boost::system::error_code Ec;
  // A single blocking connect to loopback; the error-code overload turns a refused connection into
  // false instead of an exception.
  S.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port), Ec);
  return !Ec;
}

// The environment of a child: ours without ORDEX_* (so that a developer's
// settings do not leak into the tests), plus Extra.
std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& Extra) {
  std::vector<std::string> Env;
  // rfind with position 0 is a prefix test, so only entries starting with ORDEX_ are dropped;
  // Extra is appended afterwards, so its values are the only ORDEX_ settings the child sees.
  for (char** E = environ; *E; ++E)
    if (std::string_view(*E).rfind("ORDEX_", 0) != 0) Env.emplace_back(*E);
  for (const auto& [K, V] : Extra) Env.push_back(K + "=" + V);
  return Env;
}

// Starts Program with Args; stdout and stderr go to the files given.
pid_t Spawn(const std::string& Program, const std::vector<std::string>& Args, const std::vector<std::string>& Env,
            const std::string& OutFile, const std::string& ErrFile) {
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // Standard input is /dev/null, so a program that prompts reads end of file at once; both output
  // files are created or truncated with mode 0600.
  posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // argv[0] is the program path, followed by Args; both arrays end in nullptr as posix_spawn
  // requires and point into strings that stay alive for the whole call.
  std::vector<char*> Argv{const_cast<char*>(Program.c_str())};
  for (const auto& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  std::vector<char*> Envp;
  for (const auto& E : Env) Envp.push_back(const_cast<char*>(E.c_str()));
  Envp.push_back(nullptr);
  pid_t Pid = -1;
  // posix_spawn reports failure through its return value, not errno; the file actions are
  // destroyed before the check so they are released on failure too.
  const int Rc = posix_spawn(&Pid, Program.c_str(), &Actions, nullptr, Argv.data(), Envp.data());
  posix_spawn_file_actions_destroy(&Actions);
  if (Rc != 0) throw EOSError("Cannot start " + Program);
  return Pid;
}

int WaitExit(pid_t Pid) {
  int Status = 0;
  // Retries only when a signal interrupts waitpid; any other failure returns -1.
  while (::waitpid(Pid, &Status, 0) < 0)
    if (errno != EINTR) return -1;
  // A normal exit gives its code; a child ended by a signal gives 128 plus the signal number, e.g.
  // SIGKILL (9) gives 137.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

TRun RunProgram(const std::string& Program, const std::vector<std::string>& Args,
                const std::map<std::string, std::string>& Env) {
  // Each run gets its own folder for out and err, removed when RunProgram returns, after both
  // files have been read.
  const TTempDir Tmp;
  const pid_t Pid = Spawn(Program, Args, ChildEnv(Env), Tmp / "out", Tmp / "err");
  TRun R;
  // Waiting before reading makes sure the files hold everything the child wrote.
  R.Code = WaitExit(Pid);
  R.Out = ReadFile(Tmp / "out");
  R.Err = ReadFile(Tmp / "err");
  return R;
}

// Writes a self-signed certificate for localhost and 127.0.0.1 and its key.
void MakeCertificate(const std::string& CertFile, const std::string& KeyFile) {
  struct TFreeKey {
    void operator()(EVP_PKEY* K) const noexcept { EVP_PKEY_free(K); }
  };
  struct TFreeCert {
    void operator()(X509* C) const noexcept { X509_free(C); }
  };
  struct TClose {
    void operator()(FILE* F) const noexcept { std::fclose(F); }
  };
  // The deleters free the key, the certificate and both FILE handles on every path, including each
  // throw below.
  const std::unique_ptr<EVP_PKEY, TFreeKey> Key(EVP_EC_gen("prime256v1"));
  const std::unique_ptr<X509, TFreeCert> Cert(X509_new());
  if (!Key || !Cert) throw EOSError("Cannot make a test certificate");
  // Version value 2 means X.509 v3, which the subjectAltName extension needs.
  X509_set_version(Cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(Cert.get()), 1);
  // Valid from one hour before now until one day after.
  X509_gmtime_adj(X509_getm_notBefore(Cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(Cert.get()), 86400);
  X509_set_pubkey(Cert.get(), Key.get());
  X509_NAME* Name = X509_get_subject_name(Cert.get());
  X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer set equal to subject makes the certificate self-signed.
  X509_set_issuer_name(Cert.get(), Name);
  X509V3_CTX Ctx;
  X509V3_set_ctx_nodb(&Ctx);
  X509V3_set_ctx(&Ctx, Cert.get(), Cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* San = X509V3_EXT_conf_nid(nullptr, &Ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (!San) throw EOSError("Cannot make a test certificate");
  X509_add_ext(Cert.get(), San, -1);
  X509_EXTENSION_free(San);
  if (X509_sign(Cert.get(), Key.get(), EVP_sha256()) == 0) throw EOSError("Cannot sign the test certificate");
  const std::unique_ptr<FILE, TClose> C(std::fopen(CertFile.c_str(), "wb"));
  const std::unique_ptr<FILE, TClose> K(std::fopen(KeyFile.c_str(), "wb"));
  // The condition short-circuits: both files must open before anything is written, and a failed
  // write of either part also throws.
  if (!C || !K || PEM_write_X509(C.get(), Cert.get()) != 1 ||
      PEM_write_PrivateKey(K.get(), Key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw EFileError("Cannot write the test certificate");
}

}  // namespace

// ---------------------------------------------------------------------------

TTempDir::TTempDir() : FDir(MakeTemp("ordex-e2e-")) {}

TTempDir::~TTempDir() {
  std::error_code Ignored;
  // Errors are swallowed so that the destructor never throws.
  fs::remove_all(FDir, Ignored);
}

void WriteFile(const std::string& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  // Checked after the write, so a failed open and a failed write both end in the same exception.
  if (!Out) throw EFileError("Cannot write " + Path);
}

std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  // A missing or unreadable file gives an empty string, not an error.
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

TRun RunOrdex(const std::vector<std::string>& Args, const std::map<std::string, std::string>& Env) {
  return RunProgram(ORDEX_CLI, Args, Env);
}

TRun RunInitdb(const std::vector<std::string>& Args, const std::map<std::string, std::string>& Env) {
  return RunProgram(ORDEX_INITDB, Args, Env);
}

std::string MakeJpeg(int Width, int Height, int Seed) {
  // Three bytes per pixel; red rises with X and blue with Y, while green is (Seed*40)&255 for all
  // pixels, e.g. Seed 7 gives 280&255 = 24.
  std::vector<unsigned char> Rgb(static_cast<std::size_t>(Width * Height * 3));
  for (int Y = 0; Y < Height; ++Y)
    for (int X = 0; X < Width; ++X) {
      unsigned char* P = &Rgb[static_cast<std::size_t>((Y * Width + X) * 3)];
      P[0] = static_cast<unsigned char>(X * 255 / Width);
      P[1] = static_cast<unsigned char>((Seed * 40) & 255);
      P[2] = static_cast<unsigned char>(Y * 255 / Height);
    }
  struct TFree {
    void operator()(void* H) const noexcept { tjDestroy(H); }
  };
  const std::unique_ptr<void, TFree> Handle(tjInitCompress());
  // With Jpeg null, tjCompress2 allocates the output buffer itself; pitch 0 means rows packed at
  // Width*3 bytes, with 4:2:0 subsampling and quality 85.
  unsigned char* Jpeg = nullptr;
  unsigned long Size = 0;
  if (!Handle || tjCompress2(Handle.get(), Rgb.data(), Width, 0, Height, TJPF_RGB, &Jpeg, &Size, TJSAMP_420, 85, 0) != 0)
    throw EImageError("Cannot encode the test picture");
  std::string Out(reinterpret_cast<const char*>(Jpeg), Size);
  // The library-allocated buffer is released with tjFree once its bytes are copied into Out.
  tjFree(Jpeg);
  return Out;
}

// ---------------------------------------------------------------------------
// TServer

TServer::TServer(const std::string& Kind, bool Https, const std::map<std::string, std::string>& Limits) : FKind(Kind) {
  // FDir ends with '/', so later paths are built by plain concatenation.
  FDir = MakeTemp("ordex-e2e-srv-") + "/";
  FFiles = FDir + "files";
  fs::create_directories(FFiles);
  // The program's own folder decides where it reads its settings: a link of
  // the binary (a copy when linking is not possible) puts them here.
  std::error_code Ec;
  // The server reads its settings from its own folder, hence a hard link placed here; if linking
  // fails the binary is copied instead.
  fs::create_hard_link(ORDEXD, FDir + "ordexd", Ec);
  if (Ec) fs::copy_file(ORDEXD, FDir + "ordexd");

  nlohmann::ordered_json Connect;
  Connect["IsIni"] = "1";
  Connect["TypeDB"] = Kind;
  std::vector<std::string> Init{"--kind", Kind, "--admin", kAdmin, "--password", kAdminPassword};
  // SQLite keeps its database file inside the program folder; other kinds get a separate test
  // database whose connection details go both to ordex-initdb and to the settings.
  if (Kind == "SQLite") {
    FSQLiteFile = FDir + "ordex.db";
    Connect["Database"] = FSQLiteFile;
    Init.insert(Init.end(), {"--database", FSQLiteFile});
  } else {
    FMySQL = std::make_unique<test::TTestDatabase>(Kind, false);
    const TConnInfo& I = FMySQL->Info();
    Connect["Server"] = I.Server;
    Connect["Port"] = I.Port;
    Connect["Database"] = I.Dbname;
    Connect["Login"] = I.Username;
    Connect["Password"] = I.Password;
    Init.insert(Init.end(), {"--server", I.Server, "--port", I.Port, "--user", I.Username, "--db-password",
                             I.Password, "--database", I.Dbname});
  }
  // The schema and administrator are created before the ports are chosen; a non-zero exit aborts
  // the constructor with the tool's standard error.
  const TRun Made = RunProgram(ORDEX_INITDB, Init, {});
  if (Made.Code != 0) throw EDatabaseError("ordex-initdb failed: " + Made.Err);

  FTcpPort = FreePort();
  // Two ports freed one after the other can be the same number, so the HTTP port is drawn again
  // until they differ.
  do FHttpPort = FreePort(); while (FHttpPort == FTcpPort);
  Connect["DirFiles"] = FFiles;
  Connect["OrdexPort"] = std::to_string(FTcpPort);
  Connect["OrdexHTTP"] = std::to_string(FHttpPort);
  if (Https) {
    MakeCertificate(CertFile(), FDir + "key.pem");
    Connect["HttpsCert"] = CertFile();
    Connect["HttpsKey"] = FDir + "key.pem";
  }
  nlohmann::ordered_json Entry{{"ConnectDB", Connect}};
  if (!Limits.empty()) Entry["ServerLimits"] = Limits;
  // The settings file is INI with a single key whose value is the whole JSON on one line;
  // ordered_json keeps the keys in insertion order.
  WriteFile(FDir + "ordexd.ini", "[ConnectionSettings]\nTfmOrdexServerMains = " + Entry.dump() + "\n");

  // Started last, so the server finds the complete settings file on its first read.
  Start();
}

void TServer::Start() {
  // Standard error goes to server.log, which Log() returns.
  FPid = Spawn(FDir + "ordexd", {}, ChildEnv({}), FDir + "server.out", FDir + "server.log");
  const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Polls every 20 ms for up to 15 seconds until both ports accept; the WNOHANG check reaps a
  // server that died, and FPid becomes -1 so that neither Kill nor the destructor signals a reaped
  // process.
  while (!(Answers(FTcpPort) && Answers(FHttpPort))) {
    int Status = 0;
    if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
      FPid = -1;
      throw EOSError("ordexd ended at start: " + Log());
    }
    if (std::chrono::steady_clock::now() > Until) throw EOSError("ordexd does not answer: " + Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TServer::~TServer() {
  // SIGTERM asks for a clean stop and the wait reaps the child; after Kill, FPid is -1 and this is
  // skipped.
  if (FPid > 0) {
    ::kill(FPid, SIGTERM);
    WaitExit(FPid);
  }
  std::error_code Ignored;
  fs::remove_all(FDir, Ignored);
}

void TServer::Exec(const std::string& Sql) const {
  // Opens its own connection to the database the server uses, separate from the server process.
  db::TConnection Conn;
  if (FMySQL) {
    FMySQL->Open(Conn);
  } else {
    Conn.SetDriverName("SQLite");
    Conn.Params() = {"DriverID=SQLite", "Database=" + FSQLiteFile};
    Conn.Open();
  }
  Conn.ExecSQL(Sql);
}

std::string TServer::Log() const { return ReadFile(FDir + "server.log"); }

void TServer::Kill() {
  // Does nothing when the server is not running; waiting here means the process is reaped and its
  // ports released before Restart starts a new one.
  if (FPid <= 0) return;
  ::kill(FPid, SIGKILL);
  WaitExit(FPid);
  FPid = -1;
}

void TServer::Restart() {
  // Kill returns at once if the server was already killed, so Restart works in either state.
  Kill();
  Start();
}

void PrintTo(const TKindTransport& P, std::ostream* Out) { *Out << P.Kind << (P.Http ? " over HTTP" : " over TCP"); }

std::string KindTransportName(const TKindTransport& P) { return P.Kind + (P.Http ? "Http" : "Tcp"); }

// For each test kind, TCP first and then HTTP, so two kinds give four entries.
std::vector<TKindTransport> KindsAndTransports() {
  std::vector<TKindTransport> L;
  for (const auto& K : test::TestKinds()) {
    L.push_back({K, false});
    L.push_back({K, true});
  }
  return L;
}

}  // namespace ordex::e2e
