// Rights checks of the document service, the session's identity as the
// connection's login, and what non-administrators may see of users.
#include "docservice/OrdexAccess.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qxBase.h"
#include "docservice/OrdexInternal.h"
#include "docservice/dmOrdexServerClass.h"

namespace ordex {

namespace access {

namespace {

constexpr const char* AdminOnlyMessage = "данную операцию имеет право делать только администратор";
constexpr const char* Denied = "Отказано в доступе: ";
// The role whose rights rows apply to every user without a row of their own.
constexpr const char* CatchAllRole = "1000000";

// Columns that hold login credentials or their hashes.
constexpr std::string_view CredentialColumns[] = {"password", "passwd_decode", "hash", "remember_hash"};

std::string Quoted(const std::string& Id) { return "\"" + Id + "\""; }

// The folder and the creator of a file; none when there is no such file.
struct TFileOwner {
  std::string TreeID;
  std::string UserCreate;
};

// Held: the row is read for a change set's check and stays as read until the
// transaction that applies the set ends.
std::optional<TFileOwner> FileOwner(TOrdexServerClass& Srv, const std::string& FileID, bool Held = false) {
  db::TConnection& Conn = Srv.dmQxSrvConnects->cnQxConn;
  db::TQuery Q(Conn, "iqFileOwner");
  Q.SetSQL("SELECT f.treeid, f.usercreate FROM oxFiles f WHERE (f.fileid=:fileid)" +
           (Held ? detail::ForUpdate(Conn) : std::string()));
  detail::OpenWith(Q, "fileid", FileID);
  if (Q.IsEmpty()) return std::nullopt;
  return TFileOwner{Q.FieldByName("treeid").AsString(), Q.FieldByName("usercreate").AsString()};
}

// RFile on the file's folder, or RMyFile on a file the caller created (the
// same test the file list makes).
bool MayRead(TOrdexServerClass& Srv, const std::optional<TFileOwner>& File) {
  if (!File) return false;
  const TTreeRights R = Srv.GetTreeRights(File->TreeID);
  return R.RMyFile ? File->UserCreate == Srv.Sess.Login : R.RFile;
}

void RequireFolderFileWrite(TOrdexServerClass& Srv, const std::string& TreeID) {
  if (!Srv.GetTreeRights(TreeID).WFile)
    throw EAccessError(std::string(Denied) + "нет права на запись файлов (wfile) в папке " + Quoted(TreeID));
}

// WFile on the folder of a file as stored now (a change set's version rows).
void RequireStoredFileWrite(TOrdexServerClass& Srv, const std::string& FileID) {
  const auto File = FileOwner(Srv, FileID, true);
  if (!File || !Srv.GetTreeRights(File->TreeID).WFile)
    throw EAccessError(std::string(Denied) + "нет права на запись файла (wfile) " + Quoted(FileID));
}

void RequireTreeAdmin(TOrdexServerClass& Srv, const std::string& TreeID) {
  if (!Srv.GetTreeRights(TreeID).AdmTree)
    throw EAccessError(std::string(Denied) + "нет права на администрирование папки (admtree) " + Quoted(TreeID));
}

// --- Change sets

// One changed row of a change set table, read through its statement's columns.
class TRow {
 public:
  TRow(const db::TStreamTable& Table, const db::TStreamChange& Change, db::TQuery& Query)
      : FTable(Table), FChange(Change), FQuery(Query) {}

  db::TRowState State() const noexcept { return FChange.State; }
  // The new (inserted, modified) or old (modified, deleted) value of a column as
  // text; none when the change set does not carry the column or holds NULL.
  std::optional<std::string> New(std::string_view Column) const { return Get(FChange.New, Column); }
  std::optional<std::string> Old(std::string_view Column) const { return Get(FChange.Old, Column); }

