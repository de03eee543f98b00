// Worker threads for ordered job queues: the jobs of one queue (one session)
// run one at a time, in the order they were posted, on whichever worker is
// free; different queues run in parallel. A queue that has work is scheduled
// once, so a session's jobs never wake more than one worker.
//
// Waking a sleeping thread costs a system call and two context switches, more
// than a small call itself, and on a virtual machine whose CPU went idle, tens
// of microseconds more until the host runs that CPU again. So a worker that
// runs out of work first watches for new work for a short while (one worker at
// a time), and a queue that gets work wakes a sleeper only when no worker is
// watching and no wake-up is already on its way; a woken worker that leaves
// more work behind wakes the next one.
//
// The watch adapts to the gaps between jobs: it doubles (up to a limit) each
// time work came soon enough after the pool ran dry that a longer watch would
// have caught it, and halves (down to its start) each time work came later.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace ordex::rpc::detail {

// A move-only job (lambdas that own sessions, requests and answers). A job
// object with a Refused() member has it called instead when a queue drops the
// job unrun.
class TJob {
 public:
  TJob() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, TJob>)
  TJob(F&& Fn) : FBody(std::make_unique<TBody<std::decay_t<F>>>(std::forward<F>(Fn))) {}
  void operator()() { FBody->Run(); }
  void Refused() { FBody->Refused(); }
  explicit operator bool() const noexcept { return FBody != nullptr; }

 private:
  struct TBase {
    virtual ~TBase() = default;
    virtual void Run() = 0;
    virtual void Refused() = 0;
  };
  template <class F>
  struct TBody final : TBase {
    explicit TBody(F&& Fn) : Fn(std::move(Fn)) {}
    explicit TBody(const F& Fn) : Fn(Fn) {}
    void Run() override { Fn(); }
    void Refused() override {
      if constexpr (requires { Fn.Refused(); }) Fn.Refused();
    }
    F Fn;
  };
  std::unique_ptr<TBase> FBody;
};

// How long an idle worker watches for work: from Start, doubled (up to Limit)
// after work that came within Limit of the pool running dry, halved (down to
// Start) after work that came later. A Limit not above Start keeps it at Start.
class TWatchWindow {
 public:
  TWatchWindow(std::chrono::microseconds Start, std::chrono::microseconds Limit)
      : FStart(Start), FLimit(std::max(Start, Limit)), FCurrent(Start) {}
  std::chrono::microseconds Current() const noexcept { return FCurrent; }
  // Fits the window to work that came Gap after the pool ran dry.
  void WorkAfter(std::chrono::nanoseconds Gap) noexcept {
    if (Gap <= FLimit) FCurrent = std::min(FCurrent * 2, FLimit);
    else FCurrent = std::max(FCurrent / 2, FStart);
  }

 private:
  std::chrono::microseconds FStart, FLimit, FCurrent;
};

class TJobQueue;

class TWorkerPool {
 public:
  // Starts Threads workers (at least one); an idle worker watches for work
  // for Spin before it sleeps, a watch that grows up to SpinLimit when work
  // keeps coming just after it (zero Spin: sleeps at once; SpinLimit below
  // Spin: a fixed watch of Spin).
  explicit TWorkerPool(std::size_t Threads, std::chrono::microseconds Spin = std::chrono::microseconds(0),
                       std::chrono::microseconds SpinLimit = std::chrono::microseconds(0));
  // Joins.
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // A new ordered queue on this pool.
  std::shared_ptr<TJobQueue> NewQueue();
  // Waits until every queued job has run (jobs posted meanwhile too), then
  // ends the workers; later posts are refused.
  void Join();

 private:
  friend class TJobQueue;
  // Puts a queue that just got work on the ready list; false once joined.
  bool Schedule(std::shared_ptr<TJobQueue> Queue);
  void Work();
  // The next ready queue for a worker that has none, after watching and
  // sleeping as needed (L held on entry and return); null once stopped.
  std::shared_ptr<TJobQueue> Next(std::unique_lock<std::mutex>& L);
  // Takes the front ready queue (under FLock) and wakes another worker when
  // more are left and nobody else will take them.
  std::shared_ptr<TJobQueue> TakeFront(std::unique_lock<std::mutex>& L);
  // Whether a sleeper must be woken for ready work (under FLock); if so, the
  // wake-up is counted as on its way.
  bool NeedWake();

  const std::chrono::microseconds FSpin;
  std::mutex FLock;  // guards everything below but the atomics
  std::condition_variable FWake;  // workers sleep here
  std::condition_variable FIdle;  // Join waits here for the last job
  std::deque<std::shared_ptr<TJobQueue>> FReady;
  std::atomic<std::size_t> FReadyCount{0};  // FReady.size(), for watching without the lock
  std::size_t FSleeping = 0;    // workers asleep on FWake
  std::size_t FWakesDue = 0;    // sleepers notified that have not woken yet
  std::size_t FWatching = 0;    // workers watching for work instead of sleeping (at most one)
  TWatchWindow FWatch;          // how long the next watch lasts
  // When the last watch began that ended without work (the pool ran dry then).
  std::optional<std::chrono::steady_clock::time_point> FDrySince;
  std::size_t FBusy = 0;        // workers running a queue
  bool FJoining = false;
  bool FStopped = false;
  std::atomic<bool> FStopping{false};  // FStopped, for watchers
  std::vector<std::thread> FThreads;
};

// One ordered queue. Thread-safe; shared by the pool while it has work.
class TJobQueue : public std::enable_shared_from_this<TJobQueue> {
 public:
  explicit TJobQueue(TWorkerPool& Pool) : FPool(Pool) {}

  // Queues Job; false once the queue is closed or the pool joined: the job is
  // then dropped unrun (its Refused() is called).
  bool Post(TJob Job);
  // Refuses later jobs; jobs already queued still run.
  void Close();
  // Holds the queue: a job running goes on, the next ones wait (and may still
  // be posted) until Release(). Both may be called from any thread, also by
  // the queue's own job.
  void Hold();
  void Release();

 private:
  friend class TWorkerPool;
  // Runs a batch of jobs; true when more are waiting (the queue stays scheduled).
  bool RunSome();
  // Puts the queue (marked scheduled) on the pool's ready list; when the pool
  // has stopped, drops its jobs and closes it. False then.
  bool Schedule();

  TWorkerPool& FPool;
  std::mutex FLock;  // guards everything below
  std::deque<TJob> FJobs;
  bool FScheduled = false;  // on the ready list or being run; true whenever FJobs is not empty, unless held
  bool FClosed = false;
  bool FHeld = false;
};

}  // namespace ordex::rpc::detail
