// The real-time scope: its clamps, the priority it asks for, a refused
// policy, the policy it gives back, and the audio workgroup slot.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <thread>

#include "shared/realtime/realtime_scope.h"

namespace zent::engine::live {
namespace {

// A scheduler that a test sets up: what it grants and what it was asked.
struct FakeScheduler {
  int max = 99;
  int limit = 0;       // RLIMIT_RTPRIO
  int grantUpTo = 99;  // higher requests get EPERM
  int policy = SCHED_OTHER;
  int priority = 0;
  std::vector<std::pair<int, int>> asked;
};
FakeScheduler fake;

const SchedulingCalls kFakeCalls = {
    [] { return fake.max; },
    [] { return fake.limit; },
    [](int& policy, int& priority) {
      policy = fake.policy;
      priority = fake.priority;
      return 0;
    },
    [](int policy, int priority) {
      fake.asked.push_back({policy, priority});
      if (policy == SCHED_FIFO && priority > fake.grantUpTo) return EPERM;
      fake.policy = policy;
      fake.priority = priority;
      return 0;
    },
};

TEST(RealtimeScope, ClampsPeriodAndComputation) {
  struct Case {
    int64_t period, computation, wantPeriod, wantComputation;
  };
  const Case cases[] = {
      {0, 0, 100000, 50000},
      {50000, 50000, 100000, 50000},
      {-5, -5, 100000, 50000},
      {100000, 100000, 100000, 100000},
      {1000000, 10000, 1000000, 50000},
      {1000000, 2000000, 1000000, 1000000},
      {1333333, 666666, 1333333, 666666},
  };
  for (const Case& c : cases) {
    fake = FakeScheduler();
    const RealtimeScope scope(c.period, c.computation, kFakeCalls);
    EXPECT_EQ(scope.period(), c.wantPeriod) << c.period;
    EXPECT_EQ(scope.computation(), c.wantComputation) << c.computation;
  }
}

TEST(RealtimeScope, AsksForTheCeilingAndGivesThePolicyBack) {
  struct Case {
    const char* name;
    int max, limit, grantUpTo;
    bool promoted;
    int priority;
    size_t calls;  // set-policy calls while the scope is built
  };
  const Case cases[] = {
      {"privileged: min(max, 80)", 99, 0, 99, true, 80, 1},
      {"a low maximum", 50, 0, 99, true, 50, 1},
      {"lowered to RLIMIT_RTPRIO", 99, 40, 40, true, 40, 2},
      {"no RLIMIT_RTPRIO: refused", 99, 0, 0, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeScheduler();
    fake.max = c.max;
    fake.limit = c.limit;
    fake.grantUpTo = c.grantUpTo;
    fake.priority = 0;
    {
      const RealtimeScope scope(1000000, 500000, kFakeCalls);
      EXPECT_EQ(scope.promoted(), c.promoted);
      EXPECT_EQ(scope.priority(), c.priority);
      EXPECT_STREQ(scope.threadClass(), c.promoted ? "time-constraint" : "normal");
      EXPECT_EQ(fake.asked.size(), c.calls);
      EXPECT_EQ(fake.policy, c.promoted ? SCHED_FIFO : SCHED_OTHER);
    }
    // A granted policy is given back; a refused one is left untouched.
    EXPECT_EQ(fake.asked.size(), c.calls + (c.promoted ? 1 : 0));
    EXPECT_EQ(fake.policy, SCHED_OTHER);
    EXPECT_EQ(fake.priority, 0);
  }
}

int currentPolicy() {
  int policy = -1;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy;
}

// On this system: a granted scope runs the thread in SCHED_FIFO and gives
// the normal policy back when it ends; a refused one changes nothing.
TEST(RealtimeScope, OnThisSystem) {
  std::thread([] {
    const int before = currentPolicy();
    const char* text = nullptr;
    {
      const RealtimeScope scope(1333333, 666666);
      text = scope.threadClass();
      EXPECT_EQ(currentPolicy(), scope.promoted() ? SCHED_FIFO : before);
      if (scope.promoted()) {
        EXPECT_LE(scope.priority(), 80);
      }
    }
    EXPECT_EQ(currentPolicy(), before);
    EXPECT_TRUE(std::string(text) == "time-constraint" || std::string(text) == "normal");
  }).join();
  EXPECT_GE(performanceCoreCount(), 1);
}

TEST(AudioWorkgroup, GenerationAndHolding) {
  const int32_t start = audioWorkgroupGeneration();
  setAudioWorkgroup(nullptr);  // an empty slot: only the generation moves
  EXPECT_EQ(audioWorkgroupGeneration(), start + 1);
  {
    const RealtimeScope scope(0, 0, kFakeCalls);
    EXPECT_EQ(scope.workgroup(), nullptr);
  }

  auto token = std::make_shared<const AudioWorkgroup>(AudioWorkgroup{"device"});
  std::weak_ptr<const AudioWorkgroup> watch = token;
  setAudioWorkgroup(token);
  token.reset();
  EXPECT_EQ(audioWorkgroupGeneration(), start + 2);
  {
    const RealtimeScope scope(0, 0, kFakeCalls);
    ASSERT_NE(scope.workgroup(), nullptr);
    EXPECT_EQ(scope.workgroup()->name, "device");
    setAudioWorkgroup(nullptr);  // the device goes; the scope still holds its token
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(audioWorkgroupGeneration(), start + 3);
  }
  EXPECT_TRUE(watch.expired()) << "the last holder released it";
}

}  // namespace
}  // namespace zent::engine::live
