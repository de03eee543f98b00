// Statements on every served engine: typed results, parameters, editing and posting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/qxError.h"
#include "platform/db/Db.h"
#include "tests/db/DbFixture.h"

namespace ordex::db::testing {
namespace {

using Texts = std::vector<std::vector<std::string>>;

// Fixture for every engine: row f1 fills each typed column of files, row f2 sets only fileid and
// treeid, so its other columns are NULL except del, which takes its default of 0.
class QueryTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Only this statement goes through Ddl; the others are run exactly as written.
    Exec(Ddl("CREATE TABLE files (fileid VARCHAR(40) NOT NULL PRIMARY KEY, treeid VARCHAR(75), cnt INT, "
             "big BIGINT, size_file DOUBLE, ok TINYINT(1), dateupdate DATETIME, pic BLOB, deposit DECIMAL(15,2), "
             "del INT DEFAULT 0)"));
    Exec("CREATE TABLE tree (treeid VARCHAR(75) NOT NULL PRIMARY KEY, treename VARCHAR(100))");
    Exec("INSERT INTO tree VALUES ('t1', 'Root')");
    // 5000000000 is above the 32-bit range, so big has to come back as Int64 to read it unchanged.
    Exec("INSERT INTO files (fileid, treeid, cnt, big, size_file, ok, dateupdate, pic, deposit) VALUES "
         "('f1', 't1', 3, 5000000000, 1.5, TRUE, '2023-03-15 12:00:00.000', 'ab', 12.50)");
    // The row f2 leaves cnt NULL and lets del default to 0, which the test below reads on the
    // second row.
    Exec("INSERT INTO files (fileid, treeid) VALUES ('f2', 't1')");
  }
};

TEST_P(QueryTest, OpenFetchesTypedRowsAndMarksReadOnlyColumns) {
  TQuery Q(Conn, "iqFiles");
  Q.SetSQL("SELECT f.*, t.treename FROM files f LEFT JOIN tree t ON t.treeid=f.treeid "
           "WHERE f.treeid=:treeid ORDER BY f.fileid");
  Q.ParamByName("treeid").SetText("t1");
  Q.Open();
  // One parameter selects both rows of t1, and ORDER BY puts f1 first.
  ASSERT_EQ(Q.RecordCount(), 2);
  const std::pair<const char*, TFieldType> Types[] = {
      {"fileid", TFieldType::Text},   {"cnt", TFieldType::Int32},         {"big", TFieldType::Int64},
      {"size_file", TFieldType::Float}, {"ok", TFieldType::Boolean},       {"dateupdate", TFieldType::DateTime},
      {"pic", TFieldType::Blob},      {"deposit", TFieldType::Decimal},   {"treename", TFieldType::Text}};
  for (const auto& [Name, Type] : Types) EXPECT_EQ(Q.FieldByName(Name).Def().Type, Type) << Name;
  // Size comes from VARCHAR(40), InKey from the primary key, and Nullable from NOT NULL.
  EXPECT_EQ(Q.FieldByName("fileid").Def().Size, 40u);
  EXPECT_TRUE(Q.FieldByName("fileid").Def().InKey);
  EXPECT_FALSE(Q.FieldByName("fileid").Def().Nullable);
  EXPECT_FALSE(Q.FieldByName("fileid").Def().ReadOnly);
  // treename comes from the joined tree table, so it is read-only while the files columns stay
  // editable.
  EXPECT_TRUE(Q.FieldByName("treename").Def().ReadOnly);
  EXPECT_EQ(Q.FieldByName("big").AsLargeInt(), 5000000000LL);
  EXPECT_EQ(Q.FieldByName("size_file").AsFloat(), 1.5);
  EXPECT_TRUE(Q.FieldByName("ok").AsBoolean());
  // Date-times read as a day number with the time of day as the fraction, so 12:00 gives .5.
  EXPECT_EQ(Q.FieldByName("dateupdate").AsDateTime(), 45000.5);
  EXPECT_EQ(Q.FieldByName("pic").AsString(), "ab");
  // DECIMAL(15,2) 12.50 reads back as the float 12.5.
  EXPECT_EQ(Q.FieldByName("deposit").AsFloat(), 12.5);
  EXPECT_EQ(Q.FieldByName("treename").AsString(), "Root");
  Q.Next();
  EXPECT_FALSE(Q.Eof());
  EXPECT_TRUE(Q.FieldByName("cnt").IsNull());
  EXPECT_EQ(Q.FieldByName("del").AsInteger(), 0);
  // Stepping past the last row sets Eof while the cursor stays on the second row, number 1.
  Q.Next();
  EXPECT_TRUE(Q.Eof());
  EXPECT_EQ(Q.RecNo(), 1);
  // An unknown field name throws rather than returning an empty field.
  EXPECT_THROW(Q.FieldByName("nope"), EDatabaseError);
}

