// ordex-updated: the update server. Serves the class "TdmQxUpdateServerClasses"
// from a release folder over TCP and/or HTTP (HTTPS with a certificate) until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>

#include "common/qxError.h"
#include "common/qxStopSignals.h"
#include "common/qxLog.h"
#include "platform/rpc/RpcServer.h"
#include "updater/UpdateServer.h"

namespace {

void PrintHelp(std::ostream& Out) {
  Out << "Usage: ordex-updated --release DIR [--tcp PORT] [--http PORT]\n"
         "                     [--https-cert FILE --https-key FILE] [--listen ADDRESS]\n"
         "\n"
         "Serves program updates and schema upgrade scripts from the release folder DIR\n"
         "(see docs/updater-guide.md for its layout) until SIGINT or SIGTERM.\n"
         "  --tcp PORT        TCP transport on PORT (default: a free port)\n"
         "  --http PORT       HTTP transport on PORT (default 7654 when no --tcp is given;\n"
         "                    0 picks a free port)\n"
         "  --https-cert/--https-key  PEM certificate chain and key: HTTP speaks TLS\n"
         "  --listen ADDRESS  listening address (default 0.0.0.0)\n"
         "The ports listened on are printed as \"tcp PORT\" and \"http PORT\" lines.\n";
}

// Accepts one to five decimal digits up to 65535, so "0" passes and later picks a free port, while
// "70000" or "-1" throws EConvertError, which main reports with the help text and exit code 2.
std::uint16_t PortArg(const std::string& Text) {
  // The length and digit checks run before std::stoul, so stoul never sees a sign, spaces or a
  // number too large for it.
  if (Text.empty() || Text.size() > 5 || Text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(Text) > 65535)
    throw ordex::EConvertError("Not a port number: '" + Text + "'");
  return static_cast<std::uint16_t>(std::stoul(Text));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ordex;
  // Skips the program name when argc is nonzero; with argc 0 the list is empty and the run fails
  // for want of --release.
  std::vector<std::string> Args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string Release, Cert, Key, Listen = "0.0.0.0";
  std::optional<std::uint16_t> Tcp, Http;
  try {
    for (std::size_t I = 0; I < Args.size(); ++I) {
      const std::string& A = Args[I];
      if (A == "--help" || A == "-h") {
        PrintHelp(std::cout);
        return 0;
      }
      // Every option except help takes the next argument as its value, so a trailing "--release"
      // is reported as missing its value, not as unknown.
      if (I + 1 >= Args.size()) throw EArgumentError("Missing value after " + A);
      const std::string& V = Args[++I];
      if (A == "--release") Release = V;
      else if (A == "--tcp") Tcp = PortArg(V);
      else if (A == "--http") Http = PortArg(V);
      else if (A == "--https-cert") Cert = V;
      else if (A == "--https-key") Key = V;
      else if (A == "--listen") Listen = V;
      else throw EArgumentError("Unknown option " + A);
    }
    // Parse errors and these checks share one handler that prints the message and the help to
    // stderr and returns 2, apart from 1 for a server failure.
    if (Release.empty()) throw EArgumentError("--release DIR is required");
    if (!std::filesystem::is_directory(Release)) throw EFileError("Not a folder: " + Release);
  } catch (const std::exception& E) {
    std::cerr << "ordex-updated: " << E.what() << "\n\n";
    PrintHelp(std::cerr);
    return 2;
  }
  // With neither transport named, HTTP defaults to 7654; TCP still listens below on a free port.
  if (!Tcp && !Http) Http = 7654;

  const sigset_t StopSignals = BlockStopSignals();

  try {
    rpc::TRpcServerSettings Settings;
    Settings.Address = Listen;
    Settings.AnonymousHttp = true;
    rpc::TRpcServer Server(Settings);
    Server.RegisterClass(updater::MakeUpdateServerClass(std::make_shared<updater::TReleaseFolder>(Release)));
    // The methods are public: every login is accepted, an empty one too.
    Server.SetAuthenticate([](const std::string&, const std::string&, const std::string&, rpc::TSession&) {});
    // TCP always listens; without --tcp, port 0 lets the server pick one.
    if (Tcp) Server.SetTcpPort(*Tcp);
    else Server.SetTcpPort(0);
    if (Http) Server.AttachHttp(*Http);
    Server.SetHttpsCertificate(Cert, Key);
    Server.Start();
    // The bound ports are printed after Start, so a port given as 0 shows the one actually chosen;
    // the flush lets a process reading the pipe see them at once.
    std::cout << "tcp " << Server.BoundTcpPort() << "\n";
    if (Http) std::cout << "http " << Server.BoundHttpPort() << "\n";
    std::cout.flush();
    LogInfo("ordex-updated serves " + Release);
    int Signal = 0;
    // sigwait returns nonzero only on error, so the loop retries then; a delivered stop signal
    // ends the wait and the server is stopped.
    while (sigwait(&StopSignals, &Signal) != 0) {
    }
    Server.Stop();
  } catch (const std::exception& E) {
    // Any exception from setup, start or stop ends the program with exit code 1.
    LogError(std::string("ordex-updated: ") + ErrorClassName(E) + ": " + E.what());
    return 1;
  }
  return 0;
}
