// The shared device pieces: kind names, the status a backend keeps, the
// backend table and the block adapter.

#include <gtest/gtest.h>

#include <vector>

#include "engine/live/devices/backend_table.h"
#include "engine/live/devices/block_adapter.h"

namespace zent::engine::live {
namespace {

// The position in each table is the kind's number, so renumbering a kind or changing the order of
// names breaks this test. Numbers outside the error table, on either side, read as "other", while
// error kind 0 has an empty name.
TEST(DeviceKinds, Names) {
  const char* errors[] = {"", "missing", "busy", "rate", "channels", "format", "buffer", "exclusive", "permission",
                          "backend", "other"};
  for (int kind = 0; kind <= 10; ++kind) EXPECT_STREQ(deviceErrorName(kind), errors[kind]);
  EXPECT_STREQ(deviceErrorName(-1), "other");
  EXPECT_STREQ(deviceErrorName(11), "other");
  const char* events[] = {"lost", "rate", "default", "buffer", "channels", "other"};
  for (int kind = 0; kind <= 5; ++kind) EXPECT_STREQ(deviceEventName(kind), events[kind]);
  EXPECT_STREQ(deviceEventName(-1), "other");
}

// A backend that only reports what a test tells it to.
class ReportingDevice : public DeviceBase {
 public:
  bool open(const DeviceConfig&, DeviceClient* newClient, std::string&) override {
    // Clearing the status on every open is what lets the second half of the test below find a
    // fresh status on a reused device.
    resetStatus();
    client = newClient;
    return true;
  }
  bool start(std::string&) override { return true; }
  void stop() override {}
  void close() override {}
  DeviceDescription describe() override { return {}; }
  using DeviceBase::report;
};

// Keeps each event in the order it came, whereas the device's status keeps just the latest, so the
// test can compare the two.
class EventClient : public DeviceClient {
 public:
  void process(const float* const*, int, float* const*, int, int) override {}
  void dropout() override {}
  void deviceEvent(bool lost, const std::string& message) override {
    events.push_back({lost, message});
  }
  std::vector<std::pair<bool, std::string>> events;
};

TEST(DeviceBase, ReportsKeepTheLastEvent) {
  ReportingDevice device;
  EventClient client;
  std::string error;
  ASSERT_TRUE(device.open(DeviceConfig(), &client, error));
  device.report(false, "the rate moved", kEventRate, 44100);
  DeviceStatus s = device.status();
  EXPECT_EQ(s.reports, 1u);
  EXPECT_EQ(s.eventKind, 1);
  EXPECT_EQ(s.eventRate, 44100);
  EXPECT_FALSE(s.lost);
  // This report carries a rate too, and so does the next one; neither is a rate event, so
  // eventRate must end as 0 and not as 44100 or 96000.
  device.report(true, "gone", kEventLost, 44100);
  device.report(false, "the default moved", kEventDefault, 96000);
  s = device.status();
  EXPECT_EQ(s.reports, 3u);
  EXPECT_EQ(s.eventKind, 2);
  EXPECT_EQ(s.eventRate, 0) << "only a rate report keeps its rate";
  EXPECT_EQ(s.message, "the default moved");
  EXPECT_TRUE(s.lost) << "lost is sticky";
  // The client was told of all three reports, including the loss whose message the status has
  // since replaced.
  ASSERT_EQ(client.events.size(), 3u);
  EXPECT_TRUE(client.events[1].first);
  EXPECT_EQ(client.events[1].second, "gone");

  // Opening again clears the sticky loss and the count. The event kind goes back to 5, "other",
  // and not to 0, which would read as "lost".
  ASSERT_TRUE(device.open(DeviceConfig(), &client, error));
  s = device.status();
  EXPECT_FALSE(s.lost);
  EXPECT_EQ(s.reports, 0u);
  EXPECT_EQ(s.eventKind, 5);
  EXPECT_EQ(s.message, "");
}

TEST(Registry, BackendsAndNames) {
  const std::vector<BackendInfo> backends = listBackends();
  // The order is checked as well as the names, with null before alsa.
  ASSERT_EQ(backends.size(), 2u);
  EXPECT_EQ(backends[0].name, "null");
  EXPECT_EQ(backends[1].name, "alsa");
  for (const BackendInfo& backend : backends) {
    EXPECT_TRUE(backend.available);
    EXPECT_EQ(backend.why, "");
  }

  struct Case {
    const char* name;
    const char* error;
  };
  // Names are matched with their case, so Null is not null. An empty name is put into the message
  // as it is, which leaves two spaces there. asio gets a message of its own in place of the
  // general one.
  const Case refused[] = {
      {"Null", "no audio backend called Null on this system"},
      {"coreaudio", "no audio backend called coreaudio on this system"},
      {"", "no audio backend called  on this system"},
      {"asio",
       "Rero Rodadu does not use ASIO (the owner's decision); on Windows, WASAPI exclusive mode is the "
       "low-latency path"},
  };
  for (const Case& c : refused) {
    std::string error;
    EXPECT_EQ(openDevice(c.name, error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  EXPECT_TRUE(listDevices("coreaudio", error).empty());
  EXPECT_EQ(error, "no audio backend called coreaudio on this system");
  // The refused listing left its message in error, so it is cleared before the check that a
  // successful open writes none.
  error.clear();
  EXPECT_NE(openDevice("null", error), nullptr);
  EXPECT_EQ(error, "");

  RateRestore restore;
  // Having nothing to put back counts as success: the call returns true, restored stays false, and
  // the reason goes into why and not into error.
  EXPECT_TRUE(restoreDeviceRate("alsa", "hw:CARD=X,DEV=0", 48000, 44100, restore, error));
  EXPECT_FALSE(restore.restored);
  EXPECT_EQ(restore.why, "alsa keeps no rate Doru Vivido set after it has gone");
}

TEST(Registry, TheNullDevicesRecord) {
  std::string error;
  // Listing succeeds without hardware and gives one device, so these values can be fixed numbers
  // on any machine.
  const std::vector<DeviceInfo> devices = listDevices("null", error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(devices.size(), 1u);
  const DeviceInfo& d = devices[0];
  EXPECT_EQ(d.backend, "null");
  EXPECT_EQ(d.id, "null");
  EXPECT_EQ(d.name, "null");
  EXPECT_EQ(d.inputs, 64);
  EXPECT_EQ(d.outputs, 64);
  EXPECT_TRUE(d.defaultInput);
  EXPECT_TRUE(d.defaultOutput);
  EXPECT_EQ(d.rates, (std::vector<int32_t>{8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400,
                                           192000, 352800, 384000}));
  EXPECT_EQ(d.currentRate, 48000);
  EXPECT_EQ(d.minBlock, 1);
  EXPECT_EQ(d.maxBlock, 8192);
  // The list starts at 16 although minBlock is 1, so it names fewer sizes than the range allows.
  EXPECT_EQ(d.blocks, (std::vector<int32_t>{16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192}));
  EXPECT_TRUE(d.modes.empty());
  EXPECT_TRUE(d.formats.empty());
  EXPECT_EQ(d.sharedPeriod, 0);
  EXPECT_EQ(d.transport, "");
  EXPECT_EQ(d.note, "no hardware: for tests");
}

TEST(Registry, RestoringARate) {
  struct Case {
    const char* backend;
    int sessionRate, before;
    bool ok;
    const char* text;  // the reason, or the error
  };
  const char* kNeedsRates = "a rate to put back needs the session's rate and the rate before it";
  // The rates are checked before the name: the unknown backend "nothing" with a session rate of 0
  // gets the message about rates, not the one about the backend.
  const Case cases[] = {
      {"null", 48000, 44100, true, "null keeps no rate Doru Vivido set after it has gone"},
      {"null", 0, 44100, false, kNeedsRates},
      {"nothing", 0, 44100, false, kNeedsRates},
      {"null", 48000, 0, false, kNeedsRates},
      {"coreaudio", 48000, 44100, false, "no audio backend called coreaudio on this system"},
  };
  for (const Case& c : cases) {
    RateRestore result;
    // The result starts with values that no row expects, which shows that the call resets it on
    // refusal as well as on success.
    result.restored = true;
    result.rate = 7;
    std::string error;
    EXPECT_EQ(restoreDeviceRate(c.backend, "x", c.sessionRate, c.before, result, error), c.ok);
    EXPECT_FALSE(result.restored);
    EXPECT_EQ(result.rate, 0);
    // A success explains itself in why and a refusal in error, so the text is taken from the one
    // that fits the row.
    EXPECT_EQ(c.ok ? result.why : error, c.text);
  }
}

// Counts calls and writes, per call, the call number into every output
// sample; remembers the inputs it was handed.
class BlockClient : public DeviceClient {
 public:
  void process(const float* const* inputs, int inputCount, float* const* outputs, int outputCount,
               int frames) override {
    // Counted before the outputs are written, so the first call writes 10 into channel 0 and the
    // second writes 20.
    ++calls;
    for (int c = 0; c < inputCount; ++c) {
      // The samples are copied, so what was heard in one call stays as it was whatever happens to
      // the buffers later.
      heard.push_back(std::vector<float>(inputs[c], inputs[c] + frames));
    }
    for (int c = 0; c < outputCount; ++c) {
      for (int j = 0; j < frames; ++j) outputs[c][j] = static_cast<float>(calls * 10 + c);
    }
  }
  void dropout() override {}
  int calls = 0;
  std::vector<std::vector<float>> heard;
};

TEST(BlockAdapter, WholeBlocksOneBlockLate) {
  BlockAdapter adapter;
  // Blocks of 4 frames, with two inputs and one output for the client.
  adapter.setup(4, 2, 1);
  BlockClient client;
  // Three device channels in, two out: input 2 is not the client's; output
  // 1 is not the client's and plays 0.
  std::vector<float> input(8 * 3);
  // The samples are interleaved, so frame f of channel c holds 3 * f + c. Channel 0 therefore
  // reads 0, 3, 6, 9 in the first block.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i);
  // Starting from -1 shows that the adapter writes every output sample, the silent ones included.
  std::vector<float> output(8 * 2, -1.0f);
  // Three frames do not fill a block of 4, so the client is not called yet and the frames wait in
  // the adapter.
  adapter.run(client, input.data(), 3, output.data(), 2, 3);
  EXPECT_EQ(client.calls, 0);
  EXPECT_EQ(adapter.fill, 3);
  // The offsets skip the 3 frames already handled: 9 input samples at 3 channels and 6 output
  // samples at 2. The first of the 5 new frames completes a block and the other 4 make a second,
  // hence two calls and an empty fill.
  adapter.run(client, input.data() + 9, 3, output.data() + 6, 2, 5);
  EXPECT_EQ(client.calls, 2);
  EXPECT_EQ(adapter.fill, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(output[i * 2], 0.0f) << "the first block plays silence";
  // Each block plays while the next one is gathered, so frames 4 to 7 carry the first call's 10,
  // and the second call's 20 has not been played yet.
  for (int i = 4; i < 8; ++i) EXPECT_EQ(output[i * 2], 10.0f) << "then the first call's block";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(output[i * 2 + 1], 0.0f);
  ASSERT_EQ(client.heard.size(), 4u);
  EXPECT_EQ(client.heard[0], (std::vector<float>{0, 3, 6, 9}));
  EXPECT_EQ(client.heard[1], (std::vector<float>{1, 4, 7, 10}));
  // Each call adds two entries, one per input, so entry 2 is channel 0 of the second call: frames
  // 4 to 7.
  EXPECT_EQ(client.heard[2], (std::vector<float>{12, 15, 18, 21}));

  adapter.run(client, nullptr, 0, output.data(), 2, 4);  // no input: the client hears zeros
  EXPECT_EQ(client.heard[4], (std::vector<float>{0, 0, 0, 0}));
  // A run of zero frames makes no call, so the count stays at the 3 reached by the run before.
  adapter.run(client, nullptr, 0, output.data(), 2, 0);
  EXPECT_EQ(client.calls, 3);
}

}  // namespace
}  // namespace zent::engine::live
