/*
 * Keeps the registry of live sessions, keyed by id under FLock, and drives each session through
 * its job queue. NewSession makes an unregistered session, and Authenticate registers and
 * announces it. Execute runs one call inside the queue. Close removes the session at once and
 * queues Finish, which destroys the instances and reports Closed. HTTP sessions are also ended by
 * SweepIdle when idle, and by ReapOneShot when too many were never named again.
 */
#include "platform/rpc/SessionManager.h"

#include <algorithm>

#include "common/qxError.h"
#include "common/qxLog.h"

namespace ordex::rpc::detail {

std::shared_ptr<TSession> TSessionManager::NewSession(const std::string& Protocol, const std::string& Ip,
                                                      std::uint16_t Port, bool Http) {
  return std::make_shared<TSession>(NewSessionId(), Protocol, Ip, Port, std::make_unique<TSessionCore>(FPool, Http));
}

void TSessionManager::FireSession(TSessionEvent Event, TSession& Session) const {
  // Works on the listener list taken once. A listener throwing a std::exception is logged, and the
  // rest still run.
  const auto Listeners = FConfig.Copy(FConfig.Listeners);
  for (const auto& L : *Listeners) {
    try {
      L(Event, Session);
    } catch (const std::exception& E) {
      LogError(std::string("Session listener failed: ") + E.what());
    }
  }
}

void TSessionManager::Authenticate(const std::shared_ptr<TSession>& S, const std::string& User,
                                   const std::string& Password, const std::string& App) {
  TSessionScope Scope(S.get());
  if (FStopping) throw EAuthError("Server is stopping");
  // A throwing hook leaves the session unregistered and unannounced, and the refusal propagates to
  // the caller.
  if (const auto Hook = FConfig.Copy(FConfig.Authenticate)) (*Hook)(S->Protocol(), User, Password, *S);
  S->SetIdentity(User, App);
  {
    std::lock_guard L(FLock);
    // A session closed while the hook ran is not registered, so Find and FindHttp never return it.
    if (!S->Core().Closed) FSessions[S->Id()] = S;
  }
  // Set even when the session was not registered, so Finish still reports Closed after this
  // Created.
  S->Core().Announced = true;
  FireSession(TSessionEvent::Created, *S);
  if (S->Core().Http) ReapOneShot(S);
}

// Clients that call once with credentials and never name the session again
// (scripts, curl) would otherwise leave a session with its instances and
// database connection per call until the idle limit. Sessions whose id came
// back are never ended here.
void TSessionManager::ReapOneShot(const std::shared_ptr<TSession>& Newest) {
  // (last activity, session) of the unreused ones, oldest first.
  std::vector<std::pair<std::int64_t, std::shared_ptr<TSession>>> OneShot;
  {
    std::lock_guard L(FLock);
    for (const auto& [Id, S] : FSessions) {
      const auto& Core = S->Core();
      if (Core.Http && !Core.Reused && !Core.Closed) OneShot.emplace_back(Core.LastActivity.load(), S);
    }
  }
  // Example: with FMaxOneShot 100 and 103 unreused sessions, Excess is 3, and up to three of the
  // oldest are closed.
  if (OneShot.size() <= FMaxOneShot) return;
  std::size_t Excess = OneShot.size() - FMaxOneShot;
  std::sort(OneShot.begin(), OneShot.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
  for (const auto& [Activity, S] : OneShot) {
    if (Excess == 0) break;
    // Skips the newest session, any reused since the snapshot and any with calls queued or
    // running, so fewer than Excess may close.
    if (S == Newest || S->Core().Reused || S->Core().Busy != 0) continue;
    --Excess;
    Close(S);
  }
}

void TSessionManager::Close(const std::shared_ptr<TSession>& S) {
  // The exchange lets only the first caller remove and finish the session; later calls return.
  if (S->Core().Closed.exchange(true)) return;
  {
    std::lock_guard L(FLock);
    const auto It = FSessions.find(S->Id());
    // Erases only if the map still holds this very session under the id.
    if (It != FSessions.end() && It->second == S) FSessions.erase(It);
  }
  // Finish queues behind the jobs already posted; those jobs see Closed and fail in Execute.
  S->Core().Post([this, S] { Finish(S); });
  // Calls held back for a client that does not read run out (they fail) before it.
  S->Core().Queue->Release();
}

void TSessionManager::Finish(const std::shared_ptr<TSession>& S) {
  TSessionScope Scope(S.get());
  auto& Core = S->Core();
  while (!Core.Instances.empty()) {
    // One at a time, so a throwing destructor cannot skip the others.
    auto Node = Core.Instances.extract(Core.Instances.begin());
    Node.mapped().second.reset();
  }
  if (Core.Announced) FireSession(TSessionEvent::Closed, *S);
  // Closed last, so no job can be queued once the instances are gone.
  Core.Queue->Close();
}

std::shared_ptr<TSession> TSessionManager::FindHttp(std::string_view Id) {
  std::lock_guard L(FLock);
  const auto It = FSessions.find(Id);
  // Sessions that are closed or not HTTP are not found, so a TCP session id does not work over
  // HTTP.
  if (It == FSessions.end() || !It->second->Core().Http || It->second->Core().Closed) return nullptr;
  It->second->Core().LastActivity = NowTicks();
  // From now on ReapOneShot never ends this session.
  It->second->Core().Reused = true;
  return It->second;
}

std::shared_ptr<TSession> TSessionManager::Find(std::string_view Id) const {
  std::lock_guard L(FLock);
  const auto It = FSessions.find(Id);
  return It == FSessions.end() ? nullptr : It->second;
}

std::vector<std::shared_ptr<TSession>> TSessionManager::Snapshot() const {
  std::vector<std::shared_ptr<TSession>> Out;
  std::lock_guard L(FLock);
  Out.reserve(FSessions.size());
  for (const auto& [Id, S] : FSessions) Out.push_back(S);
  return Out;
}

void TSessionManager::SweepIdle(std::chrono::milliseconds Limit) {
  // Compares raw steady-clock ticks, the unit that LastActivity is stored in.
  const auto Ticks = std::chrono::duration_cast<TClock::duration>(Limit).count();
  const auto Now = NowTicks();
  std::vector<std::shared_ptr<TSession>> Expired;
  {
    std::lock_guard L(FLock);
    for (const auto& [Id, S] : FSessions) {
      const auto& Core = S->Core();
      if (Core.Http && Core.Busy == 0 && Now - Core.LastActivity > Ticks) Expired.push_back(S);
    }
  }
  // Closed outside FLock, because Close takes FLock itself.
  for (const auto& S : Expired) Close(S);
}

TOutcome TSessionManager::Execute(TSession& S, TCallRequest& R) {
  TSessionScope Scope(&S);
  auto& Core = S.Core();
  // Calls queued before Close ran fail here without creating instances.
  if (Core.Closed) return Failure(TStatus::Unauthorized, "Session is closed", "EAuthError");
  const auto Class = FConfig.FindClass(R.Class);
  if (!Class) return Failure(TStatus::NotFound, "Unknown class " + R.Class, "EArgumentError");
  const TRpcMethod* Method = Class->Find(R.Method);
  if (!Method) return Failure(TStatus::NotFound, "Unknown method " + R.Class + "." + R.Method, "EArgumentError");
  if (const auto Authorize = FConfig.Copy(FConfig.Authorize)) {
    bool Allowed = false;
    try {
      Allowed = (*Authorize)(S, R.Class, R.Method);
    } catch (const std::exception& E) {
      return Failure(TStatus::Forbidden, E);
    }
    if (!Allowed) return Failure(TStatus::Forbidden, "Call of " + R.Class + "." + R.Method + " is not allowed", "EAuthError");
  }
  std::vector<TRpcValue> Args;
  try {
    // The blobs move into the arguments that are their only users.
    Args = BindArguments(*Method, R.Args, std::move(R.Blobs));
  } catch (const std::exception& E) {
    return Failure(TStatus::BadRequest, E);
  }
  // BindArguments has taken what it needs, so the request's argument data is dropped before the
  // method runs.
  R.Blobs.clear();
  R.Args = nullptr;
  try {
    auto It = Core.Instances.find(Class.get());
    // The first call to a class in the session creates its instance, which lives until Finish; a
    // throwing constructor fails only this call.
    if (It == Core.Instances.end())
      It = Core.Instances.emplace(Class.get(), std::make_pair(Class, Class->NewInstance())).first;
    TCall Call(*Method, S, std::move(Args));
    Method->Invoke(It->second.second.get(), Call);
    TOutcome O;
    O.Values = Call.TakeValues(O.Blobs, O.Files);
    // The call's streams go to FBlobs, the pool the transports' frame readers draw from.
    Call.ReturnStreams(FBlobs);
    return O;
  } catch (const std::exception& E) {
    return Failure(TStatus::Failed, E);
  } catch (...) {
    // Exceptions of other types also become a failure, so Execute never throws.
    return Failure(TStatus::Failed, "Unknown error", "Exception");
  }
}

}  // namespace ordex::rpc::detail
