// The lane thread playing the VST3 test modules: 10,000 slots with a
// parameter change and a mapped controller each, with the allocation
// counter armed on the lane thread from inside the call; under
// ThreadSanitizer the lane thread, the reader and the test race on nothing.
#include <gtest/gtest.h>

#include "host/formats/vst3/vst3_module.h"
#include "tests/host/session/forwarding_instance.h"
#include "tests/host/session/session_fixture.h"
#include "tests/support/run_program.h"

namespace {

using zent::engine::live::laneWord;

std::string modulePath(const std::string& name) {
  const std::string program = zent::test::programPath("zent-plugin-host");
  return program.substr(0, program.rfind('/')) + "/test-plugins/Zent Test " + name + ".vst3";
}

TEST(SessionLane, Vst3ModulesAllocateNothingOnTheLaneThread) {
  constexpr long kCounted = 10000;
  const struct {
    const char* module;
    const char* uid;
    uint32_t param;
  } cases[] = {{"Gain", "5A454E54544553544741494E56535433", 1}, {"Split", "5A454E545445535453504C4954434D50", 7}};
  for (const auto& c : cases) {
    // The reader thread is detached and outlives the test: the session stays.
    static zent::test::SessionOnPipes* sessions[2];
    static zent::test::CountedCalls* counters[2];
    const size_t n = size_t(&c - cases);
    auto* pipes = sessions[n] = new zent::test::SessionOnPipes;
    auto* counted = counters[n] = new zent::test::CountedCalls;
    std::string error;
    auto plugin = zent::host::vst3::makeVst3Format()->load(modulePath(c.module), c.uid, *pipes->session, error);
    ASSERT_TRUE(plugin) << error;
    ASSERT_TRUE(plugin->activate(128, false, error, 48000.0)) << error;
    auto forwarding = std::make_unique<zent::test::ForwardingInstance>(std::move(plugin));
    auto& calls = *forwarding;
    counted->watch(forwarding->onProcess, kCounted);
    pipes->session->publishInstance(std::move(forwarding), 48000, 128, false);
    pipes->session->start();
    EXPECT_EQ(pipes->read().head.type, 1);  // HELLO

    auto lane = pipes->attachLane();
    ASSERT_TRUE(lane);

    std::vector<zent::host::ProcessEvent> events(2);
    events[0].frame = 7;
    events[0].kind = zent::host::kEventParameter;
    events[0].data = c.param;
    events[1].frame = 9;
    events[1].kind = zent::host::kEventMidi;
    events[1].data = 0xB0 | 7 << 8 | 64 << 16;
    for (long k = 0; k < kCounted + 2; ++k) {
      events[0].value = double(k % 10) / 10.0;
      zent::test::playSlot(*lane, k * 128, 128, events);
    }
    pipes->session->dispatch(82, 3, {});
    EXPECT_EQ(pipes->read().head.type, 83);
    EXPECT_TRUE(counted->disarmed) << c.module;
    EXPECT_EQ(counted->allocations.load(), 0) << c.module;
    EXPECT_EQ(calls.processCalls, kCounted + 2);
    EXPECT_EQ(laneWord(lane->header().produced).load(), uint64_t(kCounted + 2) * 128);
    EXPECT_EQ(laneWord(lane->header().silentChunks).load(), 0u);
  }
}

}  // namespace
