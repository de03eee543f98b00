/*
 * Checks that THeapTrimmer turns a run of Note calls into one trim after the quiet time passes,
 * and trims again on a later Note. It also checks that its destructor does not wait out a pending
 * quiet time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/qxHeapTrim.h"

namespace ordex {
namespace {

using namespace std::chrono_literals;

// Waits up to a few seconds for Trimmer to reach N trims.
bool ReachesTrims(const THeapTrimmer& Trimmer, unsigned N) {
  // Polls every 10 ms up to 500 times, about five seconds, and stops early once the count is
  // reached.
  for (int I = 0; I < 500 && Trimmer.Trims() < N; ++I) std::this_thread::sleep_for(10ms);
  return Trimmer.Trims() >= N;
}

TEST(HeapTrimmer, ABurstOfNotesTrimsOnceAfterItEnds) {
  THeapTrimmer Trimmer(50ms);
  EXPECT_EQ(Trimmer.Trims(), 0u);
  for (int I = 0; I < 20; ++I) {
    Trimmer.Note();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(ReachesTrims(Trimmer, 1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Trimmer.Trims(), 1u) << "one burst, one trim";

  Trimmer.Note();  // a later burst trims again
  EXPECT_TRUE(ReachesTrims(Trimmer, 2));
}

TEST(HeapTrimmer, EndsWhileWaitingOutTheQuietTime) {
  const auto Start = std::chrono::steady_clock::now();
  {
    THeapTrimmer Trimmer(std::chrono::hours(1));
    Trimmer.Note();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::minutes(1)) << "the destructor did not wait";
}

}  // namespace
}  // namespace ordex
