// Statement texts (parameters, base table, declared types) and connection kinds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/qxError.h"
#include "platform/db/Db.h"
#include "platform/db/DbDriver.h"

namespace ordex::db {
namespace {

// ParseSQL replaces each :name with ? and lists the names in order, repeats included. A colon is
// left alone in a :: cast, in quoted strings and identifiers, in comments, in :=, at the end of
// the text, and after an unterminated quote. A name may start with a digit, as in 1x, and ends at
// the first character that cannot be part of a name, as with p in x=:p-.
TEST(ParseSQL, PlaceholdersAndNames) {
  struct TCase {
    std::string SQL, Text;
    std::vector<std::string> Names;
  };
  const TCase Cases[] = {
      {"SELECT * FROM t WHERE a=:a AND b = :B_2", "SELECT * FROM t WHERE a=? AND b = ?", {"a", "B_2"}},
      {"x=:id OR y=:id", "x=? OR y=?", {"id", "id"}},
      {"SELECT a::text FROM t", "SELECT a::text FROM t", {}},
      {"SELECT ':no' FROM t WHERE c=:yes", "SELECT ':no' FROM t WHERE c=?", {"yes"}},
      {"SELECT \"a:b\", `c:d` FROM t", "SELECT \"a:b\", `c:d` FROM t", {}},
      {"SELECT 1 -- :c\nFROM t WHERE x=:p", "SELECT 1 -- :c\nFROM t WHERE x=?", {"p"}},
      {"SELECT /* :c */ 1 WHERE x=:p", "SELECT /* :c */ 1 WHERE x=?", {"p"}},
      {"SELECT 'it''s :x' WHERE y=:y", "SELECT 'it''s :x' WHERE y=?", {"y"}},
      {"SET @a := 1", "SET @a := 1", {}},
      {"a=:1x", "a=?", {"1x"}},
      {"trailing colon :", "trailing colon :", {}},
      {"unterminated ':p", "unterminated ':p", {}},
      {"(:a,:b)", "(?,?)", {"a", "b"}},
      {"SELECT a-b/c, d - :e / 2 FROM t", "SELECT a-b/c, d - ? / 2 FROM t", {"e"}},
      {"x=:p-", "x=?-", {"p"}},
      {"", "", {}},
  };
  for (const TCase& C : Cases) {
    const TParsedSQL P = ParseSQL(C.SQL);
    EXPECT_EQ(P.Text, C.Text) << C.SQL;
    EXPECT_EQ(P.ParamNames, C.Names) << C.SQL;
  }
}

// The base table comes from the first FROM outside parentheses, quotes and comments. A schema
// prefix is dropped, a quoted name loses its quotes, a word such as datefrom does not count as
// FROM, and a subquery in FROM gives an empty name.
TEST(ParseSQL, BaseTableIsFirstTopLevelFrom) {
  const std::pair<std::string, std::string> Cases[] = {
      {"SELECT v.treeid FROM oxTree v WHERE x=1", "oxTree"},
      {"SELECT *, (SELECT count(*) from oxHistory h WHERE h.fileid=f.fileid) as cnt FROM oxFiles f", "oxFiles"},
      {"select * from qxordex.qxroles where (1=0)", "qxroles"},
      {"SELECT `from` FROM `my table` t", "my table"},
      {"SELECT 'FROM x' FROM \"quoted\"", "quoted"},
      {"SELECT datefrom FROM\n  /* c */ oxFiles", "oxFiles"},
      {"SELECT 1", ""},
      {"SELECT * FROM (SELECT 1) s", ""},
  };
  TConnection Conn;
  TQuery Q(Conn, "q");
  for (const auto& [SQL, Base] : Cases) {
    Q.SetSQL(SQL);
    EXPECT_EQ(Q.BaseTable(), Base) << SQL;
  }
}

// Reparsing keeps the value and Size of parameters whose names still occur, found regardless of
// case (TREEID finds treeid). It adds fresh as Null and drops other. The two uses of treeid make
// one parameter, so the count is 2.
TEST(ParseSQL, SetSQLKeepsKnownParameters) {
  TConnection Conn;
  TQuery Q(Conn, "q");
  Q.SetSQL("SELECT * FROM t WHERE a=:treeid AND b=:other");
  TParam& P = Q.ParamByName("TREEID");
  P.DataType = TFieldType::Text;
  P.Size = 75;
  P.SetText("abc");
  Q.SetSQL("SELECT * FROM t WHERE a=:treeid OR c=:fresh OR d=:treeid");
  ASSERT_EQ(Q.Params().Count(), 2u);
  EXPECT_EQ(Q.ParamByName("treeid").AsString(), "abc");
  EXPECT_EQ(Q.ParamByName("treeid").Size, 75u);
  EXPECT_TRUE(Q.ParamByName("fresh").Value.IsNull());
  EXPECT_EQ(Q.Params().FindParam("other"), nullptr);
  try {
    Q.ParamByName("missing");
    FAIL();
  } catch (const EDatabaseError& E) {
    // An unknown name throws with this exact message.
    EXPECT_STREQ(E.what(), "Parameter 'missing' not found");
  }
}

TEST(ParseSQL, DeclaredTypes) {
  struct TCase {
    const char* Decl;
    TFieldType Type;
    std::uint32_t Size;
  };
  const TCase Cases[] = {
      {"VARCHAR(75)", TFieldType::Text, 75},  {"varchar (200)", TFieldType::Text, 200},
      {"CHAR(1)", TFieldType::Text, 1},       {"TEXT", TFieldType::Text, 0},
      {"LONGTEXT", TFieldType::Text, 0},      {"INT", TFieldType::Int32, 0},
      {"INTEGER", TFieldType::Int32, 0},      {"int(11)", TFieldType::Int32, 0},
      {"SMALLINT", TFieldType::Int32, 0},     {"INT UNSIGNED", TFieldType::Int64, 0},
      {"BIGINT", TFieldType::Int64, 0},       {"TINYINT(1)", TFieldType::Boolean, 0},
      {"TINYINT", TFieldType::Int32, 0},      {"BOOLEAN", TFieldType::Boolean, 0},
      {"DOUBLE", TFieldType::Float, 0},       {"REAL", TFieldType::Float, 0},
      {"DECIMAL(15,2)", TFieldType::Decimal, 0}, {"NUMERIC", TFieldType::Decimal, 0},
      {"DATETIME", TFieldType::DateTime, 0},  {"TIMESTAMP", TFieldType::DateTime, 0},
      {"DATE", TFieldType::DateTime, 0},      {"BLOB", TFieldType::Blob, 0},
      {"LONGBLOB", TFieldType::Blob, 0},      {"", TFieldType::Unknown, 0},
  };
  for (const TCase& C : Cases) {
    // Size starts at 99, so every call must overwrite it. Only VARCHAR and CHAR lengths come back
    // nonzero; the numbers in int(11) and DECIMAL(15,2) are not sizes. TINYINT(1) maps to Boolean,
    // while plain TINYINT maps to Int32.
    std::uint32_t Size = 99;
    EXPECT_EQ(detail::TypeFromDeclaration(C.Decl, Size), C.Type) << C.Decl;
    EXPECT_EQ(Size, C.Size) << C.Decl;
  }
}

TEST(Kinds, EighteenKnownThreeServed) {
  const auto& K = KnownKinds();
  // The 18 kinds come in a fixed order, and exactly three of them are served. The names are
  // case-sensitive, so sqlite is not served.
  ASSERT_EQ(K.size(), 18u);
  EXPECT_EQ(K.front(), "MySQL");
  EXPECT_EQ(K[2], "SQLite");
  EXPECT_EQ(K.back(), "TDBX");
  for (const auto& Kind : K)
    EXPECT_EQ(IsKindServed(Kind), Kind == "SQLite" || Kind == "MySQL" || Kind == "PG") << Kind;
  EXPECT_FALSE(IsKindServed("sqlite"));
}

TEST(Kinds, OpeningRefusedKindsNamesThem) {
  for (const std::string Kind : {"FB", "IBLite", "TDBX", "Oracle", "PostgreSQL", "sqlite", ""}) {
    TConnection Conn;
    Conn.SetDriverName(Kind);
    Conn.Params().push_back("Database=/tmp/never-made.db");
    int Before = 0;
    // OnBeforeConnect must fire once even for a refused kind. The message quotes the kind, so the
    // empty kind appears as ''.
    Conn.OnBeforeConnect = [&] { ++Before; };
    try {
      Conn.Open();
      FAIL() << Kind;
    } catch (const EDatabaseError& E) {
      EXPECT_NE(std::string(E.what()).find("'" + Kind + "'"), std::string::npos) << E.what();
    }
    EXPECT_EQ(Before, 1);
    // A refused open leaves the connection closed.
    EXPECT_FALSE(Conn.Connected());
  }
}

TEST(Kinds, SQLiteNeedsAnExistingFileUnlessCreating) {
  TConnection Conn;
  Conn.SetDriverName("SQLite");
  EXPECT_THROW(
      {
        try {
          Conn.Open();
        } catch (const EDatabaseError& E) {
          EXPECT_STREQ(E.what(), "No database file given");
          throw;
        }
      },
      EDatabaseError);
  // Create mode cannot help when the directory itself is missing.
  Conn.Params() = {"Database=/nonexistent-dir-ordex/x.db", "OpenMode=CreateUTF16"};
  EXPECT_THROW(Conn.Open(), EDatabaseError);
  // The process id keeps the file name apart from other test processes, and the remove clears any
  // leftover file so the open without create mode really meets a missing file.
  const std::string File = ::testing::TempDir() + "ordex-kinds-" + std::to_string(::getpid()) + ".db";
  std::remove(File.c_str());
  Conn.Params() = {"Database=" + File};
  EXPECT_THROW(Conn.Open(), EDatabaseError);  // no Create mode: the file is not made
  Conn.Params().push_back("OpenMode=CreateUTF16");
  Conn.Open();
  EXPECT_EQ(Conn.Dialect(), "SQLite");
  Conn.Close();
  std::remove(File.c_str());
  // These side files are ones SQLite can leave beside a database in WAL mode.
  std::remove((File + "-wal").c_str());
  std::remove((File + "-shm").c_str());
}

}  // namespace
}  // namespace ordex::db
