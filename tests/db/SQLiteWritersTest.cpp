// Several connections writing one SQLite file at once: a writer that meets
// another's write lock waits for it and then goes on, so no write fails and
// none is lost; the transaction statements (kept prepared) work again and
// again on the same connection, after a failed commit too; commits left
// unsynced on purpose stay so only within their scope.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/qxError.h"
#include "platform/db/ConnectionPool.h"
#include "platform/db/Db.h"
#include "platform/db/DbDriver.h"

namespace ordex::db {
namespace {

class SQLiteWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    File = ::testing::TempDir() + "ordex-writers-" + std::to_string(::getpid()) + ".db";
    Remove();
    TConnection Conn;
    Open(Conn, true);
    Conn.ExecSQL("CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
    Conn.ExecSQL("INSERT INTO counter (id, n) VALUES (1, 0)");
  }
  void TearDown() override { Remove(); }
  void Remove() const {
    for (const char* Suffix : {"", "-wal", "-shm"}) std::remove((File + Suffix).c_str());
  }
  void Open(TConnection& Conn, bool Create = false) const {
    Conn.SetDriverName("SQLite");
    Conn.Params() = {"Database=" + File};
    if (Create) Conn.Params().push_back("OpenMode=CreateUTF16");
    Conn.Open();
  }
  std::int64_t Counter(TConnection& Conn) const {
    TQuery Q(Conn, "iqCounter");
    Q.SetSQL("SELECT n FROM counter WHERE id=1");
    Q.Open();
    return Q.Fields(0).AsLargeInt();
  }
  std::string File;
};

TEST_F(SQLiteWritersTest, WritersWaitForEachOtherAndLoseNothing) {
  constexpr int Writers = 4, Rounds = 150;
  std::vector<std::string> Failures(Writers);
  std::vector<std::thread> Threads;
  for (int W = 0; W < Writers; ++W) {
    Threads.emplace_back([&, W] {
      try {
        TConnection Conn;
        Open(Conn);
        for (int R = 0; R < Rounds; ++R) {
          // Read, then write what was read: only right when no other writer
          // commits in between, as the write lock taken first ensures.
          Conn.StartTransaction();
          Conn.ExecSQL("UPDATE counter SET n = n WHERE id=1");
          const std::int64_t Seen = Counter(Conn);
          TParams P;
          P.Add("n").SetText(std::to_string(Seen + 1));
          Conn.ExecSQL("UPDATE counter SET n = :n WHERE id=1", &P);
          Conn.Commit();
          if (R % 10 == 0) Conn.ExecSQL("UPDATE counter SET n = n WHERE id=1");  // a write of its own
        }
      } catch (const std::exception& E) {
        Failures[W] = E.what();
      }
    });
  }
  for (auto& T : Threads) T.join();
  for (int W = 0; W < Writers; ++W) EXPECT_EQ(Failures[W], "") << "writer " << W;
  TConnection Conn;
  Open(Conn);
  EXPECT_EQ(Counter(Conn), Writers * Rounds);
}

TEST_F(SQLiteWritersTest, TransactionsStartAndEndAgainAfterAFailedCommit) {
  TConnection Conn;
  Open(Conn);
  Conn.ExecSQL("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  Conn.ExecSQL("CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER "
               "REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  for (int Round = 0; Round < 3; ++Round) {
    Conn.StartTransaction();
    Conn.ExecSQL("INSERT INTO child (parent) VALUES (42)");  // checked only at the commit
    EXPECT_THROW(Conn.Commit(), EDatabaseError);
    Conn.Rollback();
    Conn.StartTransaction();
    Conn.ExecSQL("UPDATE counter SET n = n + 1 WHERE id=1");
    Conn.Commit();
    Conn.StartTransaction();
    Conn.ExecSQL("UPDATE counter SET n = n + 100 WHERE id=1");
    Conn.Rollback();
  }
  EXPECT_EQ(Counter(Conn), 3);
  TQuery Q(Conn, "iqChildren");
  Q.SetSQL("SELECT COUNT(*) FROM child");
  Q.Open();
  EXPECT_EQ(Q.Fields(0).AsLargeInt(), 0);
}

TEST_F(SQLiteWritersTest, CommitsGoUnsyncedOnlyWithinTheirScope) {
  const auto Synchronous = [](TConnection& Conn) {
    TQuery Q(Conn, "iqSynchronous");
    Q.SetSQL("PRAGMA synchronous");
    Q.Open();
    return Q.Fields(0).AsLargeInt();
  };
  constexpr std::int64_t Full = 2, Normal = 1;
  auto Pool = std::make_shared<TConnectionPool>();
  TConnection Conn;
  Conn.SetPool(Pool);
  Open(Conn);
  EXPECT_EQ(Synchronous(Conn), Full);
  {
    const TUnsyncedCommits Unsynced(Conn);
    EXPECT_EQ(Synchronous(Conn), Normal);
    Conn.ExecSQL("UPDATE counter SET n = n + 1 WHERE id=1");
  }
  EXPECT_EQ(Synchronous(Conn), Full);
  try {
    const TUnsyncedCommits Unsynced(Conn);
    throw EArgumentError("left by an exception");
  } catch (const EArgumentError&) {
  }
  EXPECT_EQ(Synchronous(Conn), Full);
  // Inside a transaction the setting stays: the transaction's commit is synced.
  Conn.StartTransaction();
  {
    const TUnsyncedCommits Unsynced(Conn);
    EXPECT_EQ(Synchronous(Conn), Full);
  }
  Conn.Commit();
  // An engine connection handed back unsynced comes out of the pool synced.
  Conn.Engine().SetCommitsSynced(false);
  EXPECT_EQ(Synchronous(Conn), Normal);
  Conn.Close();
  Open(Conn);
  EXPECT_EQ(Synchronous(Conn), Full);
  EXPECT_EQ(Counter(Conn), 1);
}

}  // namespace
}  // namespace ordex::db
