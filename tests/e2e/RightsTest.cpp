// The server enforces rights for clients that do not: a plain user, talking to
// a real ordexd through the client library over TCP and HTTP, on every test
// database kind, is refused every change and read its rights do not allow,
// and the refusals change nothing. Also over the wire: credentials stay with
// administrators, a refused Hello changes nobody's identity, a client filter
// only narrows a file list, and the database numbers versions and users.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/lib/OrdexSession.h"
#include "common/qxBase.h"
#include "platform/db/DataStream.h"
#include "tests/e2e/E2eSupport.h"

namespace ordex::e2e {
namespace {

using client::TOrdexSession;
using client::TRemoteDataset;
using nlohmann::json;


constexpr const char* kIvanPassword = "ivan-pw";

// Folders: "wr" (ivan may do everything), its child "wr1"; "ro" (ivan reads
// only); "no" (ivan has nothing; another role may read). One file per folder,
// each with one version; "mine" is ivan's own-files folder with a file of
// ivan's and one of the administrator's.
class RightsTest : public ::testing::TestWithParam<TKindTransport> {
 protected:
  // Each test gets a fresh server of the parameter's database kind, so a change one test makes,
  // such as ivan's new password, never reaches another. ivan's user row carries role '2', the role
  // that the rights row of "ro" names.
  void SetUp() override {
    Server = std::make_unique<TServer>(GetParam().Kind);
    // Every statement goes through Server at the time of the call, because Server is only set just
    // above.
    const auto Exec = [this](const std::string& Sql) { Server->Exec(Sql); };
    Exec("INSERT INTO qxroles (roleid, rolename, active, pubrole, order_roles) VALUES ('2', 'Users', 1, 0, 2)");
    // The column name is quoted by Quote for the database kind. The stored value is MD5Hex of the
    // plain password, the same digest Connect sends as PasswordMd5, so ivan's login matches.
    Exec("INSERT INTO qxusers (user_id, login, " + Quote("password") + ", roleid, active) VALUES ('u-ivan', 'ivan', '" +
         MD5Hex(kIvanPassword) + "', '2', 1)");
    // Rights goes into kolrights. Folders given 1 get exactly one oxTreeRight row below, and "wr1"
    // with 0 gets none. "ro" has parent "0" while the other top folders have "", yet the StreamGet
    // check expects both kinds at the top.
    const auto Folder = [&](const std::string& Id, const std::string& Parent, int Rights) {
      Exec("INSERT INTO oxTree (treeid, treename, parent_treeid, ccount, kolrights) VALUES ('" + Id + "', 'N" + Id +
           "', '" + Parent + "', 0, " + std::to_string(Rights) + ")");
    };
    // Who is two SQL literals, username then roleid, one of them NULL. Flags are six 0/1 values
    // for rtree, wtree, admtree, rfile, wfile, rmyfile, in that order. For example, "1, 0, 0, 1,
    // 0, 0" reads the folder and its files and writes nothing.
    const auto Right = [&](const std::string& Tree, const std::string& Who, const std::string& Flags) {
      Exec("INSERT INTO oxTreeRight (treeid, username, roleid, rtree, wtree, admtree, rfile, wfile, rmyfile) VALUES ('" +
           Tree + "', " + Who + ", " + Flags + ")");
    };
    Folder("wr", "", 1);
    Folder("wr1", "wr", 0);
    Folder("ro", "0", 1);
    Folder("no", "", 1);
    Folder("mine", "", 1);
    // "wr" counts one child because "wr1" is the only folder created under it.
    Exec("UPDATE oxTree SET ccount=1 WHERE treeid='wr'");
    // ivan by login in "wr": read and write both folder and files, and admtree, but not rmyfile.
    Right("wr", "'ivan', NULL", "1, 1, 1, 1, 1, 0");
    // Granted to role '2' rather than to the login, so ivan reads "ro" only through his role.
    Right("ro", "NULL, '2'", "1, 0, 0, 1, 0, 0");
    // Full rights for role 'others', which no user here has, so ivan has no right at all in "no".
    Right("no", "NULL, 'others'", "1, 1, 1, 1, 1, 0");
    // rmyfile set with rfile and wfile: the test expects ivan to be refused GetFilePart of
    // "ftheirs" but to get "fmine".
    Right("mine", "'ivan', NULL", "1, 0, 0, 1, 1, 1");
    // Each file gets one oxHistory row, matching count_history 1. Its histid is "h" plus the file
    // id, so "hfno" names the existing version of "fno" used by the EndChange case.
    const auto File = [&](const std::string& Id, const std::string& Tree, const std::string& Owner) {
      Exec("INSERT INTO oxFiles (fileid, treeid, filename, fileext, usercreate, count_history) VALUES ('" + Id +
           "', '" + Tree + "', 'n" + Id + "', 'txt', '" + Owner + "', 1)");
      Exec("INSERT INTO oxHistory (histid, fileid, md5_file, size_file, datecreate) VALUES ('h" + Id + "', '" + Id +
           "', 'm', 0.001, '2024-03-07 10:00:00')");
    };
    File("fwr", "wr", "admin");
    File("fro", "ro", "admin");
    File("fno", "no", "admin");
    File("fmine", "mine", "ivan");
    File("ftheirs", "mine", "admin");
  }

