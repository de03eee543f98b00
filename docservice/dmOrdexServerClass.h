// TOrdexServerClass: the document service. One instance per client session,
// with its own database connection module, named statements and exchange
// groups; the remote-call layer dispatches the session's calls to it by name.
// The methods are grouped by family; each family lives in its own .cpp file:
//   OrdexTree.cpp (folders), OrdexRights.cpp (rights, users, roles),
//   OrdexFileList.cpp (file lists), OrdexVersions.cpp (versions and row hooks),
//   OrdexStore.cpp (stored contents and transfers), OrdexPreview.cpp (previews),
//   OrdexExchange.cpp (change sets, greeting, service methods).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/qxDateTime.h"
#include "config/dmQxSrvConnect.h"
#include "config/qxroot.h"
#include "docservice/OrdexFileIO.h"
#include "docservice/uOrdexInfo.h"
#include "platform/db/Db.h"

namespace ordex {

// One folder.
struct TTreeInfo {
  std::string id;
  std::string Name;
  std::string parentid;
  std::int64_t CCount = 0;
};

// A stream handed to or returned by a remote method: its bytes. Methods that
// may return "no stream" use std::optional.
using TStreamBytes = std::string;

// A range of a stored file, kept open under the shared lock readers hold, so
// that it can be sent without first being read into memory. Count 0: nothing.
struct TStoredRange {
  std::shared_ptr<const filestore::TFileHandle> File;
  std::int64_t Pos = 0;
  std::int64_t Count = 0;
};

class TOrdexServerClass {
 public:
  // Creates the connection module, the error list, and connects (ConnectDB);
  // a failed connect ends the construction with its error.
  TOrdexServerClass();
  ~TOrdexServerClass();
  TOrdexServerClass(const TOrdexServerClass&) = delete;
  TOrdexServerClass& operator=(const TOrdexServerClass&) = delete;

  // --- Folder tree
  TStreamBytes GetTree(const std::string& ParentID, bool IsShowDel);
  TStreamBytes StreamGet();
  void InsNode(const std::string& NewTreeID, const std::string& ParentTreeID, const std::string& NodeText);
  void InsChildNode(const std::string& NewTreeID, const std::string& ParentTreeID, const std::string& NodeText);
  void DelNode(const std::string& TreeID, std::int32_t Del);
  void DelNodeFull(const std::string& TreeID);
  void MoveNode(const std::string& TreeID, const std::string& NewParentID);
  void SetNodeText(const std::string& TreeID, const std::string& NewText);
  void RecalcTreeCount(const std::string& ParentTreeID);
  std::string SearchNode(const std::string& ParentID, const std::string& NodeName);
  std::string FindTree(const std::string& TreeID);
  std::string GetCliTree(const std::string& TreeID);
  std::string GetTreeID(const std::string& FileID);
  std::string GetTreeListRecurse(const std::string& TreeID);
  std::string GetMainFolderID(const std::string& TreeIDInp);
  TTreeInfo GetParentTreeInfo(const std::string& TreeIDInp);
  TTreeInfo GetTreeInfo(const std::string& TreeIDInp);

  // --- Folder rights, users, roles
  TTreeRights GetTreeRights(const std::string& TreeID);
  std::string GetRights(const std::string& TreeID);
  bool IsAdmin() const;
  TStreamBytes GetTreeRight(const std::string& TreeID);
  TStreamBytes GetRoles();
  TStreamBytes GetUsers();

  // --- File lists
  TStreamBytes GetFiles(const std::string& OrdexFilter);
  TStreamBytes GetFileList(const std::string& OrdexFilter);
  std::string GetKolRows(const std::string& OrdexFilter, std::string& TotalSize);
  TStreamBytes RefreshFiles();
  TStreamBytes GetExludeFiles();
  std::string GetSQLFiles(const std::string& FieldInp, const TOrdexFilter& OrdexFilter, bool IsOrder, bool IsBlob);
  void SetFileParam(db::TQuery& Q);

  // --- File versions
  std::string NewChange(const std::string& FileHistInfo);
  std::string EndChange(const std::string& FileHistInfo);
  TStreamBytes GetHistory(const std::string& fileid);
  void FizDelFile(const std::string& FileID);
  void OpenHistory(const std::string& FileID);
  void OpenFileRow(const std::string& FileID);
  void NewRecord(db::TQuery& DataSet);
  void UpdateBefore(db::TQuery& DataSet);

