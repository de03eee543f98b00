// Connections shared one after another through a pool: an engine connection
// and its prepared statements pass from one user to the next, nothing of a
// transaction or a statement carries over, a failed connection is closed, the
// idle count and time are bounded, and file descriptors come back.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/ConnectionPool.h"
#include "platform/db/Db.h"
#include "platform/db/StatementCache.h"
#include "tests/support/TestDatabases.h"
#include "tests/support/WaitFor.h"

namespace ordex::test {
namespace {

using namespace std::chrono_literals;

std::size_t OpenFiles() {
  std::size_t N = 0;
  if (DIR* D = ::opendir("/proc/self/fd")) {
    while (::readdir(D) != nullptr) ++N;
    ::closedir(D);
  }
  return N;
}

class ConnectionPoolTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Database = std::make_unique<TTestDatabase>(GetParam(), /*WithSchema=*/true);
    Pool = std::make_shared<db::TConnectionPool>();
  }
  // A connection of the test database attached to Pool (not yet open).
  std::unique_ptr<db::TConnection> Pooled() {
    auto Conn = std::make_unique<db::TConnection>();
    Database->Open(*Conn);
    Conn->Close();  // Open above ran without the pool
    Conn->SetPool(Pool);
    return Conn;
  }
  std::int64_t Count(db::TConnection& Conn, const std::string& SQL) {
    db::TQuery Q(Conn, "iqCount");
    Q.SetSQL(SQL);
    Q.Open();
    return Q.Fields(0).AsLargeInt();
  }
  std::unique_ptr<TTestDatabase> Database;
  std::shared_ptr<db::TConnectionPool> Pool;
};

TEST_P(ConnectionPoolTest, NextUserGetsTheConnectionWithItsStatementsAndNoneOfItsState) {
  auto A = Pooled();
  db::TQuery Users(*A, "iqUsers");
  Users.SetSQL("SELECT login FROM qxusers WHERE login=:login");
  Users.ParamByName("login").SetText("nobody");
  Users.Open();  // its statement stays leased by the query
  A->StartTransaction();
  A->ExecSQL("INSERT INTO qxroles (roleid, rolename) VALUES ('r1', 'uncommitted')");
  A->Close();
  EXPECT_EQ(Pool->IdleCount(), 1u);

  auto B = Pooled();
  B->Open();
  EXPECT_EQ(Pool->IdleCount(), 0u);
  EXPECT_GE(B->Cache().IdleCount(), 1u) << "the prepared statements come along";
  EXPECT_FALSE(B->Engine().InTransaction());
  EXPECT_EQ(Count(*B, "SELECT count(*) FROM qxroles WHERE roleid='r1'"), 0) << "A's transaction was rolled back";
  // A's query no longer reaches the statement B may run: it takes its own
  // connection again when it runs next.
  Users.Close();
  Users.Open();
  EXPECT_TRUE(A->Connected());
  EXPECT_TRUE(Users.IsEmpty());
  A->Close();
  B->Close();
  EXPECT_EQ(Pool->IdleCount(), 2u);
}

TEST_P(ConnectionPoolTest, OtherParametersGetTheirOwnConnection) {
  auto A = Pooled();
  A->Open();
  A->Close();
  auto B = Pooled();
  B->Params().push_back("Application=other");  // another key
  B->Open();
  EXPECT_EQ(Pool->IdleCount(), 1u);
  EXPECT_EQ(B->Cache().IdleCount(), 0u);
}

TEST_P(ConnectionPoolTest, IdleConnectionsAreBoundedInNumberAndTime) {
  Pool->SetSettings({.MaxIdle = 2, .IdleTimeout = 60s});
  std::vector<std::unique_ptr<db::TConnection>> Conns;
  for (int I = 0; I < 4; ++I) {
    Conns.push_back(Pooled());
    Conns.back()->Open();
  }
  Conns.clear();
  EXPECT_EQ(Pool->IdleCount(), 2u);

  Pool->SetSettings({.MaxIdle = 2, .IdleTimeout = 100ms});
  EXPECT_TRUE(WaitFor([&] { return Pool->IdleCount() == 0; }));

  Pool->SetSettings({.MaxIdle = 0, .IdleTimeout = 60s});  // pooling off
  Pooled()->Open();
  EXPECT_EQ(Pool->IdleCount(), 0u);
}

TEST_P(ConnectionPoolTest, FileDescriptorsComeBack) {
  {
    auto Warm = Pooled();  // the engine's once-per-process files
    Warm->Open();
    Count(*Warm, "SELECT count(*) FROM qxusers");
  }
  Pool->Clear();
  const std::size_t Before = OpenFiles();
  for (int Round = 0; Round < 20; ++Round) {
    std::vector<std::unique_ptr<db::TConnection>> Conns;
    for (int I = 0; I < 4; ++I) {
      Conns.push_back(Pooled());
      Count(*Conns.back(), "SELECT count(*) FROM qxusers");
    }
  }
  EXPECT_EQ(Pool->IdleCount(), 4u) << "20 rounds of 4 users share 4 connections";
  Pool->Clear();
  EXPECT_EQ(OpenFiles(), Before);
}

TEST_P(ConnectionPoolTest, FailedConnectionIsClosedNotKept) {
  if (GetParam() != "MySQL") GTEST_SKIP() << "a server connection can be killed from outside";
  auto A = Pooled();
  const std::int64_t Id = Count(*A, "SELECT CONNECTION_ID()");
  {
    db::TConnection Killer;
    Database->Open(Killer);
    Killer.ExecSQL("KILL CONNECTION " + std::to_string(Id));
  }
  EXPECT_THROW(Count(*A, "SELECT count(*) FROM qxroles"), EDatabaseError);
  A->Close();
  EXPECT_EQ(Pool->IdleCount(), 0u);

  // One that dies while idle is noticed when it is handed out after a while.
  Pool->SetSettings({.MaxIdle = 16, .IdleTimeout = 60s, .CheckAfter = 0ms});
  auto B = Pooled();
  const std::int64_t IdB = Count(*B, "SELECT CONNECTION_ID()");
  B->Close();
  {
    db::TConnection Killer;
    Database->Open(Killer);
    Killer.ExecSQL("KILL CONNECTION " + std::to_string(IdB));
  }
  auto C = Pooled();
  EXPECT_NE(Count(*C, "SELECT CONNECTION_ID()"), IdB);
}

INSTANTIATE_TEST_SUITE_P(Engines, ConnectionPoolTest, ::testing::ValuesIn(TestKinds()));

}  // namespace
}  // namespace ordex::test
