// AuPlugin over simulated units: channel negotiation, the side chain,
// rendering with the input suppliers (buffers of the unit's own included),
// events, transport callbacks, parameters, the listener, state, ARA and
// the editor view.
#include <gtest/gtest.h>

#include <cmath>

#include "host/formats/au/au_plugin.h"
#include "tests/host/formats/au_fake.h"
#include "tests/support/allocation_counter.h"

namespace zent::host::au {
namespace {

using fake::Settings;

// The first four letters of the uid settle the kind: "aumu" and "augn" are instruments, the rest
// effects, so the uid needs at least four characters. Two inputs and outputs are just what the
// description says; activation negotiates its own counts with the unit.
PluginDescription describedAs(const char* uid, uint32_t sidechain = 0, bool hasEditor = false) {
  PluginDescription d;
  d.format = "AU";
  d.uid = uid;
  d.kind = std::string(uid, 4) == "aumu" || std::string(uid, 4) == "augn" ? "instrument" : "effect";
  d.inputs = 2;
  d.outputs = 2;
  d.sidechain = sidechain;
  d.hasEditor = hasEditor;
  return d;
}

// One plug-in over one simulated unit.
struct Rig {
  // The record is shared with the unit, so a test can still read it after the plug-in and its unit
  // are gone. Empty ids leave the numbering to the fake, where parameters then count from 0.
  explicit Rig(Settings settings, PluginDescription d = describedAs("aufx:Test:Zent"), std::vector<uint32_t> ids = {})
      : record(std::make_shared<fake::Record>()) {
    auto made = fake::makeUnit(std::move(settings), record, std::move(ids));
    // Taken before the unit moves into the plug-in, which owns it from then on. The pointer is
    // good only while the plug-in lives.
    unit = made.get();
    plugin = std::make_unique<AuPlugin>(std::move(made), callbacks, std::move(d));
  }

  bool activate(uint32_t frames = 64, double rate = 48000.0) { return plugin->activate(frames, false, error, rate); }

  // One call with `left`/`right` in and, when given, a side chain.
  std::pair<std::vector<float>, std::vector<float>> process(const std::vector<float>& left,
                                                            const std::vector<float>& right,
                                                            const std::vector<float>* sideLeft = nullptr,
                                                            const std::vector<float>* sideRight = nullptr,
                                                            const ProcessEvent* events = nullptr, size_t count = 0) {
    // The left plane sets the chunk length, so the right plane and a given side chain must be at
    // least as long.
    const auto frames = uint32_t(left.size());
    // Filled with -1, so a test that expects silence proves that zeros were written and not merely
    // that nothing was.
    std::vector<float> outLeft(frames, -1.0f), outRight(frames, -1.0f);
    const float* in[2] = {left.data(), right.data()};
    float* out[2] = {outLeft.data(), outRight.data()};
    const float* side[2] = {sideLeft ? sideLeft->data() : nullptr, sideRight ? sideRight->data() : nullptr};
    // Without a left side-chain plane the plug-in gets a null array, which is how a host says that
    // no side chain is there.
    plugin->process32(transport, events, count, in, out, frames, sideLeft ? side : nullptr);
    return {outLeft, outRight};
  }

