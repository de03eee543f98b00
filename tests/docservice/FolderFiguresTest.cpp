// The number and total size of a folder's live files that MySQL and
// PostgreSQL keep in oxFolderFiles (triggers on oxFiles): every kind of write
// keeps them equal to a count over oxFiles; GetKolRows answers from them
// exactly as the composed count does; pages past the middle of a folder, read
// backwards, hold the same rows as the same pages read forwards.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/docservice/DocFixture.h"

namespace ordex::test {
namespace {

using Ids = std::vector<std::string>;

class FolderFiguresTest : public DocFixture {
 protected:
  bool KeepsFigures() const { return Kind() != "SQLite"; }

  static std::string FilterJson(const std::string& TreeID, nlohmann::json Extra = nlohmann::json::object()) {
    nlohmann::json J = {{"TreeID", TreeID}, {"CurrentPage", 0}, {"KolRows", 100}};
    if (!Extra.is_null()) J.update(Extra);
    return J.dump();
  }

  // "count|sum in thousandths|odd sizes" of the live files of a folder, from
  // oxFiles itself and from the kept figures.
  std::string Counted(const std::string& TreeID) {
    const std::string Live = "FROM oxFiles WHERE treeid='" + TreeID + "' AND (del IS NULL OR del=0)";
    const std::string Regular = "ABS(size_file) < 1e9 AND ROUND(size_file * 1000) / 1000 = size_file";
    return Scalar("SELECT count(*) " + Live) + "|" + Scalar("SELECT count(size_file) " + Live) + "|" +
           Scalar("SELECT COALESCE(SUM(ROUND(size_file * 1000)), 0) " + Live + " AND " + Regular) + "|" +
           Scalar("SELECT count(*) " + Live + " AND size_file IS NOT NULL AND NOT (" + Regular + ")");
  }
  std::string Kept(const std::string& TreeID) {
    const std::string Row = "FROM oxFolderFiles WHERE treeid='" + TreeID + "'";
    if (Scalar("SELECT count(*) " + Row) == "0") return "0|0|0|0";
    return Scalar("SELECT kol_files " + Row) + "|" + Scalar("SELECT kol_sized " + Row) + "|" +
           Scalar("SELECT size_milli " + Row) + "|" + Scalar("SELECT kol_odd " + Row);
  }

  // GetKolRows as "count / total size".
  std::string KolRows(const std::string& Json) {
    std::string Total;
    const std::string Count = Srv().GetKolRows(Json, Total);
    return Count + " / " + Total;
  }

