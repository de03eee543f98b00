/*
 * Builds the RPC class of the document service. A factory makes one service instance per session,
 * acting as that session's login, and a method table binds named, typed parameters to calls on the
 * instance. TOrdexClass wraps every body so the instance's database connection is handed back
 * after each call, also when the call throws. Some bodies first check access through the access
 * helpers and throw or answer emptily before the service is reached. For in-out and out
 * parameters, the values are read into locals, passed by reference, and written back with Set
 * after the result.
 */
#include "serverhost/OrdexMethodTable.h"

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/qxBase.h"
#include "docservice/OrdexAccess.h"
#include "docservice/dmOrdexServerClass.h"

namespace ordex {

using rpc::In;
using rpc::Out;
using rpc::TCall;
using rpc::TRpcType;
using rpc::Var;

namespace {

using TSelf = TOrdexServerClass;
// Short aliases keep the method table below readable.
constexpr TRpcType Text = TRpcType::Text;
constexpr TRpcType Boolean = TRpcType::Boolean;
constexpr TRpcType Int32 = TRpcType::Int32;
constexpr TRpcType Int64 = TRpcType::Int64;
constexpr TRpcType DateTime = TRpcType::DateTime;
constexpr TRpcType Stream = TRpcType::Stream;

// The class of the document service. After every call, whether it succeeded
// or not, the session's database connection goes back to the shared pool: an
// idle session holds none, and the next call takes one (with its prepared
// statements) again.
class TOrdexClass final : public rpc::TRpcClassOf<TSelf> {
 public:
  using rpc::TRpcClassOf<TSelf>::TRpcClassOf;
  // These overloads hide the base's Method of the same name, so every registration made through a
  // TOrdexClass gets the ThenEndUse wrapper.
  TOrdexClass& Method(std::string Name, std::vector<rpc::TRpcParam> Params, TRpcType Result, TBody Body) {
    rpc::TRpcClassOf<TSelf>::Method(std::move(Name), std::move(Params), Result, ThenEndUse(std::move(Body)));
    return *this;
  }
  TOrdexClass& Method(std::string Name, std::vector<rpc::TRpcParam> Params, TBody Body) {
    rpc::TRpcClassOf<TSelf>::Method(std::move(Name), std::move(Params), ThenEndUse(std::move(Body)));
    return *this;
  }

