// ordex-initdb takes every password from the environment (or a prompt), never
// from its command line, and reaches MySQL over TLS when asked to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/qxBase.h"
#include "platform/db/Db.h"
#include "platform/db/DbDriver.h"
#include "tests/e2e/E2eSupport.h"
#include "tests/rpc/TestCertificate.h"
#include "tests/support/TestDatabases.h"

namespace ordex::e2e {
namespace {

// Tests look for this text in the program's output and compare its MD5 with the digest stored for
// the login.
constexpr const char* kChosen = "Chosen-pw 42";

class InitDb : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { FDb = std::make_unique<test::TTestDatabase>(GetParam(), false); }

  // The arguments naming the test database; no password among them.
  std::vector<std::string> Target(const std::string& CAFile = {}) const {
    const TConnInfo& I = FDb->Info();
    // For SQLite the database name is the file path; other kinds are named by server, port, user
    // and database, and --ssl-ca is added only for MySQL when a CA is given.
    if (GetParam() == "SQLite") return {"--kind", "SQLite", "--database", I.Dbname};
    const bool MySQL = GetParam() == "MySQL";
    std::vector<std::string> A{"--kind", MySQL ? "MySQL" : "PostgreSQL", "--server", I.Server, "--port", I.Port,
                               "--user", I.Username, "--database", I.Dbname};
    if (MySQL && !CAFile.empty()) A.insert(A.end(), {"--ssl-ca", CAFile});
    return A;
  }
  // The CA of the TLS test server, "" when the server has none.
  static std::string ServerCA() {
    // An unset variable gives an empty string, and Target then adds no --ssl-ca.
    const char* CA = std::getenv("ORDEX_TEST_MYSQL_CA");
    return CA ? CA : "";
  }
  std::string StoredDigest(const std::string& Login) const {
    db::TConnection Conn;
    FDb->Open(Conn);
    db::TQuery Q(Conn, "q");
    Q.SetSQL("SELECT password FROM qxusers WHERE login=:login");
    Q.ParamByName("login").SetText(Login);
    Q.Open();
    // "(no row)" never equals an MD5 digest, so a missing login fails the comparison with a
    // readable value.
    return Q.IsEmpty() ? std::string("(no row)") : Q.FieldByName("password").AsString();
  }

  std::unique_ptr<test::TTestDatabase> FDb;
};

TEST_P(InitDb, PasswordsComeFromTheEnvironment) {
  std::map<std::string, std::string> Env{{"ORDEX_ADMIN_PASSWORD", kChosen}};
  // Only server databases need a password; it goes through the environment, never the arguments.
  if (GetParam() != "SQLite") Env["ORDEX_DB_PASSWORD"] = FDb->Info().Password;
  std::vector<std::string> Args = Target(ServerCA());
  Args.insert(Args.end(), {"--admin", "boss"});
  const TRun R = RunInitdb(Args, Env);
  ASSERT_EQ(R.Code, 0) << R.Err;
  // Neither the chosen password nor the generated-password line may appear in the output.
  EXPECT_EQ(R.Out.find(kChosen), std::string::npos) << R.Out;
  EXPECT_EQ(R.Out.find("Administrator password:"), std::string::npos) << "a chosen password is not printed";
  EXPECT_EQ(StoredDigest("boss"), MD5Hex(kChosen));
}

TEST_P(InitDb, WithoutAChosenPasswordOneIsMadeAndPrintedOnce) {
  std::map<std::string, std::string> Env;
  if (GetParam() != "SQLite") Env["ORDEX_DB_PASSWORD"] = FDb->Info().Password;
  const TRun R = RunInitdb(Target(), Env);
  ASSERT_EQ(R.Code, 0) << R.Err;
  const std::string Marker = "Administrator password: ";
  const std::size_t At = R.Out.find(Marker);
  ASSERT_NE(At, std::string::npos) << R.Out;
  // Takes the 16 characters after the marker as the generated password; its MD5 must match what is
  // stored for the default login admin.
  const std::string Made = R.Out.substr(At + Marker.size(), 16);
  EXPECT_EQ(StoredDigest("admin"), MD5Hex(Made));
}

TEST_P(InitDb, RefusalsChangeNothing) {
  if (GetParam() != "MySQL") GTEST_SKIP() << "database passwords and TLS are MySQL's";
  const ordex::testing::TTestCertificate OtherCA;
  struct TCase {
    const char* What;
    std::map<std::string, std::string> Env;
    std::string CAFile;
  };
  // Each case supplies the administrator password, so the run fails only on the database side:
  // wrong, missing or unverifiable.
  const std::vector<TCase> Cases = {
      {"wrong database password", {{"ORDEX_DB_PASSWORD", "not-the-password"}}, ""},
      {"no database password (standard input empty)", {}, ""},
      {"a CA that did not sign the server's certificate",
       {{"ORDEX_DB_PASSWORD", FDb->Info().Password}},
       OtherCA.CertFile()},
  };
  for (const TCase& C : Cases) {
    auto Env = C.Env;
    Env["ORDEX_ADMIN_PASSWORD"] = kChosen;
    const TRun R = RunInitdb(Target(C.CAFile), Env);
    // Every refusal must exit with code 1 and print an error prefixed with the program's name.
    EXPECT_EQ(R.Code, 1) << C.What << ": " << R.Out << R.Err;
    EXPECT_NE(R.Err.find("ordex-initdb: "), std::string::npos) << C.What;
  }
  db::TConnection Conn;
  FDb->Open(Conn);
  // After all three refusals qxusers has no columns, meaning no run created the table.
  EXPECT_TRUE(Conn.Engine().TableColumns("qxusers").empty()) << "a refused run created tables";
}

INSTANTIATE_TEST_SUITE_P(Engines, InitDb, ::testing::ValuesIn(test::TestKinds()));

}  // namespace
}  // namespace ordex::e2e