  // --- File store and transfers
  std::string GetServerFileName(const std::string& FileID, bool IsExcept);
  bool GetLastHistoryInfo(const std::string& fileid, std::string& myYear, std::string& myMonth,
                          std::string& myDay, std::string& IDHist);
  bool GetDateCreateFileInfo(const std::string& fileid, std::string& myYear, std::string& myMonth,
                             std::string& myDay);
  std::string GetClientFileName(const std::string& FileID);
  std::string PutBigFileToServer(const std::string& FileID, std::string_view Stream,
                                 const std::string& FileSize, const std::string& Status);
  TStreamBytes GetFilePart(const std::string& FileID, std::int64_t PosFrom, std::int64_t PosTo);
  // GetFilePart's checks and errors, with the range left in the open file.
  TStoredRange GetFilePartRange(const std::string& FileID, std::int64_t PosFrom, std::int64_t PosTo);
  std::string GetFileSizeServer(const std::string& FileID);
  std::optional<TStreamBytes> GetFileFromServer(const std::string& FileID, std::int64_t PosFrom, std::int64_t PosTo);
  TStreamBytes GetFile(std::string& FileSize);
  std::string GetFileSize();
  std::string PutFile(std::string_view Stream, const std::string& FileSize);
  std::string PutBigFile(std::string_view Stream, const std::string& FileSize, const std::string& Status);

  // --- Previews
  void CreatePreview(const std::string& FileID);
  TStreamBytes ResizeJPEGImage(const std::string& FileName, std::int32_t Width, std::int32_t Height);
  static bool IsGraphExt(const std::string& ExtInp);

  // --- Change sets, greeting, service methods
  void StreamPost(std::string_view AStream);
  void StreamTreeEdit(std::string_view AStream);
  void StreamPostFiles(std::string_view AStream);
  void StreamPostFileList(std::string_view AStream);
  void StreamPostHistory(std::string_view AStream);
  void StreamTabuFiles(std::string_view AStream);
  void StreamPostTreeright(std::string_view AStream);
  void StreamPostRole(std::string_view AStream);
  void StreamPostUsers(std::string_view AStream);
  void MyStreamPost(db::TSchemaAdapter& Adapter, std::string_view AStream);
  std::string ErrorsToJSON();
  void iqFilesUpdateError(db::TQuery& DataSet, const std::exception& E, const db::TChangeRow& Row);
  bool Hello(std::string& ConnectInfo);
  // Makes the login that authenticated the connection the session's identity
  // (user id, role and role name from its user row); a refused Hello returns to it.
  void AdoptAuthenticatedLogin(const std::string& Login);
  // The same from the user's row as the login check read it (login, user id,
  // role and role name of Who; nothing else is taken).
  void AdoptLogin(const TQxSessionInfo& Who);
  std::string getVersion() const;
  TDateTime GetNow() const;
  std::string GetSQL(const std::string& ObjName);
  std::string GetCountConnectins();
  std::string TestJSonObject(const std::string& ParamInp);
  std::optional<TStreamBytes> TestStreamObject(const std::string& ParamInp);

  // --- State
  std::unique_ptr<TdmQxSrvConnects> dmQxSrvConnects;
  TQxSessionInfo Sess;
  TOrdexFilter OrdexFilterObj;
  std::vector<std::string> FErrorsList;  // compact JSON texts of the row errors, oldest first
  // Set while a change set is checked: the rights computation then locks the
  // folder and rights rows it reads where the check's transaction does not
  // hold them by itself (PostgreSQL).
  bool HoldRightsRows = false;

  // Named statements (all on dmQxSrvConnects->cnQxConn).
  db::TQuery iqTree, iqTreeEdit, iqTreeCount, iqFindTree, iqSearchNode, iqGetParentTreeID;
  db::TQuery iqTreeright, iqRoles, iqUsers;
  db::TQuery iqFiles, iqFileList, iqKolFiles, iqFileInfo, iqFileTreeID, iqFileRow;
  db::TQuery iqHistory, iqGetLastHistory, iqAddHistory, iqCntHistory;
  db::TQuery iqTabuFiles, iqPreview;
  // Exchange groups.
  db::TSchemaAdapter saTree, saTreeEdit, saTreeright, saRoles, saUsers;
  db::TSchemaAdapter saFiles, saFileList, saHistory, saTabuFiles;

  // Every named statement, in declaration order (GetSQL searches it).
  std::vector<db::TQuery*> Statements();