TEST_P(QueryTest, ExpressionColumnsTakeTheTypeOfTheirValues) {
  TQuery Q(Conn, "q");
  Q.SetSQL("SELECT count(*) AS n, sum(size_file) AS s, CONCAT(min(fileid), min(treeid)) AS c, "
           "CONCAT(min(fileid), NULL) AS cn, max(cnt) + NULL AS z FROM files WHERE fileid='f1' OR fileid='f2'");
  Q.Open();
  // count(*) is typed Int64 and a sum of DOUBLE values is typed Float.
  EXPECT_EQ(Q.FieldByName("n").Def().Type, TFieldType::Int64);
  EXPECT_EQ(Q.FieldByName("s").Def().Type, TFieldType::Float);
  // max(cnt)+NULL is NULL in the only row; its type is checked on SQLite alone.
  if (IsSQLite()) {
    EXPECT_EQ(Q.FieldByName("z").Def().Type, TFieldType::Text);  // only NULLs
  }
  EXPECT_TRUE(Q.FieldByName("n").Def().ReadOnly);
  // min(fileid) is f1 and min(treeid) is t1, so their concatenation is f1t1.
  EXPECT_EQ(Q.FieldByName("c").AsString(), "f1t1");  // rows: one aggregate row
  EXPECT_TRUE(Q.FieldByName("cn").IsNull());         // CONCAT with a NULL argument is NULL
  EXPECT_EQ(Q.FieldByName("n").AsLargeInt(), 2);
}

TEST_P(QueryTest, ParametersBindByNameAndTextParametersAsText) {
  TQuery Q(Conn, "q");
  // Names match without regard to case, and :cnt used twice is one parameter, which makes a count
  // of 2.
  Q.SetSQL("SELECT fileid FROM files WHERE treeid=:TreeID AND (cnt=:cnt OR :cnt IS NULL)");
  EXPECT_EQ(Q.Params().Count(), 2u);
  TParam& T = Q.ParamByName("treeid");
  // With DataType Text, the Int64 value is bound as text to match the VARCHAR treeid.
  T.DataType = TFieldType::Text;
  T.Size = 75;
  T.Value = TValue::Int64(7);  // bound as the text "7"
  // A NULL cnt makes the OR branch true, so only treeid filters.
  Q.ParamByName("cnt").Value = TValue::Null();
  Q.Open();
  EXPECT_EQ(Q.RecordCount(), 0);
  Exec("INSERT INTO files (fileid, treeid) VALUES ('f7', '7')");
  // Reopening runs the statement again with the same bindings, now finding the row f7 with treeid
  // '7'.
  Q.Open();
  EXPECT_EQ(Q.RecordCount(), 1);

  TQuery Missing(Conn, "q2");
  Missing.SetSQL("SELECT 1 FROM files WHERE fileid=:x");
  // With the parameter list cleared, Open cannot bind :x, fails with its name and leaves the query
  // inactive.
  Missing.Params().Clear();
  try {
    Missing.Open();
    FAIL();
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "Parameter 'x' not found");
  }
  EXPECT_FALSE(Missing.Active());
}

