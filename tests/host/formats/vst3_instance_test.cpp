// A VST3 instance in this process, over the project's test modules: the
// activation refusals, precision, restarts and their one callback, the
// plug-in's own edits and the queue's overflow, output changes reaching the
// session, notes in and out, the side-chain switch, and the state layout's
// checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "host/formats/vst3/vst3_plugin.h"
#include "tests/host/formats/vst3_fixture.h"
#include "tests/support/allocation_counter.h"

namespace zent::host::vst3 {
namespace {

// Loads test modules, makes short 32-bit process calls and compares samples, log lines, callbacks
// and error sentences exactly; the last test processes in 64 bits and the state layout test loads
// nothing. `run` refills the fixture's buffers and leaves the result in `out`, while `recorder`
// collects what the instance tells its host. `poke` makes a module act by itself, and work left
// for the main thread shows up once `onMainThread` is called. The order of poke, run and
// `onMainThread` is therefore part of what several tests check. Plug-ins are locals of the tests,
// so they are destroyed before the recorder they report to.
class Vst3InstanceTest : public ::testing::Test {
 protected:
  // One 32-bit call of `frames` frames: input 1 on the left, -2 on the right.
  void run(PluginInstance& plugin, uint32_t frames, const std::vector<ProcessEvent>& events = {}) {
    in[0].assign(frames, 1.0f);
    in[1].assign(frames, -2.0f);
    // Prefilled with -7, a value no test expects, so a sample left unwritten cannot pass for
    // silence or for passed-on input.
    out[0].assign(frames, -7.0f);
    out[1].assign(frames, -7.0f);
    const float* ins[2] = {in[0].data(), in[1].data()};
    float* outs[2] = {out[0].data(), out[1].data()};
    plugin.process32(Transport{}, events.data(), events.size(), ins, outs, frames, nullptr);
  }

  // For a parameter event `data` is the parameter's id. For MIDI it packs the status in the low
  // byte and the two data bytes above it: 0x91 | 60 << 8 | 100 << 16 is 0x643C91, and `value`
  // stays 0.
  static ProcessEvent event(uint32_t frame, uint16_t kind, uint32_t data, double value = 0) {
    ProcessEvent e;
    e.frame = frame;
    e.kind = kind;
    e.data = data;
    e.value = value;
    return e;
  }

