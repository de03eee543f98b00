#include "platform/rpc/WorkerPool.h"

#include <sched.h>

#include <exception>
#include <string>

#include "common/qxLog.h"

namespace ordex::rpc::detail {

namespace {
// Jobs one worker runs from a queue before letting other queues have a turn.
constexpr int BatchSize = 16;
}  // namespace

TWorkerPool::TWorkerPool(std::size_t Threads, std::chrono::microseconds Spin, std::chrono::microseconds SpinLimit)
    : FSpin(Spin), FWatch(Spin, SpinLimit) {
  const std::size_t Count = Threads ? Threads : 1;
  FThreads.reserve(Count);
  for (std::size_t I = 0; I < Count; ++I) FThreads.emplace_back([this] { Work(); });
}

TWorkerPool::~TWorkerPool() { Join(); }

std::shared_ptr<TJobQueue> TWorkerPool::NewQueue() { return std::make_shared<TJobQueue>(*this); }

void TWorkerPool::Join() {
  {
    std::unique_lock L(FLock);
    if (FThreads.empty()) return;
    FJoining = true;
    FIdle.wait(L, [this] { return FReady.empty() && FBusy == 0; });
    FStopped = true;
    FStopping = true;
  }
  FWake.notify_all();
  for (auto& T : FThreads) T.join();
  std::lock_guard L(FLock);
  FThreads.clear();
}

bool TWorkerPool::NeedWake() {
  // A watcher or a worker already woken will take the work (and wake the next
  // one if more is left); a busy worker may be busy for long, so it does not count.
  if (FReady.empty() || FWatching > 0 || FWakesDue > 0 || FSleeping == 0) return false;
  ++FWakesDue;
  return true;
}

bool TWorkerPool::Schedule(std::shared_ptr<TJobQueue> Queue) {
  std::unique_lock L(FLock);
  if (FStopped) return false;
  FReady.push_back(std::move(Queue));
  FReadyCount.store(FReady.size(), std::memory_order_release);
  const bool Wake = NeedWake();
  if (Wake && FDrySince) {
    // Work that comes soon after the pool ran dry would have been caught by a
    // longer watch; work that comes much later only paid for the watch.
    FWatch.WorkAfter(std::chrono::steady_clock::now() - *FDrySince);
    FDrySince.reset();
  }
  L.unlock();
  if (Wake) FWake.notify_one();
  return true;
}

std::shared_ptr<TJobQueue> TWorkerPool::TakeFront(std::unique_lock<std::mutex>& L) {
  auto Queue = std::move(FReady.front());
  FReady.pop_front();
  FReadyCount.store(FReady.size(), std::memory_order_relaxed);
  ++FBusy;
  if (NeedWake()) {
    L.unlock();
    FWake.notify_one();
    L.lock();
  }
  return Queue;
}

std::shared_ptr<TJobQueue> TWorkerPool::Next(std::unique_lock<std::mutex>& L) {
  for (;;) {
    if (!FReady.empty()) return TakeFront(L);
    if (FStopped) return nullptr;
    if (FSpin.count() > 0 && FWatching == 0) {
      // Watch for new work for a moment, without the lock.
      ++FWatching;
      const auto Watch = FWatch.Current();
      L.unlock();
      const auto Start = std::chrono::steady_clock::now();
      const auto Until = Start + Watch;
      for (unsigned N = 1;; ++N) {
        if (FReadyCount.load(std::memory_order_acquire) > 0 || FStopping.load(std::memory_order_relaxed)) break;
        // Yielding, not pausing: a thread that has real work on this core
        // (the I/O thread that will post the next call) runs first.
        sched_yield();
        if (N % 4 == 0 && std::chrono::steady_clock::now() >= Until) break;
      }
      L.lock();
      --FWatching;
      if (!FReady.empty()) return TakeFront(L);
      if (FStopped) return nullptr;
      FDrySince = Start;
    }
    ++FSleeping;
    FWake.wait(L);
    --FSleeping;
    if (FWakesDue > 0) --FWakesDue;
  }
}

void TWorkerPool::Work() {
  std::unique_lock L(FLock);
  for (;;) {
    std::shared_ptr<TJobQueue> Queue = Next(L);
    if (!Queue) return;  // stopped
    L.unlock();
    const bool More = Queue->RunSome();
    L.lock();
    --FBusy;
    if (More) {
      FReady.push_back(std::move(Queue));
      FReadyCount.store(FReady.size(), std::memory_order_relaxed);
    }
    if (FJoining && FReady.empty() && FBusy == 0) FIdle.notify_all();
  }
}

bool TJobQueue::Post(TJob Job) {
  {
    std::unique_lock L(FLock);
    if (FClosed) {
      L.unlock();
      Job.Refused();
      return false;
    }
    FJobs.push_back(std::move(Job));
    if (FScheduled || FHeld) return true;
    FScheduled = true;
  }
  return Schedule();
}

bool TJobQueue::Schedule() {
  if (FPool.Schedule(shared_from_this())) return true;
  // The pool has stopped: nothing will run this queue any more.
  std::deque<TJob> Dropped;
  {
    std::lock_guard L(FLock);
    Dropped.swap(FJobs);
    FScheduled = false;
    FClosed = true;
  }
  for (auto& J : Dropped) J.Refused();
  return false;
}

void TJobQueue::Close() {
  std::lock_guard L(FLock);
  FClosed = true;
}

void TJobQueue::Hold() {
  std::lock_guard L(FLock);
  FHeld = true;
}

void TJobQueue::Release() {
  {
    std::lock_guard L(FLock);
    if (!FHeld) return;
    FHeld = false;
    if (FScheduled || FJobs.empty()) return;
    FScheduled = true;
  }
  Schedule();
}

bool TJobQueue::RunSome() {
  for (int N = 0; N < BatchSize; ++N) {
    TJob Job;
    {
      std::lock_guard L(FLock);
      if (FJobs.empty() || FHeld) {
        FScheduled = false;
        return false;
      }
      Job = std::move(FJobs.front());
      FJobs.pop_front();
    }
    try {
      Job();
    } catch (const std::exception& E) {
      LogError(std::string("Worker job failed: ") + E.what());
    } catch (...) {
      LogError("Worker job failed");
    }
    // The job (and whatever it owns) goes here, outside the lock.
  }
  std::lock_guard L(FLock);
  if (FJobs.empty() || FHeld) {
    FScheduled = false;
    return false;
  }
  return true;
}

}  // namespace ordex::rpc::detail