TEST_P(QueryTest, AppendPostReadsBackWhatTheDatabaseAssigned) {
  // The fixture supplies the engine's auto-increment column definition; the AutoInc check below
  // shows it is detected.
  Exec("CREATE TABLE hist (ordnum " + AutoIncKey() + ", histid VARCHAR(40) NOT NULL, note VARCHAR(20) DEFAULT 'dflt')");
  TQuery Q(Conn, "iqHistory");
  Q.SetSQL("SELECT * FROM hist h WHERE h.histid=:histid");
  // 'none' matches no row, so the query opens empty but still has its field definitions to append
  // into.
  Q.ParamByName("histid").SetText("none");
  Q.Open();
  EXPECT_TRUE(Q.FieldByName("ordnum").Def().AutoInc);
  int NewRecord = 0, BeforePost = 0;
  // The handler runs on each Append, before the caller's own assignments, so the second round's h2
  // overrides its h1.
  Q.OnNewRecord = [&](TQuery& D) {
    ++NewRecord;
    D.FieldByName("histid").SetAsString("h1");
  };
  Q.OnBeforePost = [&](TQuery&) { ++BeforePost; };
  for (int I = 0; I < 2; ++I) {
    Q.Append();
    EXPECT_EQ(Q.State(), TDataSetState::Insert);
    if (I == 1) Q.FieldByName("histid").SetAsString("h2");
    Q.Post();
  }
  EXPECT_EQ(NewRecord, 2);
  EXPECT_EQ(BeforePost, 2);
  EXPECT_EQ(Q.State(), TDataSetState::Browse);
  // Neither ordnum nor note was set, yet after Post the buffer shows 2 and 'dflt': the posted row
  // is read back from the database.
  EXPECT_EQ(Q.FieldByName("ordnum").AsLargeInt(), 2);
  EXPECT_EQ(Q.FieldByName("note").AsString(), "dflt");
  EXPECT_EQ(Rows("SELECT ordnum, histid, note FROM hist ORDER BY ordnum"),
            (Texts{{"1", "h1", "dflt"}, {"2", "h2", "dflt"}}));
}

TEST_P(QueryTest, EditPostsOnlyChangedColumnsAndDeleteRemovesByKey) {
  TQuery Q(Conn, "iqFileRow");
  Q.SetSQL("SELECT f.fileid, f.cnt, f.big, t.treename FROM files f JOIN tree t ON t.treeid=f.treeid "
           "WHERE f.fileid='f1'");
  Q.Open();
  // Setting a field outside Edit or Insert throws.
  EXPECT_THROW(Q.FieldByName("cnt").SetAsLargeInt(1), EDatabaseError);  // not editing
  Q.Edit();
  Q.FieldByName("cnt").SetAsString("9");
  // A joined column takes the value in the buffer but is never written, as the unchanged tree
  // table below shows.
  Q.FieldByName("treename").SetAsString("ignored: joined column");
  // "nine" cannot convert to the integer column; the earlier "9" stays.
  EXPECT_THROW(Q.FieldByName("cnt").SetAsString("nine"), EConvertError);
  // Another writer changes a column this row did not change: it survives.
  Exec("UPDATE files SET big=7 WHERE fileid='f1'");
  Q.Post();
  // cnt carries this post's 9 and big keeps the other writer's 7.
  EXPECT_EQ(Rows("SELECT cnt, big FROM files WHERE fileid='f1'"), (Texts{{"9", "7"}}));
  EXPECT_EQ(Rows("SELECT treename FROM tree"), (Texts{{"Root"}}));

  Q.Edit();
  Q.FieldByName("cnt").SetAsLargeInt(10);
  // Cancel restores the buffer to the posted 9.
  Q.Cancel();
  EXPECT_EQ(Q.FieldByName("cnt").AsInteger(), 9);

  // The row vanished underneath: the post reports it instead of succeeding.
  Exec("DELETE FROM files WHERE fileid='f1'");
  Q.Edit();
  Q.FieldByName("cnt").SetAsLargeInt(11);
  try {
    Q.Post();
    FAIL();
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "Record not found or changed by another user");
  }
  // The failed post keeps the Edit state, so the changes can still be cancelled.
  EXPECT_EQ(Q.State(), TDataSetState::Edit);
  Q.Cancel();

  TQuery D(Conn, "iqFileList");
  D.SetSQL("SELECT * FROM files f WHERE f.fileid='f2'");
  D.Open();
  // Delete removes f2 by its key; f1 is already gone, so the table ends empty.
  D.Delete();
  EXPECT_TRUE(D.IsEmpty());
  EXPECT_TRUE(Rows("SELECT fileid FROM files").empty());
}

TEST_P(QueryTest, TablesWithoutKeyAreMatchedOnAllValuesNullMatchingNull) {
  Exec("CREATE TABLE tabu (ext VARCHAR(10), note VARCHAR(10))");
  Exec("INSERT INTO tabu VALUES ('exe', NULL)");
  Exec("INSERT INTO tabu VALUES ('bat', 'x')");
  TQuery Q(Conn, "iqTabuFiles");
  // DESC puts 'exe' first and 'bat' second.
  Q.SetSQL("SELECT * FROM tabu ORDER BY ext DESC");
  Q.Open();
  // The 'exe' row has a NULL note, so locating it needs NULL to match NULL; otherwise the post
  // would find no row.
  Q.Edit();
  Q.FieldByName("note").SetAsString("y");
  Q.Post();
  // The 'bat' row is deleted by matching both ext 'bat' and note 'x'.
  Q.Next();
  Q.Delete();
  EXPECT_EQ(Rows("SELECT ext, note FROM tabu"), (Texts{{"exe", "y"}}));
}