  // Counts and lines add up over a test, so the tests clear them or compare differences where an
  // earlier step has already reported something.
  Recorder recorder;
  std::vector<float> in[2], out[2];
};

TEST_F(Vst3InstanceTest, ActivationRefusesBadRatesAndSizes) {
  std::string error;
  // Loaded through the format itself, because `loadVst3` hands back an instance that is already
  // active.
  auto gain = makeVst3Format()->load(testModule("Gain"), hexOf("ZENTTESTGAINVST3"), recorder, error);
  ASSERT_TRUE(gain) << error;
  // The largest block is 1048576 frames (2^20), so 1048577 is the first size refused. NaN needs a
  // case of its own, as a plain `rate <= 0` comparison is false for it.
  const struct {
    uint32_t frames;
    double rate;
  } cases[] = {{256, 0.0}, {256, -48000.0}, {256, std::numeric_limits<double>::quiet_NaN()}, {0, 48000.0},
               {1048577, 48000.0}};
  for (const auto& c : cases) {
    // Cleared so that the sentence of the case before cannot satisfy this one.
    error.clear();
    EXPECT_FALSE(gain->activate(c.frames, false, error, c.rate)) << c.frames << " " << c.rate;
    EXPECT_EQ(error, "Cannot process at that sample rate or block size.");
  }
  // Inactive: silence, and the plug-in is not called.
  run(*gain, 16);
  EXPECT_EQ(out[0], std::vector<float>(16, 0.0f));
  // The five refusals leave the instance usable: the largest size and a fractional rate still
  // activate it.
  EXPECT_TRUE(gain->activate(1048576, false, error, 44100.5)) << error;
}

TEST_F(Vst3InstanceTest, BusShapesAreAdaptedToStereoAndSaySo) {
  const std::string takes = "VST3: the plug-in takes ";
  // The plain shape halves its input, 1 to 0.5 and -2 to -1. The instruments give 0.125 whatever
  // the input is, and a mono output is heard on both sides. These values are exact in binary, so
  // the floats can be compared for equality.
  const struct {
    const char* cid;
    std::vector<std::pair<int, std::string>> lines;
    float left, right;  // of input 1 and -2
  } cases[] = {
      {"ZENTSHAPEPLAINIO", {}, 0.5f, -1.0f},
      {"ZENTSHAPEMONOIN!", {{0, takes + "1 in and 2 out; adapting to stereo."}}, -0.25f, 0.0f},  // (1 + -2) / 2 × 0.5
      {"ZENTSHAPEINSTRUM", {}, 0.125f, 0.125f},
      {"ZENTSHAPEMONOSYN", {{0, takes + "0 in and 1 out; adapting to stereo."}}, 0.125f, 0.125f},
      {"ZENTSHAPEQUADIO!", {{0, "VST3: the plug-in kept its own bus arrangement (neither stereo nor mono); adapting."}},
       0.5f, -1.0f},
      {"ZENTSHAPEMIDIFX!", {{1, "VST3: the plug-in has no main audio output; its input passes on."}}, 1.0f, -2.0f},
  };
  for (const auto& c : cases) {
    // The adaptation lines arrive while the plug-in loads, so the list is emptied before the load,
    // not before the call.
    recorder.lines.clear();
    auto plugin = loadVst3("Shapes", c.cid, recorder, 64);
    EXPECT_EQ(recorder.lines, c.lines) << c.cid;
    run(*plugin, 8);
    EXPECT_EQ(out[0], std::vector<float>(8, c.left)) << c.cid;
    EXPECT_EQ(out[1], std::vector<float>(8, c.right)) << c.cid;
  }
}

TEST_F(Vst3InstanceTest, TransportBecomesTheProcessContext) {
  auto plain = loadVst3("Shapes", "ZENTSHAPEPLAINIO", recorder, 64);
  // RTLD_NOLOAD gives a handle to the copy already in the process, so `plain` must be loaded
  // first. Were the module not resident, the result would be null instead of a second copy with
  // its own context.
  void* library = dlopen((testModule("Shapes") + "/Contents/x86_64-linux/Zent Test Shapes.so").c_str(),
                         RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  auto lastContext = reinterpret_cast<const ProcessContext* (*)()>(dlsym(library, "zentTestLastContext"));
  ASSERT_NE(lastContext, nullptr);
  const uint32_t valid = 0x22E00;
  // The project position comes from the beats, not from the sample position: 9.5 beats at 120 are
  // 9.5 × 0.5 s × 48000 = 228000, and 7 beats at 90 are 224000. The continuous time is the sample
  // position cut towards zero, 1000.7 to 1000 and -5.5 to -5. The bar start rounds down instead,
  // so beat -1 in 4/4 lies in the bar from -4.
  const struct {
    Transport transport;
    uint32_t state;
    double tempo;
    int32_t numerator, denominator;
    double bar;
    int64_t continuous, project;
  } cases[] = {
      // No tempo and no signature: 120 and 4/4; 9.5 beats lie in the bar from 8.
      {{1000.7, 0.0, 9.5, 1 | 4, 0, 0}, valid | ProcessContext::kPlaying | ProcessContext::kCycleActive, 120, 4, 4, 8.0,
       1000, 228000},
      // 6/8 at 90: bars of 3 quarter notes; recording without playing.
      {{-5.5, 90.0, 7.0, 2, 6, 8}, valid | ProcessContext::kRecording, 90, 6, 8, 6.0, -5, 224000},
      // Before the song's start the bar position counts down.
      {{0.0, 120.0, -1.0, 0, 4, 4}, valid, 120, 4, 4, -4.0, 0, -24000},
  };
  for (const auto& c : cases) {
    in[0].assign(4, 0.0f);
    in[1].assign(4, 0.0f);
    out[0].assign(4, 0.0f);
    out[1].assign(4, 0.0f);
    const float* ins[2] = {in[0].data(), in[1].data()};
    float* outs[2] = {out[0].data(), out[1].data()};
    plain->process32(c.transport, nullptr, 0, ins, outs, 4, nullptr);
    const ProcessContext& got = *lastContext();
    // The whole word is compared, so a flag too many fails just as a missing one does.
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.sampleRate, 48000.0);
    EXPECT_EQ(got.tempo, c.tempo);
    EXPECT_EQ(got.timeSigNumerator, c.numerator);
    EXPECT_EQ(got.timeSigDenominator, c.denominator);
    EXPECT_EQ(got.projectTimeMusic, c.transport.beats);
    EXPECT_EQ(got.barPositionMusic, c.bar);
    EXPECT_EQ(got.continousTimeSamples, c.continuous);
    EXPECT_EQ(got.projectTimeSamples, c.project);
  }
  // Gives back the reference taken by `dlopen`; the plug-in still holds the module through its
  // own.
  dlclose(library);
}

TEST_F(Vst3InstanceTest, WhatThePluginThrowsBecomesASentenceOrSilence) {
  std::string error;
  auto format = makeVst3Format();
  // Loading succeeds for this class; the exception comes from `activate`, which must turn it into
  // false and a sentence.
  auto onActive = format->load(testModule("Faults"), hexOf("ZENTTESTTHROWSON"), recorder, error);
  ASSERT_TRUE(onActive) << error;
  EXPECT_FALSE(onActive->activate(64, false, error, 48000.0));
  EXPECT_EQ(error, "The plug-in threw while activating.");
  run(*onActive, 8);  // inactive: silence
  EXPECT_EQ(out[0], std::vector<float>(8, 0.0f));

  auto inCalls = loadVst3("Faults", "ZENTTESTTHROWSIN", recorder, 64);
  // A throw inside the process call has no sentence to go to, so the -7 prefill must have been
  // replaced by zeros on both sides.
  run(*inCalls, 8);
  EXPECT_EQ(out[0], std::vector<float>(8, 0.0f));
  EXPECT_EQ(out[1], std::vector<float>(8, 0.0f));
  std::vector<uint8_t> state;
  EXPECT_FALSE(inCalls->saveState(state, error));
  EXPECT_EQ(error, "The plug-in threw while saving its state.");
  EXPECT_TRUE(inCalls->parameters().empty());
  // A well-formed state with two empty parts: the magic, version 1, then two 8-byte lengths of 0.
  // It passes the layout check, so the refusal comes from the plug-in and not from the parser.
  const uint8_t empty[] = {'Z', 'V', 'S', '3', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(inCalls->loadState(empty, sizeof empty, error));  // refused, then read back by a throwing getState
  // The sentence is about taking the state, although the read-back throws as well; the later
  // failure must not replace the first.
  EXPECT_EQ(error, "The plug-in threw while taking a state.");
}

// 64 bits need both the request and a class that takes them. A class limited to 32 bits still
// loads when 64 is asked for, and `uses64Bit` tells the caller which process call fits.
TEST_F(Vst3InstanceTest, PrecisionFollowsTheRequestAndWhatTheClassTakes) {
  const struct {
    const char* module;
    const char* cid;
    int asked;
    bool wide;
  } cases[] = {{"Gain", "ZENTTESTGAINVST3", 64, true},
               {"Gain", "ZENTTESTGAINVST3", 32, false},
               {"Faults", "ZENTTESTONLY32BT", 64, false}};
  for (const auto& c : cases) {
    auto plugin = loadVst3(c.module, c.cid, recorder, 64, c.asked);
    EXPECT_EQ(plugin->uses64Bit(), c.wide) << c.cid << " " << c.asked;
  }
}

// The gain gives input × 2 × value, so with 1 on the left 0.25 is heard as 0.5 and 0.75 as 1.5.
// Without the extra point at frame 9 the plug-in could ramp towards 0.75 from the start of the
// call.
TEST_F(Vst3InstanceTest, ParameterEventsHoldUntilTheirFrameAndLateOnesLandOnTheLastFrame) {
  auto gain = loadVst3("Gain", "ZENTTESTGAINVST3", recorder);
  // Cached 0.25, new 0.75 at frame 10: points (9, 0.25) and (10, 0.75), no ramp.
  run(*gain, 16, {event(10, kEventParameter, 1, 0.75)});
  for (uint32_t n = 0; n < 16; ++n) EXPECT_EQ(out[0][n], n < 10 ? 0.5f : 1.5f) << n;
  // An event past the call acts on its last frame; a NaN value counts as 0.
  run(*gain, 16, {event(900, kEventParameter, 1, std::nan(""))});
  // Frame 900 lies past a call of 16, so the change acts on frame 15 and frame 14 still plays the
  // 0.75 held over from the previous call.
  EXPECT_EQ(out[0][14], 1.5f);
  EXPECT_EQ(out[0][15], 0.0f);
  // Host changes are not reported back as changes.
  gain->onMainThread();
  EXPECT_TRUE(recorder.changes.empty());
}

TEST_F(Vst3InstanceTest, RestartsOutsideActivationOnlyAndOneCallbackForTwo) {
  auto restarter = loadVst3("Faults", "ZENTTESTRESTARTS", recorder);
  // The latency change reported from setupProcessing during activate is that activation's.
  EXPECT_EQ(recorder.mainThreadCallbacks.load(), 0);
  // Run although no callback was asked for, to show that nothing was left pending by the
  // activation.
  restarter->onMainThread();
  EXPECT_EQ(recorder.restarts.load(), 0);
  // Outside activate: two requests, one callback, one restart.
  poke("Faults", "restart", kLatencyChanged);
  poke("Faults", "restart", kIoChanged);
  // The second request finds one already waiting and adds no callback; `onMainThread` then serves
  // both with a single restart.
  EXPECT_EQ(recorder.mainThreadCallbacks.load(), 1);
  restarter->onMainThread();
  EXPECT_EQ(recorder.restarts.load(), 1);
  // The session's restart: deactivate and activate, which drops nothing new.
  restarter->deactivate();
  std::string error;
  ASSERT_TRUE(restarter->activate(256, false, error, 48000.0)) << error;
  restarter->onMainThread();
  // Activating again makes the plug-in report its latency change again, and that must not ask for
  // another restart, or the session would restart without end.
  EXPECT_EQ(recorder.restarts.load(), 1);
  // Flags table: parameter changes rescan at once; other bits do nothing.
  const struct {
    int32_t flags;
    int rescans, restarts;
  } cases[] = {{kParamTitlesChanged, 1, 0}, {kParamValuesChanged | kParamIDMappingChanged, 1, 0},
               {kMidiCCAssignmentChanged, 0, 0}, {kReloadComponent, 0, 1}, {kPrefetchableSupportChanged, 0, 1},
               {1 << 6, 0, 0}};
  for (const auto& c : cases) {
    // The counters carry on from the steps above and from the cases before, so the growth within
    // one case is compared.
    const int rescans = recorder.rescans, restarts = recorder.restarts;
    poke("Faults", "restart", c.flags);
    restarter->onMainThread();
    EXPECT_EQ(recorder.rescans - rescans, c.rescans) << c.flags;
    EXPECT_EQ(recorder.restarts - restarts, c.restarts) << c.flags;
  }
}

TEST_F(Vst3InstanceTest, TwentyThousandEditsKeepTheFirst16384AndWarnOnce) {
  auto gain = loadVst3("Gain", "ZENTTESTGAINVST3", recorder);
  recorder.keepChanges = false;
  poke("Gain", "edits", 20000);
  // The session hears of the edits that the queue to the audio side has no room for, so the count
  // is well above 16384.
  EXPECT_EQ(recorder.paramChanges.load(), 20002);  // begin, every edit, end
  // The call plays the last kept edit: number 16,383 (value 83 / 100), not a later one.
  run(*gain, 4);
  // Edit n carries (n mod 100) / 100. Had the last edit, 19,999, been kept, the value would be
  // 0.99 and the sample 1.98 instead of 1.66.
  EXPECT_EQ(out[0][0], float(1.0 * 2.0 * 0.83));
  // The call above emptied the queue, so this round overflows it afresh; the warning must still be
  // logged a single time.
  poke("Gain", "edits", 20000);
  run(*gain, 4);
  std::vector<std::pair<int, std::string>> warned;
  // Loading may log lines of its own, so those about dropped changes are picked out.
  for (const auto& line : recorder.lines) {
    if (line.second.find("too many") != std::string::npos) warned.push_back(line);
  }
  EXPECT_EQ(warned, (std::vector<std::pair<int, std::string>>{
                        {1, "VST3: too many parameter changes at once; some were dropped."}}));
}

TEST_F(Vst3InstanceTest, OutputChangesReachTheControllerAndTheSession) {
  auto gain = loadVst3("Gain", "ZENTTESTGAINVST3", recorder);
  poke("Gain", "output", 0.6);
  run(*gain, 8);
  // The audio call just asks for the main thread; the change reaches the recorder in
  // `onMainThread`.
  EXPECT_EQ(recorder.mainThreadCallbacks.load(), 1);
  gain->onMainThread();
  EXPECT_EQ(recorder.changes, (std::vector<Recorder::Change>{{1, 0.6, 0}}));
  EXPECT_EQ(gain->parameters().at(0).value, 0.6);
  // The plug-in's own edit goes to the audio side and is reported with its gestures.
  recorder.changes.clear();
  poke("Gain", "edits", 2);  // values 0 and 0.01
  // The third member tells a value (0) from the begin (1) and end (2) of a gesture. Both ends
  // carry 0.6, the value from before the edits, and the four reports arrive without
  // `onMainThread`.
  EXPECT_EQ(recorder.changes, (std::vector<Recorder::Change>{{1, 0.6, 1}, {1, 0.0, 0}, {1, 0.01, 0}, {1, 0.6, 2}}));
}

TEST_F(Vst3InstanceTest, NotesGoInAndComeBackOutMappedControllersMoveParameters) {
  auto split = loadVst3("Split", "ZENTTESTSPLITCMP", recorder);
  // Frame 40 is past the call of 16 and lands on frame 15. The events are not in frame order, yet
  // the note at frame 3 must come back at its own frame.
  run(*split, 16, {event(3, kEventMidi, 0x91 | 60 << 8 | 100 << 16), event(40, kEventMidi, 0xB0 | 7 << 8 | 0 << 16),
                   event(5, kEventMidi, 0x90 | 61 << 8 | 0 << 16)});
  MidiOutEvent got[4];
  // There is room for four events, so a count of 1 shows that the note-off produced no event.
  ASSERT_EQ(split->takeOutputEvents(got, 4), 1u);  // the velocity-0 note-on went in as a note-off
  EXPECT_EQ(got[0].frame, 3u);
  // The plug-in plays the note back 12 higher, 60 to 72, with channel, velocity and frame
  // unchanged.
  EXPECT_EQ(got[0].message, 0x91u | 72u << 8 | 100u << 16);
  // CC 7 at 0 on the call's last frame: level 0 there.
  EXPECT_EQ(out[0][14], 1.0f);
  EXPECT_EQ(out[0][15], 0.0f);
  split->onMainThread();
  // A parameter moved by a mapped controller is the host's doing, so it is not reported as the
  // plug-in's own change.
  EXPECT_TRUE(recorder.changes.empty());
  EXPECT_EQ(split->parameters().at(0).value, 0.0);  // the controller took the mapped value
}

TEST_F(Vst3InstanceTest, AComponentWithoutControllerPlaysWithNoParameters) {
  auto plugin = loadVst3("Shapes", "ZENTSHAPENOCTRL!", recorder, 64);
  EXPECT_TRUE(plugin->parameters().empty());
  EXPECT_FALSE(plugin->hasEditor());
  std::string text;
  EXPECT_FALSE(plugin->valueToText(1, 0.5, text));
  run(*plugin, 4, {event(2, kEventParameter, 1, 0.5)});  // the processor still takes the point
  // The processor starts at 0.25, heard as 0.5, and the point at frame 2 raises it to 0.5, heard
  // as 1.0; no controller is needed for that.
  EXPECT_EQ(out[0], (std::vector<float>{0.5f, 0.5f, 1.0f, 1.0f}));
  std::vector<uint8_t> state;
  std::string error;
  ASSERT_TRUE(plugin->saveState(state, error)) << error;
  // 24 bytes of magic, version and two lengths, and 8 bytes from the component.
  EXPECT_EQ(state.size(), 24u + 8u);  // K = 0
}

TEST_F(Vst3InstanceTest, TheHandlerReportsADirtyState) {
  auto gain = loadVst3("Gain", "ZENTTESTGAINVST3", recorder);
  poke("Gain", "dirty", 0);
  // Reported straight from the plug-in's call, without waiting for `onMainThread`.
  EXPECT_EQ(recorder.dirty.load(), 1);
}

// The result says whether a restart is needed. Gain answers false even to its first switch on;
// Split answers true when the setting differs from the one before, so a repeated `true` gives
// false.
TEST_F(Vst3InstanceTest, SidechainSwitchAsksForARestartOnlyWhenItChanges) {
  auto gain = loadVst3("Gain", "ZENTTESTGAINVST3", recorder);
  EXPECT_FALSE(gain->setSidechain(true));
  auto split = loadVst3("Split", "ZENTTESTSPLITCMP", recorder);
  EXPECT_TRUE(split->setSidechain(true));
  EXPECT_FALSE(split->setSidechain(true));
  EXPECT_TRUE(split->setSidechain(false));
}

TEST_F(Vst3InstanceTest, StateLayoutChecks) {
  // Builds magic, version, C, C bytes, K and K bytes, with the numbers little-endian, 24 + C + K
  // bytes in all. `storedK` is separate from `controllerBytes` so that the length written can
  // disagree with the bytes that follow.
  auto state = [](uint64_t c, uint64_t storedK, size_t controllerBytes, uint32_t version = 1) {
    std::vector<uint8_t> bytes = {'Z', 'V', 'S', '3'};
    for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(version >> (8 * k)));
    for (int k = 0; k < 8; ++k) bytes.push_back(uint8_t(c >> (8 * k)));
    bytes.resize(bytes.size() + c, 0xAB);
    for (int k = 0; k < 8; ++k) bytes.push_back(uint8_t(storedK >> (8 * k)));
    bytes.resize(bytes.size() + controllerBytes, 0xCD);
    return bytes;
  };
  auto cut = [](std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
  };
  // Changes the low byte of C at offset 8 and leaves the bytes after it alone, so the length no
  // longer matches them. This is enough for lengths below 256.
  auto withC = [](std::vector<uint8_t> bytes, uint8_t c) {
    bytes[8] = c;
    return bytes;
  };
  // The parts must fill the state exactly: a stored K of 2 before 3 bytes is refused just like one
  // of 4. `state(8, 0, 0)` has 16 bytes after its header of 16, so a C of 17 runs past the end,
  // and a C of 9 leaves 7 of the 8 bytes that K needs.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool good;
  } cases[] = {
      {"both parts", state(8, 3, 3), true},
      {"empty parts", state(0, 0, 0), true},
      {"15 bytes", cut(state(0, 0, 0), 15), false},
      {"version 0", state(8, 0, 0, 0), false},
      {"a stored K one short", state(8, 2, 3), false},
      {"a stored K past the end", state(8, 4, 3), false},
      {"C past the end", withC(state(8, 0, 0), 17), false},
      {"C leaving 7 bytes for K", withC(state(8, 0, 0), 9), false},
  };
  for (const auto& c : cases) {
    size_t at = 0, size = 0, controllerAt = 0, controllerSize = 0;
    EXPECT_EQ(parseVst3State(c.bytes.data(), c.bytes.size(), at, size, controllerAt, controllerSize), c.good)
        << c.what;
    if (c.good && c.bytes.size() == 43) {
      EXPECT_EQ(at, 16u);
      EXPECT_EQ(size, 8u);
      EXPECT_EQ(controllerAt, 32u);
      EXPECT_EQ(controllerSize, 3u);
    }
  }
}

TEST_F(Vst3InstanceTest, ProcessCallsAllocateNothing) {
  const struct {
    const char* module;
    const char* cid;
    uint32_t param;
  } cases[] = {{"Gain", "ZENTTESTGAINVST3", 1}, {"Split", "ZENTTESTSPLITCMP", 7}};
  for (const auto& c : cases) {
    auto plugin = loadVst3(c.module, c.cid, recorder, 128, 64);
    std::vector<double> left(128, 0.5), right(128, -0.5), outLeft(128), outRight(128);
    const double* ins[2] = {left.data(), right.data()};
    double* outs[2] = {outLeft.data(), outRight.data()};
    // A parameter change, a note and a controller together, so that the paths for the different
    // kinds of event are taken in each call.
    const std::vector<ProcessEvent> events = {event(3, kEventParameter, c.param, 0.3),
                                              event(5, kEventMidi, 0x90 | 64 << 8 | 90 << 16),
                                              event(7, kEventMidi, 0xB0 | 7 << 8 | 64 << 16)};
    MidiOutEvent midi[8];
    // One call before counting starts, so that anything set up on first use is not held against
    // the 10,000 that follow.
    plugin->process64(Transport{}, events.data(), events.size(), ins, outs, 128, nullptr);
    test::CountAllocations counted;
    for (int k = 0; k < 10000; ++k) {
      plugin->process64(Transport{}, events.data(), events.size(), ins, outs, 128, nullptr);
      // Taken in each round, so that output events do not pile up and reading them is covered by
      // the count too.
      plugin->takeOutputEvents(midi, 8);
    }
    EXPECT_EQ(counted.count(), 0) << c.cid;
  }
}

}  // namespace
}  // namespace zent::host::vst3