  Ids Page(const std::string& TreeID, const std::string& Order, int No, int Rows, const std::string& Filter = "") {
    const auto T = Table(ReadStream(Srv().GetFiles(FilterJson(
                             TreeID, {{"order", Order}, {"CurrentPage", No}, {"KolRows", Rows}, {"filter", Filter}}))),
                         "iqFiles");
    return Column(T, "fileid");
  }
};
ORDEX_DOC_INSTANTIATE(FolderFiguresTest);

TEST_P(FolderFiguresTest, EveryWriteKeepsTheFiguresAndTheCountsAgree) {
  AddFolder("a", "", "A");
  AddFolder("b", "", "B");
  SetSess("root", "1");
  struct TStep {
    const char* Name;
    std::function<void()> Do;
  };
  const std::vector<TStep> Steps = {
      {"insert live", [&] { AddFile("f1", "a", "one", "txt", "bob", std::nullopt, 1.5); }},
      {"insert live with del 0", [&] { AddFile("f2", "a", "two", "txt", "bob", 0, 2.25); }},
      {"insert deleted", [&] { AddFile("f3", "a", "three", "txt", "bob", 1, 10); }},
      {"insert with another deleted value", [&] { AddFile("f4", "a", "four", "txt", "bob", 2, 7); }},
      {"set the deleted flag", [&] { Exec("UPDATE oxFiles SET del=1 WHERE fileid='f1'"); }},
      {"clear it to 0", [&] { Exec("UPDATE oxFiles SET del=0 WHERE fileid='f3'"); }},
      {"clear it to NULL", [&] { Exec("UPDATE oxFiles SET del=NULL WHERE fileid='f1'"); }},
      {"move to another folder", [&] { Exec("UPDATE oxFiles SET treeid='b' WHERE fileid='f2'"); }},
      {"move a deleted file", [&] { Exec("UPDATE oxFiles SET treeid='b' WHERE fileid='f4'"); }},
      {"size change", [&] { Exec("UPDATE oxFiles SET size_file=0.1 WHERE fileid='f3'"); }},
      {"NULL size", [&] { Exec("UPDATE oxFiles SET size_file=NULL WHERE fileid='f1'"); }},
      {"size of more than three decimals", [&] { AddFile("f5", "a", "five", "txt", "bob", std::nullopt, 0.1234); }},
      {"a change of other columns only", [&] { Exec("UPDATE oxFiles SET filename='uno', md5_file='m' WHERE fileid='f1'"); }},
      {"no folder", [&] { AddFile("f6", "", "six", "txt", "bob", std::nullopt, 3); }},
      {"into a folder from none", [&] { Exec("UPDATE oxFiles SET treeid='b' WHERE fileid='f6'"); }},
      {"odd size gone", [&] { Exec("DELETE FROM oxFiles WHERE fileid='f5'"); }},
      {"row deleted", [&] { Exec("DELETE FROM oxFiles WHERE fileid='f3'"); }},
      {"several rows in one statement",
       [&] {
         Exec("INSERT INTO oxFiles (fileid, treeid, filename, del, size_file) VALUES "
              "('m1', 'a', 'm', 0, 1), ('m2', 'b', 'm', 1, 2), ('m3', 'b', 'm', NULL, 0.5)");
       }},
      {"one statement over two folders",
       [&] { Exec("UPDATE oxFiles SET treeid = CASE WHEN treeid='a' THEN 'b' ELSE 'a' END WHERE fileid LIKE 'm%'"); }},
      {"several rows deleted in one statement", [&] { Exec("DELETE FROM oxFiles WHERE fileid LIKE 'm%'"); }},
      {"change set through the posting path",
       [&] {
         const auto Data = ReadStream(Srv().GetFileList(FilterJson("b", {{"order", "fileid"}})));
         const auto& Files = Table(Data, "iqFileList");
         ASSERT_EQ(Files.Rows.size(), 2u);
         db::TDataStream Set;
         Set.Kind = db::TStreamKind::ChangeSet;
         db::TStreamTable T;
         T.Name = Files.Name;
         T.Columns = Files.Columns;
         const auto Col = [&](const char* Name) { return static_cast<std::size_t>(ColumnIndex(Files, Name)); };
         std::vector<db::TValue> Moved = Files.Rows[0];  // f2 back to a, with a new size
         Moved[Col("treeid")] = db::TValue::Text("a");
         Moved[Col("size_file")] = db::TValue::Float(4.5);
         T.Changes.push_back({db::TRowState::Modified, Files.Rows[0], Moved});
         T.Changes.push_back({db::TRowState::Deleted, Files.Rows[1], {}});  // f6
         std::vector<db::TValue> Added = Files.Rows[1];
         Added[Col("fileid")] = db::TValue::Text("f7");
         Added[Col("size_file")] = db::TValue::Float(8);
         T.Changes.push_back({db::TRowState::Inserted, {}, Added});
         Set.Tables.push_back(std::move(T));
         Srv().StreamPostFileList(db::WriteDataStream(Set));
         ASSERT_EQ(Scalar("SELECT treeid FROM oxFiles WHERE fileid='f2'"), "a");
         ASSERT_EQ(Scalar("SELECT count(*) FROM oxFiles WHERE fileid='f7'"), "1");
       }},
  };
  for (const TStep& Step : Steps) {
    Step.Do();
    for (const char* Folder : {"a", "b"}) {
      SCOPED_TRACE(std::string(Step.Name) + ", folder " + Folder);
      if (KeepsFigures()) {
        EXPECT_EQ(Kept(Folder), Counted(Folder));
      }
      // The plain count (figures where kept) and a count composed because of a filter.
      EXPECT_EQ(KolRows(FilterJson(Folder)), KolRows(FilterJson(Folder, {{"filter", "(1=1)"}})));
    }
  }
  EXPECT_EQ(KolRows(FilterJson("a")), "2 / 4.5");  // f1 without a size, f2 moved back
  EXPECT_EQ(KolRows(FilterJson("b")), "1 / 8");    // f7 (f4 is deleted)
  if (!KeepsFigures()) return;
  // The plain count does read the figures.
  Exec("UPDATE oxFolderFiles SET kol_files=999 WHERE treeid='a'");
  EXPECT_EQ(KolRows(FilterJson("a")), "999 / 4.5");
}

TEST_P(FolderFiguresTest, OnlyAWholeReadableFolderIsAnsweredFromTheFigures) {
  AddFolder("t", "", "T");
  AddFile("x1", "t", "x1", "txt", "bob", std::nullopt, 0.1);
  AddFile("x2", "t", "x2", "txt", "ann", std::nullopt, 0.2);
  AddFile("x3", "t", "x3", "txt", "bob", 1, 5);
  AddFile("x4", "t", "x4", "txt", "bob", std::nullopt, 1048576);
  AddRight("t", std::nullopt, "readers", {.rfile = 1});
  AddRight("t", std::nullopt, "mine", {.rfile = 1, .rmyfile = 1});
  if (KeepsFigures()) Exec("UPDATE oxFolderFiles SET kol_files=kol_files+100 WHERE treeid='t'");  // tell them apart
  const bool F = KeepsFigures();
  struct TCase {
    const char* Role;
    nlohmann::json Extra;
    std::string Expected;
  };
  const std::vector<TCase> Cases = {
      {"readers", {}, F ? "103 / 1048576.3" : "3 / 1048576.3"},
      {"1", {}, F ? "103 / 1048576.3" : "3 / 1048576.3"},
      {"mine", {}, "2 / 1048576.1"},  // own files only: composed
      {"strangers", {}, "0 / 0"},
      {"readers", {{"filter", "(1=1)"}}, "3 / 1048576.3"},
      {"readers", {{"FileID", "x1"}}, "1 / 0.1"},
      {"readers", {{"IsShowDel", true}}, "1 / 5"},
      {"readers", {{"IsRecursive", true}}, "3 / 1048576.3"},
      {"1", {{"IsShowAll", true}}, "3 / 1048576.3"},
  };
  for (const TCase& C : Cases) {
    SetSess("bob", C.Role);
    EXPECT_EQ(KolRows(FilterJson("t", C.Extra)), C.Expected) << C.Role << " " << C.Extra.dump();
  }
  // An empty folder and one whose files have no size answer "0" / "0" as the composed sum does.
  SetSess("root", "1");
  EXPECT_EQ(KolRows(FilterJson("none")), "0 / 0");
  AddFolder("n", "", "N");
  Exec("INSERT INTO oxFiles (fileid, treeid, filename) VALUES ('n1', 'n', 'n1')");
  EXPECT_EQ(KolRows(FilterJson("n")), "1 / 0");
  EXPECT_EQ(KolRows(FilterJson("n", {{"filter", "(1=1)"}})), "1 / 0");
}

// A store whose upgrade could not make every trigger (no right to create
// them) keeps a table that nothing maintains: a new session counts over oxFiles.
TEST_P(FolderFiguresTest, WithoutAllItsTriggersTheTableIsNotRead) {
  if (!KeepsFigures()) GTEST_SKIP() << "SQLite keeps no folder figures";
  AddFolder("t", "", "T");
  AddFile("x1", "t", "x1", "txt", "bob", std::nullopt, 1);
  AddFile("x2", "t", "x2", "txt", "bob", std::nullopt, 2);
  Exec(Kind() == "PG" ? "DROP TRIGGER tr_oxfiles_figures_upd ON oxFiles" : "DROP TRIGGER tr_oxFiles_figures_upd");
  Exec("UPDATE oxFolderFiles SET kol_files=999");
  TOrdexServerClass Session;
  Session.Sess.Login = "root";
  Session.Sess.RoleID = "1";
  std::string Total;
  EXPECT_EQ(Session.GetKolRows(FilterJson("t"), Total), "2");
  EXPECT_EQ(Total, "3");
  EXPECT_EQ(Column(Table(ReadStream(Session.GetFiles(FilterJson("t", {{"order", "filename"}, {"CurrentPage", 1},
                                                                        {"KolRows", 1}}))),
                         "iqFiles"),
                   "fileid"),
            Ids{"x2"});
}

TEST_P(FolderFiguresTest, PagesReadBackwardsMirrorThePagesReadForwards) {
  AddFolder("t", "", "T");
  SetSess("root", "1");
  // Equal names (also equal but for letter case), NULL names and sizes, deleted files between.
  const char* Names[] = {"m", "b", "B", "m", "a", "z", "m", "c", "b", "k", "M", "q", "a", "m", "y", "d", "m"};
  int No = 0;
  for (const char* Name : Names) {
    const std::string Id = "f" + std::to_string(100 + No);
    AddFile(Id, "t", Name, "txt", "bob", No % 5 == 4 ? std::optional<int>(1) : std::nullopt, No % 3);
    ++No;
  }
  Exec("INSERT INTO oxFiles (fileid, treeid) VALUES ('f090', 't'), ('f091', 't')");  // no name, no size
  AddFile("g1", "u", "m", "txt", "bob");  // another folder
  const int Live = 16;                    // 17 named, 3 of them deleted, and two without a name
  for (const char* Order : {"filename", "f.filename DESC", "filename, size_file desc", "size_file", "FILEID desc",
                            "fileext asc, f.filename"}) {
    SCOPED_TRACE(Order);
    // All rows in one page, forwards: the reference order.
    const Ids All = Page("t", Order, 0, 100);
    ASSERT_EQ(All.size(), static_cast<std::size_t>(Live));
    for (const int Rows : {3, 5}) {
      Ids Joined;
      for (int P = 0; P * Rows < Live + Rows; ++P) {
        const Ids Got = Page("t", Order, P, Rows);
        // The same page composed forwards (a filter keeps it from the figures).
        EXPECT_EQ(Got, Page("t", Order, P, Rows, "(1=1)")) << "page " << P << " of " << Rows;
        Joined.insert(Joined.end(), Got.begin(), Got.end());
      }
      EXPECT_EQ(Joined, All) << Rows << " rows a page";
    }
  }
  // The last page is read backwards where the figures are kept.
  Page("t", "filename", 5, 3);
  EXPECT_EQ(Srv().iqFiles.SQL().find("ORDER BY filename DESC, f.fileid DESC") != std::string::npos, KeepsFigures())
      << Srv().iqFiles.SQL();
  // Refreshed after more files came, it is still page 5 of what there is now.
  AddFile("f001", "t", "a", "txt", "bob");
  const Ids Refreshed = Column(Table(ReadStream(Srv().RefreshFiles()), "iqFiles"), "fileid");
  EXPECT_EQ(Refreshed.size(), 2u);
  EXPECT_EQ(Refreshed, Page("t", "filename", 5, 3, "(1=1)"));
}

}  // namespace
}  // namespace ordex::test
