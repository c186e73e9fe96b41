// One measurement through the null device: the client's play and record
// rules, and the run's failures.

#include <gtest/gtest.h>

#include "engine/live/devices/round_trip.h"

namespace zent::engine::live {
namespace {

// The client takes a zero-based input and then an output channel. Input 1 carries a ramp and input
// 0 a constant 9, so recording from the wrong one would show. The outputs start at 7 because the
// client must write zeros to the channels it does not play on.
TEST(RoundTripClient, PlaysOneOutputAndRecordsOneInput) {
  ClickTrainSettings settings;
  settings.lead = 0.0;
  settings.clicks = 1;
  settings.spacing = 0.0;  // 512 frames
  ClickTrain train;
  train.build(settings, 48000);
  ASSERT_EQ(train.totalFrames(), 1024);

  RoundTripClient client(train, 1, 2);
  std::vector<float> in0(600, 9.0f), in1(600), out0(600, 7.0f), out1(600, 7.0f), out2(600, 7.0f);
  for (int j = 0; j < 600; ++j) in1[j] = static_cast<float>(j);
  const float* inputs[] = {in0.data(), in1.data()};
  float* outputs[] = {out0.data(), out1.data(), out2.data()};
  client.process(inputs, 2, outputs, 3, 600);
  client.process(inputs, 2, outputs, 3, 600);  // runs past the recording's end
  EXPECT_EQ(client.position.load(), 1200);
  for (int j = 0; j < 600; ++j) {
    EXPECT_EQ(out0[j], 0.0f);
    EXPECT_EQ(out1[j], 0.0f);
    EXPECT_EQ(out2[j], train.sampleAt(600 + j));
  }
  // Of the 1200 frames processed, the recording keeps the train's 1024. The last one kept is frame
  // 1023 - 600 = 423 of the second block.
  ASSERT_EQ(client.recording.size(), 1024u);
  EXPECT_EQ(client.recording[5], 5.0f);
  EXPECT_EQ(client.recording[1023], 423.0f);

  RoundTripClient outside(train, 4, 3);  // neither channel exists: silence, zeros recorded
  outside.process(inputs, 2, outputs, 3, 600);
  for (int j = 0; j < 600; ++j) EXPECT_EQ(out2[j], 0.0f);
  EXPECT_EQ(outside.recording[5], 0.0f);
}

// Each case starts from a fresh config with at most one fault, and its error must match in full.
// Backend names are case-sensitive, so Null is not found.
TEST(MeasureRoundTrip, Failures) {
  struct Case {
    const char* name;
    std::string backend;
    void (*set)(DeviceConfig&);
    const char* error;
  };
  const Case cases[] = {
      {"no backend", "Null", [](DeviceConfig&) {}, "no audio backend called Null on this system"},
      {"refused", "null", [](DeviceConfig& c) { c.faultBusy = true; },
       "the null device is in use by another program (a fault injected for tests)"},
      {"lost", "null", [](DeviceConfig& c) { c.faultLoseMs = 100; },
       "the device was lost while measuring: the null device was lost (a fault injected for tests)"},
      {"stalled", "null", [](DeviceConfig& c) { c.faultStallMs = 100; },
       "the device stopped calling back while measuring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceConfig config;
    config.realtime = false;
    config.loopback = true;
    config.inputs = 1;
    c.set(config);
    RoundTripResult result;
    DeviceDescription after, before;
    uint64_t xruns = 0;
    std::string error;
    EXPECT_FALSE(measureRoundTrip(c.backend, config, ClickTrainSettings(), result, after, xruns, error, &before));
    EXPECT_EQ(error, c.error);
  }
}

// With loopback on, both clicks come back 192 frames late, which equals the sum of the latencies
// the device reports. xruns starts at 7 so that the 0 shows the call set it. The null last
// argument shows that the description from before the run may be left out.
TEST(MeasureRoundTrip, DescribesBeforeAndAfter) {
  DeviceConfig config;
  config.realtime = false;
  config.paced = false;
  config.loopback = true;
  config.inputs = 1;
  ClickTrainSettings settings;
  settings.clicks = 2;
  RoundTripResult result;
  DeviceDescription after, before;
  uint64_t xruns = 7;
  std::string error;
  ASSERT_TRUE(measureRoundTrip("null", config, settings, result, after, xruns, error, nullptr)) << error;
  EXPECT_EQ(result.lags, (std::vector<int32_t>{192, 192}));
  EXPECT_EQ(xruns, 0u);
  EXPECT_EQ(after.thread, "normal");
  EXPECT_EQ(after.inputLatency + after.outputLatency, 192);
}

}  // namespace
}  // namespace zent::engine::live