 private:
  static TBody ThenEndUse(TBody Body) {
    return [Body = std::move(Body)](TSelf& S, TCall& C) {
      struct TEnd {
        TSelf& S;
        ~TEnd() { S.dmQxSrvConnects->EndUse(); }
      } const End{S};
      Body(S, C);
    };
  }
};

// The bytes of a stream argument; a null stream is an empty one.
std::string_view StreamArg(TCall& C, std::string_view Name) {
  const auto& S = C.Stream(Name);
  // The view points into the call's stream and is used only within the same call body.
  return S ? std::string_view(*S) : std::string_view{};
}

// Folder tree.
void AddTree(TOrdexClass& K) {
  K.Method("GetTree", {In("ParentID", Text), In("IsShowDel", Boolean)}, Stream,
           [](TSelf& S, TCall& C) { C.ReturnStream(S.GetTree(C.Text("ParentID"), C.Boolean("IsShowDel"))); });
  K.Method("StreamGet", {}, Stream, [](TSelf& S, TCall& C) { C.ReturnStream(S.StreamGet()); });
  K.Method("InsNode", {In("NewTreeID", Text), In("ParentTreeID", Text), In("NodeText", Text)},
           [](TSelf& S, TCall& C) { S.InsNode(C.Text("NewTreeID"), C.Text("ParentTreeID"), C.Text("NodeText")); });
  K.Method("InsChildNode", {In("NewTreeID", Text), In("ParentTreeID", Text), In("NodeText", Text)},
           [](TSelf& S, TCall& C) {
             S.InsChildNode(C.Text("NewTreeID"), C.Text("ParentTreeID"), C.Text("NodeText"));
           });
  K.Method("DelNode", {In("TreeID", Text), In("Del", Int32)},
           [](TSelf& S, TCall& C) { S.DelNode(C.Text("TreeID"), C.Int32("Del")); });
  K.Method("DelNodeFull", {In("TreeID", Text)}, [](TSelf& S, TCall& C) { S.DelNodeFull(C.Text("TreeID")); });
  K.Method("MoveNode", {In("TreeID", Text), In("NewParentID", Text)},
           [](TSelf& S, TCall& C) { S.MoveNode(C.Text("TreeID"), C.Text("NewParentID")); });
  K.Method("SetNodeText", {In("TreeID", Text), In("NewText", Text)},
           [](TSelf& S, TCall& C) { S.SetNodeText(C.Text("TreeID"), C.Text("NewText")); });
  // The server recounts after its own changes; a client's recount writes the folder's row.
  K.Method("RecalcTreeCount", {In("ParentTreeID", Text)}, [](TSelf& S, TCall& C) {
    // The check throws before any recount, so a refused client changes nothing.
    access::RequireTreeWrite(S, C.Text("ParentTreeID"));
    S.RecalcTreeCount(C.Text("ParentTreeID"));
  });
  K.Method("SearchNode", {In("ParentID", Text), In("NodeName", Text)}, Text,
           [](TSelf& S, TCall& C) { C.Return(S.SearchNode(C.Text("ParentID"), C.Text("NodeName"))); });
  K.Method("FindTree", {In("TreeID", Text)}, Text,
           [](TSelf& S, TCall& C) { C.Return(S.FindTree(C.Text("TreeID"))); });
  K.Method("GetCliTree", {In("TreeID", Text)}, Text,
           [](TSelf& S, TCall& C) { C.Return(S.GetCliTree(C.Text("TreeID"))); });
  // The server also uses these two for storage paths. A client learns the
  // folder of a file it may read or write, and the main folder of a folder it
  // may see; otherwise the answer is the one about no such file or folder.
  K.Method("GetTreeID", {In("FileID", Text)}, Text, [](TSelf& S, TCall& C) {
    // A refused client gets an empty string and does not reach GetTreeID.
    C.Return(access::MayReadOrWriteFile(S, C.Text("FileID")) ? S.GetTreeID(C.Text("FileID")) : std::string());
  });
  K.Method("GetTreeListRecurse", {In("TreeID", Text)}, Text,
           [](TSelf& S, TCall& C) { C.Return(S.GetTreeListRecurse(C.Text("TreeID"))); });
  K.Method("GetMainFolderID", {In("TreeIDInp", Text)}, Text, [](TSelf& S, TCall& C) {
    const std::string Id = C.Text("TreeIDInp");
    // Id is read once, so the access check and the lookup see the same text. The refusal answers
    // with Id trimmed, without looking anything up.
    C.Return(access::MaySeeFolder(S, Id) ? S.GetMainFolderID(Id) : Trim(Id));
  });
}

// Folder rights, users and roles.
void AddRights(TOrdexClass& K) {
  K.Method("GetRights", {In("TreeID", Text)}, Text,
           [](TSelf& S, TCall& C) { C.Return(S.GetRights(C.Text("TreeID"))); });
  K.Method("IsAdmin", {}, Boolean, [](TSelf& S, TCall& C) { C.Return(S.IsAdmin()); });
  K.Method("GetTreeRight", {In("TreeID", Text)}, Stream,
           [](TSelf& S, TCall& C) { C.ReturnStream(S.GetTreeRight(C.Text("TreeID"))); });
  K.Method("GetRoles", {}, Stream, [](TSelf& S, TCall& C) { C.ReturnStream(S.GetRoles()); });
  K.Method("GetUsers", {}, Stream, [](TSelf& S, TCall& C) { C.ReturnStream(S.GetUsers()); });
}

// File lists.
void AddFileLists(TOrdexClass& K) {
  K.Method("GetFiles", {In("OrdexFilter", Text)}, Stream,
           [](TSelf& S, TCall& C) { C.ReturnStream(S.GetFiles(C.Text("OrdexFilter"))); });
  K.Method("GetFileList", {In("OrdexFilter", Text)}, Stream,
           [](TSelf& S, TCall& C) { C.ReturnStream(S.GetFileList(C.Text("OrdexFilter"))); });
  K.Method("GetKolRows", {In("OrdexFilter", Text), Out("TotalSize", Text)}, Text, [](TSelf& S, TCall& C) {
    std::string TotalSize;
    // GetKolRows fills TotalSize through its reference; it is sent back as the out parameter after
    // the result.
    C.Return(S.GetKolRows(C.Text("OrdexFilter"), TotalSize));
    C.Set("TotalSize", std::move(TotalSize));
  });
  K.Method("RefreshFiles", {}, Stream, [](TSelf& S, TCall& C) { C.ReturnStream(S.RefreshFiles()); });
  K.Method("GetExludeFiles", {}, Stream, [](TSelf& S, TCall& C) { C.ReturnStream(S.GetExludeFiles()); });
}

// File versions.
void AddVersions(TOrdexClass& K) {
  K.Method("NewChange", {In("FileHistInfo", Text)}, Text,
           [](TSelf& S, TCall& C) { C.Return(S.NewChange(C.Text("FileHistInfo"))); });
  K.Method("EndChange", {In("FileHistInfo", Text)}, Text,
           [](TSelf& S, TCall& C) { C.Return(S.EndChange(C.Text("FileHistInfo"))); });
  K.Method("GetHistory", {In("fileid", Text)}, Stream,
           [](TSelf& S, TCall& C) { C.ReturnStream(S.GetHistory(C.Text("fileid"))); });
  K.Method("FizDelFile", {In("FileID", Text)}, [](TSelf& S, TCall& C) { S.FizDelFile(C.Text("FileID")); });
}

// File store and transfers.
void AddStore(TOrdexClass& K) {
  // These also serve the server itself; a client reaches them with read rights on the file.
  K.Method("GetServerFileName", {In("FileID", Text), In("IsExcept", Boolean)}, Text, [](TSelf& S, TCall& C) {
    access::RequireFileRead(S, C.Text("FileID"));
    C.Return(S.GetServerFileName(C.Text("FileID"), C.Boolean("IsExcept")));
  });
  K.Method("GetLastHistoryInfo",
           {In("fileid", Text), Var("myYear", Text), Var("myMonth", Text), Var("myDay", Text), Var("IDHist", Text)},
           Boolean, [](TSelf& S, TCall& C) {
             access::RequireFileRead(S, C.Text("fileid"));
             // The Var parameters come in as the client's values; the service may overwrite them,
             // and all four are sent back.
             std::string Y = C.Text("myYear"), M = C.Text("myMonth"), D = C.Text("myDay"), H = C.Text("IDHist");
             C.Return(S.GetLastHistoryInfo(C.Text("fileid"), Y, M, D, H));
             C.Set("myYear", std::move(Y));
             C.Set("myMonth", std::move(M));
             C.Set("myDay", std::move(D));
             C.Set("IDHist", std::move(H));
           });
  K.Method("GetDateCreateFileInfo", {In("fileid", Text), Var("myYear", Text), Var("myMonth", Text), Var("myDay", Text)},
           Boolean, [](TSelf& S, TCall& C) {
             access::RequireFileRead(S, C.Text("fileid"));
             std::string Y = C.Text("myYear"), M = C.Text("myMonth"), D = C.Text("myDay");
             C.Return(S.GetDateCreateFileInfo(C.Text("fileid"), Y, M, D));
             C.Set("myYear", std::move(Y));
             C.Set("myMonth", std::move(M));
             C.Set("myDay", std::move(D));
           });
  K.Method("GetClientFileName", {In("FileID", Text)}, Text, [](TSelf& S, TCall& C) {
    access::RequireFileRead(S, C.Text("FileID"));
    C.Return(S.GetClientFileName(C.Text("FileID")));
  });
  K.Method("PutBigFileToServer",
           {In("FileID", Text), Var("Stream", Stream), In("FileSize", Text), In("Status", Text)}, Text,
           [](TSelf& S, TCall& C) {
             C.Return(S.PutBigFileToServer(C.Text("FileID"), StreamArg(C, "Stream"), C.Text("FileSize"),
                                           C.Text("Status")));
           });
  K.Method("GetFilePart", {In("FileID", Text), In("PosFrom", Int64), In("PosTo", Int64)}, Stream,
           [](TSelf& S, TCall& C) {
             // The range is resolved without this lambda opening any data itself. A zero count
             // answers with an empty stream and no file range.
             TStoredRange R = S.GetFilePartRange(C.Text("FileID"), C.Int64("PosFrom"), C.Int64("PosTo"));
             if (R.Count == 0) return C.ReturnStream(std::string());
             // Fd is read before R.File is moved into the answer, because afterwards R.File no
             // longer holds the file.
             const int Fd = R.File->Fd();
             C.ReturnFileRange({std::move(R.File), Fd, R.Pos, static_cast<std::uint64_t>(R.Count)});
           });
  K.Method("GetFileSizeServer", {In("FileID", Text)}, Text,
           [](TSelf& S, TCall& C) { C.Return(S.GetFileSizeServer(C.Text("FileID"))); });
  K.Method("GetFileFromServer", {In("FileID", Text), In("PosFrom", Int64), In("PosTo", Int64)}, Stream,
           [](TSelf& S, TCall& C) {
             access::RequireFileRead(S, C.Text("FileID"));
             C.ReturnStream(S.GetFileFromServer(C.Text("FileID"), C.Int64("PosFrom"), C.Int64("PosTo")));
           });
  // The diagnostic transfers work on the server's disk outside any folder: administrators only.
  K.Method("GetFile", {Out("FileSize", Text)}, Stream, [](TSelf& S, TCall& C) {
    // Each diagnostic method calls RequireAdmin first, so a non-administrator's call fails before
    // the server disk is touched.
    access::RequireAdmin(S);
    std::string FileSize;
    C.ReturnStream(S.GetFile(FileSize));
    C.Set("FileSize", std::move(FileSize));
  });
  K.Method("GetFileSize", {}, Text, [](TSelf& S, TCall& C) {
    access::RequireAdmin(S);
    C.Return(S.GetFileSize());
  });
  K.Method("PutFile", {Var("Stream", Stream), In("FileSize", Text)}, Text, [](TSelf& S, TCall& C) {
    access::RequireAdmin(S);
    C.Return(S.PutFile(StreamArg(C, "Stream"), C.Text("FileSize")));
  });
  K.Method("PutBigFile", {Var("Stream", Stream), In("FileSize", Text), In("Status", Text)}, Text,
           [](TSelf& S, TCall& C) {
             access::RequireAdmin(S);
             C.Return(S.PutBigFile(StreamArg(C, "Stream"), C.Text("FileSize"), C.Text("Status")));
           });
}

// Previews.
void AddPreviews(TOrdexClass& K) {
  K.Method("CreatePreview", {In("FileID", Text)}, [](TSelf& S, TCall& C) {
    // Needs write rights on the file, not read rights, because the preview is created and stored.
    access::RequireFileWrite(S, C.Text("FileID"));
    S.CreatePreview(C.Text("FileID"));
  });
  // Reads any stored picture by its path, whatever folder it belongs to.
  K.Method("ResizeJPEGImage", {In("FileName", Text), In("Width", Int32), In("Height", Int32)}, Stream,
           [](TSelf& S, TCall& C) {
             access::RequireAdmin(S);
             C.ReturnStream(S.ResizeJPEGImage(C.Text("FileName"), C.Int32("Width"), C.Int32("Height")));
           });
  K.Method("IsGraphExt", {In("ExtInp", Text)}, Boolean,
           [](TSelf&, TCall& C) { C.Return(TSelf::IsGraphExt(C.Text("ExtInp"))); });
}

// Change sets, greeting and service methods.
void AddExchange(TOrdexClass& K) {
  using TPost = void (TSelf::*)(std::string_view);
  // Each entry maps a remote name to a member that takes the whole posted stream. All of these
  // entries register with the same single parameter, "AStream".
  const std::pair<const char*, TPost> Posts[] = {
      {"StreamPost", &TSelf::StreamPost},
      {"StreamTreeEdit", &TSelf::StreamTreeEdit},
      {"StreamPostFiles", &TSelf::StreamPostFiles},
      {"StreamPostFileList", &TSelf::StreamPostFileList},
      {"StreamPostHistory", &TSelf::StreamPostHistory},
      {"StreamTabuFiles", &TSelf::StreamTabuFiles},
      {"StreamPostTreeright", &TSelf::StreamPostTreeright},
      {"StreamPostRole", &TSelf::StreamPostRole},
      {"StreamPostUsers", &TSelf::StreamPostUsers},
  };
  for (const auto& [Name, Post] : Posts) {
    // Post is captured by value, so each registered method calls its own member and not the loop's
    // last one.
    K.Method(Name, {In("AStream", Stream)}, [Post](TSelf& S, TCall& C) { (S.*Post)(StreamArg(C, "AStream")); });
  }
  K.Method("Hello", {Var("ConnectInfo", Text)}, Boolean, [](TSelf& S, TCall& C) {
    std::string ConnectInfo = C.Text("ConnectInfo");
    // Hello may rewrite ConnectInfo; the rewritten text goes back to the client as the in-out
    // value.
    C.Return(S.Hello(ConnectInfo));
    C.Set("ConnectInfo", std::move(ConnectInfo));
  });
  K.Method("getVersion", {}, Text, [](TSelf& S, TCall& C) { C.Return(S.getVersion()); });
  K.Method("GetNow", {}, DateTime, [](TSelf& S, TCall& C) { C.ReturnDateTime(S.GetNow()); });
  K.Method("GetSQL", {In("ObjName", Text)}, Text,
           [](TSelf& S, TCall& C) { C.Return(S.GetSQL(C.Text("ObjName"))); });
  K.Method("GetCountConnectins", {}, Text, [](TSelf& S, TCall& C) { C.Return(S.GetCountConnectins()); });
  K.Method("TestJSonObject", {In("ParamInp", Text)}, Text,
           [](TSelf& S, TCall& C) { C.Return(S.TestJSonObject(C.Text("ParamInp"))); });
  K.Method("TestStreamObject", {In("ParamInp", Text)}, Stream,
           [](TSelf& S, TCall& C) { C.ReturnStream(S.TestStreamObject(C.Text("ParamInp"))); });
}

}  // namespace

std::shared_ptr<rpc::TRpcClass> MakeOrdexServerRpcClass() {
  // Each session's instance acts as the login that authenticated the connection
  // until a Hello names another user with that user's digest.
  auto K = std::make_shared<TOrdexClass>("TOrdexServerClass", [] {
    auto Srv = std::make_unique<TSelf>();
    // Outside a session there is no login to adopt, and the instance is returned with the login
    // the constructor gave it.
    if (const rpc::TSession* Session = rpc::CurrentSession()) {
      // The login check has just read the user's row: take it rather than read it again.
      const std::any Record = Session->LoginRecord();
      // The pointer form of any_cast returns null instead of throwing when the record holds
      // another type.
      const auto* Read = std::any_cast<std::shared_ptr<const TQxSessionInfo>>(&Record);
      // The record is used only when it belongs to the session's own user; otherwise the login is
      // looked up by name.
      if (Read && *Read && (*Read)->Login == Session->User())
        Srv->AdoptLogin(**Read);
      else
        Srv->AdoptAuthenticatedLogin(Session->User());
    }
    // The factory is not wrapped by ThenEndUse, so it hands the connection back itself.
    Srv->dmQxSrvConnects->EndUse();  // the lookup's connection goes back to the pool
    return Srv;
  });
  // The groups only register methods; the order of these calls sets only the order of
  // registration.
  AddTree(*K);
  AddRights(*K);
  AddFileLists(*K);
  AddVersions(*K);
  AddStore(*K);
  AddPreviews(*K);
  AddExchange(*K);
  return K;
}

}  // namespace ordex