 private:
  void SetupStatements();    // texts, parameters, groups, hooks (dmOrdexServerClass.cpp)
  // A stored version of a file: its id and the unpadded date parts of its creation.
  struct TStoredVersion {
    std::string HistID, Year, Month, Day;
  };
  // The version this session reads (ForWriting false): the newest of the
  // closed versions and its own open changes of this run; or the version it
  // uploads into (ForWriting true): its newest open change of this run. Empty
  // HistID when there is none.
  TStoredVersion SessionVersion(const std::string& FileID, bool ForWriting);
  // The storage path of a version's content: the primary path when a file is
  // there, else the fallback, else (IsExcept) the "not found" error or the primary.
  std::string ContentPath(const std::string& FileID, const TStoredVersion& V, bool IsExcept);
  // Flushes a version's stored content and the folders of its path to the
  // disk; returns its size in bytes (EFileError when nothing is stored).
  std::int64_t SyncContent(const std::string& FileID, const TStoredVersion& V);
  // True when a file row's own name and extension make a picture that
  // CreatePreview would preview.
  static bool IsPictureName(const std::string& FileName, const std::string& FileExt);
  // The stored contents of every version of every file in the folder TreeID
  // and below it (deleted ones too) that exist under main folder From, each
  // with the path it has under main folder To.
  std::vector<std::pair<std::string, std::string>> SubtreeContents(const std::string& TreeID,
                                                                   const std::string& From, const std::string& To);
  // The upload this session is writing: the open change it writes into, its
  // content's path and the file, kept open from the first chunk until the
  // change ends, another upload starts or the session ends.
  struct TUploadTarget {
    std::string FileID, HistID, Path;
    filestore::TFileHandle File;
    std::int64_t WrittenBack = 0;  // the disk was asked to write the bytes before this offset
  };
  std::optional<TUploadTarget> FUpload;
  // The upload target for FileID: the kept one while its change is still this
  // login's open change, else resolved and opened afresh (Create: "Start").
  TUploadTarget& UploadTarget(const std::string& FileID, bool Create);
  // Forgets (and closes) the upload target when it belongs to FileID.
  void DropUploadTarget(const std::string& FileID);
  // Content paths this session read lately, by file id: reused while the
  // server's store generation is unchanged and for a short time at most
  // (another server of a cluster may close a version meanwhile).
  struct TReadTarget {
    std::string Path;
    std::uint64_t Generation = 0;
    std::chrono::steady_clock::time_point Resolved;
  };
  std::map<std::string, TReadTarget> FReadTargets;
  // The content path a download of FileID reads; Fresh resolves it again.
  std::string ReadPath(const std::string& FileID, bool Fresh);
  TStreamBytes SaveAdapter(const db::TSchemaAdapter& Adapter) const;
  // Column names of oxFiles from the catalog, read on first use (file-list filter checks).
  const std::vector<std::string>& FileColumns();
  std::vector<std::string> FFileColumns;
  // GetSQLFiles with the caller's rights on the filter's folder already known
  // (Rights null: computed here when the statement needs them).
  std::string ComposeFiles(const std::string& FieldInp, const TOrdexFilter& OrdexFilter, bool IsOrder, bool IsBlob,
                           const TTreeRights* Rights);
  // The database's own figures of a folder's live files (kept by triggers on
  // oxFiles): number, number with a size, sum of the sizes in thousandths of a
  // KiB, number of sizes not kept in that sum. Empty when the store keeps no
  // figures (SQLite, or a store whose upgrade could not create the triggers).
  struct TFolderFigures {
    std::int64_t Files = 0, Sized = 0, SizeMilli = 0, Odd = 0;
  };
  std::optional<TFolderFigures> FolderFigures(const std::string& TreeID);
  std::optional<bool> FHasFolderFigures;  // the store keeps them; asked once per session
  // Set by ComposeFiles when the page was composed backwards from the folder's
  // stored count; GetFiles then keeps its filter so that RefreshFiles composes
  // the page again rather than rerunning a count that may have changed.
  bool FLastPageReversed = false;
  std::optional<TOrdexFilter> FRefreshFilter;
  // Puts the identity of the connection's login (empty without one) back into Sess.
  void KeepAuthenticatedIdentity();
  TQxSessionInfo FAuthIdentity;  // the connection's login, user id, role and role name
  // The arguments of the session's last GetTree (StreamGet of non-administrators repeats it).
  std::string FLastTreeParent;
  bool FLastTreeShowDel = true;
};

// Applies a change set through an exchange group with no limit on errors; when
// any row failed, throws "Ошибка применения изменений\r" + Report().
// Check (when given) sees the loaded change set before anything is applied and
// may refuse it by throwing, or adjust its rows; it runs inside the transaction
// that then applies the set, and the rows it reads hold until its commit.
void ApplyAdapterStream(db::TSchemaAdapter& Adapter, std::string_view AStream,
                        const std::function<std::string()>& Report,
                        const std::function<void(db::TDataStream&)>& Check = {});

}  // namespace ordex
