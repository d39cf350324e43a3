// The count of failed sign-ins, on a clock the tests move by hand.
#include "common/signin_throttle.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lojix {
namespace {

constexpr ThrottleLimits NAMES{5, 1, 300, 900, 1000};
constexpr ThrottleLimits ADDRESSES{20, 1, 300, 900, 1000};

class Throttle : public ::testing::Test {
 protected:
  std::time_t now = 1'000'000;
  SigninThrottle throttle{NAMES, ADDRESSES, [this] { return now; }};

  // One attempt that fails; the wait it starts, or -1 when it was refused.
  int64_t fail(const std::string& name, const std::string& address = "10.0.0.5") {
    auto attempt = throttle.begin(name, address);
    if (!attempt.admitted()) return -1;
    return attempt.failed();
  }
  bool admitted(const std::string& name, const std::string& address = "10.0.0.5") {
    auto attempt = throttle.begin(name, address);
    bool admitted = attempt.admitted();
    if (admitted) attempt.succeeded();
    return admitted;
  }
  // `count` failures, each after the wait of the one before; the wait the last one starts.
  int64_t fail_in_turn(const std::string& name, int count, const std::string& address = "10.0.0.5") {
    int64_t wait = 0;
    for (int i = 0; i < count; ++i) {
      now += wait;
      wait = fail(name, address);
      EXPECT_GE(wait, 0) << "refused although its wait was over";
    }
    return wait;
  }
  int64_t waiting(const std::string& name, const std::string& address = "10.0.0.5") {
    return throttle.begin(name, address).wait_seconds();
  }
};

TEST_F(Throttle, FreeFailuresThenAWaitThatDoublesUpToFiveMinutes) {
  // failure number -> the wait it starts
  const std::vector<std::pair<int, int64_t>> schedule = {
      {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 1}, {7, 2}, {8, 4}, {9, 8}, {10, 16},
      {11, 32}, {12, 64}, {13, 128}, {14, 256}, {15, 300}, {16, 300}, {40, 300}};
  int done = 0;
  for (const auto& [number, wait] : schedule) {
    SCOPED_TRACE(number);
    int64_t started = 0;
    while (done < number) {
      started = fail("ana");
      ASSERT_GE(started, 0) << "refused although its wait was over";
      ++done;
      // Refused for the whole wait, and refusals do not make it longer.
      for (int64_t second = 0; second < started; ++second) {
        EXPECT_EQ(waiting("ana"), started - second);
        ++now;
      }
    }
    EXPECT_EQ(started, wait);
  }
}

TEST_F(Throttle, AnAttemptDuringTheWaitIsRefusedAndTheRightPasswordWorksAfterIt) {
  ASSERT_EQ(fail_in_turn("ana", 7), 2);
  auto early = throttle.begin("ana", "10.0.0.5");
  EXPECT_FALSE(early.admitted());
  EXPECT_EQ(early.wait_seconds(), 2);
  early.succeeded();  // a refused attempt cannot clear anything
  EXPECT_EQ(waiting("ana"), 2);
  now += 2;
  EXPECT_TRUE(admitted("ana"));
  // The success forgot the failures: five free ones again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fail("ana"), 0);
  EXPECT_EQ(fail("ana"), 1);
}

TEST_F(Throttle, OtherNamesAndOtherAddressesAreNotSlowedByOneName) {
  ASSERT_EQ(fail_in_turn("ana", 9), 8);
  EXPECT_GT(waiting("ana", "10.0.0.5"), 0);
  EXPECT_GT(waiting("ana", "10.0.0.9"), 0) << "the name waits wherever it is typed";
  EXPECT_TRUE(admitted("rui", "10.0.0.5"));
  EXPECT_TRUE(admitted("rui", "10.0.0.9"));
}

TEST_F(Throttle, AnAddressThatTriesManyNamesIsSlowedAndOthersAreNot) {
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(fail("user" + std::to_string(i), "10.0.0.66"), 0) << i;
  EXPECT_EQ(fail("user21", "10.0.0.66"), 1);
  EXPECT_EQ(waiting("somebody-new", "10.0.0.66"), 1);
  EXPECT_TRUE(admitted("somebody-new", "10.0.0.5"));
  EXPECT_TRUE(admitted("user21", "10.0.0.5")) << "one failure of its own is free";
  now += 1;
  EXPECT_EQ(fail("user22", "10.0.0.66"), 2);
  EXPECT_EQ(waiting("user23", "10.0.0.66"), 2);
}

TEST_F(Throttle, ASuccessClearsTheAddressToo) {
  for (int i = 1; i <= 21; ++i) fail("user" + std::to_string(i), "10.0.0.66");
  now += 1;
  EXPECT_TRUE(admitted("ana", "10.0.0.66"));
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(fail("other" + std::to_string(i), "10.0.0.66"), 0) << i;
}

TEST_F(Throttle, KeysAreForgottenAfterAQuietSpell) {
  for (int i = 0; i < 9; ++i) {
    fail("ana");
    now += 10;
  }
  now += 880;
  EXPECT_GT(fail("ana"), 0) << "still within the quiet spell";
  now += 900;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fail("ana"), 0);
}

