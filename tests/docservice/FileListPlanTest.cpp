// The file-list statements of a folder are served from the indexes made for
// them: counts from an index alone, pages in file-name order without sorting
// and with the deleted flag checked before a row is read. SQLite plans do not
// depend on the data, so they are checked there; MySQL chooses by statistics.
#include <string>
#include <vector>

#include "tests/docservice/DocFixture.h"

namespace ordex::test {
namespace {

class FileListPlanTest : public DocFixture {
 protected:
  // The plan lines of SQL with the folder parameter bound to "t".
  std::string Plan(const std::string& SQL) {
    db::TQuery Q(Conn(), "iqPlan");
    Q.SetSQL("EXPLAIN QUERY PLAN " + SQL);
    if (db::TParam* P = Q.Params().FindParam("treeid")) P->SetText("t");
    Q.Open();
    std::string Lines;
    for (Q.First(); !Q.Eof(); Q.Next()) Lines += Q.FieldByName("detail").AsString() + "\n";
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

}  // namespace
}  // namespace ordex::test
