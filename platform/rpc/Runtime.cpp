/*
 * Keeps the runtime's registry of open connections in a mutex-guarded set, which Stop can wait on,
 * snapshot, abandon or drop, and calls the user's connect and disconnect handlers.
 */
#include "platform/rpc/Runtime.h"

#include <algorithm>

#include "common/qxLog.h"

namespace ordex::rpc::detail {

namespace {
// hardware_concurrency may report 0, which still yields 4 workers; 8 cores give 16.
std::size_t WorkerCount(const TRpcServerSettings& S) {
  return S.Workers ? S.Workers : std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency());
}
}  // namespace

// Members are built in declaration order, so Pool reads the Settings member that S was moved into,
// not S itself.
TRuntime::TRuntime(const TRpcServer::TImpl& Owner, TRpcServerSettings S)
    : Owner(Owner), Settings(std::move(S)), Pool(WorkerCount(Settings), Settings.WorkerSpin, Settings.WorkerSpinLimit), Sessions(Owner, Pool, Stopping, Settings.MaxOneShotSessions),
      Bytes(std::make_shared<TByteBudget>(Settings.MaxTotalBytes)) {}

void TRuntime::AddConnection(const std::shared_ptr<TConnBase>& C) {
  std::lock_guard L(FConnLock);
  FConnections.insert(C);
}

void TRuntime::RemoveConnection(const std::shared_ptr<TConnBase>& C) {
  std::lock_guard L(FConnLock);
  FConnections.erase(C);
  // Wakes WaitConnectionsGone once the last connection is removed.
  if (FConnections.empty()) FConnectionsGone.notify_all();
}

bool TRuntime::AtConnectionLimit() const {
  std::lock_guard L(FConnLock);
  return FConnections.size() >= Settings.MaxConnections;
}

// Returns a copy, so callers can shut connections down without holding FConnLock.
std::vector<std::shared_ptr<TConnBase>> TRuntime::Connections() const {
  std::lock_guard L(FConnLock);
  return {FConnections.begin(), FConnections.end()};
}

bool TRuntime::WaitConnectionsGone(std::chrono::milliseconds Limit) {
  std::unique_lock L(FConnLock);
  return FConnectionsGone.wait_for(L, Limit, [&] { return FConnections.empty(); });
}

void TRuntime::AbandonConnections() {
  std::lock_guard L(FConnLock);
  for (const auto& C : FConnections) C->Abandon();
}

// Left takes the connections out under the lock and releases them when it goes out of scope, after
// the lock has been dropped.
void TRuntime::ForgetConnections() {
  std::set<std::shared_ptr<TConnBase>> Left;
  {
    std::lock_guard L(FConnLock);
    Left.swap(FConnections);
  }
}

void TRuntime::FireConnect(const TConnectionPtr& C) const {
  // The handler is fetched through Owner.Copy and then called. Only failures derived from
  // std::exception are caught, and they are logged rather than passed on.
  if (const auto H = Owner.Copy(Owner.OnConnect)) {
    try {
      (*H)(C, *C);
    } catch (const std::exception& E) {
      LogError(std::string("Connect handler failed: ") + E.what());
    }
  }
}

void TRuntime::FireDisconnect(const TConnectionPtr& C) const {
  if (const auto H = Owner.Copy(Owner.OnDisconnect)) {
    try {
      (*H)(C);
    } catch (const std::exception& E) {
      LogError(std::string("Disconnect handler failed: ") + E.what());
    }
  }
}

}  // namespace ordex::rpc::detail
