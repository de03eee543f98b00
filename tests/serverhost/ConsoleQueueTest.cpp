// The console's task queue: every task runs once, in order, and the consumer
// is woken once per batch, not once per task.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serverhost/ConsoleModel.h"

namespace ordex {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleQueue, WakesOncePerBatchAndADrainTakesTheWholeBatch) {
  TConsoleQueue Queue;
  int Wakes = 0;
  Queue.OnPosted = [&Wakes] { ++Wakes; };
  std::vector<int> Ran;
  for (int I = 0; I < 3; ++I) Queue.Post([&Ran, I] { Ran.push_back(I); });
  EXPECT_EQ(Wakes, 1);
  EXPECT_TRUE(Queue.WaitForTask(0ms));
  EXPECT_EQ(Queue.Drain(), 3u);
  // The queue is empty again: the next task wakes the consumer again.
  Queue.Post([&Ran] { Ran.push_back(3); });
  EXPECT_EQ(Wakes, 2);
  EXPECT_EQ(Queue.Drain(), 1u);
  EXPECT_EQ(Ran, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(Queue.WaitForTask(0ms));
}

// Producers racing a consumer that sleeps between batches: most posts wake
// nobody, yet no task waits for the consumer's timeout (a lost wake-up would
// leave the consumer asleep for the full 20 s).
TEST(ConsoleQueue, ASleepingConsumerGetsEveryTaskPostedFromManyThreads) {
  TConsoleQueue Queue;
  constexpr int Threads = 4, PerThread = 5000;
  int Ran = 0;
  const auto Start = std::chrono::steady_clock::now();
  std::jthread Consumer([&] {
    while (Ran < Threads * PerThread) {
      if (Queue.WaitForTask(20s)) Queue.Drain();
    }
  });
  {
    std::vector<std::jthread> Producers;
    for (int T = 0; T < Threads; ++T)
      Producers.emplace_back([&] {
        for (int I = 0; I < PerThread; ++I) {
          Queue.Post([&Ran] { ++Ran; });
          if (I % 64 == 0) std::this_thread::sleep_for(50us);  // let the consumer fall asleep now and then
        }
      });
  }
  Consumer.join();
  EXPECT_EQ(Ran, Threads * PerThread);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 15s);
}

}  // namespace
}  // namespace ordex
