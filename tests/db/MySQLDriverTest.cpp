// The MySQL/MariaDB engine against a real server (ORDEX_TEST_MYSQL); skipped
// when none is configured.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/qxDateTime.h"
#include "common/qxError.h"
#include "platform/db/Db.h"
#include "platform/db/DbDriver.h"
#include "tests/rpc/TestCertificate.h"
#include "tests/support/TestDatabases.h"

namespace ordex::db {
namespace {

// The fixture opens one MySQL connection per test and drives it through its engine interface, so
// statements are prepared, executed and fetched by hand rather than through TQuery.
class MySQLDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When the variable is unset, the test is skipped before FDb is made, so FConn is never opened
    // and the test body does not run.
    if (std::getenv("ORDEX_TEST_MYSQL") == nullptr) GTEST_SKIP() << "ORDEX_TEST_MYSQL is not set";
    // The second argument is false where the pool tests pass WithSchema true, so each test here
    // creates the tables it uses.
    FDb = std::make_unique<test::TTestDatabase>("MySQL", false);
    FDb->Open(FConn);
  }

  detail::IConnection& Engine() { return FConn.Engine(); }

  // Exec prepares and executes one statement and drops the handle without reading any rows. Args
  // bind in order to the ? placeholders.
  void Exec(const std::string& SQL, const std::vector<TValue>& Args = {}) {
    Engine().Prepare(SQL)->Execute(Args);
  }

  // Select reads rows with Fetch until it returns false. Row is reused and copied into Rows on
  // each pass, so every row is kept in memory.
  std::vector<std::vector<TValue>> Select(const std::string& SQL, const std::vector<TValue>& Args = {}) {
    auto Stmt = Engine().Prepare(SQL);
    Stmt->Execute(Args);
    std::vector<std::vector<TValue>> Rows;
    std::vector<TValue> Row;
    while (Stmt->Fetch(Row)) Rows.push_back(Row);
    return Rows;
  }

  // Finds a column by exact name and returns nullptr when there is none; the callers use ASSERT_NE
  // where they must stop before dereferencing.
  const TFieldDef* Find(const std::vector<TFieldDef>& Defs, const std::string& Name) {
    for (const auto& D : Defs)
      if (D.Name == Name) return &D;
    return nullptr;
  }

  // FConn is declared after FDb, so it is destroyed before the database helper.
  std::unique_ptr<test::TTestDatabase> FDb;
  TConnection FConn;
};

// This is the shared table, with one column per value type. u INT UNSIGNED can exceed the Int32
// range, so it is expected back as Int64. DECIMAL(15,2) allows 13 integer digits, which
// 9999999999999.99 in the second row fills exactly.
constexpr const char* CreateAllTypes =
    "CREATE TABLE t_all (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, s VARCHAR(20) NOT NULL, "
    "i INT, b BIGINT, f DOUBLE, ok TINYINT(1), dt DATETIME(3), bl LONGBLOB, "
    "dec1 DECIMAL(15,2), tx LONGTEXT, u INT UNSIGNED, d DATE) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// There are three rows: ordinary values; extremes (the Int32 minimum, the Int64 maximum, -1e300, a