  // The columns of the statement's table that applying the row writes: every
  // non-NULL value of an inserted row, every changed value of a modified one.
  std::vector<std::string> Written() const {
    std::vector<std::string> Out;
    if (FChange.State == db::TRowState::Deleted) return Out;
    for (std::size_t C = 0; C < FTable.Columns.size(); ++C) {
      const db::TFieldDef* F = Field(FTable.Columns[C].Name);
      if (!F || F->ReadOnly || F->AutoInc) continue;
      const bool Writes = FChange.State == db::TRowState::Inserted ? !FChange.New[C].IsNull()
                                                                    : !(FChange.New[C] == FChange.Old[C]);
      if (Writes) Out.push_back(LowerCaseAscii(F->Name));
    }
    return Out;
  }
  bool Writes(std::string_view Column) const {
    for (const auto& W : Written())
      if (W == Column) return true;
    return false;
  }

 private:
  const db::TFieldDef* Field(std::string_view Name) const {
    for (const auto& F : FQuery.FieldDefs())
      if (db::SameName(F.Name, Name)) return &F;
    return nullptr;
  }
  std::optional<std::string> Get(const std::vector<db::TValue>& Values, std::string_view Column) const {
    for (std::size_t C = 0; C < FTable.Columns.size() && C < Values.size(); ++C)
      if (db::SameName(FTable.Columns[C].Name, Column))
        return Values[C].IsNull() ? std::nullopt : std::optional<std::string>(Values[C].AsString());
    return std::nullopt;
  }

