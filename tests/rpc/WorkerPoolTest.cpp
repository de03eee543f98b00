// The worker pool: ordered queues under load from several posting threads,
// with idle workers sleeping at once or watching for work first, a queue held
// back and let go, and joining while jobs are still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/rpc/WorkerPool.h"

namespace ordex::rpc::detail {
namespace {

using namespace std::chrono_literals;

// A job that records its number in its queue's log, or that it was refused.
struct TRecord {
  std::vector<int>* Log;
  std::atomic<int>* Refusals;
  int Number;
  void operator()() const { Log->push_back(Number); }  // only the queue's own jobs touch Log
  void Refused() const { ++*Refusals; }
};

// An idle worker's first watch and how far it may grow, in microseconds.
struct TWatchParam {
  int Spin, Limit;
};

class WorkerPool : public ::testing::TestWithParam<TWatchParam> {
 protected:
  static std::chrono::microseconds Spin() { return std::chrono::microseconds(GetParam().Spin); }
  static std::chrono::microseconds Limit() { return std::chrono::microseconds(GetParam().Limit); }
};

// Many queues fed by several threads at once, in bursts with pauses between
// them (so that workers go idle, watch and sleep again): every job runs once,
// each queue's jobs in the order they were posted, and Join waits for all.
TEST_P(WorkerPool, EveryJobRunsOnceInItsQueuesOrder) {
  constexpr int Queues = 48, PerQueue = 400, Posters = 4;
  TWorkerPool Pool(3, Spin(), Limit());
  std::vector<std::shared_ptr<TJobQueue>> Q;
  std::vector<std::vector<int>> Logs(Queues);
  std::atomic<int> Refusals{0};
  for (int I = 0; I < Queues; ++I) Q.push_back(Pool.NewQueue());
  std::vector<std::thread> Threads;
  for (int P = 0; P < Posters; ++P) {
    // Poster P feeds the queues P, P + Posters, ...: one poster per queue keeps its order defined.
    Threads.emplace_back([&, P] {
      for (int N = 0; N < PerQueue; ++N) {
        for (int I = P; I < Queues; I += Posters) ASSERT_TRUE(Q[I]->Post(TRecord{&Logs[I], &Refusals, N}));
        if (N % 50 == 0) std::this_thread::sleep_for(200us);
      }
    });
  }
  for (auto& T : Threads) T.join();
  Pool.Join();
  EXPECT_EQ(Refusals, 0);
  for (int I = 0; I < Queues; ++I) {
    ASSERT_EQ(Logs[I].size(), static_cast<std::size_t>(PerQueue)) << "queue " << I;
    for (int N = 0; N < PerQueue; ++N) ASSERT_EQ(Logs[I][N], N) << "queue " << I;
  }
}

// A lone job posted after a pause (every worker asleep or watching) runs
// without another post to push it along; repeated so that it lands at every
// point of a worker's watch.
TEST_P(WorkerPool, ALoneJobAfterAPauseRuns) {
  TWorkerPool Pool(2, Spin(), Limit());
  const auto Queue = Pool.NewQueue();
  for (int I = 0; I < 200; ++I) {
    std::atomic<bool> Ran{false};
    ASSERT_TRUE(Queue->Post([&Ran] { Ran = true; }));
    const auto Until = std::chrono::steady_clock::now() + 5s;
    while (!Ran && std::chrono::steady_clock::now() < Until) std::this_thread::yield();
    ASSERT_TRUE(Ran) << "job " << I << " never ran";
    std::this_thread::sleep_for(std::chrono::microseconds(I % 3 == 0 ? 0 : GetParam().Limit / 2 + I));
  }
}

// Join with work still queued: what was queued runs (also jobs those jobs
// post), later posts are refused with their Refused() called.
TEST_P(WorkerPool, JoinRunsWhatIsQueuedAndRefusesLaterPosts) {
  TWorkerPool Pool(2, Spin(), Limit());
  const auto Slow = Pool.NewQueue(), Other = Pool.NewQueue();
  std::vector<int> SlowLog, OtherLog;
  std::atomic<int> Refusals{0};
  for (int N = 0; N < 20; ++N) {
    ASSERT_TRUE(Slow->Post([&SlowLog, N] {
      std::this_thread::sleep_for(2ms);
      SlowLog.push_back(N);
    }));
  }
  ASSERT_TRUE(Other->Post([&] {
    std::this_thread::sleep_for(10ms);
    // Posted by a running job while Join waits: still runs.
    Other->Post(TRecord{&OtherLog, &Refusals, 1});
  }));
  Pool.Join();
  ASSERT_EQ(SlowLog.size(), 20u);
  for (int N = 0; N < 20; ++N) EXPECT_EQ(SlowLog[N], N);
  EXPECT_EQ(OtherLog, std::vector<int>{1});
  EXPECT_FALSE(Other->Post(TRecord{&OtherLog, &Refusals, 2}));
  EXPECT_EQ(Refusals, 1);
  EXPECT_EQ(OtherLog, std::vector<int>{1});
}

// A queue held by its own running job: that job finishes, the jobs queued
// behind it and those posted meanwhile wait, and after Release they all run
// in order; other queues run meanwhile.
TEST_P(WorkerPool, AHeldQueueRunsNothingUntilReleased) {
  TWorkerPool Pool(2, Spin(), Limit());
  const auto Held = Pool.NewQueue(), Other = Pool.NewQueue();
  std::vector<int> Log;
  std::atomic<int> Refusals{0};
  std::atomic<bool> FirstDone{false}, OtherRan{false};
  ASSERT_TRUE(Held->Post([&] {
    Held->Hold();
    Log.push_back(0);
    FirstDone = true;
  }));
  for (int N = 1; N <= 3; ++N) ASSERT_TRUE(Held->Post(TRecord{&Log, &Refusals, N}));
  const auto Until = std::chrono::steady_clock::now() + 5s;
  while (!FirstDone && std::chrono::steady_clock::now() < Until) std::this_thread::yield();
  ASSERT_TRUE(FirstDone);
  ASSERT_TRUE(Held->Post(TRecord{&Log, &Refusals, 4}));
  ASSERT_TRUE(Other->Post([&] { OtherRan = true; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(OtherRan);
  EXPECT_EQ(Log, std::vector<int>{0});  // read only while nothing of Held can run
  Held->Release();
  Held->Release();  // a second release changes nothing
  Pool.Join();
  EXPECT_EQ(Log, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(Refusals, 0);
}

// Idle workers sleep at once; watch a fixed 50 us; watch from 50 us, growing
// up to 500 us (the server's default).
INSTANTIATE_TEST_SUITE_P(Watch, WorkerPool,
                         ::testing::Values(TWatchParam{0, 0}, TWatchParam{50, 50}, TWatchParam{50, 500}));

// The watch follows the gaps between the pool running dry and the next work:
// it doubles up to its limit while work comes within the limit, halves back
// to its start once work comes later, and never leaves [start, limit].
TEST(WatchWindow, GrowsAndShrinksWithTheGapsBetweenJobs) {
  struct TStep {
    int GapUs, WatchUs;  // work came GapUs after the pool ran dry; the watch is then WatchUs
  };
  TWatchWindow W(50us, 500us);
  EXPECT_EQ(W.Current(), 50us);
  const TStep Steps[] = {{120, 100}, {120, 200}, {480, 400}, {500, 500}, {90, 500},  // grows, capped
                         {501, 250}, {20000, 125}, {600, 62}, {600, 50}, {600, 50},  // shrinks to the start
                         {10, 100}};
  for (const TStep& S : Steps) {
    W.WorkAfter(std::chrono::microseconds(S.GapUs));
    EXPECT_EQ(W.Current(), std::chrono::microseconds(S.WatchUs)) << "after a gap of " << S.GapUs << " us";
  }
  // A limit not above the start keeps the watch fixed.
  TWatchWindow Fixed(50us, 0us);
  Fixed.WorkAfter(10us);
  EXPECT_EQ(Fixed.Current(), 50us);
  Fixed.WorkAfter(1s);
  EXPECT_EQ(Fixed.Current(), 50us);
}

}  // namespace
}  // namespace ordex::rpc::detail