// 100000-byte blob and text over 70000 bytes); and NULL in every column except s, which is NOT
// NULL.
TEST_F(MySQLDriverTest, EveryValueTypeRoundTrips) {
  Exec(CreateAllTypes);
  const TDateTime When = EncodeDateTime({2024, 3, 7, 13, 45, 12, 345});
  const TDateTime Day = EncodeDateTime({1999, 12, 31});
  // Since 7 is odd, I*7 modulo 256 runs through all 256 byte values, zero included, in every block
  // of 256 bytes.
  std::string Binary(100000, '\0');  // longer than any first fetch buffer
  for (std::size_t I = 0; I < Binary.size(); ++I) Binary[I] = static_cast<char>(I * 7);
  // The loop stops at the first length of at least 70000 bytes, which is above the 65535-byte
  // limit of a plain TEXT column.
  std::string LongText;
  while (LongText.size() < 70000) LongText += "Длинный текст; ";

  // Rows to store: s, i, b, f, ok, dt, bl, dec1, tx, u, d.
  const std::vector<std::vector<TValue>> Rows = {
      {TValue::Text("plain"), TValue::Int32(42), TValue::Int64(1), TValue::Float(0.062),
       TValue::Boolean(true), TValue::DateTime(When), TValue::Blob(std::string("\x00\xff\x01", 3)),
       TValue::Decimal("-12.50"), TValue::Text("short"), TValue::Int64(4294967295LL), TValue::DateTime(Day)},
      {TValue::Text(""), TValue::Int32(std::numeric_limits<std::int32_t>::min()),
       TValue::Int64(std::numeric_limits<std::int64_t>::max()), TValue::Float(-1e300),
       TValue::Boolean(false), TValue::DateTime(EncodeDateTime({1000, 1, 1})), TValue::Blob(Binary),
       TValue::Decimal("9999999999999.99"), TValue::Text(LongText), TValue::Int64(0), TValue::DateTime(Day)},
      {TValue::Text("nulls"), TValue::Null(), TValue::Null(), TValue::Null(), TValue::Null(),
       TValue::Null(), TValue::Null(), TValue::Null(), TValue::Null(), TValue::Null(), TValue::Null()},
  };
  // One prepared insert runs for all three rows. The placeholder order matches the column list and
  // the order of each Rows entry.
  auto Insert = Engine().Prepare("INSERT INTO t_all (s, i, b, f, ok, dt, bl, dec1, tx, u, d) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& Row : Rows) {
    Insert->Execute(Row);
    EXPECT_EQ(Insert->RowsAffected(), 1);
  }
  // The table is new, so AUTO_INCREMENT gives ids 1, 2 and 3, and the last execute reports 3.
  EXPECT_EQ(Insert->LastInsertId(), 3);

  // ORDER BY id returns the rows in insertion order, so Back[R] lines up with Rows[R].
  const auto Back = Select("SELECT s, i, b, f, ok, dt, bl, dec1, tx, u, d FROM t_all ORDER BY id");
  ASSERT_EQ(Back.size(), Rows.size());
  // These are the expected read-back types per column: u comes back as Int64 and the DATE column d
  // as DateTime.
  const TFieldType Types[] = {TFieldType::Text, TFieldType::Int32, TFieldType::Int64, TFieldType::Float,
                              TFieldType::Boolean, TFieldType::DateTime, TFieldType::Blob,
                              TFieldType::Decimal, TFieldType::Text, TFieldType::Int64, TFieldType::DateTime};
  for (std::size_t R = 0; R < Rows.size(); ++R) {
    ASSERT_EQ(Back[R].size(), Rows[R].size());
    for (std::size_t C = 0; C < Rows[R].size(); ++C) {
      SCOPED_TRACE("row " + std::to_string(R) + " column " + std::to_string(C));
      // The type is checked for NULL cells too, so a NULL in the third row must still carry its
      // column's type.
      EXPECT_EQ(Back[R][C].Type(), Types[C]);
      EXPECT_EQ(Back[R][C].IsNull(), Rows[R][C].IsNull());
      if (!Rows[R][C].IsNull()) {
        // The sent value is converted to the column's type before the text comparison, so both
        // sides go through the same conversion.
        EXPECT_EQ(Back[R][C].AsString(), Rows[R][C].ConvertTo(Types[C]).AsString());
      }
    }
  }
  // This compares TDateTime values, so the 345 milliseconds stored by DATETIME(3) must come back
  // exactly.
  EXPECT_EQ(Back[0][5].AsDateTime(), When);  // milliseconds kept
  EXPECT_EQ(Back[1][6].Bytes(), Binary);     // grown buffer, every byte
}

// Each case must select exactly one of the two rows, including arguments whose type differs from
// the column, such as Text "1" or Decimal "2" against INT.
TEST_F(MySQLDriverTest, ParametersBindByTypeInWhereClauses) {
  Exec(CreateAllTypes);
  // Row 'b' has a NULL dt. Only the null-safe <=> with a Null argument finds it, since = NULL
  // matches no row.
  Exec("INSERT INTO t_all (s, i, ok, dt) VALUES ('a', 1, 1, '2024-03-07 13:45:12.345'), ('b', 2, 0, NULL)");
  const TDateTime When = EncodeDateTime({2024, 3, 7, 13, 45, 12, 345});
  const struct {
    const char* Where;
    TValue Arg;
    const char* Expected;
  } Cases[] = {
      {"i = ?", TValue::Int32(2), "b"},
      {"i = ?", TValue::Text("1"), "a"},
      {"ok = ?", TValue::Boolean(true), "a"},
      {"dt = ?", TValue::DateTime(When), "a"},
      {"dt <=> ?", TValue::Null(), "b"},
      {"i = ?", TValue::Decimal("2"), "b"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Where);
    const auto Rows = Select(std::string("SELECT s FROM t_all WHERE ") + C.Where, {C.Arg});
    ASSERT_EQ(Rows.size(), 1u);
    EXPECT_EQ(Rows[0][0].AsString(), C.Expected);
  }
  // One placeholder with no argument must throw rather than run.
  EXPECT_THROW(Select("SELECT s FROM t_all WHERE i = ?", {}), EDatabaseError);
}