  // MySQL quotes names with backticks; the other kinds take double quotes.
  std::string Quote(const std::string& Column) const {
    return GetParam().Kind == "MySQL" ? "`" + Column + "`" : "\"" + Column + "\"";
  }

  // Opens a new session on each call, with transport and port chosen by the parameter's Http flag.
  // Admin and Ivan cache one each, while tests that need a fresh login call this directly.
  std::unique_ptr<TOrdexSession> Connect(const std::string& User, const std::string& Password) {
    client::TConnectParams P;
    P.Port = GetParam().Http ? Server->HttpPort() : Server->TcpPort();
    P.Transport = GetParam().Http ? client::TTransport::Http : client::TTransport::Tcp;
    P.User = User;
    P.PasswordMd5 = MD5Hex(Password);
    P.App = "rightstest";
    return std::make_unique<TOrdexSession>(P);
  }
  // Connects on first use only, so every later call in a test shares one administrator session.
  TOrdexSession& Admin() {
    if (!FAdmin) FAdmin = Connect(kAdmin, kAdminPassword);
    return *FAdmin;
  }
  TOrdexSession& Ivan() {
    if (!FIvan) FIvan = Connect("ivan", kIvanPassword);
    return *FIvan;
  }

  // OrdexFilter travels as a JSON string, so the whole object is dumped. update replaces top-level
  // keys, so Extra {"IsShowAll": true} turns the default false into true and leaves the rest.
  static std::string FilterJson(const std::string& TreeID, json Extra = json::object()) {
    json J{{"TreeID", TreeID}, {"FileID", ""},    {"IsShowDel", false}, {"IsShowAll", false}, {"CurrentPage", 0},
           {"KolRows", 1000},  {"IsPreview", false}, {"IsRecursive", false}, {"order", ""},     {"filter", ""}};
    J.update(Extra);
    return J.dump();
  }

  // Everything a refused call could have changed, as the administrator reads it.
  std::string Snapshot() {
    // Concatenates the raw stream answers, so any byte that differs, including row order, shows as
    // a change. Deleted rows are included through IsShowDel true and both GetFiles passes.
    auto& A = Admin();
    std::string S = A.CallStream("GetTree", json{{"ParentID", ""}, {"IsShowDel", true}});
    for (const char* T : {"wr", "ro", "no", "mine"}) {
      S += A.CallStream("GetTree", json{{"ParentID", T}, {"IsShowDel", true}});
      S += A.CallStream("GetTreeRight", json{{"TreeID", T}});
    }
    for (const bool Del : {false, true})
      S += A.CallStream("GetFiles", json{{"OrdexFilter", FilterJson("", {{"IsShowAll", true}, {"IsShowDel", Del}})}});
    for (const char* F : {"fwr", "fro", "fno", "fmine", "ftheirs"})
      S += A.CallStream("GetHistory", json{{"fileid", F}});
    S += A.CallStream("GetUsers", json::array());
    S += A.CallStream("GetRoles", json::array());
    S += A.CallStream("GetExludeFiles", json::array());
    return S;
  }

  // A change set of one row of Table (columns Names, old values Old) whose
  // column Changed gets the value New: what a client can send without having
  // read the row.
  static TRemoteDataset Forged(const std::string& Table, const std::vector<std::string>& Names,
                               const std::vector<std::string>& Old, const std::string& Changed,
                               const std::string& New) {
    // The first column is flagged as the key and the others as nullable text. Old fills one row,
    // First moves onto it, and SetText records Changed as edited. For example, Forged("iqTree",
    // {"treeid","treename"}, {"no","Nno"}, "treename", "hacked") yields an edit of treename for
    // key "no".
    db::TStreamTable T;
    T.Name = Table;
    for (std::size_t I = 0; I < Names.size(); ++I) {
      T.Columns.push_back({Names[I], db::TFieldType::Text, static_cast<std::uint8_t>(I == 0 ? db::cfKey : db::cfNullable),
                           100, "", Names[I]});
    }
    std::vector<db::TValue> Row;
    for (const auto& V : Old) Row.push_back(db::TValue::Text(V));
    T.Rows = {Row};
    TRemoteDataset D(std::move(T));
    D.First();
    D.SetText(Changed, New);
    return D;
  }