TEST_P(QueryTest, CalculatedFieldsFollowTheRowAndAreNeverWritten) {
  TQuery Q(Conn, "iqFiles");
  Q.SetSQL("SELECT fileid, cnt FROM files ORDER BY fileid");
  // The function runs for the current row, so the value follows each move of the cursor.
  Q.AddCalcField("label", TFieldType::Text, 50, [](TQuery& D) {
    return TValue::Text(D.FieldByName("fileid").AsString() + "#" + D.FieldByName("cnt").AsString());
  });
  Q.Open();
  // Two selected columns plus the calculated one, which comes last at index 2 and is read-only.
  ASSERT_EQ(Q.FieldCount(), 3u);
  EXPECT_TRUE(Q.Fields(2).Def().ReadOnly);
  EXPECT_EQ(Q.FieldByName("label").AsString(), "f1#3");
  Q.Next();
  // f2's cnt is NULL and reads as an empty string, giving "f2#".
  EXPECT_EQ(Q.FieldByName("label").AsString(), "f2#");
  Q.Edit();
  // The label change is kept only in the buffer; the post writes just cnt.
  Q.FieldByName("label").SetAsString("changed");
  Q.FieldByName("cnt").SetAsLargeInt(4);
  Q.Post();
  EXPECT_EQ(Rows("SELECT cnt FROM files WHERE fileid='f2'"), (Texts{{"4"}}));
}

TEST_P(QueryTest, SchemaQualifiedStatementsReachTheMainDatabase) {
  if (GetParam() == "MySQL") GTEST_SKIP() << "the schema name is the server's own on MySQL";
  Exec("CREATE TABLE qxroles (roleid VARCHAR(200) NOT NULL PRIMARY KEY, rolename VARCHAR(333))");
  TParams P;
  P.Add("NEW_roleid").SetText("r1");
  // A parameter value that looks like a qualifier is data and must reach the row unchanged.
  P.Add("NEW_rolename").SetText("qxordex.not-a-qualifier");
  // ExecSQL returns the number of affected rows, here 1.
  EXPECT_EQ(Conn.ExecSQL("INSERT INTO qxordex.qxroles (roleid, rolename) VALUES (:NEW_roleid, :NEW_rolename)", &P), 1);
  EXPECT_EQ(Rows("SELECT roleid, rolename FROM qxroles"), (Texts{{"r1", "qxordex.not-a-qualifier"}}));
  // A backtick-quoted qualifier also reaches the table, while the string literal 'qxordex.x' is
  // left as it is.
  EXPECT_EQ(Rows("SELECT `roleid`, 'qxordex.x' FROM `qxordex`.qxroles"), (Texts{{"r1", "qxordex.x"}}));
}

TEST_P(QueryTest, DateTimeParametersMatchStoredDates) {
  TQuery Q(Conn, "q");
  Q.SetSQL("SELECT fileid FROM files WHERE dateupdate=:d");
  Q.ParamByName("d").Value = TValue::DateTime(45000.5);
  Q.Open();
  EXPECT_EQ(Q.RecordCount(), 1);
  // 1/86400 of a day is one second later, so no stored date matches.
  Q.ParamByName("d").Value = TValue::DateTime(45000.5 + 1.0 / 86400);
  Q.Open();
  EXPECT_EQ(Q.RecordCount(), 0);
}

TEST_P(QueryTest, EngineErrorsArePassedOn) {
  TQuery Q(Conn, "q");
  Q.SetSQL("SELECT nosuchcolumn FROM files");
  EXPECT_THROW(Q.Open(), EDatabaseError);
  // f1 already exists, so the insert breaks the primary key.
  EXPECT_THROW(Conn.ExecSQL("INSERT INTO files (fileid) VALUES ('f1')"), EDatabaseError);  // duplicate key
  // Two statements in one call are refused; the count of 2 below shows that not even the first
  // DELETE ran.
  EXPECT_THROW(Conn.ExecSQL("DELETE FROM files; DELETE FROM tree"), EDatabaseError);
  EXPECT_EQ(Rows("SELECT count(*) FROM files"), (Texts{{"2"}}));
}

// One instance per engine kind from TestKinds, each named by EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, QueryTest, ::testing::ValuesIn(test::TestKinds()), EngineName);

}  // namespace
}  // namespace ordex::db::testing
