// Change sets posted back by clients, the row-error report, the session
// greeting and the small service methods.
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "common/qxBase.h"
#include "common/qxError.h"
#include "docservice/OrdexAccess.h"
#include "docservice/OrdexInternal.h"
#include "docservice/dmOrdexServerClass.h"

namespace ordex {

namespace {
// Largest change set loaded: its rows are held in memory several times over
// while they are loaded and applied.
constexpr std::size_t MaxChangeSetBytes = std::size_t{64} << 20;
}  // namespace

void ApplyAdapterStream(db::TSchemaAdapter& Adapter, std::string_view AStream,
                        const std::function<std::string()>& Report,
                        const std::function<void(db::TDataStream&)>& Check) {
  if (AStream.size() > MaxChangeSetBytes)
    throw EArgumentError("Набор изменений слишком велик: " + std::to_string(AStream.size()) + " байт (не более " +
                         std::to_string(MaxChangeSetBytes) + "); отправляйте изменения частями");
  // The change set already lies in memory as one block for this call, so it is
  // loaded from there directly; LoadFromStream keeps nothing of a broken stream.
  Adapter.LoadFromStream(AStream);
  std::int64_t Failed = 0;
  if (Check && !Adapter.Queries().empty()) {
    // The check reads the rows as stored inside the transaction that applies
    // the set, and what it read holds until the commit: a change made by
    // another session between the check and the apply cannot slip past it.
    // Rows that fail to apply do not undo the others (as without a check).
    detail::TWriteScope Transaction(Adapter.Queries().front()->Connection(), detail::TReads::Held);
    try {
      Check(Adapter.Pending());
    } catch (...) {
      Adapter.Pending() = db::TDataStream();  // a refused set leaves nothing loaded
      throw;
    }
    Failed = Adapter.ApplyUpdates(-1);
    Transaction.Commit();
  } else {
    Failed = Adapter.ApplyUpdates(-1);
  }
  // Posted file or version rows may move contents: resolved paths are renewed.
  if (HasQxroot()) qxroot().StoreChanged();
  if (Failed > 0) throw EDatabaseError("Ошибка применения изменений\r" + Report());
}

void TOrdexServerClass::MyStreamPost(db::TSchemaAdapter& Adapter, std::string_view AStream) {
  try {
    // Every row is checked against the caller's rights before any is applied.
    ApplyAdapterStream(Adapter, AStream, [this] { return ErrorsToJSON(); },
                       [this, &Adapter](db::TDataStream& Changes) { access::CheckChangeSet(*this, Adapter, Changes); });
  } catch (...) {
    // A post that ended otherwise than with its report (a lost connection, a
    // failed commit) leaves no row errors behind for the next post's report.
    FErrorsList.clear();
    throw;
  }
}

void TOrdexServerClass::StreamPost(std::string_view AStream) { MyStreamPost(saTree, AStream); }
void TOrdexServerClass::StreamTreeEdit(std::string_view AStream) { MyStreamPost(saTreeEdit, AStream); }
void TOrdexServerClass::StreamPostFiles(std::string_view AStream) { MyStreamPost(saFiles, AStream); }
void TOrdexServerClass::StreamPostFileList(std::string_view AStream) { MyStreamPost(saFileList, AStream); }
void TOrdexServerClass::StreamPostHistory(std::string_view AStream) { MyStreamPost(saHistory, AStream); }
void TOrdexServerClass::StreamTabuFiles(std::string_view AStream) { MyStreamPost(saTabuFiles, AStream); }
void TOrdexServerClass::StreamPostTreeright(std::string_view AStream) { MyStreamPost(saTreeright, AStream); }
void TOrdexServerClass::StreamPostRole(std::string_view AStream) { MyStreamPost(saRoles, AStream); }
void TOrdexServerClass::StreamPostUsers(std::string_view AStream) { MyStreamPost(saUsers, AStream); }

void TOrdexServerClass::iqFilesUpdateError(db::TQuery& DataSet, const std::exception& E, const db::TChangeRow& Row) {
  nlohmann::ordered_json Error;
  Error["ErrorMessage"] = E.what();
  Error["DataSource"] = DataSet.Name();
  nlohmann::ordered_json Changes = nlohmann::ordered_json::array();
  // A deleted row carries only its old values: they are also its values in the change set.
  const std::vector<db::TValue>& NewValues = Row.New.empty() ? Row.Old : Row.New;
  const auto& Defs = DataSet.FieldDefs();
  for (std::size_t I = 0; I < Defs.size(); ++I) {
    const std::string NewText = I < NewValues.size() ? NewValues[I].AsString() : std::string();
    const std::string OldText = I < Row.Old.size() ? Row.Old[I].AsString() : std::string();
    if (NewText == OldText) continue;
    nlohmann::ordered_json Change;
    Change["RowID"] = std::to_string(Row.RowID);
    Change["FieldName"] = Defs[I].Name;
    Change["OldValue"] = OldText;
    Change["NewValue"] = NewText;
    Changes.push_back(std::move(Change));
  }
  Error["Changes"] = std::move(Changes);
  // Binary columns (blob_pic) are not UTF-8: such bytes are replaced, never a failure here.
  FErrorsList.push_back(Error.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string TOrdexServerClass::ErrorsToJSON() {
  // The list holds compact JSON objects; the report lists them newest first.
  std::string Out = "{\"Errors\":[";
  for (auto It = FErrorsList.rbegin(); It != FErrorsList.rend(); ++It) {
    if (It != FErrorsList.rbegin()) Out += ',';
    Out += *It;
  }
  Out += "]}";
  FErrorsList.clear();
  return Out;
}

bool TOrdexServerClass::Hello(std::string& ConnectInfo) {
  // The claimed record becomes the session's only once checked: a check that
  // fails with an error leaves the session as it was.
  TQxSessionInfo Claimed = DecodeQxSessionInfo(ConnectInfo);
  const bool Accepted = dmQxSrvConnects->Auth(Claimed.Login, Claimed.PasswdMd5, Claimed);
  Sess = std::move(Claimed);
  // A refused greeting changes nobody's identity: rights, own-file filters and
  // audit columns keep following the login that authenticated the connection.
  if (!Accepted) KeepAuthenticatedIdentity();
  ConnectInfo = GetQxSessionInfo(Sess);
  return Accepted;
}

std::string TOrdexServerClass::getVersion() const { return qxroot().Ver.Version(); }

TDateTime TOrdexServerClass::GetNow() const { return qxroot().GetNow(); }

std::string TOrdexServerClass::GetSQL(const std::string& ObjName) {
  const std::string Wanted = Trim(ObjName);
  for (db::TQuery* Q : Statements()) {
    if (Trim(Q->Name()) != Wanted) continue;
    std::string Out = Q->SQL() + "\r\r=== Значение входных параметров: ===\r\r";
    for (const db::TParam& P : Q->Params()) Out += P.Name + "=" + P.AsString() + "\r";
    if (const auto& Upd = Q->UpdateSQL()) {
      Out += "\r\r=== SQL Update: ===\r\r";
      const std::pair<const char*, const std::string*> Items[] = {
          {"Insert: ", &Upd->InsertSQL},     {"Update: ", &Upd->ModifySQL}, {"Delete: ", &Upd->DeleteSQL},
          {"FetchRow: ", &Upd->FetchRowSQL}, {"LockSQL: ", &Upd->LockSQL},  {"UnLockSQL: ", &Upd->UnlockSQL}};
      for (const auto& [Label, Text] : Items) {
        const std::string T = Trim(*Text);
        if (!T.empty()) Out += std::string("\r") + Label + "\r" + T + "\r\r";
      }
    }
    return Out;
  }
  return {};
}

std::string TOrdexServerClass::GetCountConnectins() { return {}; }

std::string TOrdexServerClass::TestJSonObject(const std::string& /*ParamInp*/) { return {}; }

std::optional<TStreamBytes> TOrdexServerClass::TestStreamObject(const std::string& /*ParamInp*/) {
  return std::nullopt;
}

}  // namespace ordex