  // Built in SetUp, because the database kind comes from the test parameter.
  std::unique_ptr<TServer> Server;

 private:
  // Null until Admin() or Ivan() first connects.
  std::unique_ptr<TOrdexSession> FAdmin, FIvan;
};

// Expects Call to be refused by the rights checks (EAccessError).
void ExpectRefused(const std::function<void()>& Call, const std::string& What) {
  // A call that returns fails the case, and it is named by What. Only ERemoteError is caught, so
  // any other exception leaves the test. Both the remote type and the refusal message text are
  // checked.
  try {
    Call();
    ADD_FAILURE() << What << ": not refused";
  } catch (const client::ERemoteError& E) {
    EXPECT_EQ(E.RemoteType(), "EAccessError") << What << ": " << E.what();
    EXPECT_NE(std::string(E.what()).find("Отказано в доступе"), std::string::npos) << What << ": " << E.what();
  }
}

TEST_P(RightsTest, PlainUserIsRefusedWhatItsRightsDoNotAllowAndNothingChanges) {
  auto& I = Ivan();
  // FileHistInfo is itself a JSON string inside the arguments, holding a version id and its file.
  const auto Hist = [](const std::string& HistID, const std::string& FileID) {
    return json{{"FileHistInfo", json{{"histid", HistID}, {"fileid", FileID}, {"md5_file", "x"}, {"size_file", 1}}.dump()}};
  };
  // The dataset is taken by value and its address is passed, so it lives until Post returns.
  const auto Post = [&I](const std::string& Method, TRemoteDataset D) { I.Post(Method, {&D}); };
  // Rows come from the server as ivan reads them, so a change set built on them carries the
  // server's own old values.
  const auto FileList = [&I](const std::string& Tree) {
    return I.Dataset("GetFileList", json{{"OrdexFilter", FilterJson(Tree)}}, "iqFileList");
  };

  // Taken before any refused call, then compared after all of them.
  const std::string Before = Snapshot();
  const struct {
    const char* What;  // call, folder and why it is refused
    std::function<void()> Call;
  } Refused[] = {
      {"InsNode at the top", [&] { I.Call("InsNode", json{{"NewTreeID", "n1"}, {"ParentTreeID", "0"}, {"NodeText", "x"}}); }},
      {"InsNode under a read-only folder", [&] { I.Call("InsNode", json{{"NewTreeID", "n2"}, {"ParentTreeID", "ro"}, {"NodeText", "x"}}); }},
      {"InsNode under a foreign folder", [&] { I.Call("InsNode", json{{"NewTreeID", "n3"}, {"ParentTreeID", "no"}, {"NodeText", "x"}}); }},
      {"SetNodeText of a read-only folder", [&] { I.Call("SetNodeText", json{{"TreeID", "ro"}, {"NewText", "x"}}); }},
      {"DelNode of a foreign folder", [&] { I.Call("DelNode", json{{"TreeID", "no"}, {"Del", 1}}); }},
      {"DelNode (restore) of a read-only folder", [&] { I.Call("DelNode", json{{"TreeID", "ro"}, {"Del", 0}}); }},
      {"MoveNode of a foreign folder", [&] { I.Call("MoveNode", json{{"TreeID", "no"}, {"NewParentID", "wr"}}); }},
      {"MoveNode into a read-only folder", [&] { I.Call("MoveNode", json{{"TreeID", "wr1"}, {"NewParentID", "ro"}}); }},
      {"MoveNode to the top", [&] { I.Call("MoveNode", json{{"TreeID", "wr1"}, {"NewParentID", ""}}); }},
      {"NewChange in a read-only folder", [&] { I.Call("NewChange", Hist("hx1", "fro")); }},
      {"EndChange in a foreign folder", [&] { I.Call("EndChange", Hist("hfno", "fno")); }},
      {"PutBigFileToServer in a read-only folder", [&] { I.Call("PutBigFileToServer", json{{"FileID", "fro"}, {"Stream", json{{"$blob", 0}}}, {"FileSize", "1"}, {"Status", "Start"}}, {"x"}); }},
      {"GetFilePart in a foreign folder", [&] { I.Call("GetFilePart", json{{"FileID", "fno"}, {"PosFrom", 0}, {"PosTo", 9}}); }},
      {"GetFileSizeServer in a foreign folder", [&] { I.Call("GetFileSizeServer", json{{"FileID", "fno"}}); }},
      {"GetHistory in a foreign folder", [&] { I.Call("GetHistory", json{{"fileid", "fno"}}); }},
      {"GetFilePart of another's file in an own-files folder", [&] { I.Call("GetFilePart", json{{"FileID", "ftheirs"}, {"PosFrom", 0}, {"PosTo", 9}}); }},
      {"GetServerFileName in a foreign folder", [&] { I.Call("GetServerFileName", json{{"FileID", "fno"}, {"IsExcept", false}}); }},
      {"CreatePreview in a read-only folder", [&] { I.Call("CreatePreview", json{{"FileID", "fro"}}); }},
      {"StreamPostFileList: new file in a read-only folder", [&] {
         // A new row in "ro", where ivan lacks wfile.
         TRemoteDataset D = FileList("ro");
         D.Append();
         D.SetText("fileid", "new1");
         D.SetText("treeid", "ro");
         Post("StreamPostFileList", std::move(D));
       }},
      {"StreamPostFileList: file moved into a foreign folder", [&] {
         // "fwr" is read from writable "wr", then its treeid is pointed at "no".
         TRemoteDataset D = FileList("wr");
         D.Locate("fileid", db::TValue::Text("fwr"));
         D.SetText("treeid", "no");
         Post("StreamPostFileList", std::move(D));
       }},
      {"StreamPostFiles: foreign file claimed to be in a writable folder", [&] {
         // The row claims "fno" lies in "wr". The refusal shows the server judges by the stored
         // folder of "fno", not the one claimed.
         Post("StreamPostFiles", Forged("iqFiles", {"fileid", "treeid", "filename"}, {"fno", "wr", "nfno"}, "filename", "hacked"));
       }},
      {"StreamPostFileList: foreign file deleted", [&] {
         // The treeid edit sets the same value and only serves to make a change; Delete then marks
         // the row of "fno" as removed.
         TRemoteDataset D = Forged("iqFileList", {"fileid", "treeid"}, {"fno", "wr"}, "treeid", "wr");
         D.Delete();
         Post("StreamPostFileList", std::move(D));
       }},
      {"StreamPostHistory: version of a read-only file", [&] {
         // ivan may read this history, as the allowed part shows later, but the new version is
         // refused without wfile.
         TRemoteDataset D = I.Dataset("GetHistory", json{{"fileid", "fro"}}, "iqHistory");
         D.Append();
         D.SetText("histid", "hnew");
         D.SetText("fileid", "fro");
         Post("StreamPostHistory", std::move(D));
       }},
      {"StreamPost: foreign folder renamed", [&] {
         Post("StreamPost", Forged("iqTree", {"treeid", "treename"}, {"no", "Nno"}, "treename", "hacked"));
       }},
      {"StreamTreeEdit: rights counter without admtree", [&] {
         // Lowers the rights counter of "ro", where ivan has no admtree.
         Post("StreamTreeEdit", Forged("iqTreeEdit", {"treeid", "kolrights"}, {"ro", "1"}, "kolrights", "0"));
       }},
      {"StreamTreeEdit: folder row removed", [&] {
         // Refused even though "wr1" lies under "wr", where ivan's row grants admtree.
         TRemoteDataset D = Forged("iqTreeEdit", {"treeid", "treename"}, {"wr1", "Nwr1"}, "treename", "Nwr1");
         D.Delete();
         Post("StreamTreeEdit", std::move(D));
       }},
      {"StreamPostTreeright: rights row in a read-only folder", [&] {
         // ivan tries to give himself wfile in "ro".
         TRemoteDataset D = I.Dataset("GetTreeRight", json{{"TreeID", "ro"}}, "iqTreeright");
         D.Append();
         D.SetText("treeid", "ro");
         D.SetText("username", "ivan");
         D.SetInt64("wfile", 1);
         Post("StreamPostTreeright", std::move(D));
       }},
      {"StreamPostUsers: another user's password", [&] {
         // Edits the administrator's row, which ivan can read but whose password column he gets
         // empty.
         TRemoteDataset D = I.Dataset("GetUsers", json::array(), "iqUsers");
         D.Locate("login", db::TValue::Text(kAdmin));
         D.SetText("password", MD5Hex("mine now"));
         Post("StreamPostUsers", std::move(D));
       }},
      {"StreamPostUsers: own role", [&] {
         TRemoteDataset D = I.Dataset("GetUsers", json::array(), "iqUsers");
         D.Locate("login", db::TValue::Text("ivan"));
         D.SetText("roleid", "1");
         Post("StreamPostUsers", std::move(D));
       }},
      {"StreamPostRole", [&] {
         // A new role row; the case is refused outright.
         TRemoteDataset D = I.Dataset("GetRoles", json::array(), "iqRoles");
         D.Append();
         D.SetText("roleid", "r9");
         D.SetText("rolename", "Nine");
         Post("StreamPostRole", std::move(D));
       }},
      {"StreamTabuFiles", [&] {
         TRemoteDataset D = I.Dataset("GetExludeFiles", json::array(), "iqTabuFiles");
         D.Append();
         D.SetText("fileext", "exe");
         Post("StreamTabuFiles", std::move(D));
       }},
      {"RecalcTreeCount of a read-only folder", [&] { I.Call("RecalcTreeCount", json{{"ParentTreeID", "ro"}}); }},
      {"RecalcTreeCount at the top", [&] { I.Call("RecalcTreeCount", json{{"ParentTreeID", ""}}); }},
      {"GetFileFromServer in a foreign folder", [&] { I.Call("GetFileFromServer", json{{"FileID", "fno"}, {"PosFrom", 0}, {"PosTo", 9}}); }},
      {"GetFile (diagnostic download)", [&] { I.Call("GetFile", json::array()); }},
      {"GetFileSize (diagnostic download)", [&] { I.Call("GetFileSize", json::array()); }},
      {"PutBigFile (diagnostic upload)", [&] { I.Call("PutBigFile", json{{"Stream", json{{"$blob", 0}}}, {"FileSize", "1"}, {"Status", "Start"}}, {"x"}); }},
      {"ResizeJPEGImage", [&] { I.Call("ResizeJPEGImage", json{{"FileName", Server->FilesDir() + "/x.jpg"}, {"Width", 10}, {"Height", 10}}); }},
  };
  // Every case runs even after one fails, and each failure is named by its What text.
  for (const auto& R : Refused) ExpectRefused(R.Call, R.What);
  // If this differs, one of the calls changed something despite its refusal.
  EXPECT_EQ(Snapshot(), Before) << "a refused call changed something";

  // What the rights allow still works, and administrators keep every right.
  I.Call("InsNode", json{{"NewTreeID", "n4"}, {"ParentTreeID", "wr"}, {"NodeText", "new"}});
  // "n4" moves from "wr" into "wr1", both within ivan's writable folder.
  I.Call("MoveNode", json{{"TreeID", "n4"}, {"NewParentID", "wr1"}});
  I.Call("SetNodeText", json{{"TreeID", "n4"}, {"NewText", "renamed"}});
  // Del 1 deletes; the refused "restore" case sends Del 0.
  I.Call("DelNode", json{{"TreeID", "n4"}, {"Del", 1}});
  // Opens version "hwr2" of "fwr" before its content is uploaded.
  I.Call("NewChange", Hist("hwr2", "fwr"));
  // {"$blob", 0} refers to the first extra argument, here "abc", so the upload is three bytes and
  // the answer is "3".
  const json Chunk{{"FileID", "fwr"}, {"Stream", json{{"$blob", 0}}}, {"FileSize", "3"}, {"Status", "Start"}};
  EXPECT_EQ(I.CallText("PutBigFileToServer", Chunk, {"abc"}), "3");
  EXPECT_EQ(I.CallText("GetFileSizeServer", json{{"FileID", "fwr"}}), "3");
  // The range 0..9 runs past the end of the 3 stored bytes, and only those 3 come back.
  EXPECT_EQ(I.CallStream("GetFilePart", json{{"FileID", "fwr"}, {"PosFrom", 0}, {"PosTo", 9}}), "abc");
  // "fro" has one version in setup, and ivan reads it through his role.
  EXPECT_EQ(I.Dataset("GetHistory", json{{"fileid", "fro"}}, "iqHistory").RowCount(), 1u);
  // ivan's own file in "mine" is readable under rmyfile.
  EXPECT_EQ(I.Dataset("GetHistory", json{{"fileid", "fmine"}}, "iqHistory").RowCount(), 1u);
  {
    // Moving a file between two folders ivan may write is allowed.
    TRemoteDataset D = FileList("wr");
    D.Locate("fileid", db::TValue::Text("fwr"));
    D.SetText("treeid", "wr1");
    Post("StreamPostFileList", std::move(D));
  }
  {
    // A folder's administrator writes its rights rows and their counter.
    TRemoteDataset R = I.Dataset("GetTreeRight", json{{"TreeID", "wr"}}, "iqTreeright");
    // A second rights row for "wr", for role '2' with rtree only.
    R.Append();
    R.SetText("treeid", "wr");
    R.SetText("roleid", "2");
    R.SetInt64("rtree", 1);
    Post("StreamPostTreeright", std::move(R));
    // Counter from 1 to 2, matching the two rights rows "wr" now has.
    Post("StreamTreeEdit", Forged("iqTreeEdit", {"treeid", "kolrights"}, {"wr", "1"}, "kolrights", "2"));
    Post("StreamPost", Forged("iqTree", {"treeid", "treename"}, {"wr1", "Nwr1"}, "treename", "renamed"));
  }
  // ivan's row plus the role row just posted; as a folder administrator ivan sees both.
  EXPECT_EQ(I.Dataset("GetTreeRight", json{{"TreeID", "wr"}}, "iqTreeright").RowCount(), 2u);
  // The administrator may create under "no", where ivan holds nothing, and then move the folder to
  // the top as "0".
  Admin().Call("InsNode", json{{"NewTreeID", "n5"}, {"ParentTreeID", "no"}, {"NodeText", "by admin"}});
  Admin().Call("MoveNode", json{{"TreeID", "n5"}, {"NewParentID", "0"}});
}

// Questions about folders and files: a folder ivan may not see answers as a
// folder that does not exist, a path or chain ends below the first folder ivan
// may not see, and lists leave out what ivan may not see; the administrator
// gets the whole answer. "deep" lies in the foreign folder "no" but has rights
// of its own for ivan.
TEST_P(RightsTest, AnswersLeaveOutWhatTheCallerMayNotSee) {
  // "no1" has no rights rows (kolrights 0), while "deep" has one, added next, for ivan.
  Server->Exec("INSERT INTO oxTree (treeid, treename, parent_treeid, ccount, kolrights) VALUES "
               "('no1', 'Nno1', 'no', 0, 0), ('deep', 'Ndeep', 'no', 0, 1)");
  // The extra 'others' row in "ro" is one ivan must not see, unlike the administrator.
  Server->Exec("INSERT INTO oxTreeRight (treeid, username, roleid, rtree, wtree, admtree, rfile, wfile, rmyfile) VALUES "
               "('deep', 'ivan', NULL, 1, 0, 0, 1, 0, 0), ('ro', NULL, 'others', 1, 1, 1, 1, 1, 0)");
  // Chains run from the folder upward. For "deep", the chain is deep → no; ivan sees "deep"
  // through its own row but not "no", so he gets "deep" and the administrator gets "deep, no".
  const struct {
    const char* Method;
    json Args;
    const char* Ivan;   // ivan's answer
    const char* Admin;  // the administrator's
  } Cases[] = {
      {"FindTree", {{"TreeID", "no1"}}, "no1", "no1, no"},
      {"FindTree", {{"TreeID", "deep"}}, "deep", "deep, no"},
      {"FindTree", {{"TreeID", "wr1"}}, "wr1, wr", "wr1, wr"},
      {"GetCliTree", {{"TreeID", "no"}}, "", "Nno"},
      {"GetCliTree", {{"TreeID", "deep"}}, "Ndeep", "Nno\\Ndeep"},
      {"GetCliTree", {{"TreeID", "wr1"}}, "Nwr\\Nwr1", "Nwr\\Nwr1"},
      {"SearchNode", {{"ParentID", "no"}, {"NodeName", "Nno1"}}, "", "no1"},
      {"SearchNode", {{"ParentID", ""}, {"NodeName", "Nno"}}, "", "no"},
      {"SearchNode", {{"ParentID", "wr"}, {"NodeName", "Nwr1"}}, "wr1", "wr1"},
      {"GetTreeID", {{"FileID", "fno"}}, "", "no"},
      {"GetTreeID", {{"FileID", "ftheirs"}}, "mine", "mine"},  // ivan writes there
      {"GetTreeID", {{"FileID", "fro"}}, "ro", "ro"},
      {"GetMainFolderID", {{"TreeIDInp", "no1"}}, "no1", "no"},
      {"GetMainFolderID", {{"TreeIDInp", "wr1"}}, "wr", "wr"},
  };
  auto& I = Ivan();
  for (const auto& C : Cases) {
    // The same arguments are asked of both sessions, so each pair of answers comes from the same
    // database.
    EXPECT_EQ(I.CallText(C.Method, C.Args), C.Ivan) << "ivan: " << C.Method << " " << C.Args.dump();
    EXPECT_EQ(Admin().CallText(C.Method, C.Args), C.Admin) << "admin: " << C.Method << " " << C.Args.dump();
  }

  // Rights rows: a folder's administrators see them all, anyone else only the rows about them.
  const auto Rows = [](TOrdexSession& S, const std::string& Folder) {
    std::set<std::string> Out;
    TRemoteDataset D = S.Dataset("GetTreeRight", json{{"TreeID", Folder}}, "iqTreeright");
    for (D.First(); !D.Eof(); D.Next()) Out.insert(D.AsString("username") + "/" + D.AsString("roleid"));
    return Out;
  };
  // The 'others' row added above is left out for ivan.
  EXPECT_EQ(Rows(I, "ro"), std::set<std::string>{"/2"});
  EXPECT_EQ(Rows(Admin(), "ro"), (std::set<std::string>{"/2", "/others"}));
  // No row of "no" is about ivan or his role.
  EXPECT_EQ(Rows(I, "no"), std::set<std::string>{});
  EXPECT_EQ(Rows(I, "wr").size(), 1u);

  // A fresh session's StreamGet lists the top-level folders GetTree would.
  const auto Top = [](TOrdexSession& S) {
    std::set<std::string> Out;
    TRemoteDataset D = S.Dataset("StreamGet", json::array(), "iqTree");
    for (D.First(); !D.Eof(); D.Next()) Out.insert(D.AsString("treeid"));
    return Out;
  };
  // "no" is left out for ivan, and "ro" is listed although its parent is "0".
  EXPECT_EQ(Top(*Connect("ivan", kIvanPassword)), (std::set<std::string>{"wr", "ro", "mine"}));
  EXPECT_EQ(Top(*Connect(kAdmin, kAdminPassword)), (std::set<std::string>{"wr", "ro", "no", "mine"}));
}

TEST_P(RightsTest, CredentialsStayWithAdministrators) {
  // Collects the distinct password values a dataset carries.
  const auto Digests = [](TOrdexSession& S, const std::string& Method, const json& Args, const std::string& Table) {
    std::set<std::string> Out;
    TRemoteDataset D = S.Dataset(Method, Args, Table);
    for (D.First(); !D.Eof(); D.Next()) Out.insert(D.AsString("password"));
    return Out;
  };
  EXPECT_TRUE(Digests(Admin(), "GetUsers", json::array(), "iqUsers").count(MD5Hex(kAdminPassword)));
  // Exactly one value, the empty string: every user's digest is blanked for ivan, his own
  // included.
  EXPECT_EQ(Digests(Ivan(), "GetUsers", json::array(), "iqUsers"), std::set<std::string>{""});
  // Rights rows carry their user's columns.
  EXPECT_EQ(Digests(Ivan(), "GetTreeRight", json{{"TreeID", "wr"}}, "iqTreeright"), std::set<std::string>{""});

  // A user still sets the user's own password, and only that.
  TRemoteDataset D = Ivan().Dataset("GetUsers", json::array(), "iqUsers");
  // ivan's own row, located in the list GetUsers gave him.
  ASSERT_TRUE(D.Locate("login", db::TValue::Text("ivan")));
  D.SetText("password", MD5Hex("new-pw"));
  Ivan().Post("StreamPostUsers", {&D});
  // Logging in with the new password shows the change was stored.
  EXPECT_NO_THROW(Connect("ivan", "new-pw"));
}

TEST_P(RightsTest, RefusedHelloChangesNobodysIdentity) {
  auto& I = Ivan();
  const json Claimed{{"Login", kAdmin}, {"UserID", "x"}, {"PasswdMd5", MD5Hex("guess")}, {"RoleID", "1"},
                     {"RoleName", "Admins"}, {"Protocol", "tcp/ip"}};
  // ivan claims the administrator's login and role through Hello.
  const client::TCallResult R = I.Call("Hello", json{{"ConnectInfo", Claimed.dump()}});
  // The claim is refused, and the ConnectInfo returned still names ivan.
  EXPECT_EQ(R.Values["ReturnValue"], false);
  EXPECT_EQ(json::parse(R.Values["ConnectInfo"].get<std::string>())["Login"], "ivan");
  EXPECT_EQ(I.CallText("IsAdmin", json::array()), "false");
  // Rights and own files are ivan's; audit columns name ivan.
  EXPECT_EQ(json::parse(I.CallText("GetRights", json{{"TreeID", "no"}}))["rfile"], false);
  // Only "fmine" is listed in "mine", since rmyfile limits ivan to his own files.
  TRemoteDataset Mine = I.Dataset("GetFiles", json{{"OrdexFilter", FilterJson("mine")}}, "iqFiles");
  ASSERT_EQ(Mine.RowCount(), 1u);
  EXPECT_EQ(Mine.AsString("fileid"), "fmine");
  // A change made after the refused Hello; its usercreate is checked through the administrator's
  // session.
  I.Call("NewChange", json{{"FileHistInfo", json{{"histid", "hwr-hello"}, {"fileid", "fwr"}, {"md5_file", "x"},
                                                 {"size_file", 1}}.dump()}});
  TRemoteDataset Versions = Admin().Dataset("GetHistory", json{{"fileid", "fwr"}}, "iqHistory");
  ASSERT_TRUE(Versions.Locate("histid", db::TValue::Text("hwr-hello")));
  EXPECT_EQ(Versions.AsString("usercreate"), "ivan");
}

TEST_P(RightsTest, ClientFilterOnlyNarrowsTheList) {
  // Every filter the guard lets through keeps to the folders ivan may read.
  const char* Filters[] = {
      "(1=0) or (1=1)",
      "1=1 or 1=1",
      "(f.treeid='no') or (1=1)",
      "f.treeid in ('no', 'wr') or f.fileid='fno'",
      "not (1=0) or f.del is null",
      "(f.del=1) or (f.del is null) or (f.del=0) or (1=1)",
      "1=1) or (1=1",
      "(1=1)) or ((1=1",
      "1) or (f.treeid='no'",
      "f.usercreate='admin' or f.usercreate<>'admin'",
      "(((1=0))) or 1=1 and 1=1",
  };
  // Folders where ivan has rfile; "no" and its children are absent.
  const std::set<std::string> Readable{"wr", "wr1", "ro", "mine"};
  auto& I = Ivan();
  // Each filter with each of the six Extra sets, 66 calls in all. Each call must either stay
  // within readable folders and never show "ftheirs", or be refused as EArgumentError.
  for (const char* F : Filters) {
    for (const json& Extra : {json{{"TreeID", "wr"}}, json{{"TreeID", "no"}}, json{{"IsShowAll", true}},
                              json{{"TreeID", "wr"}, {"IsRecursive", true}}, json{{"TreeID", "mine"}},
                              json{{"TreeID", "wr"}, {"IsShowDel", true}}}) {
      // The Extra keys, such as TreeID, override the defaults in FilterJson, including its empty
      // TreeID.
      json Args = Extra;
      Args["filter"] = F;
      try {
        TRemoteDataset D = I.Dataset("GetFiles", json{{"OrdexFilter", FilterJson("", Args)}}, "iqFiles");
        for (D.First(); !D.Eof(); D.Next()) {
          EXPECT_TRUE(Readable.count(D.AsString("treeid"))) << F << " " << Extra.dump() << ": " << D.AsString("fileid");
          EXPECT_NE(D.AsString("fileid"), "ftheirs") << F << " " << Extra.dump();
        }
      } catch (const client::ERemoteError& E) {
        // Any other remote error type fails the case; a non-remote exception leaves the test.
        EXPECT_EQ(E.RemoteType(), "EArgumentError") << F << ": " << E.what();  // refused by the guard
      }
    }
  }
}

TEST_P(RightsTest, DatabaseNumbersVersionsAndUsers) {
  auto& A = Admin();
  // The client proposes order_ins 999999, and the database is expected to replace it.
  TRemoteDataset U = A.Dataset("GetUsers", json::array(), "iqUsers");
  U.Append();
  U.SetText("user_id", "u-new");
  U.SetText("login", "newbie");
  U.SetText("roleid", "2");
  U.SetInt64("order_ins", 999999);
  A.Post("StreamPostUsers", {&U});
  TRemoteDataset H = A.Dataset("GetHistory", json{{"fileid", "fwr"}}, "iqHistory");
  // ordnum of the row the dataset is on when it arrives, which the later check shows is the
  // newest.
  const std::int64_t Newest = H.AsInt64("ordnum");
  H.Append();
  H.SetText("histid", "hwr-2");
  H.SetText("fileid", "fwr");
  // The client proposes ordnum 1, lower than the existing one.
  H.SetInt64("ordnum", 1);
  A.Post("StreamPostHistory", {&H});

  TRemoteDataset Users = A.Dataset("GetUsers", json::array(), "iqUsers");
  ASSERT_TRUE(Users.Locate("login", db::TValue::Text("newbie")));
  // The client's 999999 was not kept.
  EXPECT_NE(Users.AsInt64("order_ins"), 999999);
  // Users are listed newest first, so "newbie" is the first row.
  EXPECT_EQ(Users.RecNo(), 0u) << "the newest user comes first";
  TRemoteDataset Versions = A.Dataset("GetHistory", json{{"fileid", "fwr"}}, "iqHistory");
  // The posted version now comes first, numbered above the one that was newest before.
  EXPECT_EQ(Versions.AsString("histid"), "hwr-2");
  EXPECT_GT(Versions.AsInt64("ordnum"), Newest);
}

// One suite instance per database kind and transport pair, each named by KindTransportName.
INSTANTIATE_TEST_SUITE_P(Kinds, RightsTest, ::testing::ValuesIn(KindsAndTransports()),
                         [](const auto& I) { return KindTransportName(I.param); });

}  // namespace
}  // namespace ordex::e2e
