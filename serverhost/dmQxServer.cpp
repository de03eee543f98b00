/*
 * Hosts the remote-call server together with its login checks and a registry of logged-in sessions
 * keyed by session id. The constructor builds the registry, sets the built-in TCP port and
 * installs authenticate and authorize callbacks that lead into the login code here. Start
 * registers the class the get-class handler answers, or the container's own answer of none, and
 * then starts the server. A login verifies the user through a fresh database connection, stores
 * the record under the calling session's id, hands it to that session and then to the console
 * hook. Two mutexes keep the handlers and the registry apart, each held only while its data is
 * copied or touched.
 */
#include "serverhost/dmQxServer.h"

#include "common/qxBase.h"
#include "common/qxError.h"
#include "config/dmQxSrvConnect.h"

namespace ordex {

TdmQxServers::TdmQxServers(rpc::TRpcServerSettings Settings) : QxDSServer(std::move(Settings)) {
  // The registry exists before any callback is installed; while it is null, StoreSession drops
  // entries without a word.
  DataModuleCreate();
  QxDSServer.SetTcpPort(BuiltInTcpPort);
  QxDSServer.SetAuthenticate(
      [this](const std::string& Protocol, const std::string& User, const std::string& Password, rpc::TSession&) {
        bool valid = false;
        std::vector<std::string> UserRoles;  // no roles are handed back
        // Context is passed empty and the roles list is dropped after the call.
        QxDSAuthManagerUserAuthenticate(Protocol, {}, User, Password, valid, UserRoles);
        if (!valid) throw EAuthError("Ошибка авторизации.\rЛогин или пароль не верны!");
      });
  // The session and both names are ignored: every call is allowed once a login has succeeded.
  QxDSServer.SetAuthorize([this](rpc::TSession&, const std::string&, const std::string&) {
    bool valid = false;
    QxDSAuthManagerUserAuthorize(valid);
    return valid;
  });
}

TdmQxServers::~TdmQxServers() {
  // The server's handlers use the registry: stop it before the registry goes.
  QxDSServer.Stop();
  // The map is freed under its lock, so a concurrent lookup sees either the map or null, which
  // GetSessionInfo and SessionCount both check.
  const std::lock_guard Guard(FSessionLock);
  FSessionInfo.reset();
}

void TdmQxServers::DataModuleCreate() {
  const std::lock_guard Guard(FSessionLock);
  FSessionInfo = std::make_unique<std::map<std::string, TQxSessionInfo>>();
}

void TdmQxServers::SetGetClassHandler(TGetClassHandler Handler) {
  const std::lock_guard Guard(FHandlersLock);
  // Callers copy the handler out under this lock and call the copy unlocked, so replacing it here
  // never waits on a running call.
  FGetClass = std::move(Handler);
}

void TdmQxServers::SetAddSessionInfoHandler(TAddSessionInfoHandler Handler) {
  const std::lock_guard Guard(FHandlersLock);
  FAddSessionInfo = std::move(Handler);
}

void TdmQxServers::Start() {
  TGetClassHandler GetClass;
  {
    const std::lock_guard Guard(FHandlersLock);
    // The copy lets the handler run without FHandlersLock held.
    GetClass = FGetClass;
  }
  // With no handler set, QxSrvClassGetClass answers nullptr, so the server starts with no class
  // registered.
  const auto Class = GetClass ? GetClass() : QxSrvClassGetClass();
  if (Class) QxDSServer.RegisterClass(Class);
  QxDSServer.Start();
}

void TdmQxServers::QxDSAuthManagerUserAuthenticate(const std::string& Protocol, const std::string&,
                                                   const std::string& User, const std::string& Password,
                                                   bool& valid, std::vector<std::string>&) {
  valid = false;
  const rpc::TSession* Session = rpc::CurrentSession();
  // Without a current session the id is empty, and UserAuthenticateSession refuses it after the
  // credentials check.
  UserAuthenticateSession(Session ? Session->Id() : std::string{}, Protocol, User, Password, valid);
}

void TdmQxServers::UserAuthenticateSession(const std::string& SessionID, const std::string& Protocol,
                                           const std::string& User, const std::string& Password, bool& valid) {
  valid = false;
  // Only the trimmed text is tested; the untrimmed User goes to Auth and becomes Login.
  if (Trim(User).empty()) throw EAuthError("Ошибка авторизации.\rВведен пустой пользователь!");
  if (Trim(Password).empty()) throw EAuthError("Ошибка авторизации.\rВведен пустой пароль!");

  // Each login opens and frees its own connection, on every path out.
  const auto Conn = std::make_unique<TdmQxSrvConnects>();
  Conn->ConnectDB();
  TQxSessionInfo Info;
  valid = Conn->Auth(User, Password, Info);
  Info.Login = User;
  // The password hash is cleared before the record is stored or handed on, so neither the registry
  // nor the console holds it.
  Info.PasswdMd5.clear();
  Info.Protocol = Trim(Protocol);
  Info.SessionStart = qxroot().GetNow();
  // The connection is freed by its unique_ptr as this throw unwinds.
  if (!valid) throw EAuthError("Ошибка авторизации.\rЛогин или пароль не верны!");
  // A login outside any session has nothing to be registered under.
  if (SessionID.empty()) {
    valid = false;
    throw EAuthError("Ошибка авторизации.\rЛогин или пароль не верны!");
  }

  // A repeated login in the same session overwrites the entry, so the latest record wins.
  StoreSession(SessionID, Info);
  // The session's instances take the user's row from here instead of reading it again.
  if (rpc::TSession* Session = rpc::CurrentSession(); Session && Session->Id() == SessionID)
    Session->SetLoginRecord(std::make_shared<const TQxSessionInfo>(Info));
  TAddSessionInfoHandler AddSessionInfo;
  {
    const std::lock_guard Guard(FHandlersLock);
    AddSessionInfo = FAddSessionInfo;
  }
  // The console hook runs on the login's thread with no lock held.
  if (AddSessionInfo) AddSessionInfo(SessionID, Info);
}

void TdmQxServers::StoreSession(const std::string& SessionId, const TQxSessionInfo& Info) {
  const std::lock_guard Guard(FSessionLock);
  if (FSessionInfo) (*FSessionInfo)[SessionId] = Info;
}

void TdmQxServers::SessionClosed(const std::string& SessionId) {
  {
    const std::lock_guard Guard(FSessionLock);
    if (FSessionInfo) FSessionInfo->erase(SessionId);
  }
  // Note is called after the registry lock is released, so the trimmer never runs under it.
  FHeapTrimmer.Note();
}

std::optional<TQxSessionInfo> TdmQxServers::GetSessionInfo(const std::string& SessionId) const {
  const std::lock_guard Guard(FSessionLock);
  if (!FSessionInfo) return std::nullopt;
  const auto It = FSessionInfo->find(SessionId);
  if (It == FSessionInfo->end()) return std::nullopt;
  // A copy is returned so the caller keeps no reference into the map once the lock is released.
  return It->second;
}

std::size_t TdmQxServers::SessionCount() const {
  const std::lock_guard Guard(FSessionLock);
  return FSessionInfo ? FSessionInfo->size() : 0;
}

}  // namespace ordex