  const db::TStreamTable& FTable;
  const db::TStreamChange& FChange;
  db::TQuery& FQuery;
};

// The value of Column of the row of Table whose Key is KeyValue now; none when
// there is no such row (applying the change then finds no row either). The row
// is read inside the transaction that applies the change set and stays as read
// until it ends.
std::optional<std::string> CurrentValue(TOrdexServerClass& Srv, const char* Table, const char* Key,
                                        const std::string& KeyValue, const char* Column) {
  db::TConnection& Conn = Srv.dmQxSrvConnects->cnQxConn;
  db::TQuery Q(Conn, "iqRowCheck");
  Q.SetSQL(std::string("SELECT ") + Column + " FROM " + Table + " WHERE (" + Key + "=:keyvalue)" +
           detail::ForUpdate(Conn));
  detail::OpenWith(Q, "keyvalue", KeyValue);
  if (Q.IsEmpty()) return std::nullopt;
  return Q.Fields(0).AsString();
}

// The key of a modified or deleted row: rows are found by it, so a row
// without it could stand for any number of rows.
std::string RequireKey(const TRow& Row, const char* Key) {
  const auto Value = Row.Old(Key);
  if (!Value) throw EAccessError(std::string(Denied) + "изменяемая строка не содержит ключа " + Key);
  return *Value;
}

// Folders: creating needs WTree on the parent (administrators at the top);
// changing needs WTree on the folder, and on the new parent for a move; the
// rights counter (kolrights) belongs to the folder's administrators (AdmTree);
// removing a folder row for good is for administrators, as DelNodeFull is.
void CheckFolderRow(TOrdexServerClass& Srv, const TRow& Row) {
  if (Row.State() == db::TRowState::Deleted) RequireAdmin(Srv);
  if (Row.State() == db::TRowState::Inserted) {
    RequireTreeWrite(Srv, Row.New("parent_treeid").value_or(""));
    return;
  }
  const std::vector<std::string> Written = Row.Written();
  if (Written.empty()) return;
  const std::string TreeID = RequireKey(Row, "treeid");
  if (!CurrentValue(Srv, "oxTree", "treeid", TreeID, "treeid")) return;
  bool Counter = false, Other = false;
  for (const auto& W : Written) (W == "kolrights" ? Counter : Other) = true;
  if (Counter) RequireTreeAdmin(Srv, TreeID);
  if (Other) RequireTreeWrite(Srv, TreeID);
  if (Row.Writes("parent_treeid")) RequireTreeWrite(Srv, Row.New("parent_treeid").value_or(""));
}

// A row that belongs to a folder or a file through its column Owner (files to
// folders, versions to files, rights rows to folders): Require must hold for
// the owner the row has now (found by the row's key, not by the old values the
// client sends) and for the owner the change gives it.
using TRequire = void (*)(TOrdexServerClass&, const std::string&);
void CheckOwnedRow(TOrdexServerClass& Srv, const TRow& Row, const char* Table, const char* Key, const char* Owner,
                   TRequire Require) {
  if (Row.State() == db::TRowState::Inserted) {
    Require(Srv, Row.New(Owner).value_or(""));
    return;
  }
  if (Row.State() == db::TRowState::Modified && Row.Written().empty()) return;
  const std::string KeyValue = RequireKey(Row, Key);
  if (const auto Current = CurrentValue(Srv, Table, Key, KeyValue, Owner)) Require(Srv, *Current);
  if (Row.Writes(Owner)) Require(Srv, Row.New(Owner).value_or(""));
}

// Users are administered by administrators; a user may only set a new
// password digest on the user's own row.
void CheckUserRow(TOrdexServerClass& Srv, const TRow& Row) {
  const std::vector<std::string> Written = Row.Written();
  if (Row.State() == db::TRowState::Modified && Written.empty()) return;
  const bool OnlyPassword = Written.size() == 1 && Written[0] == "password";
  if (Row.State() == db::TRowState::Modified && OnlyPassword && !Srv.Sess.UserID.empty()) {
    const std::string UserID = RequireKey(Row, "user_id");
    if (UserID == Srv.Sess.UserID && CurrentValue(Srv, "qxusers", "user_id", UserID, "user_id")) return;
  }
  RequireAdmin(Srv);
}

// Takes a column that the database assigns out of a row: an inserted row
// leaves it NULL (the database numbers it), a modified row keeps it unchanged.
void LeaveToDatabase(db::TStreamTable& Table, std::string_view Column) {
  for (std::size_t C = 0; C < Table.Columns.size(); ++C) {
    if (!db::SameName(Table.Columns[C].Name, Column)) continue;
    for (db::TStreamChange& Ch : Table.Changes) {
      if (Ch.State == db::TRowState::Inserted) Ch.New[C] = db::TValue::Null(Table.Columns[C].Type);
      else if (Ch.State == db::TRowState::Modified) Ch.New[C] = Ch.Old[C];
    }
  }
}

db::TQuery& QueryOf(db::TSchemaAdapter& Adapter, const std::string& Name) {
  for (db::TQuery* Q : Adapter.Queries())
    if (Q->Name() == Name) return *Q;
  throw EStreamError("Table '" + Name + "' is not a dataset of '" + Adapter.Name() + "'");
}

}  // namespace

void RequireAdmin(const TOrdexServerClass& Srv) {
  if (!Srv.IsAdmin()) throw EAccessError(std::string(Denied) + AdminOnlyMessage);
}

void RequireTreeWrite(TOrdexServerClass& Srv, const std::string& TreeID) {
  if (Srv.IsAdmin()) return;
  if (detail::IsTopParent(Trim(TreeID)))
    throw EAccessError(std::string(Denied) + "папки верхнего уровня создаёт и перемещает только администратор");
  if (!Srv.GetTreeRights(TreeID).WTree)
    throw EAccessError(std::string(Denied) + "нет права на изменение папки (wtree) " + Quoted(TreeID));
}

void RequireFileWrite(TOrdexServerClass& Srv, const std::string& FileID) {
  if (Srv.IsAdmin()) return;
  const db::TReadTransaction Snapshot(Srv.dmQxSrvConnects->cnQxConn);  // the file row and its folder's rights
  const auto File = FileOwner(Srv, FileID);
  if (!File || !Srv.GetTreeRights(File->TreeID).WFile)
    throw EAccessError(std::string(Denied) + "нет права на запись файла (wfile) " + Quoted(FileID));
}

void RequireFileRead(TOrdexServerClass& Srv, const std::string& FileID) {
  if (Srv.IsAdmin()) return;
  const db::TReadTransaction Snapshot(Srv.dmQxSrvConnects->cnQxConn);
  if (!MayRead(Srv, FileOwner(Srv, FileID)))
    throw EAccessError(std::string(Denied) + "нет права на чтение файла (rfile) " + Quoted(FileID));
}

void RequireFileSizeRead(TOrdexServerClass& Srv, const std::string& FileID) {
  if (!MayReadOrWriteFile(Srv, FileID))
    throw EAccessError(std::string(Denied) + "нет права на чтение файла (rfile) " + Quoted(FileID));
}

bool MayReadOrWriteFile(TOrdexServerClass& Srv, const std::string& FileID) {
  if (Srv.IsAdmin()) return true;
  const db::TReadTransaction Snapshot(Srv.dmQxSrvConnects->cnQxConn);
  const auto File = FileOwner(Srv, FileID);
  return MayRead(Srv, File) || (File && Srv.GetTreeRights(File->TreeID).WFile);
}

bool MaySeeFolder(TOrdexServerClass& Srv, const std::string& TreeID) {
  if (Srv.IsAdmin()) return true;
  const TTreeRights R = Srv.GetTreeRights(TreeID);
  if (R.RTree || R.WTree || R.AdmTree || R.RFile || R.WFile || R.RMyFile) return true;
  db::TQuery Q(Srv.dmQxSrvConnects->cnQxConn, "iqFolderParent");
  Q.SetSQL("SELECT t.parent_treeid FROM oxTree t WHERE (t.treeid=:treeid)");
  detail::OpenWith(Q, "treeid", TreeID);
  if (Q.IsEmpty()) return false;
  const std::string Parent = Trim(Q.Fields(0).AsString());
  return !detail::IsTopParent(Parent) && Srv.GetTreeRights(Parent).RTree;
}

std::string EveryReadableFolder(TOrdexServerClass& Srv) {
  if (Srv.IsAdmin()) return {};
  db::TConnection& Conn = Srv.dmQxSrvConnects->cnQxConn;
  std::vector<std::string> Folders;
  {
    db::TQuery Q(Conn, "iqAllFolders");
    Q.SetSQL("SELECT t.treeid FROM oxTree t");
    Q.Open();
    for (Q.First(); !Q.Eof(); Q.Next()) Folders.push_back(Q.Fields(0).AsString());
  }
  std::string All, Own;
  const auto Add = [&Conn](std::string& List, const std::string& Id) {
    List += (List.empty() ? "'" : ",'") + detail::EscapeSqlText(Conn, Id) + "'";
  };
  for (const auto& Id : Folders) {
    const TTreeRights R = Srv.GetTreeRights(Id);
    if (R.RMyFile) Add(Own, Id);
    else if (R.RFile) Add(All, Id);
  }
  const auto Listed = [](const std::string& List) { return List.empty() ? std::string("'access_denier'") : List; };
  return "and((f.treeid in (" + Listed(All) + "))or((f.treeid in (" + Listed(Own) + "))and(f.usercreate='" +
         detail::EscapeSqlText(Conn, Srv.Sess.Login) + "'))) ";
}

void CheckChangeSet(TOrdexServerClass& Srv, db::TSchemaAdapter& Adapter, db::TDataStream& Changes) {
  for (db::TStreamTable& Table : Changes.Tables) {
    const std::string Base = LowerCaseAscii(QueryOf(Adapter, Table.Name).BaseTable());
    if (Base == "oxhistory") LeaveToDatabase(Table, "ordnum");
    if (Base == "qxusers") LeaveToDatabase(Table, "order_ins");
  }
  if (Srv.IsAdmin()) return;
  struct THold {
    TOrdexServerClass& Srv;
    explicit THold(TOrdexServerClass& S) : Srv(S) { Srv.HoldRightsRows = true; }
    ~THold() { Srv.HoldRightsRows = false; }
  } const Hold(Srv);
  for (const db::TStreamTable& Table : Changes.Tables) {
    db::TQuery& Q = QueryOf(Adapter, Table.Name);
    const std::string Base = LowerCaseAscii(Q.BaseTable());
    for (std::size_t R = 0; R < Table.Changes.size(); ++R) {
      const TRow Row(Table, Table.Changes[R], Q);
      try {
        if (Base == "oxtree") CheckFolderRow(Srv, Row);
        else if (Base == "oxfiles") CheckOwnedRow(Srv, Row, "oxFiles", "fileid", "treeid", RequireFolderFileWrite);
        else if (Base == "oxhistory") CheckOwnedRow(Srv, Row, "oxHistory", "histid", "fileid", RequireStoredFileWrite);
        else if (Base == "oxtreeright") CheckOwnedRow(Srv, Row, "oxTreeRight", "rightid", "treeid", RequireTreeAdmin);
        else if (Base == "qxusers") CheckUserRow(Srv, Row);
        else RequireAdmin(Srv);  // roles, excluded files: settings of the whole server
      } catch (const EAccessError& E) {
        throw EAccessError(std::string("Изменения не приняты, ничего не записано (") + Table.Name + ", строка " +
                           std::to_string(R) + "): " + E.what());
      }
    }
  }
}

std::string HideCredentials(const TOrdexServerClass& Srv, std::string Stream) {
  if (Srv.IsAdmin()) return Stream;
  db::TDataStream Data = db::ReadDataStream(Stream);
  for (db::TStreamTable& Table : Data.Tables) {
    for (std::size_t C = 0; C < Table.Columns.size(); ++C) {
      bool Secret = false;
      for (const auto Name : CredentialColumns) Secret = Secret || db::SameName(Table.Columns[C].Name, Name);
      if (!Secret) continue;
      const db::TFieldType Type = Table.Columns[C].Type;
      for (auto& Row : Table.Rows)
        Row[C] = Type == db::TFieldType::Text ? db::TValue::Text("") : db::TValue::Null(Type);
    }
  }
  return db::WriteDataStream(Data);
}

std::string VisibleRightsRows(TOrdexServerClass& Srv, const std::string& TreeID, std::string Stream) {
  if (Srv.IsAdmin()) return Stream;
  if (Srv.GetTreeRights(TreeID).AdmTree) return HideCredentials(Srv, std::move(Stream));
  const std::string Login = Trim(Srv.Sess.Login), Role = Trim(Srv.Sess.RoleID);
  db::TDataStream Data = db::ReadDataStream(Stream);
  for (db::TStreamTable& Table : Data.Tables) {
    int UserColumn = -1, RoleColumn = -1;
    for (std::size_t C = 0; C < Table.Columns.size(); ++C) {
      // The first of each name: the rights row's own columns come before the joined ones.
      if (UserColumn < 0 && db::SameName(Table.Columns[C].Name, "username")) UserColumn = static_cast<int>(C);
      if (RoleColumn < 0 && db::SameName(Table.Columns[C].Name, "roleid")) RoleColumn = static_cast<int>(C);
    }
    const auto Text = [](const std::vector<db::TValue>& Row, int C) {
      return C < 0 || Row[C].IsNull() ? std::optional<std::string>() : std::optional<std::string>(Row[C].AsString());
    };
    std::erase_if(Table.Rows, [&](const std::vector<db::TValue>& Row) {
      const auto User = Text(Row, UserColumn), RowRole = Text(Row, RoleColumn);
      const bool AboutCaller = (User && *User == Login) || (RowRole && (*RowRole == Role || *RowRole == CatchAllRole));
      return !AboutCaller;
    });
  }
  return HideCredentials(Srv, db::WriteDataStream(Data));
}

}  // namespace access

void TOrdexServerClass::AdoptAuthenticatedLogin(const std::string& Login) {
  // The identity the connection logged in with: the user's row as the login
  // check reads it, without the digest (it was checked at login).
  TQxSessionInfo Who;
  Who.Login = Login;
  db::TQuery& Q = dmQxSrvConnects->iqUser;
  Q.Close();
  Q.ParamByName("login").SetText(Trim(Login));
  Q.Open();
  if (!Q.IsEmpty()) {
    Who.UserID = Q.FieldByName("user_id").AsString();
    Who.RoleID = Q.FieldByName("roleid").AsString();
    Who.RoleName = Q.FieldByName("rolename").AsString();
  }
  Q.Close();
  AdoptLogin(Who);
}

void TOrdexServerClass::AdoptLogin(const TQxSessionInfo& Who) {
  TQxSessionInfo Identity;
  Identity.Login = Who.Login;
  Identity.UserID = Who.UserID;
  Identity.RoleID = Who.RoleID;
  Identity.RoleName = Who.RoleName;
  Identity.SessionStart = GetNow();
  FAuthIdentity = Identity;
  Sess = std::move(Identity);
}

void TOrdexServerClass::KeepAuthenticatedIdentity() {
  Sess.Login = FAuthIdentity.Login;
  Sess.UserID = FAuthIdentity.UserID;
  Sess.RoleID = FAuthIdentity.RoleID;
  Sess.RoleName = FAuthIdentity.RoleName;
}

}  // namespace ordex