// This reads the metadata of a prepared SELECT that is never executed. t.* gives the table's own
// columns with key flags, calc is computed and so has no origin table, and the joined o.s repeats
// the name s.
TEST_F(MySQLDriverTest, ColumnMetadataComesFromTheCatalog) {
  Exec(CreateAllTypes);
  auto Stmt = Engine().Prepare(
      "SELECT t.*, t.i + 1 AS calc, o.s FROM t_all t LEFT JOIN t_all o ON o.id = t.id");
  const auto& Cols = Stmt->Columns();
  const TFieldDef* Id = Find(Cols, "id");
  ASSERT_NE(Id, nullptr);
  EXPECT_TRUE(Id->InKey);
  EXPECT_TRUE(Id->AutoInc);
  EXPECT_FALSE(Id->Nullable);
  EXPECT_EQ(Id->OriginTable, "t_all");
  const TFieldDef* S = Find(Cols, "s");
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(S->Type, TFieldType::Text);
  // In utf8mb4 a character can take 4 bytes, so a byte count would be 80; the size reported must
  // be 20.
  EXPECT_EQ(S->Size, 20u);  // characters, not utf8mb4 bytes
  EXPECT_FALSE(S->Nullable);
  EXPECT_EQ(S->OriginColumn, "s");
  const TFieldDef* I = Find(Cols, "i");
  ASSERT_NE(I, nullptr);
  EXPECT_TRUE(I->Nullable);
  EXPECT_FALSE(I->InKey);
  const TFieldDef* Calc = Find(Cols, "calc");
  ASSERT_NE(Calc, nullptr);
  EXPECT_EQ(Calc->OriginTable, "");
  // The second column named s is reported as s_1.
  EXPECT_NE(Find(Cols, "s_1"), nullptr);  // the joined duplicate
  EXPECT_EQ(Find(Cols, "ok")->Type, TFieldType::Boolean);
  EXPECT_EQ(Find(Cols, "tx")->Type, TFieldType::Text);
  EXPECT_EQ(Find(Cols, "bl")->Type, TFieldType::Blob);
  EXPECT_EQ(Find(Cols, "dec1")->Type, TFieldType::Decimal);
  EXPECT_EQ(Find(Cols, "u")->Type, TFieldType::Int64);

  // TableColumns lists all 12 columns in declaration order, so index 1 is s, 4 is f, 5 is ok and
  // 10 is u.
  const auto Table = Engine().TableColumns("t_all");
  ASSERT_EQ(Table.size(), 12u);
  EXPECT_EQ(Table[0].Name, "id");
  EXPECT_TRUE(Table[0].InKey && Table[0].AutoInc && !Table[0].Nullable);
  EXPECT_EQ(Table[1].Size, 20u);
  EXPECT_EQ(Table[4].Type, TFieldType::Float);
  EXPECT_EQ(Table[5].Type, TFieldType::Boolean);
  EXPECT_EQ(Table[10].Type, TFieldType::Int64);
  // An unknown table yields an empty list, not an exception.
  EXPECT_TRUE(Engine().TableColumns("no_such_table").empty());

  // A backtick inside the name is doubled, and the whole name is wrapped in backticks.
  EXPECT_EQ(Engine().QuoteIdentifier("a`b"), "`a``b`");
  EXPECT_STREQ(Engine().NullSafeEqual(), "<=>");
  EXPECT_STREQ(Engine().Dialect(), "MySQL");
}

TEST_F(MySQLDriverTest, ServerErrorTextsArePassedOn) {
  Exec("CREATE TABLE t_key (id INT PRIMARY KEY)");
  Exec("INSERT INTO t_key VALUES (1)");
  try {
    Exec("INSERT INTO t_key VALUES (1)");
    FAIL() << "duplicate key accepted";
  } catch (const EDatabaseError& E) {
    // The server's own message must arrive unchanged as what().
    EXPECT_STREQ(E.what(), "Duplicate entry '1' for key 'PRIMARY'");
  }
  try {
    Engine().Prepare("SELECT * FROM no_such_table");
    FAIL() << "missing table accepted";
  } catch (const EDatabaseError& E) {
    // The server names the table with its database prefix, which comes from the test database's
    // settings.
    EXPECT_EQ(std::string(E.what()), "Table '" + FDb->Info().Dbname + ".no_such_table' doesn't exist");
  }

  // Wrong gets the working parameters from FDb->Open, is closed, and then has only its Password=
  // entries replaced, so the failure can come only from authentication.
  TConnection Wrong;
  FDb->Open(Wrong);
  Wrong.Close();
  for (auto& P : Wrong.Params())
    if (P.starts_with("Password=")) P = "Password=wrong";
  try {
    Wrong.Open();
    FAIL() << "wrong password accepted";
  } catch (const EDatabaseError& E) {
    EXPECT_NE(std::string(E.what()).find("Access denied"), std::string::npos) << E.what();
  }
}

