// ordex-initdb: creates a new document database (tables, version row and the
// first administrator) on SQLite, MySQL/MariaDB or PostgreSQL.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/qxBase.h"
#include "common/qxError.h"
#include "common/qxSecretInput.h"
#include "common/qxversion.h"
#include "platform/db/Db.h"
#include "platform/db/DbDriver.h"
#include "schema/OrdexSchema.h"

namespace {

using namespace ordex;

constexpr const char* Usage =
    "usage: ordex-initdb --kind SQLite --database FILE [--admin LOGIN] [--ask-password]\n"
    "       ordex-initdb --kind MySQL --server HOST [--port N] --user U --database NAME\n"
    "                    [--ssl-mode MODE] [--ssl-ca FILE] [--ssl-cert FILE --ssl-key FILE]\n"
    "                    [--admin LOGIN] [--ask-password]\n"
    "       ordex-initdb --kind PostgreSQL --server HOST [--port N] --user U --database NAME\n"
    "                    [--admin LOGIN] [--ask-password]\n"
    "\n"
    "Creates the tables of a new Ordex document database, records the schema version\n"
    "and adds the first administrator (login \"admin\" unless --admin is given). A\n"
    "database that already holds the document tables is refused and left unchanged.\n"
    "For MySQL and PostgreSQL the database (default \"qxordex\") is created when it does\n"
    "not exist; on PostgreSQL the tables are made in its schema \"qxordex\". The kind\n"
    "PostgreSQL may also be written PG, the identifier that connection settings use.\n"
    "\n"
    "Passwords never go on the command line (other users of the machine can read it):\n"
    "  administrator  $ORDEX_ADMIN_PASSWORD; else, with --ask-password, asked for twice\n"
    "                 without echo; else a random password is made and printed once.\n"
    "  database user  $ORDEX_DB_PASSWORD (may be empty); else asked for without echo\n"
    "                 (one line of standard input when there is no terminal).\n"
    "TLS to MySQL: --ssl-mode Disabled, Required or Verify (default: Required when a\n"
    "file is named, else Disabled); --ssl-ca FILE verifies the server's certificate and\n"
    "host name against that CA; --ssl-cert/--ssl-key give a client certificate.\n";

constexpr const char* AdminPasswordEnv = "ORDEX_ADMIN_PASSWORD";
constexpr const char* DbPasswordEnv = "ORDEX_DB_PASSWORD";

// Filled by ParseArgs. For MySQL and PostgreSQL, Run later overwrites DbPassword with the resolved
// database password, so by the time SetServerParams runs it always holds a value for those kinds.
struct TOptions {
  std::string Kind, Database, Server, Port, User;
  std::string SSLMode, SSLCA, SSLCert, SSLKey;
  std::string Admin = "admin";
  // Passwords given on the command line by older scripts (--password, --db-password).
  std::optional<std::string> Password, DbPassword;
  bool AskPassword = false;
  bool Help = false;
};

// A separate type so main can tell bad command lines (exit 2, followed by the usage text) from
// failures during the run (exit 1).
class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Arguments are read left to right, and a repeated option keeps its last value. Value() takes the
// next argument whatever it looks like, so "--user --kind" sets User to "--kind". A value-taking
// option given as the last argument throws, e.g. "--port" alone gives "option --port needs a
// value".
TOptions ParseArgs(const std::vector<std::string_view>& Args) {
  TOptions O;
  for (std::size_t I = 0; I < Args.size(); ++I) {
    const std::string_view A = Args[I];
    if (A == "--help" || A == "-h") {
      O.Help = true;
      continue;
    }
    if (A == "--ask-password") {
      O.AskPassword = true;
      continue;
    }
    const auto Value = [&]() -> std::string {
      if (I + 1 >= Args.size()) throw TUsageError("option " + std::string(A) + " needs a value");
      return std::string(Args[++I]);
    };
    if (A == "--kind") O.Kind = Value();
    else if (A == "--database") O.Database = Value();
    else if (A == "--server") O.Server = Value();
    else if (A == "--port") O.Port = Value();
    else if (A == "--user") O.User = Value();
    else if (A == "--db-password") O.DbPassword = Value();
    else if (A == "--admin") O.Admin = Value();
    else if (A == "--password") O.Password = Value();
    else if (A == "--ssl-mode") O.SSLMode = Value();
    else if (A == "--ssl-ca") O.SSLCA = Value();
    else if (A == "--ssl-cert") O.SSLCert = Value();
    else if (A == "--ssl-key") O.SSLKey = Value();
    else throw TUsageError("unknown argument \"" + std::string(A) + "\"");
  }
  // With --help, the kind and required-option checks are skipped, but unknown arguments have
  // already thrown above.
  if (O.Help) return O;
  if (O.Kind == "SQLite") {
    if (O.Database.empty()) throw TUsageError("--database FILE is required for SQLite");
    // A SQLite file has no server, so any connection or TLS option is rejected rather than
    // silently ignored.
    if (!O.Server.empty() || !O.Port.empty() || !O.User.empty() || O.DbPassword || !O.SSLMode.empty() ||
        !O.SSLCA.empty() || !O.SSLCert.empty() || !O.SSLKey.empty())
      throw TUsageError("--server, --port, --user, --db-password and --ssl-* are for MySQL and PostgreSQL only");
  } else if (O.Kind == "MySQL" || O.Kind == "PostgreSQL" || O.Kind == "PG") {
    // Connections name PostgreSQL by its kind identifier.
    if (O.Kind == "PostgreSQL") O.Kind = "PG";
    // The user-facing name for messages, since Kind may now hold "PG".
    const std::string Name = O.Kind == "PG" ? "PostgreSQL" : "MySQL";
    if (O.Server.empty()) throw TUsageError("--server HOST is required for " + Name);
    if (O.User.empty()) throw TUsageError("--user U is required for " + Name);
    if (O.Database.empty()) O.Database = "qxordex";
  } else if (O.Kind.empty()) {
    throw TUsageError("--kind SQLite, --kind MySQL or --kind PostgreSQL is required");
  } else {
    throw TUsageError("unsupported kind \"" + O.Kind + "\" (SQLite, MySQL or PostgreSQL)");
  }
  // Checked on the trimmed value, so "--admin ' '" is rejected.
  if (Trim(O.Admin).empty()) throw TUsageError("--admin must not be empty");
  if (O.Password && Trim(*O.Password).empty()) throw TUsageError("--password must not be empty");
  // Both name a source for the administrator password, so they cannot be combined.
  if (O.Password && O.AskPassword) throw TUsageError("--password and --ask-password exclude each other");
  return O;
}

// Database: the one to open, or "" for none (MySQL) / the maintenance
// database "postgres" (PostgreSQL always opens one).
void SetServerParams(db::TConnection& Conn, const TOptions& O, const std::string& Database) {
  // Closed first so that the replaced parameters take effect on the next Open. OpenTarget calls
  // this twice on one connection.
  Conn.Close();
  Conn.SetDriverName(O.Kind);
  auto& P = Conn.Params();
  // Assigning a fresh list drops every earlier entry, so a previous "Database=postgres" does not
  // linger into the second connection.
  P = {"CharacterSet=utf8mb4", "DriverID=" + O.Kind, "Server=" + O.Server};
  if (!O.Port.empty()) P.push_back("Port=" + O.Port);
  if (!Database.empty()) P.push_back("Database=" + Database);
  P.push_back("User_Name=" + O.User);
  // An empty password is left out rather than sent as "Password=".
  if (O.DbPassword && !O.DbPassword->empty()) P.push_back("Password=" + *O.DbPassword);
  const auto Add = [&P](const char* Name, const std::string& Value) {
    if (!Value.empty()) P.push_back(std::string(Name) + "=" + Value);
  };
  Add("SSLMode", O.SSLMode);
  Add("SSLCA", O.SSLCA);
  Add("SSLCert", O.SSLCert);
  Add("SSLKey", O.SSLKey);
}

// Tells an unset variable (nullopt) apart from one that is set but empty.
std::optional<std::string> EnvValue(const char* Name) {
  if (const char* V = std::getenv(Name)) return std::string(V);
  return std::nullopt;
}

// Reads one hidden line; a cancelled entry ends the program's work.
std::string AskSecret(const std::string& Prompt, bool EmptyAtEnd) {
  THiddenLine Line = ReadHiddenLine(Prompt);
  if (Line.Text) return std::move(*Line.Text);
  // At end of non-terminal input, an empty line is returned only for the database password
  // (EmptyAtEnd). The administrator password must be read.
  if (!Line.FromTerminal && EmptyAtEnd) return {};
  throw EArgumentError(Line.FromTerminal ? "password entry cancelled" : "no password on standard input");
}

// The administrator's password: the environment, a prompt (asked for twice)
// or none (the caller makes a random one).
std::optional<std::string> AdminPassword(const TOptions& O) {
  // The order of sources is the command-line option, then $ORDEX_ADMIN_PASSWORD, then the prompt.
  // nullopt makes Run generate and print a password.
  if (O.Password) return O.Password;
  if (auto Env = EnvValue(AdminPasswordEnv)) {
    if (Trim(*Env).empty()) throw EArgumentError(std::string(AdminPasswordEnv) + " is set but empty");
    return Env;
  }
  if (!O.AskPassword) return std::nullopt;
  const std::string Login = Trim(O.Admin);
  std::string First = AskSecret("Password for the administrator " + Login + ": ", false);
  if (Trim(First).empty()) throw EArgumentError("the administrator password is empty");
  // The repeat is compared with the untrimmed first entry, so trailing spaces must match too.
  if (AskSecret("Repeat the password: ", false) != First) throw EArgumentError("the two passwords differ");
  return First;
}

// The database user's password: the environment (an empty value means none) or a prompt.
std::string DbPassword(const TOptions& O) {
  // An empty environment value is returned as is, which SetServerParams then treats as no
  // password.
  if (O.DbPassword) return *O.DbPassword;
  if (auto Env = EnvValue(DbPasswordEnv)) return *Env;
  return AskSecret("Password of " + O.User + " on the database server " + O.Server + " (empty for none): ", true);
}

// Opens Conn on the database the options name, creating a missing MySQL or
// PostgreSQL database.
void OpenTarget(db::TConnection& Conn, const TOptions& O) {
  if (O.Kind == "SQLite") {
    Conn.SetDriverName("SQLite");
    // OpenMode=CreateUTF16 lets Open create a missing file. Run's cleanup relies on that when it
    // removes a file it created.
    Conn.Params() = {"CharacterSet=utf8mb4", "DriverID=SQLite", "Database=" + O.Database,
                     "LockingMode=Normal", "OpenMode=CreateUTF16", "StringFormat=Unicode"};
    Conn.Open();
    return;
  }
  if (O.Kind == "PG") {
    // PostgreSQL has no CREATE DATABASE IF NOT EXISTS. The name is taken as
    // written (quoted), as MySQL takes it.
    SetServerParams(Conn, O, "postgres");
    Conn.Open();
    db::TQuery Exists(Conn, "iqDatabase");
    Exists.SetSQL("SELECT 1 FROM pg_catalog.pg_database WHERE datname=:name");
    Exists.ParamByName("name").SetText(O.Database);
    Exists.Open();
    if (Exists.IsEmpty()) {
      std::string Quoted = "\"";
      // Embedded double quotes are doubled, e.g. my"db becomes "my""db". The closing quote is
      // added in the statement below.
      for (const char C : O.Database) Quoted += C == '"' ? std::string("\"\"") : std::string(1, C);
      Conn.ExecSQL("CREATE DATABASE " + Quoted + "\" ENCODING 'UTF8' TEMPLATE template0");
    }
  } else {
    // An empty database name omits Database=, so MySQL connects to the server itself.
    SetServerParams(Conn, O, "");
    Conn.Open();
    Conn.ExecSQL("CREATE DATABASE IF NOT EXISTS " + Conn.Engine().QuoteIdentifier(O.Database) +
                 " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
  }
  // Reconnects with the target database, now known to exist.
  SetServerParams(Conn, O, O.Database);
  Conn.Open();
}

int Run(TOptions O) {
  namespace fs = std::filesystem;
  // All passwords are collected before any connection, so a cancelled or mismatched prompt leaves
  // no database created.
  const std::optional<std::string> Chosen = AdminPassword(O);
  if (O.Kind != "SQLite") O.DbPassword = DbPassword(O);
  // Checked before OpenTarget, which would create the file, so only a file made by this run is
  // removed on failure.
  const bool NewFile = O.Kind == "SQLite" && !fs::exists(O.Database);
  // A generated password is the first 16 characters of NewID().
  const std::string Password = Chosen ? *Chosen : NewID().substr(0, 16);
  const std::string Version = Tqxversion().Version();
  try {
    db::TConnection Conn;
    OpenTarget(Conn, O);
    schema::InstallDocumentSchema(Conn, O.Kind, Version);
    schema::CreateAdministrator(Conn, O.Admin, Password);
  } catch (...) {
    // A file this run created holds nothing of value; leave no half-made store.
    if (NewFile) {
      std::error_code Ignored;
      // The error_code overload keeps a failed removal from replacing the exception being
      // rethrown.
      fs::remove(O.Database, Ignored);
    }
    // Rethrown to main, which reports it and exits with status 1.
    throw;
  }
  std::cout << "Created the document database " << (O.Kind == "SQLite" ? O.Database : O.Server + "/" + O.Database)
            << " (" << (O.Kind == "PG" ? "PostgreSQL" : O.Kind) << ", schema version " << Version << ")\n"
            << "Administrator login: " << Trim(O.Admin) << '\n';
  // Only a generated password is shown. One from the environment, option or prompt is never
  // echoed.
  if (!Chosen) std::cout << "Administrator password: " << Password << "   (shown only now)\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips argv[0], the program name.
  const std::vector<std::string_view> Args(argv + 1, argv + argc);
  TOptions Options;
  try {
    Options = ParseArgs(Args);
  } catch (const TUsageError& E) {
    std::cerr << "ordex-initdb: " << E.what() << "\n\n" << Usage;
    return 2;
  }
  // Help goes to stdout with status 0, unlike the usage-error path above.
  if (Options.Help) {
    std::cout << Usage;
    return 0;
  }
  try {
    // Options is passed by value because Run changes DbPassword.
    return Run(Options);
  } catch (const std::exception& E) {
    std::cerr << "ordex-initdb: " << ordex::ErrorClassName(E) << ": " << E.what() << '\n';
    return 1;
  }
}