  std::shared_ptr<fake::Record> record;
  fake::Unit* unit = nullptr;
  fake::Callbacks callbacks;
  // Declared after the callbacks and the record, so it is destroyed before them and can still call
  // them on its way out.
  std::unique_ptr<AuPlugin> plugin;
  Transport transport;
  std::string error;
};

std::vector<float> ramp(uint32_t frames, float start, float step) {
  std::vector<float> v(frames);
  // Each sample is worked out from its index and not by adding up, so no rounding error builds:
  // ramp(3, -0.5, -0.5) is -0.5, -1, -1.5.
  for (uint32_t n = 0; n < frames; ++n) v[n] = start + step * float(n);
  return v;
}

TEST(AuActivate, ChannelNegotiation) {
  struct Row {
    const char* what;
    const char* uid;
    std::function<void(Settings&)> set;
    uint32_t in, out;
  };
  // Copies the list into the returned function, so that the row keeps it after the braces here are
  // gone.
  auto list = [](std::vector<ChannelInfo> l) { return [l](Settings& s) { s.channelList = l; }; };
  // The rows show the order of preference as inputs and outputs: 2 and 2, then 1 and 2, then 1 and
  // 1. A channel list narrows these candidates; a list that matches none of them, such as (-3,2),
  // does not end the search but leaves them all to be tried.
  const Row rows[] = {
      {"no list", "aufx:Test:Zent", [](Settings&) {}, 2, 2},
      {"(1,2)", "aufx:Test:Zent", list({{1, 2}}), 1, 2},
      {"(-1,-1)", "aufx:Test:Zent", list({{-1, -1}}), 2, 2},
      {"(-1,-2)", "aufx:Test:Zent", list({{-1, -2}}), 2, 2},
      {"(-2,-1)", "aufx:Test:Zent", list({{-2, -1}}), 2, 2},
      {"(-1,1) takes mono out", "aufx:Test:Zent", list({{-1, 1}}), 1, 1},
      {"(2,-1) stereo in, stereo out first", "aufx:Test:Zent", list({{2, -1}}), 2, 2},
      {"(-3,2) accepts nothing: all candidates", "aufx:Test:Zent", list({{-3, 2}}), 2, 2},
      {"only (2,4): every candidate tried", "aufx:Test:Zent",
       [](Settings& s) {
         // The list matches no candidate, so all are tried. With stereo output refused, 2 and 2
         // and 1 and 2 drop out, and 1 and 1 remains.
         s.channelList = {{2, 4}};
         s.refusedOutputChannels = {2};
       },
       1, 1},
      {"stereo input refused", "aufx:Test:Zent", [](Settings& s) { s.refusedInputChannels = {2}; }, 1, 2},
      {"(2,2) not supported at initialisation", "aufx:Test:Zent",
       [](Settings& s) {
         // The formats are accepted here and the unit objects only when it initialises. This
         // status makes the plug-in go on to its next candidate, 1 in and 2 out.
         s.initialise = [](uint32_t in, uint32_t, bool) { return in == 2 ? kStatusFormatNotSupported : kStatusOk; };
       },
       1, 2},
      {"music device", "aumu:Test:Zent", [](Settings& s) { s.inputElements = 0; }, 0, 2},
      {"music device, mono only", "aumu:Test:Zent",
       [](Settings& s) {
         // Without an input element there is nothing to negotiate on that side, so the input count
         // is 0.
         s.inputElements = 0;
         s.refusedOutputChannels = {2};
       },
       0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Settings settings;
    row.set(settings);
    Rig rig(settings, describedAs(row.uid));
    ASSERT_TRUE(rig.activate()) << rig.error;
    EXPECT_EQ(rig.plugin->initialisedInputs(), row.in);
    EXPECT_EQ(rig.plugin->initialisedOutputs(), row.out);
    // The triple holds the inputs, outputs and side-chain channels the unit had when it
    // initialised; no side chain was asked for here.
    EXPECT_EQ(rig.record->initialisedWith, (std::vector<uint32_t>{row.in, row.out, 0}));
    EXPECT_EQ(rig.record->maxFrames, 64u);
    EXPECT_EQ(rig.record->offline, 0u);
    // Formats are kept by scope and element. This is the main output, element 0.
    const StreamFormat& format = rig.unit->formats[std::make_pair(uint32_t(kScopeOutput), 0u)];
    EXPECT_EQ(format.sampleRate, 48000.0);
    EXPECT_EQ(format.formatId, kFormatLinearPcm);
    EXPECT_EQ(format.formatFlags, 0x29u);
    EXPECT_EQ(format.bytesPerPacket, 4u);
    EXPECT_EQ(format.framesPerPacket, 1u);
    // Four bytes per frame even for two channels: each channel has a buffer of its own, so a frame
    // in one buffer is a single 32-bit float.
    EXPECT_EQ(format.bytesPerFrame, 4u);
    EXPECT_EQ(format.bitsPerChannel, 32u);
    EXPECT_EQ(format.channelsPerFrame, row.out);
  }
}

TEST(AuActivate, Refusals) {
  struct Row {
    const char* what;
    std::function<void(Settings&)> set;
    uint32_t frames;
    double rate;
    const char* error;
  };
  // The first four rows fail on their arguments. 1048577 is one more than 2 to the power of 20.
  // NaN has a row because it compares false with everything, so a plain test for a rate of zero or
  // less would let it through.
  const Row rows[] = {
      {"no frames", [](Settings&) {}, 0, 48000, "Cannot process at that sample rate or block size."},
      {"too many frames", [](Settings&) {}, 1048577, 48000, "Cannot process at that sample rate or block size."},
      {"rate 0", [](Settings&) {}, 64, 0, "Cannot process at that sample rate or block size."},
      {"rate NaN", [](Settings&) {}, 64, std::nan(""), "Cannot process at that sample rate or block size."},
      {"no output", [](Settings& s) { s.outputElements = 0; }, 64, 48000, "The Audio Unit has no audio output."},
      {"input callback refused", [](Settings& s) { s.refuseInputCallback = true; }, 64, 48000,
       "The Audio Unit refused its input callback."},
      {"every format refused",
       [](Settings& s) {
         // Both output widths the plug-in knows are refused, so no candidate is left and the text
         // speaks of the stream, not of initialisation.
         s.refusedOutputChannels = {1, 2};
       },
       64, 48000, "The Audio Unit takes neither a stereo nor a mono float stream."},
      {"initialisation fails", [](Settings& s) { s.initialise = [](uint32_t, uint32_t, bool) { return -50; }; }, 64,
       48000, "The Audio Unit did not initialise (OSStatus -50)."},
      {"nothing supported",
       [](Settings& s) { s.initialise = [](uint32_t, uint32_t, bool) { return kStatusFormatNotSupported; }; }, 64,
       48000, "The Audio Unit did not initialise (OSStatus -10868)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Settings settings;
    row.set(settings);
    Rig rig(settings);
    // Calls the plug-in directly and not through the rig's helper, since a refusal is the expected
    // answer here and the row sets both arguments.
    EXPECT_FALSE(rig.plugin->activate(row.frames, false, rig.error, row.rate));
    EXPECT_EQ(rig.error, row.error);
    EXPECT_FALSE(rig.unit->initialised);
    // Not initialised: the chunk is silence and the unit is not asked.
    auto [left, right] = rig.process(ramp(8, 1, 1), ramp(8, 1, 1));
    EXPECT_EQ(left, std::vector<float>(8, 0.0f));
    EXPECT_EQ(right, std::vector<float>(8, 0.0f));
  }
}

TEST(AuActivate, LatencyTailAndRestart) {
  Settings settings;
  settings.latencySeconds = 0.0105;
  Rig rig(settings);
  // The unit already has a latency, but frames need a sample rate, so the plug-in answers 0 until
  // it is activated.
  EXPECT_EQ(rig.plugin->latency(), 0u);
  ASSERT_TRUE(rig.plugin->activate(512, true, rig.error, 44100.0));
  EXPECT_EQ(rig.record->offline, 1u);
  EXPECT_EQ((rig.unit->formats[std::make_pair(uint32_t(kScopeInput), 0u)].sampleRate), 44100.0);
  EXPECT_EQ(rig.plugin->latency(), 463u);  // 0.0105 x 44100 = 463.05
  struct Row {
    double seconds;
    OSStatus status;
    uint32_t frames;
  };
  // At 44100 Hz, 0.5 s is 22050 frames. A negative time, a failed status and NaN all give 0. The
  // last two rows sit around the largest 32-bit count: 97391.5 s is 4294965150 frames and fits,
  // while 97391.6 s would be 4294969560 and is held at 4294967295.
  for (const Row& row : {Row{0.5, kStatusOk, 22050}, Row{-1.0, kStatusOk, 0}, Row{1.0, -1, 0},
                         Row{std::nan(""), kStatusOk, 0}, Row{1e6, kStatusOk, 4294967295u},
                         Row{97391.5, kStatusOk, 4294965150u}, Row{97391.6, kStatusOk, 4294967295u}}) {
    // Changed without a new activation: the tail is asked of the unit on each call.
    rig.unit->settings.tailSeconds = row.seconds;
    rig.unit->settings.tailStatus = row.status;
    EXPECT_EQ(rig.plugin->tail(), row.frames) << row.seconds;
  }
  // A failed activation keeps the rate the frames above were worked at.
  std::string refused;
  // Two ways to fail: the first is refused for its arguments, the second by the unit. Had either
  // kept 96000 Hz, the half second below would read 48000 frames and not 22050.
  EXPECT_FALSE(rig.plugin->activate(0, false, refused, 96000.0));
  rig.unit->settings.initialise = [](uint32_t, uint32_t, bool) { return -50; };
  EXPECT_FALSE(rig.plugin->activate(64, false, refused, 96000.0));
  rig.unit->settings.initialise = nullptr;
  rig.unit->settings.tailSeconds = 0.5;
  EXPECT_EQ(rig.plugin->tail(), 22050u);
  ASSERT_TRUE(rig.plugin->activate(512, true, rig.error, 44100.0));
  rig.plugin->deactivate();
  EXPECT_FALSE(rig.unit->initialised);
  // After deactivation the unit is uninitialised, so a reset stops at the plug-in; the same call
  // after the next activation reaches the unit.
  rig.plugin->reset();
  EXPECT_EQ(rig.record->resets, 0);
  ASSERT_TRUE(rig.activate());
  rig.plugin->reset();
  EXPECT_EQ(rig.record->resets, 1);
  // A negative latency counts as none, as a negative tail does.
  rig.unit->settings.latencySeconds = -1.0;
  ASSERT_TRUE(rig.activate());
  EXPECT_EQ(rig.plugin->latency(), 0u);
}

TEST(AuRender, InputsReachTheUnit) {
  struct Row {
    const char* what;
    std::function<void(Settings&)> set;
    // Expected outputs from in L = 1, 2, 3, ... and R = -0.5, -1, ...
    std::function<float(uint32_t channel, uint32_t n)> expected;
  };
  auto left = [](uint32_t n) { return 1.0f + float(n); };
  auto right = [](uint32_t n) { return -0.5f - 0.5f * float(n); };
  auto stereo = [=](uint32_t c, uint32_t n) { return c == 0 ? left(n) : right(n); };
  // Mono is the mean of both sides, not the sum: the first frame is (1 - 0.5) x 0.5 = 0.25.
  auto mono = [=](uint32_t, uint32_t n) { return (left(n) + right(n)) * 0.5f; };
  // The simulated unit passes its input through, so the output shows what the suppliers delivered.
  // The rows differ in whose memory the samples land in and in how many channels were negotiated;
  // the result has to be the same for both kinds of memory.
  const Row rows[] = {
      {"stereo, host buffers", [](Settings&) {}, stereo},
      {"stereo, the unit's own buffers", [](Settings& s) { s.ownInputBuffers = true; }, stereo},
      {"mono in (1,2)", [](Settings& s) { s.channelList = {{1, 2}}; }, mono},
      {"mono in, own buffers",
       [](Settings& s) {
         s.channelList = {{1, 2}};
         s.ownInputBuffers = true;
       },
       mono},
      {"rendered into the unit's own output", [](Settings& s) { s.ownOutputBuffers = true; }, stereo},
      {"mono out goes to both", [](Settings& s) { s.channelList = {{1, 1}}; }, mono},
      {"three buffers asked, own memory",
       [](Settings& s) {
         // One buffer more than the stereo input has. The extra one must not disturb the two real
         // channels.
         s.inputBuffersAsked = 3;
         s.ownInputBuffers = true;
       },
       stereo},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Settings settings;
    row.set(settings);
    Rig rig(settings);
    ASSERT_TRUE(rig.activate(64));
    // A full chunk and then a shorter one in the same activation, so the sizes handed to the unit
    // have to follow the chunk and not the maximum of 64.
    for (uint32_t frames : {64u, 17u}) {
      auto [outLeft, outRight] = rig.process(ramp(frames, 1.0f, 1.0f), ramp(frames, -0.5f, -0.5f));
      for (uint32_t n = 0; n < frames; ++n) {
        ASSERT_EQ(outLeft[n], row.expected(0, n)) << n;
        ASSERT_EQ(outRight[n], row.expected(1, n)) << n;
      }
    }
  }
}

TEST(AuRender, SilenceWhenTheRenderCannotRun) {
  Settings settings;
  Rig rig(settings);
  ASSERT_TRUE(rig.activate(32));
  // One frame more than the activation allowed. The whole chunk turns silent; it is not cut to 32
  // frames.
  auto [left, right] = rig.process(ramp(33, 1, 1), ramp(33, 1, 1));  // past maxFrames
  EXPECT_EQ(left, std::vector<float>(33, 0.0f));
  EXPECT_EQ(right, std::vector<float>(33, 0.0f));
  // A render that fails must not leave the buffers as they were: they would still hold the -1 the
  // rig puts there.
  rig.unit->settings.renderStatus = -50;
  std::tie(left, right) = rig.process(ramp(8, 1, 1), ramp(8, 1, 1));
  EXPECT_EQ(left, std::vector<float>(8, 0.0f));
  EXPECT_EQ(right, std::vector<float>(8, 0.0f));
  // process64 is always silence.
  std::vector<double> l(8, 5.0), r(8, 5.0);
  double* out[2] = {l.data(), r.data()};
  const double* in[2] = {l.data(), r.data()};
  rig.plugin->process64(rig.transport, nullptr, 0, in, out, 8, nullptr);
  EXPECT_EQ(l, std::vector<double>(8, 0.0));
  EXPECT_EQ(r, std::vector<double>(8, 0.0));
  EXPECT_FALSE(rig.plugin->uses64Bit());
}

TEST(AuRender, SuppliersRefuseMoreThanTheChunk) {
  for (bool sidechain : {false, true}) {
    SCOPED_TRACE(sidechain ? "side chain" : "input");
    Settings settings;
    settings.inputElements = 2;
    // Nine frames for a chunk of 8, well under the 64 of the activation: the suppliers measure
    // against the current chunk. Their refusal makes the render fail, and the chunk is silent.
    settings.pullFrames = 9;
    Rig rig(settings, describedAs("aufx:Test:Zent", 2));
    rig.plugin->setSidechain(sidechain);
    ASSERT_TRUE(rig.activate(64));
    // This has to follow activate, which installs the input callback and records the channel
    // counts that are cleared here.
    if (sidechain) rig.unit->input.proc = nullptr, rig.record->initialisedWith[0] = 0;  // pull the side chain only
    const std::vector<float> side = ramp(8, 1, 1);
    auto [left, right] = rig.process(ramp(8, 1, 1), ramp(8, 1, 1), &side, &side);
    EXPECT_EQ(left, std::vector<float>(8, 0.0f));
    EXPECT_EQ(right, std::vector<float>(8, 0.0f));
    // The same rig with a fitting count gives sound, so the silence above came from the ninth
    // frame and not from the setup.
    rig.unit->settings.pullFrames = 8;
    std::tie(left, right) = rig.process(ramp(8, 1, 1), ramp(8, 1, 1), &side, &side);
    EXPECT_NE(left, std::vector<float>(8, 0.0f));
  }
  // Outside a chunk there are no input planes to give.
  Rig rig({});
  ASSERT_TRUE(rig.activate(64));
  rig.process(ramp(8, 1, 1), ramp(8, 1, 1));
  std::vector<float> plane(64);
  AudioBufferList list;
  list.count = 1;
  // Room for 64 frames while 8 are asked for, so neither the buffer nor the count explains the
  // refusal below. What is missing is the chunk: its planes are let go when process32 returns.
  list.buffers[0] = {1, 64 * 4, plane.data()};
  uint32_t flags = 0;
  EXPECT_EQ(rig.unit->input.proc(rig.unit->input.user, &flags, nullptr, 0, 8, &list), kStatusInvalidParameter);
}

TEST(AuRender, EventsAndTheNotifyRing) {
  Rig instrument({}, describedAs("aumu:Test:Zent"));
  // Set after the rig is built but before activation, which is when the element count is needed.
  instrument.unit->settings.inputElements = 0;
  ASSERT_TRUE(instrument.activate(16));
  std::vector<ProcessEvent> events;
  // A message packs the status in the lowest byte and the two data bytes above it.
  auto midi = [](uint32_t frame, uint32_t message) {
    ProcessEvent e;
    e.frame = frame;
    e.kind = kEventMidi;
    e.data = message;
    return e;
  };
  // Data bytes are cut to 7 bits: 0xFF arrives as 0x7F and 0x80 as 0x00. Frame 40 lies past the
  // 16-frame chunk and is moved to its last frame, 15.
  events = {midi(0, 0x90 | 0xFF << 8 | 0x80 << 16), midi(40, 0x80 | 60 << 8 | 0x40 << 16)};
  instrument.process(std::vector<float>(16), std::vector<float>(16), nullptr, nullptr, events.data(), events.size());
  using Midi = std::array<uint32_t, 4>;
  EXPECT_EQ(instrument.record->midi, (std::vector<Midi>{{0x90, 0x7F, 0x00, 0}, {0x80, 60, 0x40, 15}}));
  // The type code decides who gets MIDI, not the kind: describedAs calls "augn" an instrument too,
  // yet it receives nothing.
  for (const char* uid : {"augn:Test:Zent", "aufx:Test:Zent"}) {
    Rig other({}, describedAs(uid));
    ASSERT_TRUE(other.activate(16));
    other.process(std::vector<float>(16), std::vector<float>(16), nullptr, nullptr, events.data(), events.size());
    EXPECT_TRUE(other.record->midi.empty()) << uid;
  }

  // 1,500 changes in one chunk: the first 1,024 are scheduled and noted.
  Rig rig({});
  ASSERT_TRUE(rig.activate(16));
  events.clear();
  for (uint32_t k = 0; k < 1500; ++k) {
    ProcessEvent e;
    // Frames run from 0 to 19 in a chunk of 16, so events at 16 to 19 are scheduled at offset 15.
    e.frame = k % 20;
    e.kind = kEventParameter;
    e.data = k;
    // The value is a double here and reaches the unit as a float, so the fourth event is compared
    // with 0.3f.
    e.value = 0.1 * k;
    events.push_back(e);
  }
  // The transport's position becomes the sample time of the render call, checked further down.
  rig.transport.samplePos = 4096.0;
  rig.process(std::vector<float>(16), std::vector<float>(16), nullptr, nullptr, events.data(), events.size());
  ASSERT_EQ(rig.record->scheduled.size(), 1024u);
  EXPECT_EQ(rig.record->scheduled[1023].id, 1023u);
  EXPECT_EQ(rig.record->scheduled[19].bufferOffset, 15u);  // clamped to the chunk
  EXPECT_EQ(rig.record->scheduled[3].value, 0.3f);
  EXPECT_EQ(rig.record->scheduled[3].scope, kScopeGlobal);
  EXPECT_EQ(rig.unit->lastSampleTime, 4096.0);
  EXPECT_EQ(rig.callbacks.mainRequests, 1);
  // More chunks before the main thread drains: the ring holds 4096 ids, one request.
  for (int k = 0; k < 4; ++k) {
    // With the first chunk this makes 5 x 1024 = 5120 ids for 4096 places. The ring keeps the
    // oldest and drops the last 1024, so entry 1024 is id 0 of the second chunk and entry 4095 is
    // id 1023 of the fourth.
    rig.process(std::vector<float>(16), std::vector<float>(16), nullptr, nullptr, events.data(), events.size());
  }
  // A request stays pending until onMainThread has drained the ring, so further chunks do not ask
  // again.
  EXPECT_EQ(rig.callbacks.mainRequests, 1);
  rig.plugin->onMainThread();
  ASSERT_EQ(rig.record->notified.size(), 4096u);
  EXPECT_EQ(rig.record->notified[1024], 0u);
  EXPECT_EQ(rig.record->notified[4095], 1023u);
  // The drain has cleared the pending request, so two new events ask once more and bring the total
  // to 4096 + 2.
  rig.process(std::vector<float>(16), std::vector<float>(16), nullptr, nullptr, events.data(), 2);
  EXPECT_EQ(rig.callbacks.mainRequests, 2);
  rig.plugin->onMainThread();
  EXPECT_EQ(rig.record->notified.size(), 4098u);
}

TEST(AuRender, NoAllocationWhileRendering) {
  Settings settings;
  settings.ownInputBuffers = true;
  settings.inputElements = 2;
  // A music device with a side chain, buffers of its own and both kinds of event takes the render
  // through its MIDI, parameter, input and side-chain paths in one go.
  Rig rig(settings, describedAs("aumu:Test:Zent", 2));
  rig.plugin->setSidechain(true);
  ASSERT_TRUE(rig.activate(64));
  std::vector<ProcessEvent> events(3);
  for (auto& e : events) e.kind = kEventParameter;
  events[2].kind = kEventMidi;
  // All vectors are made, and the plug-in is activated, before the counter starts; an allocation
  // after that point fails the test.
  std::vector<float> l(100, 0.5f), r(100, 0.25f), outL(100), outR(100);
  const float* in[2] = {l.data(), r.data()};
  float* out[2] = {outL.data(), outR.data()};
  Transport transport;
  test::CountAllocations counter;
  for (int k = 0; k < 100; ++k) {
    transport.beats = k;
    rig.plugin->process32(transport, events.data(), events.size(), in, out, 100, in);  // past maxFrames
    rig.plugin->process32(transport, events.data(), events.size(), in, out, 64, in);
  }
  EXPECT_EQ(counter.count(), 0);
  EXPECT_EQ(outL[0], 1.0f);  // 0.5 in + 0.5 side chain
}

TEST(AuRender, TransportCallbacks) {
  Rig rig({});
  ASSERT_TRUE(rig.activate(16, 48000.0));
  // The callbacks as the unit received them, each called with the user pointer that came along.
  // The older transportState is left null, so a unit has to use transportState2.
  const HostCallbackInfo& cb = rig.record->callbacks;
  ASSERT_TRUE(cb.beatAndTempo && cb.musicalTimeLocation && cb.transportState2);
  EXPECT_EQ(cb.transportState, nullptr);
  // Before the first chunk: tempo 120, 4/4.
  double beat = -1, tempo = -1;
  cb.beatAndTempo(cb.user, &beat, &tempo);
  EXPECT_EQ(tempo, 120.0);
  struct Row {
    Transport transport;
    double tempo;  // beat-and-tempo's answer
    uint32_t toNextBeat;
    float numerator;
    uint32_t denominator;
    double downbeat;
    bool playing, recording, cycling;
    double sample;
  };
  auto t = [](double beats, double tempo, uint32_t flags, uint16_t num, uint16_t den) {
    Transport x;
    x.beats = beats;
    x.tempo = tempo;
    x.flags = flags;
    x.numerator = num;
    x.denominator = den;
    return x;
  };
  // In the second row 0.75 beat is left at 90 BPM: 0.5 s, or 24,000 frames. A 6/8 bar lasts 3
  // quarter-note beats, so the bar around 9.25 starts at 9. In the third, beat 7 is on a beat,
  // which leaves 0 frames, and its 3/4 bar starts at 6. A time signature of 0/0 reads as 4/4.
  const Row rows[] = {
      // Tempo 0 works as 120: half a beat = 0.25 s = 12,000 frames; 2.5 beats = 60,000 frames.
      {t(2.5, 0, 0, 0, 0), 0, 12000, 4, 4, 0, false, false, false, 60000},
      {t(9.25, 90, 1, 6, 8), 90, 24000, 6, 8, 9, true, false, false, 9.25 * 60 / 90 * 48000},
      {t(7.0, 60, 7, 3, 4), 60, 0, 3, 4, 6, true, true, true, 336000},
  };
  bool firstChunk = true;
  for (const Row& row : rows) {
    rig.transport = row.transport;
    // The callbacks answer from the transport of the latest chunk, so a chunk has to run before
    // they are asked.
    rig.process(std::vector<float>(4), std::vector<float>(4));
    cb.beatAndTempo(cb.user, &beat, &tempo);
    EXPECT_EQ(beat, row.transport.beats);
    EXPECT_EQ(tempo, row.tempo);
    uint32_t toNext = 0, den = 0;
    float num = 0;
    double downbeat = -1;
    cb.musicalTimeLocation(cb.user, &toNext, &num, &den, &downbeat);
    EXPECT_EQ(toNext, row.toNextBeat);
    EXPECT_EQ(num, row.numerator);
    EXPECT_EQ(den, row.denominator);
    EXPECT_EQ(downbeat, row.downbeat);
    bool playing = false, recording = false, changed = false, cycling = false;
    double sample = -1, start = -1, end = -1;
    cb.transportState2(cb.user, &playing, &recording, &changed, &sample, &cycling, &start, &end);
    EXPECT_EQ(playing, row.playing);
    EXPECT_EQ(recording, row.recording);
    EXPECT_EQ(cycling, row.cycling);
    EXPECT_DOUBLE_EQ(sample, row.sample);
    // Changed means that the flags differ from those of the chunk before. The rows go 0, 1, 7, and
    // the first matches the state at the start.
    EXPECT_EQ(changed, !firstChunk);  // every row changes the flags but the first
    EXPECT_EQ(start, 0.0);
    EXPECT_EQ(end, 0.0);
    firstChunk = false;
    // Only the outputs asked for are written.
    cb.musicalTimeLocation(cb.user, nullptr, nullptr, nullptr, nullptr);
    cb.transportState2(cb.user, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

TEST(AuSidechain, SwitchAndConnection) {
  struct Row {
    const char* what;
    uint32_t declared;  // the description's side-chain channels
    std::function<void(Settings&)> set;
    bool want;
    uint32_t connected;
    const char* warning;
  };
  // The declared channels are the most that can connect. A refused format or a missing second
  // element leaves the side chain off without a log line; a unit that fails to initialise with it
  // is initialised again without it, and that is logged.
  const Row rows[] = {
      {"stereo side chain", 2, [](Settings&) {}, true, 2, nullptr},
      {"mono side chain", 1, [](Settings&) {}, true, 1, nullptr},
      {"not wanted", 2, [](Settings&) {}, false, 0, nullptr},
      {"format refused", 2, [](Settings& s) { s.refuseSidechainFormat = true; }, true, 0, nullptr},
      {"one input element", 2, [](Settings& s) { s.inputElements = 1; }, true, 0, nullptr},
      {"refuses to initialise with it", 2,
       [](Settings& s) { s.initialise = [](uint32_t, uint32_t, bool side) { return side ? -66 : kStatusOk; }; }, true,
       0, "1 AU: the unit did not initialise with its sidechain connected, so it runs without it (OSStatus -66)."},
      {"no format with it", 2,
       [](Settings& s) {
         s.initialise = [](uint32_t, uint32_t, bool side) { return side ? kStatusFormatNotSupported : kStatusOk; };
       },
       true, 0,
       "1 AU: the unit did not initialise with its sidechain connected, so it runs without it (OSStatus -10868)."},
  };
  // The four ramps are far apart, so a swapped or missing plane shows in the sum. At frame 0 a
  // stereo side chain gives 1 + 100 on the left; a mono one gives 1 + (100 + 1000) x 0.5 = 551
  // there and -1 + 550 = 549 on the right.
  const std::vector<float> left = ramp(16, 1, 1), right = ramp(16, -1, -1);
  const std::vector<float> sideLeft = ramp(16, 100, 10), sideRight = ramp(16, 1000, 100);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Settings settings;
    settings.inputElements = 2;
    row.set(settings);
    Rig rig(settings, describedAs("aufx:Test:Zent", row.declared));
    // The switch comes before activation, which makes the connection. The answer equals the wish
    // here because a new plug-in starts with the side chain off, and only a change answers true.
    EXPECT_EQ(rig.plugin->setSidechain(row.want), row.want);
    ASSERT_TRUE(rig.activate(16)) << rig.error;
    EXPECT_EQ(rig.plugin->connectedSidechain(), row.connected);
    EXPECT_EQ(rig.callbacks.logs, row.warning ? std::vector<std::string>{row.warning} : std::vector<std::string>{});
    EXPECT_EQ(rig.record->initialisedWith[2], row.connected);
    auto [outLeft, outRight] = rig.process(left, right, &sideLeft, &sideRight);
    for (uint32_t n = 0; n < 16; ++n) {
      const float sideL = row.connected == 2 ? sideLeft[n] : row.connected == 1 ? (sideLeft[n] + sideRight[n]) * 0.5f : 0;
      const float sideR = row.connected == 2 ? sideRight[n] : sideL;
      ASSERT_EQ(outLeft[n], left[n] + sideL) << n;
      ASSERT_EQ(outRight[n], right[n] + sideR) << n;
    }
    // A side chain that did not connect must not be pulled either, even though the host still
    // hands over its planes.
    EXPECT_EQ(rig.record->sidechainPulled, row.connected > 0);
  }
}

TEST(AuSidechain, OwnBuffersAndMissingPlanes) {
  Settings settings;
  settings.inputElements = 2;
  settings.ownInputBuffers = true;  // side-chain buffers of the unit's own hold 77s
  settings.inputBuffersAsked = 1;   // one buffer past the two side-chain channels
  Rig rig(settings, describedAs("aufx:Test:Zent", 2));
  rig.plugin->setSidechain(true);
  ASSERT_TRUE(rig.activate(16));
  const std::vector<float> sideLeft = ramp(16, 3, 1), sideRight = ramp(16, -3, -1);
  rig.process(std::vector<float>(16), std::vector<float>(16), &sideLeft, &sideRight);
  EXPECT_EQ(rig.record->pulledSidechain, sideLeft);
  // Only the 16 frames of the chunk are written: the rest of the unit's 8192-sample buffer still
  // holds its 77s.
  EXPECT_EQ(rig.unit->ownSide[1], [&] {
    auto v = sideRight;
    v.resize(8192, 77.0f);
    return v;
  }());
  EXPECT_EQ(rig.unit->ownSide[2][0], 0.0f);  // the third buffer is zero-filled
  EXPECT_EQ(rig.unit->ownSide[2][15], 0.0f);
  // No side-chain planes given: every buffer is zero-filled.
  auto [outLeft, outRight] = rig.process(ramp(16, 1, 1), ramp(16, 1, 1));
  EXPECT_EQ(rig.record->pulledSidechain, std::vector<float>(16, 0.0f));
  // With silence on the side chain the sum is the main input alone.
  EXPECT_EQ(outLeft, ramp(16, 1, 1));
  // Host buffers for a third side-chain buffer never zero the right channel.
  Settings hostBuffers = settings;
  hostBuffers.ownInputBuffers = false;
  Rig second(hostBuffers, describedAs("aufx:Test:Zent", 2));
  second.plugin->setSidechain(true);
  ASSERT_TRUE(second.activate(16));
  // The main input is silent, so the right output is the right side-chain plane by itself and
  // would show a channel that had been zeroed.
  std::tie(outLeft, outRight) = second.process(std::vector<float>(16), std::vector<float>(16), &sideLeft, &sideRight);
  EXPECT_EQ(outRight, sideRight);
}

// The answer tells whether the setting changed, not whether the side chain is on. Starting from
// off, the calls off, on, on, off answer false, true, false, true; a plug-in without side-chain
// channels answers false to both.
TEST(AuSidechain, SetSidechainAnswers) {
  Rig none({}, describedAs("aufx:Test:Zent", 0));
  EXPECT_FALSE(none.plugin->setSidechain(true));
  EXPECT_FALSE(none.plugin->setSidechain(false));
  Rig rig({}, describedAs("aufx:Test:Zent", 2));
  EXPECT_FALSE(rig.plugin->setSidechain(false));
  EXPECT_TRUE(rig.plugin->setSidechain(true));
  EXPECT_FALSE(rig.plugin->setSidechain(true));
  EXPECT_TRUE(rig.plugin->setSidechain(false));
}

// snprintf cuts the name to the field and ends it. The default and the current value both start at
// the minimum, so a test that needs to tell them apart sets the value afterwards.
fake::Parameter param(const char* cName, uint32_t unit, float min, float max, uint32_t flags) {
  fake::Parameter p;
  std::snprintf(p.info.cName, sizeof p.info.cName, "%s", cName);
  p.info.unit = unit;
  p.info.minValue = min;
  p.info.maxValue = max;
  p.info.defaultValue = min;
  p.info.flags = flags;
  p.value = min;
  return p;
}

TEST(AuParameters, List) {
  constexpr uint32_t rw = kParameterFlagReadable | kParameterFlagWritable;
  Settings settings;
  // With the has-name flag set the list takes the full name and not cName; both are filled in
  // differently to show which was used.
  auto named = param("c name", kUnitDecibels, -96, 12, rw | kParameterFlagHasName | kParameterFlagNameRelease);
  named.name = "Full Name";
  named.value = -6.5f;
  // The text of a parameter's clump becomes its module in the list.
  auto clumped = param("Cut", kUnitHertz, 20, 20000, rw | kParameterFlagHasClump);
  clumped.info.clumpId = 7;
  clumped.clump = "Filter section";
  auto custom = param("Drive", kUnitCustomUnit, 0, 10, rw | kParameterFlagNameRelease);
  custom.unitName = "furlongs";
  auto unreadable = param("Ghost", kUnitGeneric, 0, 1, rw);
  // The read fails, so the 0.7 must not appear. The list gives 0, which is the minimum and the
  // default here.
  unreadable.valueReadable = false;
  unreadable.value = 0.7f;
  auto longName = param("", kUnitGeneric, 0, 1, rw);
  std::memset(longName.info.cName, 'x', sizeof longName.info.cName);  // 52 bytes, no end mark
  settings.parameters = {
      param("Bypass", kUnitBoolean, 0, 1, rw),
      param("Mode", kUnitIndexed, 0, 3, rw),
      param("Half", kUnitIndexed, 0, 0.5f, rw),
      param("Offline", kUnitGeneric, 0, 1, rw | kParameterFlagNonRealTime),
      param("Meter", kUnitDecibels, -60, 0, kParameterFlagReadable),
      param("Meter2", kUnitDecibels, -60, 0, rw | kParameterFlagMeterReadOnly),
      param("Choice", kUnitGeneric, 0, 2, rw | kParameterFlagValuesHaveStrings),
      param("Angle", kUnitDegrees, 0, 360, rw),
      param("Phase", kUnitPhase, -180, 180, rw),
      param("Tune", kUnitAbsoluteCents, 0, 100, rw),
      named,
      clumped,
      custom,
      unreadable,
      longName,
      param("Odd unit", 99, 0, 1, rw),
  };
  // Ids and parameters pair up by position: 17 ids for 16 parameters, so the last has nothing
  // behind it.
  Rig rig(settings, describedAs("aufx:Test:Zent"),
          {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 999});
  const std::vector<ParamInfo> list = rig.plugin->parameters();
  struct Want {
    uint32_t id;
    const char* name;
    const char* module;
    double min, max;
    int32_t steps;
    uint32_t flags;
    const char* unit;
    double value;
  };
  // The 52 characters fill cName to its end, so the name has to be read by the field's size;
  // reading up to an end mark would run on into the fields behind it.
  const std::string x52(52, 'x');
  // Steps come from a switch or an indexed range of whole numbers: 0 to 3 gives 3, while 0 to 0.5
  // gives none. Flag 16 goes with indexed values and value strings, 32 with degrees and phase, and
  // 2 with meters. "Offline" is writable but not in real time, so it lacks flag 1.
  const Want wants[] = {
      {100, "Bypass", "", 0, 1, 1, 1, "", 0},
      {101, "Mode", "", 0, 3, 3, 1 | 16, "", 0},
      {102, "Half", "", 0, 0.5, 0, 1 | 16, "", 0},
      {103, "Offline", "", 0, 1, 0, 0, "", 0},
      {104, "Meter", "", -60, 0, 0, 2, "dB", -60},
      {105, "Meter2", "", -60, 0, 0, 1 | 2, "dB", -60},
      {106, "Choice", "", 0, 2, 0, 1 | 16, "", 0},
      {107, "Angle", "", 0, 360, 0, 1 | 32, "°", 0},
      {108, "Phase", "", -180, 180, 0, 1 | 32, "°", -180},
      {109, "Tune", "", 0, 100, 0, 1, "cents", 0},
      {110, "Full Name", "", -96, 12, 0, 1, "dB", -6.5},
      {111, "Cut", "Filter section", 20, 20000, 0, 1, "Hz", 20},
      {112, "Drive", "", 0, 10, 0, 1, "furlongs", 0},
      {113, "Ghost", "", 0, 1, 0, 1, "", 0},
      {114, x52.c_str(), "", 0, 1, 0, 1, "", 0},
      {115, "Odd unit", "", 0, 1, 0, 1, "", 0},
  };
  // An assertion and not an expectation, because the loop below indexes both lists with the same
  // k.
  ASSERT_EQ(list.size(), std::size(wants));  // id 999 has no info and is left out
  for (size_t k = 0; k < list.size(); ++k) {
    SCOPED_TRACE(wants[k].id);
    EXPECT_EQ(list[k].id, wants[k].id);
    EXPECT_EQ(list[k].name, wants[k].name);
    EXPECT_EQ(list[k].module, wants[k].module);
    EXPECT_EQ(list[k].min, wants[k].min);
    EXPECT_EQ(list[k].max, wants[k].max);
    EXPECT_EQ(list[k].steps, wants[k].steps);
    EXPECT_EQ(list[k].flags, wants[k].flags);
    EXPECT_EQ(list[k].unit, wants[k].unit);
    EXPECT_EQ(list[k].value, wants[k].value);
  }
  rig.unit->settings.parameterListReadable = false;
  EXPECT_TRUE(rig.plugin->parameters().empty());
}

TEST(AuParameters, UnitTexts) {
  // Raw unit codes, paired with the text each should show; the codes without a text must give an
  // empty string and not a number.
  const std::pair<uint32_t, const char*> rows[] = {
      {3, "%"},     {4, "s"},       {5, "samples"}, {6, "°"},      {8, "Hz"},     {9, "cents"},
      {10, "semitones"}, {13, "dB"}, {15, "°"},     {20, "cents"}, {21, "octaves"}, {22, "BPM"},
      {23, "beats"}, {24, "ms"},    {0, ""},        {1, ""},       {7, ""},       {25, ""},
  };
  Settings settings;
  for (const auto& row : rows) settings.parameters.push_back(param("p", row.first, 0, 1, kParameterFlagWritable));
  Rig rig(settings);
  const auto list = rig.plugin->parameters();
  ASSERT_EQ(list.size(), std::size(rows));
  for (size_t k = 0; k < list.size(); ++k) EXPECT_EQ(list[k].unit, rows[k].second) << rows[k].first;
}

TEST(AuParameters, ValueTexts) {
  Settings settings;
  auto spoken = param("Spoken", kUnitGeneric, 0, 1, kParameterFlagWritable);
  // The unit has words for 0.5 alone. For 0.25 it has none, and the plug-in writes the number.
  spoken.fromValue = {{0.5f, "half"}};
  auto listed = param("Listed", kUnitIndexed, 1, 3, kParameterFlagWritable);
  listed.valueStrings = {"one", "two", "three"};
  settings.parameters = {spoken, listed, param("Plain", kUnitGeneric, 0, 2e6, kParameterFlagWritable)};
  Rig rig(settings);
  struct Row {
    uint32_t id;
    double value;
    const char* text;
  };
  // For "Listed" the offset from the minimum of 1 is rounded, halves away from zero, to pick a
  // string. 2.6 gives 1.6 and so index 2, "three"; 1.5 gives 0.5 and index 1, "two". 3.5 leads to
  // index 3 and 0.5 to -1, both outside the three strings, so the number is shown. Numbers keep
  // three significant digits, and an unknown id such as 77 still gets its number.
  const Row rows[] = {
      {0, 0.5, "half"},    {0, 0.25, "0.25"},   {1, 1.0, "one"},     {1, 2.6, "three"}, {1, 3.4, "three"},
      {1, 3.5, "3.5"},     {1, 0.4, "0.4"},     {1, 0.5, "0.5"},     {1, 1.5, "two"},     {2, 0.5, "0.5"},   {2, 1234567, "1.23e+06"},
      {2, -0.000123456, "-0.000123"}, {77, 2.0, "2"},
  };
  for (const Row& row : rows) {
    std::string text = "unchanged";
    EXPECT_TRUE(rig.plugin->valueToText(row.id, row.value, text));
    EXPECT_EQ(text, row.text) << row.id << " " << row.value;
  }
}

TEST(AuParameters, FlushAndListener) {
  Settings settings;
  settings.parameters = {param("A", kUnitGeneric, 0, 1, kParameterFlagWritable),
                         param("B", kUnitGeneric, 0, 1, kParameterFlagWritable)};
  settings.parameters[1].value = 0.75f;
  Rig rig(settings, describedAs("aufx:Test:Zent"), {10, 20});
  using Listened = std::multiset<std::pair<uint32_t, uint32_t>>;
  const Listened properties = {{kEventPropertyChange, kPropertyLatency},
                               {kEventPropertyChange, kPropertyParameterList},
                               {kEventPropertyChange, kPropertyPresentPreset}};
  // Three properties and three event types for each of the two parameters: 3 + 2 x 3 = 9
  // registrations, made as soon as the plug-in exists.
  Listened expected = properties;
  for (uint32_t id : {10u, 20u}) {
    for (uint32_t type : {0u, 1u, 2u}) expected.insert({type, id});
  }
  EXPECT_EQ(rig.record->listened, expected);

  std::vector<ProcessEvent> events(3);
  events[0].kind = kEventParameter;
  events[0].data = 20;
  events[0].value = 0.125;
  events[1].kind = kEventMidi;
  events[2].kind = kEventParameter;
  events[2].data = 10;
  events[2].value = 1.0;
  // Works before activation. The MIDI event in the middle is passed over; the two changes are set
  // at once, in order, and noted for other listeners.
  rig.plugin->flushParams(events.data(), events.size());
  EXPECT_EQ(rig.record->setParameters, (std::vector<std::pair<uint32_t, float>>{{20, 0.125f}, {10, 1.0f}}));
  EXPECT_EQ(rig.record->notified, (std::vector<uint32_t>{20, 10}));

  ASSERT_TRUE(rig.activate(16));
  // A value change reports the value it carries, 0.5. The two gestures carry none, so they report
  // what the unit holds, the 0.125 set by the flush.
  rig.unit->emit(kEventValueChange, 20, 0.5f);
  rig.unit->emit(kEventBeginGesture, 20);
  rig.unit->emit(kEventEndGesture, 20);
  rig.unit->emit(kEventPropertyChange, kPropertyPresentPreset);
  // The new latency is 0.001 x 48000 = 48 frames. The first notice reports it; the second finds
  // the same count and stays silent.
  rig.unit->settings.latencySeconds = 0.001;
  rig.unit->emit(kEventPropertyChange, kPropertyLatency);
  rig.unit->emit(kEventPropertyChange, kPropertyLatency);  // unchanged: no call
  rig.unit->emit(kEventPropertyChange, kPropertyTailTime);  // ignored
  // The ids change before the notice goes out, because the plug-in reads the new list while
  // handling it. The registrations for 10 and 20 are dropped and those for 30 are made.
  rig.unit->setParameterIds({30});
  rig.unit->settings.parameters.resize(1);
  rig.unit->emit(kEventPropertyChange, kPropertyParameterList);
  EXPECT_EQ(rig.callbacks.calls, (std::vector<std::string>{"param 20 0.500000 0", "param 20 0.125000 1",
                                                           "param 20 0.125000 2", "dirty", "rescanned", "dirty",
                                                           "latency", "rescanned"}));
  EXPECT_EQ(rig.plugin->latency(), 48u);
  expected = properties;
  for (uint32_t type : {0u, 1u, 2u}) expected.insert({type, 30});
  EXPECT_EQ(rig.record->listened, expected);

  // Without a listener nothing is registered or reported.
  Settings silent = settings;
  // The unit refuses to create a listener. The plug-in is still built and does without the
  // reports.
  silent.listenerStatus = -1;
  Rig quiet(silent);
  EXPECT_TRUE(quiet.record->listened.empty());
  quiet.unit->emit(kEventValueChange, 0, 1.0f);
  EXPECT_TRUE(quiet.callbacks.calls.empty());
}

TEST(AuState, SaveAndLoad) {
  Settings settings;
  settings.state = plist_new_dict();
  // The dictionary takes over the nodes set into it, so freeing the dictionary frees them too.
  plist_dict_set_item(settings.state, "preset", plist_new_string("Warm"));
  plist_dict_set_item(settings.state, "gain", plist_new_real(0.5));
  Rig rig(settings);
  std::vector<uint8_t> saved;
  ASSERT_TRUE(rig.plugin->saveState(saved, rig.error)) << rig.error;
  ASSERT_GE(saved.size(), 8u);
  EXPECT_EQ(std::string(saved.begin(), saved.begin() + 8), "bplist00");

  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    OSStatus accept;
    const char* error;
  };
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>preset</key>"
      "<string>Cold</string></dict></plist>";
  const std::string junk = "not a property list";
  // The first four rows must leave the state alone, three because the bytes do not parse and one
  // because the unit refuses good bytes. The accepted row stays last: the checks after the loop
  // read the "Cold" it leaves behind.
  const Row rows[] = {
      {"not a property list", std::vector<uint8_t>(junk.begin(), junk.end()), kStatusOk,
       "That state is not a property list."},
      {"no bytes", {}, kStatusOk, "That state is not a property list."},
      {"cut short", std::vector<uint8_t>(saved.begin(), saved.begin() + saved.size() / 2), kStatusOk,
       "That state is not a property list."},
      {"refused", saved, -50, "The Audio Unit did not accept that state (OSStatus -50)."},
      {"XML accepted", std::vector<uint8_t>(xml.begin(), xml.end()), kStatusOk, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    rig.unit->settings.acceptStateStatus = row.accept;
    std::vector<uint8_t> before, after;
    // Saved anew in each round, so the comparison afterwards covers this load alone; the
    // notifications are cleared for the same reason.
    ASSERT_TRUE(rig.plugin->saveState(before, rig.error));
    rig.record->notified.clear();
    std::string error;
    EXPECT_EQ(rig.plugin->loadState(row.bytes.data(), row.bytes.size(), error), *row.error == 0);
    EXPECT_EQ(error, row.error);
    if (*row.error) {
      ASSERT_TRUE(rig.plugin->saveState(after, rig.error));
      EXPECT_EQ(after, before);  // untouched
      EXPECT_TRUE(rig.record->notified.empty());
    } else {
      // One notice for all parameters, since a new state may have changed each of them.
      EXPECT_EQ(rig.record->notified, std::vector<uint32_t>{kAnyParameter});
    }
  }
  // The XML state is saved back as binary holding the new value.
  std::vector<uint8_t> again;
  ASSERT_TRUE(rig.plugin->saveState(again, rig.error));
  plist_t read = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(again.data()), uint32_t(again.size()), &read);
  ASSERT_NE(read, nullptr);
  uint64_t length = 0;
  const char* preset = plist_get_string_ptr(plist_dict_get_item(read, "preset"), &length);
  // The pointer leads into the parsed tree, so the text is copied into a string before plist_free.
  EXPECT_EQ(std::string(preset, length), "Cold");
  plist_free(read);
  // And the first state loads back as it was.
  rig.unit->settings.acceptStateStatus = kStatusOk;
  ASSERT_TRUE(rig.plugin->loadState(saved.data(), saved.size(), rig.error));
  std::vector<uint8_t> third;
  ASSERT_TRUE(rig.plugin->saveState(third, rig.error));
  // Saving, loading and saving again has to give the same bytes, not just an equal dictionary.
  EXPECT_EQ(third, saved);

  rig.unit->settings.stateStatus = kStatusInvalidProperty;
  std::string error;
  EXPECT_FALSE(rig.plugin->saveState(again, error));
  EXPECT_EQ(error, "The Audio Unit did not give its state (OSStatus -10879).");
  rig.unit->settings.stateStatus = kStatusOk;
  plist_free(rig.unit->settings.state);
  // A unit may answer with a good status and still give no dictionary. That also counts as a
  // failure, so the text below carries status 0.
  rig.unit->settings.state = nullptr;
  EXPECT_FALSE(rig.plugin->saveState(again, error));
  EXPECT_EQ(error, "The Audio Unit did not give its state (OSStatus 0).");
}

TEST(AuAra, FactoryAndBinding) {
  // Only the addresses are compared. They stand for objects that neither the plug-in nor the fake
  // looks into here.
  static int factory, extension, controller;
  Settings settings;
  settings.araStatus = kStatusOk;
  settings.araFactoryPointer = &factory;
  settings.araExtension = &extension;
  struct Row {
    const char* what;
    std::function<void(Settings&)> set;
    const void* factory;
  };
  const Row rows[] = {
      {"offered", [](Settings&) {}, &factory},
      {"not offered", [](Settings& s) { s.araStatus = kStatusInvalidProperty; }, nullptr},
      {"record of 12 bytes", [](Settings& s) { s.araFactorySize = 12; }, nullptr},
      {"magic changed", [](Settings& s) { s.araChangesMagic = true; }, nullptr},
  };
  for (const Row& row : rows) {
    Settings s = settings;
    row.set(s);
    Rig rig(s);
    EXPECT_EQ(rig.plugin->araFactory(), row.factory) << row.what;
  }
  Rig rig(settings);
  // A binding has to come before activation and works once. The two role masks, 7 and 3, are
  // unequal so that a swap would show.
  EXPECT_EQ(rig.plugin->bindAra(&controller, 7, 3), &extension);
  EXPECT_EQ(rig.unit->lastBinding.documentController, &controller);
  EXPECT_EQ(rig.unit->lastBinding.knownRoles, 7u);
  EXPECT_EQ(rig.unit->lastBinding.assignedRoles, 3u);
  EXPECT_EQ(rig.plugin->bindAra(&controller, 7, 3), nullptr);  // a second binding
  Rig active(settings);
  ASSERT_TRUE(active.activate());
  EXPECT_EQ(active.plugin->bindAra(&controller, 7, 3), nullptr);  // after activation
  Settings refusing = settings;
  refusing.araExtension = nullptr;
  Rig unbound(refusing);
  EXPECT_EQ(unbound.plugin->bindAra(&controller, 7, 3), nullptr);
  EXPECT_EQ(unbound.plugin->bindAra(&controller, 7, 3), nullptr);  // may be asked again: nothing was bound
}

TEST(AuEditor, Views) {
  int window = 0;
  // Kind 2 is the one for an NSView, the same number that editorApis offers.
  const NativeWindow parent{2, &window};
  struct Row {
    const char* what;
    std::function<void(Settings&)> set;
    uint32_t width, height;
    bool resizable;
    const char* error;
  };
  // A preferred size counts when both sides are given, with fractions cut off: 640.7 x 480.2
  // becomes 640 x 480. Otherwise the view's frame is used, and 400 x 300 when a side of that is
  // not positive, as with 500 x -1. Either mask bit, 0x2 or 0x10, makes the view resizable.
  const Row rows[] = {
      {"controller, zero frame", [](Settings& s) { s.viewControllerSize = 8; }, 400, 300, false, ""},
      {"controller, preferred size",
       [](Settings& s) {
         s.viewControllerSize = 8;
         s.viewWidth = 10;
         s.viewHeight = 10;
         s.preferredWidth = 640.7;
         s.preferredHeight = 480.2;
         s.viewMask = 0x2;
       },
       640, 480, true, ""},
      {"controller, half a preferred size",
       [](Settings& s) {
         s.viewControllerSize = 8;
         s.viewWidth = 320;
         s.viewHeight = 200;
         s.preferredWidth = 640;
         s.viewMask = 0x10;
       },
       320, 200, true, ""},
      {"factory", [](Settings& s) {
         s.cocoaSize = 16;
         s.viewWidth = 500;
         s.viewHeight = 250;
       },
       500, 250, false, ""},
      {"controller silent, factory", [](Settings& s) {
         s.viewControllerSize = 8;
         // The controller property is there but no controller comes, so the plug-in must go on to
         // the factory and not give up.
         s.answersViewController = false;
         s.cocoaSize = 16;
         s.viewWidth = 500;
         s.viewHeight = -1;
       },
       400, 300, false, ""},
      {"factory of another kind", [](Settings& s) {
         s.cocoaSize = 16;
         s.factoryConforms = false;
       },
       0, 0, false, "The Audio Unit did not give a view."},
      {"no view at all", [](Settings&) {}, 0, 0, false, "The Audio Unit did not give a view."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Settings settings;
    row.set(settings);
    Rig rig(settings, describedAs("aufx:Test:Zent", 0, true));
    EXPECT_EQ(rig.plugin->editorApis(), std::vector<int>{2});
    EditorSize size;
    std::string error;
    EXPECT_EQ(rig.plugin->openEditor(parent, size, error), *row.error == 0);
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(size.width, row.width);
    EXPECT_EQ(size.height, row.height);
    EXPECT_EQ(size.resizable, row.resizable);
  }
}

TEST(AuEditor, OpenResizeClose) {
  int window = 0;
  Settings settings;
  settings.viewControllerSize = 8;
  settings.viewWidth = 300;
  settings.viewHeight = 200;
  Rig rig(settings, describedAs("aufx:Test:Zent", 0, true));
  EditorSize size;
  std::string error;
  // Both refusals, a wrong kind and a null view, come before the unit's view is attached: the
  // event list further down starts with a single attach.
  EXPECT_FALSE(rig.plugin->openEditor({1, &window}, size, error));
  EXPECT_EQ(error, "An Audio Unit's view attaches only into an NSView.");
  EXPECT_FALSE(rig.plugin->openEditor({2, nullptr}, size, error));
  uint32_t w = 10, h = 10;
  EXPECT_FALSE(rig.plugin->resizeEditor(w, h));  // no view
  ASSERT_TRUE(rig.plugin->openEditor({2, &window}, size, error));
  EXPECT_EQ(rig.record->viewEvents, std::vector<std::string>{"attach"});
  // A second open answers with the open view's size.
  rig.unit->controllerView->width_ = 333;
  EditorSize again;
  ASSERT_TRUE(rig.plugin->openEditor({2, &window}, again, error));
  EXPECT_EQ(again.width, 333u);
  // The host's resize is not sent back; the unit's own is.
  w = 640;
  h = 480;
  EXPECT_TRUE(rig.plugin->resizeEditor(w, h));
  EXPECT_EQ(w, 640u);
  EXPECT_TRUE(rig.callbacks.calls.empty());
  // The view changes its own size, so the host is told, with fractions cut off. The host's own
  // resize above caused no such call, which would otherwise come back to it as a new request.
  rig.unit->controllerView->resizeItself(700.9, 500.5);
  EXPECT_EQ(rig.callbacks.calls, std::vector<std::string>{"resize 700x500"});
  rig.plugin->closeEditor();
  // Closing twice is allowed; the second call finds no view and does not detach again.
  rig.plugin->closeEditor();
  EXPECT_EQ(rig.record->viewEvents, (std::vector<std::string>{"attach", "detach"}));
  Rig plain({});
  EXPECT_TRUE(plain.plugin->editorApis().empty());
  EXPECT_FALSE(plain.plugin->hasEditor());
}

TEST(AuPlugin, DisposalUninitialisesAndDisposes) {
  Rig rig({});
  ASSERT_TRUE(rig.activate());
  fake::Unit* unit = rig.unit;
  EXPECT_TRUE(unit->initialised);
  rig.plugin.reset();
  // Read from the shared record, because the unit went with the plug-in and its pointer can no
  // longer be followed.
  EXPECT_EQ(rig.record->disposed, 1);
}

}  // namespace
}  // namespace zent::host::au