TEST_F(MySQLDriverTest, FourByteCharactersAndCyrillicSurvive) {
  Exec("CREATE TABLE t_utf (s VARCHAR(10), tx TEXT) DEFAULT CHARSET=utf8mb4");
  // CHAR_LENGTH counts characters, so the 4-byte emoji counts as one of the 9, which also fit
  // VARCHAR(10).
  const std::string Text = "Привет 😀!";  // 9 characters, 4-byte emoji
  Exec("INSERT INTO t_utf VALUES (?, ?)", {TValue::Text(Text), TValue::Text(Text + Text)});
  const auto Rows = Select("SELECT s, tx, CHAR_LENGTH(s) FROM t_utf WHERE s = ?", {TValue::Text(Text)});
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0][0].AsString(), Text);
  EXPECT_EQ(Rows[0][1].AsString(), Text + Text);
  EXPECT_EQ(Rows[0][2].AsInt64(), 9);
}

TEST_F(MySQLDriverTest, ResultsAreBufferedTransactionsRollBack) {
  Exec("CREATE TABLE t_n (n INT PRIMARY KEY) ENGINE=InnoDB");
  Exec("INSERT INTO t_n VALUES (1), (2), (3)");
  // A second statement runs while the first result is still being read.
  auto Outer = Engine().Prepare("SELECT n FROM t_n ORDER BY n");
  // After one row of Outer is fetched, another statement runs on the same connection. That works
  // only if Outer's result was already read off the wire, and the remaining two rows must still
  // follow.
  Outer->Execute({});
  std::vector<TValue> Row;
  ASSERT_TRUE(Outer->Fetch(Row));
  EXPECT_EQ(Select("SELECT COUNT(*) FROM t_n")[0][0].AsInt64(), 3);
  int Count = 1;
  while (Outer->Fetch(Row)) ++Count;
  EXPECT_EQ(Count, 3);

  // An update that matches its row reports it even when nothing changes.
  auto Update = Engine().Prepare("UPDATE t_n SET n = n WHERE n = 2");
  Update->Execute({});
  // n = n changes nothing, so a changed-rows count would be 0. The test expects the matched count,
  // 1.
  EXPECT_EQ(Update->RowsAffected(), 1);

  // t_n is InnoDB, so the insert of 4 is undone by Rollback and the count stays 3.
  FConn.StartTransaction();
  Exec("INSERT INTO t_n VALUES (4)");
  FConn.Rollback();
  EXPECT_EQ(Select("SELECT COUNT(*) FROM t_n")[0][0].AsInt64(), 3);
}

TEST_F(MySQLDriverTest, StatementsWithoutAPreparedFormRunAsText) {
  // PREPARE and EXECUTE themselves have no prepared form on the server.
  Exec("PREPARE p FROM 'SELECT 7 AS n, ''Ёж'' AS s, NULL AS z, CAST(''2024-03-07 10:11:12'' AS DATETIME) AS d'");
  // EXECUTE p goes through Select like any statement. Its columns must still come back typed: an
  // integer, text, NULL and a DateTime.
  const auto Rows = Select("EXECUTE p");
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0][0].AsInt64(), 7);
  EXPECT_EQ(Rows[0][1].AsString(), "Ёж");
  EXPECT_TRUE(Rows[0][2].IsNull());
  EXPECT_EQ(Rows[0][3].Type(), TFieldType::DateTime);
  EXPECT_EQ(Rows[0][3].AsDateTime(), EncodeDateTime({2024, 3, 7, 10, 11, 12}));
  // A statement run as text takes no arguments, so passing one must throw.
  EXPECT_THROW(Exec("EXECUTE p", {TValue::Int32(1)}), EDatabaseError);
}

TEST_F(MySQLDriverTest, ConnectionsOpenOnManyThreads) {
  std::vector<std::string> Failures(4);
  std::vector<std::thread> Threads;
  for (std::size_t T = 0; T < Failures.size(); ++T) {
    // Each thread opens its own connection and writes only its own Failures slot, so no lock is
    // needed. Thread 2, for example, expects 3.
    Threads.emplace_back([this, T, &Failures] {
      try {
        TConnection Conn;
        FDb->Open(Conn);
        auto Stmt = Conn.Engine().Prepare("SELECT ? + 1");
        Stmt->Execute({TValue::Int64(static_cast<std::int64_t>(T))});
        std::vector<TValue> Row;
        if (!Stmt->Fetch(Row) || Row[0].AsInt64() != static_cast<std::int64_t>(T) + 1)
          Failures[T] = "wrong result";
      } catch (const std::exception& E) {
        Failures[T] = E.what();
      }
    });
  }
  for (auto& T : Threads) T.join();
  // The results are checked on the main thread after every join.
  for (const auto& F : Failures) EXPECT_EQ(F, "");
}

