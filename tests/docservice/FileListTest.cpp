// File lists: the composed statement text, paging, counts, rights and the
// client filter and order texts.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/qxError.h"
#include "tests/docservice/DocFixture.h"

namespace ordex::test {
namespace {

using Ids = std::vector<std::string>;

// Each test builds its folders, files, rights and session itself; the helpers below give it short
// filter texts and the file ids that GetFiles returns.
class FileListTest : public DocFixture {
 protected:
  // A filter JSON for TreeID with the given extra members.
  static std::string FilterJson(const std::string& TreeID, nlohmann::json Extra = nlohmann::json::object()) {
    // Every filter starts at page 0 with 100 rows, and update lets Extra replace those members:
    // FilterJson("t", {{"KolRows", 2}}) gives TreeID "t", CurrentPage 0 and KolRows 2.
    nlohmann::json J = {{"TreeID", TreeID}, {"CurrentPage", 0}, {"KolRows", 100}};
    J.update(Extra);
    return J.dump();
  }
  // The ids come from the fileid column of the iqFiles table in the returned stream, in the order
  // the statement served them, so tests can compare whole ordered lists.
  Ids FileIDs(const std::string& Json) {
    return Column(Table(ReadStream(Srv().GetFiles(Json)), "iqFiles"), "fileid");
  }
  // Two folders with files: live, deleted (1), other deleted values (2), other users.
  void SeedFiles() {
    // Files a and b are live (del NULL and 0, sizes 1.5 and 2.25, summing to 3.75), c has del=1, d
    // has del=2, and e sits in the other folder u.
    AddFolder("t", "", "T");
    AddFolder("u", "", "U");
    AddFile("a", "t", "alpha", "txt", "bob", std::nullopt, 1.5);
    AddFile("b", "t", "beta", "jpg", "ann", 0, 2.25);
    AddFile("c", "t", "gamma", "png", "bob", 1, 10);
    AddFile("d", "t", "delta", "png", "bob", 2, 100);
    AddFile("e", "u", "eps", "txt", "bob", std::nullopt, 4);
  }
};
ORDEX_DOC_INSTANTIATE(FileListTest);

TEST_P(FileListTest, ComposedStatements) {
  AddFolder("t", "", "T");
  AddFolder("t1", "t", "T1");
  // The recursive case below expects t's child t1 in the folder list once t's ccount is 1.
  Exec("UPDATE oxTree SET ccount=1 WHERE treeid='t'");
  AddFolder("own", "", "Own");
  // The login holds a quote, so the expected texts show it doubled as o''neil, and rmyfile limits
  // this user to files they created in own.
  AddRight("own", "o'neil", std::nullopt, {.rfile = 1, .rmyfile = 1});
  // No right is granted on deny, so bob's cases expect (1=0) or the 'access_denier' placeholder in
  // place of a folder.
  AddFolder("deny", "", "Deny");

  struct TCase {
    const char* Name;
    const char* Login;
    const char* Role;
    nlohmann::json Filter;  // the client's filter JSON
    const char* Fields;
    bool IsOrder, IsBlob;
    const char* Expected;
  };
  // The LIMIT offset is CurrentPage times KolRows: page 2 of 50 gives LIMIT 100,50 and page 1 of
  // 10 gives LIMIT 10,10; cases with IsOrder false get neither ORDER BY nor LIMIT.
  const TCase Cases[] = {
      {"plain page", "root", "1", {{"TreeID", "t"}, {"CurrentPage", 2}, {"KolRows", 50}}, "f.*", true, true,
       "SELECT f.*\r FROM oxFiles f \rWHERE (1=1) \rand(f.treeid=:treeid) \rand((f.del is null)or(f.del=0)) \r"
       "LIMIT 100,50\r"},
      {"preview, file, deleted, filter, order", "root", "1",
       {{"TreeID", "t"}, {"FileID", "F1"}, {"IsShowDel", true}, {"KolRows", 0}, {"IsPreview", true},
        {"order", "  filename desc "}, {"filter", "(f.filename like 'a%')"}},
       "f.*, p.blob_pic ", true, true,
       "SELECT f.*, p.blob_pic \r FROM oxFiles f \r\r\rLEFT JOIN qxpreview p \rON p.idobj=f.fileid \r\r"
       "WHERE (1=1) \rand(f.fileid='F1') \rand(f.treeid=:treeid) \rand(f.del=1) \rand((f.filename like 'a%'))\r"
       "ORDER BY filename DESC, f.fileid DESC\rLIMIT 0,0\r"},
      {"preview without blob", "root", "1", {{"TreeID", "t"}, {"IsPreview", true}, {"filter", "   "}}, "f.* ", true,
       false, "SELECT f.* \r FROM oxFiles f \rWHERE (1=1) \rand(f.treeid=:treeid) \rand((f.del is null)or(f.del=0)) \r"
              "LIMIT 0,0\r"},
      {"count over everything", "root", "1", {{"TreeID", "deny"}, {"IsShowAll", true}, {"order", "filename"}},
       "count(*) as cnt, sum(size_file) as totalsize\r", false, false,
       "SELECT count(*) as cnt, sum(size_file) as totalsize\r\r FROM oxFiles f \rWHERE (1=1) \r"
       "and((f.del is null)or(f.del=0)) \r"},
      {"every folder, but only the readable ones", "o'neil", "r1", {{"TreeID", "deny"}, {"IsShowAll", true}}, "f.*",
       false, true,
       "SELECT f.*\r FROM oxFiles f \rWHERE (1=1) \rand((f.treeid in ('access_denier'))or((f.treeid in ('own'))"
       "and(f.usercreate='o''neil'))) \rand((f.del is null)or(f.del=0)) \r"},
      {"no rights", "bob", "r1", {{"TreeID", "deny"}, {"CurrentPage", 1}, {"KolRows", 10}}, "f.*", true, true,
       "SELECT f.*\r FROM oxFiles f \rWHERE (1=1) \rand(1=0) \rand((f.del is null)or(f.del=0)) \rLIMIT 10,10\r"},
      {"own files only, quoted login and id", "o'neil", "r1", {{"TreeID", "own"}, {"FileID", "x') or ('1'='1"}}, "f.*",
       false, true,
       "SELECT f.*\r FROM oxFiles f \rWHERE (1=1) \rand(f.fileid='x'') or (''1''=''1') \rand(f.treeid=:treeid) \r"
       "and(f.usercreate='o''neil') \rand((f.del is null)or(f.del=0)) \r"},
      {"recursive", "root", "1", {{"TreeID", "t"}, {"IsRecursive", true}}, "f.*", false, true,
       "SELECT f.*\r FROM oxFiles f \rWHERE (1=1) \rand(f.treeid in ('t','t1')) \rand((f.del is null)or(f.del=0)) \r"},
      {"recursive without rights", "bob", "r1", {{"TreeID", "deny"}, {"IsRecursive", true}}, "f.*", false, true,
       "SELECT f.*\r FROM oxFiles f \rWHERE (1=1) \rand(f.treeid in ('access_denier')) \r"
       "and((f.del is null)or(f.del=0)) \r"},
  };
  // PostgreSQL reads the page "LIMIT offset,count" as "LIMIT count OFFSET offset".
  const auto Paged = [this](std::string Text) {
    // Only the last LIMIT is rewritten, and texts without one pass unchanged; "LIMIT 100,50\r"
    // becomes "LIMIT 50 OFFSET 100\r", with At + 6 skipping the six characters of "LIMIT ".
    const std::size_t At = Text.rfind("LIMIT ");
    if (Kind() != "PG" || At == std::string::npos) return Text;
    const std::size_t Comma = Text.find(',', At);
    const std::size_t End = Text.find('\r', Comma);
    return Text.substr(0, At) + "LIMIT " + Text.substr(Comma + 1, End - Comma - 1) + " OFFSET " +
           Text.substr(At + 6, Comma - At - 6) + Text.substr(End);
  };
  for (const auto& C : Cases) {
    // The session is set per case because the rights part of the text depends on the login and
    // role.
    SetSess(C.Login, C.Role);
    EXPECT_EQ(Srv().GetSQLFiles(C.Fields, DecodeOrdexFilterJson(C.Filter.dump()), C.IsOrder, C.IsBlob),
              Paged(C.Expected))
        << C.Name;
  }
}

TEST_P(FileListTest, DeletedLiveAndShowAll) {
  SeedFiles();
  SetSess("root", "1");
  // Live means del is NULL or 0, so c and d are left out.
  EXPECT_EQ(FileIDs(FilterJson("t", {{"order", "fileid"}})), (Ids{"a", "b"}));
  // IsShowDel selects only del=1, so d with del=2 shows in neither list.
  EXPECT_EQ(FileIDs(FilterJson("t", {{"order", "fileid"}, {"IsShowDel", true}})), Ids{"c"});
  EXPECT_EQ(FileIDs(FilterJson(" t ", {{"order", "fileid"}})), (Ids{"a", "b"}));  // folder id trimmed
  // A blank folder with IsShowAll lists live files of every folder, adding e from u.
  EXPECT_EQ(FileIDs(FilterJson("", {{"order", "fileid"}, {"IsShowAll", true}})), (Ids{"a", "b", "e"}));
  EXPECT_EQ(FileIDs(FilterJson("t", {{"FileID", "b"}})), Ids{"b"});
  EXPECT_EQ(FileIDs(FilterJson("t", {{"FileID", "b') or ('1'='1"}})), Ids{});
  // The stored filter keeps the raw id; only the statement text quotes it, so the probe matches no
  // row.
  EXPECT_EQ(Srv().OrdexFilterObj.FileID, "b') or ('1'='1");
  // A backslash escapes inside MySQL literals: it must not free the quote after it.
  EXPECT_EQ(FileIDs(FilterJson("t", {{"FileID", "b\\') or ('1'='1"}})), Ids{});
  // ... and an id that holds a backslash is still found by it on every engine.
  AddFile("back\\slash", "t", "n", "txt", "bob");
  // The backslash id is added after the probe so that the probe above has no such row to find.
  EXPECT_EQ(FileIDs(FilterJson("t", {{"FileID", "back\\slash"}})), Ids{"back\\slash"});
}

TEST_P(FileListTest, RightsDecideTheRows) {
  SeedFiles();
  // Two role rights on t: readers may read every file, mine only its own files.
  AddRight("t", std::nullopt, "readers", {.rfile = 1});
  AddRight("t", std::nullopt, "mine", {.rfile = 1, .rmyfile = 1});
  const std::string Json = FilterJson("t", {{"order", "fileid"}});
  SetSess("bob", "readers");
  EXPECT_EQ(FileIDs(Json), (Ids{"a", "b"}));
  SetSess("bob", "mine");
  // Under the mine role bob sees a, which he created, but not b, which ann created.
  EXPECT_EQ(FileIDs(Json), Ids{"a"});
  SetSess("bob", "strangers");
  // A role with no right on t gets an empty list rather than an error.
  EXPECT_EQ(FileIDs(Json), Ids{});
}

TEST_P(FileListTest, PagingAndPreviewColumn) {
  AddFolder("t", "", "T");
  for (const char* Id : {"f1", "f2", "f3", "f4", "f5"}) AddFile(Id, "t", std::string("name_") + Id, "txt", "bob");
  SetSess("root", "1");
  const auto Page = [&](int No, int Rows) {
    return FileIDs(FilterJson("t", {{"order", "filename desc"}, {"CurrentPage", No}, {"KolRows", Rows}}));
  };
  // Names descend from name_f5, so page 0 of 2 rows is f5, f4 and page 2 holds the one file left.
  EXPECT_EQ(Page(0, 2), (Ids{"f5", "f4"}));
  EXPECT_EQ(Page(1, 2), (Ids{"f3", "f2"}));
  EXPECT_EQ(Page(2, 2), Ids{"f1"});
  EXPECT_EQ(Page(0, 0), Ids{});
  // Deeper pages with the preview join, a filter and an unqualified order column.
  const auto Deep = [&](const char* Order, int No) {
    return FileIDs(FilterJson("t", {{"order", Order},
                                    {"CurrentPage", No},
                                    {"KolRows", 2},
                                    {"IsPreview", true},
                                    {"filter", "(f.fileid<>'f2')"}}));
  };
  // The filter drops f2, leaving f1, f3, f4, f5 by fileid; page 1 of 2 rows is offset 2, giving
  // f4, f5, and in descending order f3, f1.
  EXPECT_EQ(Deep("fileid", 1), (Ids{"f4", "f5"}));
  EXPECT_EQ(Deep("fileid desc", 1), (Ids{"f3", "f1"}));
  // Page 2 of 2 rows starts at offset 4, past the four rows the filter leaves.
  EXPECT_EQ(Deep("f.filename", 2), Ids{});
  EXPECT_THROW(Page(-1, 2), EArgumentError);
  EXPECT_THROW(Page(0, -1), EArgumentError);
  // The page is 2^62, so page times rows is 2^64, past a signed 64-bit offset; the call must throw
  // rather than wrap.
  EXPECT_THROW(Srv().GetFiles(FilterJson("t", {{"CurrentPage", 4611686018427387904LL}, {"KolRows", 4}})),
               EArgumentError);

  const auto Plain = Table(ReadStream(Srv().GetFiles(FilterJson("t"))), "iqFiles");
  // Without IsPreview the preview join is absent, so there is no blob_pic column.
  EXPECT_LT(ColumnIndex(Plain, "blob_pic"), 0);
  EXPECT_EQ(Plain.Rows.size(), 5u);
  const auto WithPic = Table(ReadStream(Srv().GetFiles(FilterJson("t", {{"IsPreview", true}}))), "iqFiles");
  EXPECT_GE(ColumnIndex(WithPic, "blob_pic"), 0);

  // GetFileList honours KolRows but never carries blob_pic, even with IsPreview set.
  const auto List = Table(ReadStream(Srv().GetFileList(FilterJson("t", {{"IsPreview", true}, {"KolRows", 3}}))),
                          "iqFileList");
  EXPECT_EQ(List.Rows.size(), 3u);
  EXPECT_LT(ColumnIndex(List, "blob_pic"), 0);
}

TEST_P(FileListTest, CountAndTotalSize) {
  SeedFiles();
  SetSess("root", "1");
  std::string Total;
  // KolRows 1 does not cap the count: both live files of t are counted and their sizes 1.5 + 2.25
  // give 3.75.
  EXPECT_EQ(Srv().GetKolRows(FilterJson("t", {{"KolRows", 1}}), Total), "2");
  EXPECT_EQ(Total, "3.75");
  // With no matching row the total is "0", not an empty text.
  EXPECT_EQ(Srv().GetKolRows(FilterJson("t", {{"filter", "(fileext = 'none')"}}), Total), "0");
  EXPECT_EQ(Total, "0");
  // A folder id with no files also yields zero for both count and total.
  EXPECT_EQ(Srv().GetKolRows(FilterJson("empty"), Total), "0");
  EXPECT_EQ(Total, "0");
}

TEST_P(FileListTest, TotalSizeIsPlainDecimalText) {
  SetSess("root", "1");
  AddFolder("s", "", "S");
  AddFile("x1", "s", "x1", "txt", "bob", std::nullopt, 0.1);
  AddFile("x2", "s", "x2", "txt", "bob", std::nullopt, 0.2);
  std::string Total;
  EXPECT_EQ(Srv().GetKolRows(FilterJson("s"), Total), "2");
  // 0.1 + 0.2 must come back as the exact decimal text.
  EXPECT_EQ(Total, "0.3");  // not the binary sum's 0.30000000000000004
  AddFile("x3", "s", "x3", "bin", "bob", std::nullopt, 1048576);
  EXPECT_EQ(Srv().GetKolRows(FilterJson("s"), Total), "3");
  EXPECT_EQ(Total, "1048576.3");  // no exponent
}

TEST_P(FileListTest, RefreshAndExcludedFiles) {
  SeedFiles();
  SetSess("root", "1");
  // Before any GetFiles: the initial statement with a blank folder.
  EXPECT_TRUE(Table(ReadStream(Srv().RefreshFiles()), "iqFiles").Rows.empty());
  Srv().GetFiles(FilterJson("t", {{"order", "fileid"}}));
  AddFile("a2", "t", "alpha2", "txt", "bob");
  // RefreshFiles reruns the last GetFiles statement with its parameters and order, so the new a2
  // appears between a and b.
  EXPECT_EQ(Column(Table(ReadStream(Srv().RefreshFiles()), "iqFiles"), "fileid"), (Ids{"a", "a2", "b"}));
  // The lookup by upper-case name finds the statement's :treeid parameter, still bound to t.
  EXPECT_EQ(Srv().iqFiles.ParamByName("TREEID").AsString(), "t");

  Exec("INSERT INTO oxTabuFiles (filename, fileext) VALUES ('thumbs', 'db')");
  // GetExludeFiles serves the rows of oxTabuFiles as the iqTabuFiles table.
  const auto Tabu = Table(ReadStream(Srv().GetExludeFiles()), "iqTabuFiles");
  EXPECT_EQ(Column(Tabu, "fileext"), Ids{"db"});
}

TEST_P(FileListTest, ClientFilterAndOrderTexts) {
  SeedFiles();
  SeedUser("bob", "secret", "r1", "Readers");
  SetSess("root", "1");
  EXPECT_EQ(FileIDs(FilterJson("t", {{"filter", "(f.filename like 'a%')"}})), Ids{"a"});
  // Column comparisons, function calls and literal lists are accepted in a filter: only b is over
  // size 2 with a jpg or png extension.
  EXPECT_EQ(FileIDs(FilterJson("t", {{"filter", "(size_file > 2 and lower(fileext) in ('jpg','png'))"}})), Ids{"b"});
  // Several order columns, qualified or not, are accepted: filename descending puts beta before
  // alpha.
  EXPECT_EQ(FileIDs(FilterJson("t", {{"order", "filename desc, f.size_file"}})), (Ids{"b", "a"}));

  for (const char* Probe : {"(exists(select 1 from qxusers))", "(1=1) union select * from qxusers",
                            "(fileid in (select login from qxusers))", "(1=1);delete from oxFiles"}) {
    // Subqueries, unions and a second statement are refused by both GetFiles and GetKolRows before
    // anything runs.
    EXPECT_THROW(Srv().GetFiles(FilterJson("t", {{"filter", Probe}})), EArgumentError) << Probe;
    std::string Total;
    EXPECT_THROW(Srv().GetKolRows(FilterJson("t", {{"filter", Probe}}), Total), EArgumentError) << Probe;
  }
  EXPECT_THROW(Srv().GetFiles(FilterJson("t", {{"order", "(select login from qxusers)"}})), EArgumentError);
  // All five seeded files are still present after the refused probes.
  EXPECT_EQ(Scalar("SELECT count(*) FROM oxFiles"), "5");
}

}  // namespace
}  // namespace ordex::test