TEST_F(Throttle, AClockSetBackNeverStretchesTheWaitBeyondFiveMinutes) {
  for (int i = 0; i < 20; ++i) {
    fail("ana");
    now += 300;
  }
  now -= 300 + 86400;
  EXPECT_EQ(waiting("ana"), 300);
  now += 300;
  EXPECT_TRUE(admitted("ana"));
}

TEST_F(Throttle, AnAttemptLeftUnfinishedCountsAsAFailure) {
  for (int i = 0; i < 6; ++i) {
    auto attempt = throttle.begin("ana", "10.0.0.5");
    ASSERT_TRUE(attempt.admitted());
  }
  EXPECT_EQ(waiting("ana"), 1);
}

TEST_F(Throttle, ParallelAttemptsDoNotMultiplyTheGuesses) {
  for (int i = 0; i < 4; ++i) fail("ana");
  // The fifth free failure is being checked; a sixth would start a wait, so it must wait for it.
  auto first = throttle.begin("ana", "10.0.0.5");
  ASSERT_TRUE(first.admitted());
  auto second = throttle.begin("ana", "10.0.0.7");
  EXPECT_FALSE(second.admitted());
  EXPECT_EQ(second.wait_seconds(), 1);
  EXPECT_EQ(first.failed(), 0);
  auto third = throttle.begin("ana", "10.0.0.7");
  ASSERT_TRUE(third.admitted());
  auto fourth = throttle.begin("ana", "10.0.0.5");
  EXPECT_FALSE(fourth.admitted());
  EXPECT_EQ(third.failed(), 1);

  // Many threads at once on a fresh name on a stopped clock: the free failures and the one that
  // starts the wait get through, every other attempt is refused.
  std::atomic<int> checked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto attempt = throttle.begin("rui", "10.1.0." + std::to_string(t * 50 + i));
        if (!attempt.admitted()) continue;
        ++checked;
        attempt.failed();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(checked.load(), NAMES.free_failures + 1);
}

TEST_F(Throttle, TheTablesStayBoundedAndKeepTheLatestKeys) {
  SigninThrottle small({5, 1, 300, 900, 50}, {20, 1, 300, 900, 50}, [this] { return now; });
  for (int i = 0; i < 500; ++i) {
    for (int j = 0; j < 6; ++j) {
      auto attempt = small.begin("name" + std::to_string(i), "10.2." + std::to_string(i) + "." + std::to_string(j));
      if (attempt.admitted()) attempt.failed();
    }
    ++now;
    EXPECT_LE(small.name_keys(), 50u);
    EXPECT_LE(small.address_keys(), 50u);
  }
  --now;
  EXPECT_FALSE(small.begin("name499", "10.9.9.9").admitted()) << "the newest key is still counted";
  // Long names take no more room than short ones: they are kept as digests.
  std::string huge(1 << 20, 'x');
  for (int i = 0; i < 6; ++i) {
    auto attempt = small.begin(huge, "10.3.0." + std::to_string(i));
    if (attempt.admitted()) attempt.failed();
  }
  EXPECT_FALSE(small.begin(huge, "10.4.0.1").admitted());
}

TEST_F(Throttle, ASignInWithoutANameCountsOnlyTheAddress) {
  for (int i = 0; i < 20; ++i) {
    auto attempt = throttle.begin_for_address("10.0.0.8");
    ASSERT_TRUE(attempt.admitted());
    EXPECT_EQ(attempt.failed(), 0);
  }
  auto slowed = throttle.begin_for_address("10.0.0.8");
  ASSERT_TRUE(slowed.admitted());
  EXPECT_EQ(slowed.failed(), 1);
  EXPECT_FALSE(throttle.begin_for_address("10.0.0.8").admitted());
  EXPECT_TRUE(throttle.begin_for_address("10.0.0.9").admitted());
}

}  // namespace
}  // namespace lojix
