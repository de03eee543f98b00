// The file-list statements of a folder are served from the indexes made for
// them: counts from an index alone, pages in file-name order without sorting
// and with the deleted flag checked before a row is read. SQLite plans do not
// depend on the data, so they are checked there; MySQL chooses by statistics.
// PostgreSQL's indexes hold only live files: whether the composed condition
// lets the planner use them does not depend on the data, which is checked with
// every other kind of scan switched off.
#include <string>
#include <vector>

#include "tests/docservice/DocFixture.h"

namespace ordex::test {
namespace {

class FileListPlanTest : public DocFixture {
 protected:
  // The plan lines of SQL with the folder parameter bound to "t".
  std::string Plan(const std::string& SQL) {
    const bool PG = Kind() == "PG";
    db::TQuery Q(Conn(), "iqPlan");
    Q.SetSQL((PG ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") + SQL);
    if (db::TParam* P = Q.Params().FindParam("treeid")) {
      P->DataType = db::TFieldType::Text;
      P->SetText("t");
    }
    Q.Open();
    std::string Lines;
    for (Q.First(); !Q.Eof(); Q.Next()) Lines += Q.Fields(PG ? 0 : Q.FieldCount() - 1).AsString() + "\n";
    return Lines;
  }
};
ORDEX_DOC_INSTANTIATE(FileListPlanTest);

TEST_P(FileListPlanTest, CountsAndPagesUseTheirIndexes) {
  if (Kind() != "SQLite") GTEST_SKIP() << "plans are checked on SQLite";
  AddFolder("t", "", "T");
  SetSess("admin", "1");
  struct TCase {
    const char* Filter;
    const char* Index;  // the index the plan must name
  };
  const std::vector<TCase> Cases = {
      {R"({"TreeID": "t", "KolRows": 50, "CurrentPage": 900, "order": "filename"})", "ix_oxFiles_page"},
      {R"({"TreeID": "t", "KolRows": 50, "CurrentPage": 900, "order": "f.filename DESC"})", "ix_oxFiles_page"},
      {R"({"TreeID": "t", "KolRows": 50, "IsShowDel": true, "order": "filename"})", "ix_oxFiles_page"},
  };
  for (const TCase& C : Cases) {
    const TOrdexFilter Filter = DecodeOrdexFilterJson(C.Filter);
    const std::string Page = Plan(Srv().GetSQLFiles("f.*", Filter, true, true));
    EXPECT_NE(Page.find(C.Index), std::string::npos) << C.Filter << "\n" << Page;
    EXPECT_EQ(Page.find("TEMP B-TREE"), std::string::npos) << C.Filter << "\n" << Page;
    const std::string Count =
        Plan(Srv().GetSQLFiles("count(*) as cnt, sum(size_file) as totalsize\r", Filter, false, false));
    EXPECT_NE(Count.find("COVERING INDEX ix_oxFiles_live"), std::string::npos) << C.Filter << "\n" << Count;
  }
}

TEST_P(FileListPlanTest, LiveCountsAndDeepPagesFitPostgreSQLsPartialIndexes) {
  if (Kind() != "PG") GTEST_SKIP() << "partial indexes are PostgreSQL's";
  AddFolder("t", "", "T");
  SetSess("admin", "1");
  // The plan of SQL when Index is the only index on the folder column and the
  // table may not be scanned: a partial index whose condition the statement
  // does not imply cannot be used, and the plan then falls back to the key.
  const auto PlanWithOnly = [this](const std::string& Index, const std::string& SQL) {
    Conn().StartTransaction();
    Exec("SET LOCAL enable_seqscan = off");
    Exec("SET LOCAL enable_bitmapscan = off");
    for (const std::string Other : {"ix_oxfiles_tree", "ix_oxfiles_live", "ix_oxfiles_page"})
      if (Other != Index) Exec("DROP INDEX " + Other);
    const std::string Lines = Plan(SQL);
    Conn().Rollback();
    return Lines;
  };
  struct TCase {
    const char* Filter;
    const char* Page;  // how the deep page's file ids are read
  };
  const std::vector<TCase> Cases = {
      // Pages of a whole folder may be read from either end (past its middle, backwards).
      {R"({"TreeID": "t", "KolRows": 50, "CurrentPage": 900, "order": "filename"})", "Index Only Scan"},
      {R"({"TreeID": "t", "KolRows": 50, "CurrentPage": 900, "order": "f.filename DESC"})", "Index Only Scan"},
      {R"j({"TreeID": "t", "KolRows": 50, "CurrentPage": 900, "IsPreview": true, "filter": "(size_file>1)",
           "order": "filename"})j",
       "using ix_oxfiles_page"},
  };
  for (const TCase& C : Cases) {
    const TOrdexFilter Filter = DecodeOrdexFilterJson(C.Filter);
    const std::string Count = PlanWithOnly(
        "ix_oxfiles_live", Srv().GetSQLFiles("count(*) as cnt, sum(size_file) as totalsize\r", Filter, false, false));
    EXPECT_NE(Count.find("using ix_oxfiles_live"), std::string::npos) << C.Filter << "\n" << Count;
    const std::string Fields = Filter.IsPreview ? "f.*, p.blob_pic " : "f.*";
    const std::string Page = PlanWithOnly("ix_oxfiles_page", Srv().GetSQLFiles(Fields, Filter, true, true));
    EXPECT_NE(Page.find(C.Page), std::string::npos) << C.Filter << "\n" << Page;
    EXPECT_NE(Page.find("using ix_oxfiles_page"), std::string::npos) << C.Filter << "\n" << Page;
    EXPECT_EQ(Page.find("Sort Key: f_1.filename"), std::string::npos) << C.Filter << "\n" << Page;
  }
}

}  // namespace
}  // namespace ordex::test