// TLS settings are checked before any connection attempt.
TEST(MySQLTlsSettings, ContradictionsAreRefusedBeforeConnecting) {
  struct TCase {
    std::vector<std::string> Params;
    const char* Message;
  };
  // Port=1 would make a real connection attempt fail with a different message, so finding each
  // expected fragment shows the settings were checked first.
  const TCase Cases[] = {
      {{"SSLMode=Sometimes"}, "Bad SSLMode"},
      {{"SSLCert=/nowhere/cert.pem"}, "both or neither"},
      {{"SSLMode=Required", "SSLKey=/nowhere/key.pem"}, "both or neither"},
      {{"SSLMode=Disabled", "SSLCA=/nowhere/ca.pem"}, "contradicts"},
  };
  for (const TCase& C : Cases) {
    TConnection Conn;
    Conn.SetDriverName("MySQL");
    Conn.Params() = {"DriverID=MySQL", "Server=127.0.0.1", "Port=1", "User_Name=nobody"};
    Conn.Params().insert(Conn.Params().end(), C.Params.begin(), C.Params.end());
    try {
      Conn.Open();
      // ADD_FAILURE rather than FAIL, so the remaining cases still run after an unexpected open.
      ADD_FAILURE() << C.Params[0] << ": opened";
    } catch (const EDatabaseError& E) {
      EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos) << C.Params[0] << ": " << E.what();
    }
  }
}

// Against a server that speaks TLS with a certificate of the CA named by
// ORDEX_TEST_MYSQL_CA (scripts/mariadb-test-server.sh makes both).
class MySQLTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* CA = std::getenv("ORDEX_TEST_MYSQL_CA");
    // Both variables must be set and the CA path must be non-empty; otherwise every test of this
    // fixture is skipped.
    if (std::getenv("ORDEX_TEST_MYSQL") == nullptr || CA == nullptr || *CA == '\0')
      GTEST_SKIP() << "ORDEX_TEST_MYSQL or ORDEX_TEST_MYSQL_CA is not set";
    FCA = CA;
    FDb = std::make_unique<test::TTestDatabase>("MySQL", false);
  }

  // The cipher of a connection opened with Extra added to the test database's parameters.
  std::string Cipher(const std::vector<std::string>& Extra) {
    TConnection Conn;
    // Opening through FDb fills Params with the working settings. The connection is then closed
    // and reopened with Extra appended.
    FDb->Open(Conn);
    std::vector<std::string> Params = Conn.Params();
    Conn.Close();
    Params.insert(Params.end(), Extra.begin(), Extra.end());
    Conn.Params() = Params;
    Conn.Open();
    auto Stmt = Conn.Engine().Prepare("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    Stmt->Execute({});
    std::vector<TValue> Row;
    // Row[1] is the value column of the status row. An empty cipher means a plain connection, and
    // a missing row also yields an empty string.
    return Stmt->Fetch(Row) ? Row[1].AsString() : std::string();
  }

  std::string FCA;
  std::unique_ptr<test::TTestDatabase> FDb;
};

TEST_F(MySQLTlsTest, TheNamedCAVerifiesTheServerAndAnyOtherIsRefused) {
  EXPECT_EQ(Cipher({}), "") << "without TLS settings the connection stays plain";
  // SSLCA alone is enough to turn TLS on.
  EXPECT_NE(Cipher({"SSLCA=" + FCA}), "");
  EXPECT_NE(Cipher({"SSLMode=Verify", "SSLCA=" + FCA}), "");
  EXPECT_NE(Cipher({"SSLMode=Required"}), "") << "encrypted without verification";

  // A freshly made certificate is not the server's CA, so verification must fail both with SSLCA
  // alone and with SSLMode=Verify.
  const ordex::testing::TTestCertificate OtherCA;
  EXPECT_THROW(Cipher({"SSLCA=" + OtherCA.CertFile()}), EDatabaseError);
  EXPECT_THROW(Cipher({"SSLMode=Verify", "SSLCA=" + OtherCA.CertFile()}), EDatabaseError);
}

}  // namespace
}  // namespace ordex::db
