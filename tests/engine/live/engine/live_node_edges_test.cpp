// Edges of the block path, in both precisions where both apply: the input
// stage on its 128-frame grid with every chunk's meter values kept, the
// listen duck, MIDI from an oversampled plug-in to the next one, MIDI
// commands reaching a track's plug-in, the tuner ring's rounding to single
// precision, and what one output stage hands the next.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/live/engine/block_stats.h"
#include "engine/live/engine/command_payloads.h"
#include "engine/live/engine/engine.h"
#include "engine/live/engine/live_engine.h"
#include "engine/registry/registry.h"

namespace zent::engine::live {
namespace {

constexpr int32_t kRate = 48000;

class Precisions : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Live, Precisions, ::testing::Values(32, 64));

LiveEngineOptions options(int32_t block, int32_t inputs = 0) {
  LiveEngineOptions o;
  o.block = block;
  o.threads = 1;
  o.ahead = 0;
  o.inputChannels = inputs;
  o.initialTransport.playing = 1;
  return o;
}

std::unique_ptr<LiveEngine> prepared(const Graph& g, int precision, const LiveEngineOptions& o,
                                     const std::vector<Source>* sources = nullptr,
                                     const std::vector<LiveTrackSetup>& setups = {}) {
  std::unique_ptr<LiveEngine> engine;
  makeLiveEngine(engine, precision);
  std::string error;
  EXPECT_TRUE(engine->prepare(g, sources, setups, o, error)) << error;
  return engine;
}

// The left output of `blocks` blocks; `input(k, i)` is device input sample
// i of block k (the same on every input channel).
template <typename Input>
std::vector<double> play(LiveEngine& engine, int32_t block, int32_t blocks, int32_t channels, Input input) {
  std::vector<std::vector<double>> planes(static_cast<size_t>(channels), std::vector<double>(static_cast<size_t>(block)));
  std::vector<const double*> pointers;
  for (const auto& p : planes) pointers.push_back(p.data());
  std::vector<double> left(static_cast<size_t>(block)), right(static_cast<size_t>(block)), out;
  for (int32_t k = 0; k < blocks; ++k) {
    for (auto& p : planes) {
      for (int32_t i = 0; i < block; ++i) p[static_cast<size_t>(i)] = input(k, i);
    }
    engine.process(channels > 0 ? pointers.data() : nullptr, left.data(), right.data());
    out.insert(out.end(), left.begin(), left.end());
  }
  return out;
}

// --- The input stage --------------------------------------------------------

// Stands in for "zent-pre": out = in x 3, and after each call one meter set
// {frames of the call, sample count so far}, replaced by the next call's
// (a processor keeps only its latest set).
class ChunkStage final : public dsp::Processor {
 public:
  ChunkStage() : dsp::Processor(std::span<const dsp::ParameterSpec>()) {}
  void prepare(int, double) override {}
  void process(const dsp::InputBus* inputs, int, double* const* outputs, int channels, int frames) override {
    for (int c = 0; c < channels; ++c) {
      for (int i = 0; i < frames; ++i) outputs[c][i] = 3.0 * inputs[0].channels[c][i];
    }
    seen += frames;
    set[0] = frames;
    set[1] = static_cast<double>(seen);
    fresh = true;
  }
  bool hasMeters() const override { return true; }
  int readMeters(double* out, int max) override {
    if (!fresh || max < 2) return 0;
    fresh = false;
    out[0] = set[0];
    out[1] = set[1];
    return 2;
  }
  int latency() const override { return 0; }

 private:
  int64_t seen = 0;
  double set[2] = {};
  bool fresh = false;
};

std::unique_ptr<dsp::Processor> chunkStage(const char* name, size_t length) {
  if (std::string(name, length) == "zent-pre") return std::make_unique<ChunkStage>();
  return dsp::createProcessor(name, length);
}

struct FactoryGuard {
  explicit FactoryGuard(LiveProcessorFactory f) { setLiveProcessorFactory(f); }
  ~FactoryGuard() { setLiveProcessorFactory(nullptr); }
};

Graph monitoredInput(bool stage, double gain) {
  Graph g;
  g.rate = kRate;
  g.tracks.resize(1);
  Track& t = g.tracks[0];
  t.fader = AutomatedValue(1.0);
  t.live.input = 0;
  t.live.channels = 2;
  t.live.monitor = true;
  t.live.gain = gain;
  t.live.hasStage = stage;
  return g;
}

double inputSample(int32_t k, int32_t i) { return 0.25 * std::sin(0.03 * (48 * k + i)); }

// Blocks of 48 frames cut the stage's calls on a 128-frame grid carried from
// block to block: 48 | 48 | 32 16 | 48 | 48 | 16 32. Every call's meter set
// reaches the meter history, and what the strip hears is the stage's output
// of the input times its gain.
TEST_P(Precisions, InputStageRunsOnTheGridAndKeepsEveryCallsMeters) {
  FactoryGuard seam(chunkStage);
  const std::unique_ptr<LiveEngine> staged = prepared(monitoredInput(true, 0.5), GetParam(), options(48, 2));
  const std::vector<double> heard = play(*staged, 48, 6, 2, inputSample);
  // The same input scaled by 1.5 with no stage.
  const std::unique_ptr<LiveEngine> plain = prepared(monitoredInput(false, 1.0), GetParam(), options(48, 2));
  const std::vector<double> expected = play(*plain, 48, 6, 2, [](int32_t k, int32_t i) { return 1.5 * inputSample(k, i); });
  ASSERT_EQ(heard.size(), expected.size());
  double energy = 0.0;
  for (size_t i = 0; i < heard.size(); ++i) {
    ASSERT_EQ(heard[i], expected[i]) << i;
    energy += heard[i] * heard[i];
  }
  EXPECT_GT(energy, 0.1);

  const MeterBoard& board = *staged->meterTable();
  const int32_t entry = board.find(0, -2, 0);
  ASSERT_GE(entry, 1);
  const MeterSource& source = board.sources[static_cast<size_t>(entry)];
  ASSERT_EQ(source.count, 8u);
  const double calls[8] = {48, 48, 32, 16, 48, 48, 16, 32};
  double total = 0.0;
  for (size_t n = 0; n < 8; ++n) {
    total += calls[n];
    EXPECT_EQ(source.slots[n][0], calls[n]) << n;
    EXPECT_EQ(source.slots[n][1], total) << n;
    EXPECT_TRUE(std::isnan(source.slots[n][2])) << n;
  }
}

// --- The listen duck --------------------------------------------------------

std::vector<Source> sines() {
  std::vector<Source> out;
  for (int s = 0; s < 2; ++s) {
    Audio a;
    a.rate = kRate;
    a.channels.assign(2, std::vector<double>(8192));
    for (int c = 0; c < 2; ++c) {
      for (size_t i = 0; i < 8192; ++i) {
        a.channels[static_cast<size_t>(c)][i] = 0.4 * std::sin(0.01 * (s + 1) * (c + 1) * static_cast<double>(i));
      }
    }
    out.emplace_back(std::move(a));
  }
  return out;
}

Track clipTrack(int32_t source, int32_t listen, double listening) {
  Track t;
  t.fader = AutomatedValue(1.0);
  t.listen = listen;
  t.listening = listening;
  Clip c;
  c.source = source;
  c.length = 8192;
  t.clips.push_back(c);
  return t;
}

Graph clips(int32_t listen, std::vector<Track> tracks) {
  Graph g;
  g.rate = kRate;
  g.listen = listen;
  g.tracks = std::move(tracks);
  return g;
}

// After-fader listening to track 0 ducks the whole main mix (a duck of 1):
// only track 0 is heard, as it sounds alone. With no track listened to, the
// main mix is what it is without a listen mode.
TEST_P(Precisions, ListenDuckLeavesOnlyTheListenedTracks) {
  const std::vector<Source> sources = sines();
  const int32_t blocks = 64;
  auto render = [&](const Graph& g) {
    const std::unique_ptr<LiveEngine> e = prepared(g, GetParam(), options(64), &sources);
    return play(*e, 64, blocks, 0, [](int32_t, int32_t) { return 0.0; });
  };
  for (int32_t mode : {1, 2}) {
    SCOPED_TRACE(mode);
    const std::vector<double> listened = render(clips(mode, {clipTrack(0, mode, 1.0), clipTrack(1, mode, 0.0)}));
    const std::vector<double> alone = render(clips(0, {clipTrack(0, 0, 0.0)}));
    const std::vector<double> neither = render(clips(mode, {clipTrack(0, mode, 0.0), clipTrack(1, mode, 0.0)}));
    const std::vector<double> both = render(clips(0, {clipTrack(0, 0, 0.0), clipTrack(1, 0, 0.0)}));
    ASSERT_EQ(listened.size(), alone.size());
    for (size_t i = 0; i < listened.size(); ++i) {
      ASSERT_EQ(listened[i], alone[i]) << i;
      ASSERT_EQ(neither[i], both[i]) << i;
    }
    EXPECT_NE(alone, both);
  }
}

// --- MIDI between plug-ins and from commands --------------------------------

// A plug-in stand-in that passes audio through, hands back fixed MIDI after
// each call (frames at its own rate), and keeps what it is given. Nothing
// allocates after `reserve`.
class MidiPlugin final : public Processor {
 public:
  MidiPlugin() {
    given.reserve(64);
    queued.reserve(64);
  }
  void prepare(int32_t, int32_t, double) override {}
  void process(const double* const* in, double* const* out, int32_t frames) override {
    for (int c = 0; c < 2; ++c) {
      if (in[c] != out[c]) std::memcpy(out[c], in[c], sizeof(double) * static_cast<size_t>(frames));
    }
    ++calls;
    lastFrames = frames;
  }
  int32_t takeMidiOut(const MidiOutEvent** events) override {
    *events = emit.data();
    return calls == 1 ? static_cast<int32_t>(emit.size()) : 0;
  }
  bool addMidi(uint32_t message, int32_t frame) override {
    given.push_back({frame, message});
    return true;
  }
  bool queueMidi(uint32_t message, int64_t length) override {
    queued.push_back({message, length});
    return true;
  }

  std::vector<MidiOutEvent> emit;
  std::vector<MidiOutEvent> given;
  std::vector<std::pair<uint32_t, int64_t>> queued;
  int32_t calls = 0;
  int32_t lastFrames = 0;
};

Insert plugin(bool instrument, int32_t oversample, int32_t latency) {
  Insert i;
  i.outboard = true;
  i.plugin.instrument = instrument;
  i.plugin.midi = !instrument;
  i.oversample = oversample;
  i.latency = latency;
  return i;
}

// A MIDI effect oversampled 4x hands its events (frames 8, 100 and 255 of
// its 256-frame call) to the instrument after it at 1x: frames 2, 25, 63.
TEST_P(Precisions, OversampledPluginMidiReachesTheNextAtItsRate) {
  Graph g;
  g.rate = kRate;
  g.tracks.resize(1);
  g.tracks[0].inserts = {plugin(false, 4, 88), plugin(true, 1, 0)};
  MidiPlugin effect, instrument;
  effect.emit = {{8, 0x403C90}, {100, 0x403E90}, {255, 0x404090}};
  std::vector<LiveTrackSetup> setups(1);
  setups[0].live = true;
  setups[0].insertProcessors = {&effect, &instrument};
  const std::unique_ptr<LiveEngine> e = prepared(g, GetParam(), options(64), nullptr, setups);
  play(*e, 64, 1, 0, [](int32_t, int32_t) { return 0.0; });
  EXPECT_EQ(effect.lastFrames, 256);
  ASSERT_EQ(instrument.given.size(), 3u);
  const int32_t frames[3] = {2, 25, 63};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(instrument.given[k].frame, frames[k]) << k;
    EXPECT_EQ(instrument.given[k].message, effect.emit[k].message) << k;
  }
}

// A "midi" command goes to the track's first plug-in that takes MIDI (a
// bypassed MIDI effect does not), not to a processor the session added.
TEST_P(Precisions, MidiCommandsReachTheTracksPluginTarget) {
  for (bool bypassed : {false, true}) {
    SCOPED_TRACE(bypassed);
    Graph g;
    g.rate = kRate;
    g.tracks.resize(1);
    g.tracks[0].inserts = {plugin(false, 1, 0), plugin(true, 1, 0)};
    g.tracks[0].inserts[0].plugin.bypass = bypassed;
    MidiPlugin effect, instrument, added;
    std::vector<LiveTrackSetup> setups(1);
    setups[0].live = true;
    setups[0].insertProcessors = {&effect, &instrument};
    setups[0].extraProcessors = {&added};
    const std::unique_ptr<LiveEngine> e = prepared(g, GetParam(), options(64), nullptr, setups);
    ASSERT_TRUE(e->pushCommand(makeMidi({.track = 0, .message = 0x403C90, .length = 480})));
    play(*e, 64, 2, 0, [](int32_t, int32_t) { return 0.0; });
    const MidiPlugin& target = bypassed ? instrument : effect;
    ASSERT_EQ(target.queued.size(), 1u);
    EXPECT_EQ(target.queued[0], (std::pair<uint32_t, int64_t>{0x403C90u, 480}));
    EXPECT_TRUE((bypassed ? effect : instrument).queued.empty());
    EXPECT_TRUE(added.queued.empty());
    MidiReport report;
    ASSERT_TRUE(e->takeReport(report));
    EXPECT_EQ(report.track, 0);
    EXPECT_EQ(report.message, 0x403C90u);
  }
}

// --- Insert costs -------------------------------------------------------------

// An outboard insert that takes at least `micros` per call.
class Busy final : public Processor {
 public:
  explicit Busy(int64_t micros) : micros(micros) {}
  void prepare(int32_t, int32_t, double) override {}
  void process(const double* const* in, double* const* out, int32_t frames) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    for (int c = 0; c < 2; ++c) {
      if (in[c] != out[c]) std::memcpy(out[c], in[c], sizeof(double) * static_cast<size_t>(frames));
    }
    while (std::chrono::steady_clock::now() < until) {
    }
  }

 private:
  int64_t micros;
};

// Each insert's cost figure starts at its estimate (-1 without one) and,
// while the transport plays, rises to the time per block the insert took
// over a statistics window; it never falls, and stopped blocks leave it.
TEST_P(Precisions, InsertCostsRiseToWhatTheInsertsTookWhilePlaying) {
  Insert outboard;
  outboard.outboard = true;
  Graph g;
  g.rate = kRate;
  g.tracks.resize(2);
  g.tracks[0].inserts = {outboard, outboard, outboard};
  g.tracks[1].inserts = {outboard};
  for (bool playing : {true, false}) {
    SCOPED_TRACE(playing);
    Busy slow(300), idle(0), unmeasured(0), other(0);
    std::vector<LiveTrackSetup> setups(2);
    setups[0].insertProcessors = {&slow, &idle, &unmeasured};
    setups[1].insertProcessors = {&other};
    LiveEngineOptions o = options(256);
    o.initialTransport.playing = playing ? 1 : 0;
    o.insertCostEstimates = {{1.0f, 5000.0f, std::numeric_limits<float>::quiet_NaN()}, {-3.0f}};
    const std::unique_ptr<LiveEngine> e = prepared(g, GetParam(), o, nullptr, setups);
    EXPECT_EQ(e->insertPeakCosts(), (std::vector<std::vector<float>>{{1.0f, 5000.0f, -1.0f}, {-1.0f}}));
    play(*e, 256, 10, 0, [](int32_t, int32_t) { return 0.0; });  // one statistics window
    const std::vector<std::vector<float>> costs = e->insertPeakCosts();
    if (playing) {
      EXPECT_GE(costs[0][0], 300.0f);
      EXPECT_EQ(costs[0][1], 5000.0f);
      EXPECT_GE(costs[0][2], 0.0f);
      EXPECT_GE(costs[1][0], 0.0f);
    } else {
      EXPECT_EQ(costs, (std::vector<std::vector<float>>{{1.0f, 5000.0f, -1.0f}, {-1.0f}}));
    }
  }
}

// --- Rounding at the single-precision edges ---------------------------------

// The tuner hears the track at its insert; its ring holds single precision:
// 1e-40 becomes 0, +-1e39 infinities, a NaN stays a NaN, and a value exact in
// single precision arrives unchanged.
TEST_P(Precisions, TunerRingRoundsToSinglePrecision) {
  Graph g = monitoredInput(false, 1.0);
  Insert tuner;
  tuner.stage.processor = "zent-tuner";
  g.tracks[0].inserts = {tuner};
  const std::unique_ptr<LiveEngine> e = prepared(g, GetParam(), options(64, 2));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double exact = static_cast<double>(0.1f);
  const double values[6] = {1e-40, 1e39, -1e39, nan, exact, -3.0e38};
  play(*e, 64, 1, 2, [&](int32_t, int32_t i) { return i < 6 ? values[i] : 0.0; });
  const MeterBoard& board = *e->meterTable();
  ASSERT_EQ(board.tuners.size(), 1u);
  const TunerTap& tap = board.tuners[0];
  ASSERT_EQ(tap.written, 64u);
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(tap.ring[0], 0.0f);
  EXPECT_FALSE(std::signbit(tap.ring[0]));
  EXPECT_EQ(tap.ring[1], inf);
  EXPECT_EQ(tap.ring[2], -inf);
  EXPECT_TRUE(std::isnan(tap.ring[3]));
  EXPECT_EQ(tap.ring[4], 0.1f);
  EXPECT_EQ(tap.ring[5], static_cast<float>(-3.0e38));
  EXPECT_EQ(tap.ring[6], 0.0f);
}

// An output stage that puts out 1 + 2^-30 whatever it is given, and one
// that keeps the first sample it is given and passes its input on.
class Nudge final : public dsp::Processor {
 public:
  Nudge() : dsp::Processor(std::span<const dsp::ParameterSpec>()) {}
  void prepare(int, double) override {}
  void process(const dsp::InputBus*, int, double* const* outputs, int channels, int frames) override {
    for (int c = 0; c < channels; ++c) {
      for (int i = 0; i < frames; ++i) outputs[c][i] = 1.0 + std::ldexp(1.0, -30);
    }
  }
  int latency() const override { return 0; }
};

class FirstSample final : public dsp::Processor {
 public:
  FirstSample() : dsp::Processor(std::span<const dsp::ParameterSpec>()) {}
  void prepare(int, double) override {}
  void process(const dsp::InputBus* inputs, int, double* const* outputs, int channels, int frames) override {
    if (first != first) first = inputs[0].channels[0][0];
    for (int c = 0; c < channels; ++c) {
      for (int i = 0; i < frames; ++i) outputs[c][i] = inputs[0].channels[c][i];
    }
  }
  int latency() const override { return 0; }
  double first = std::numeric_limits<double>::quiet_NaN();
};

// The 64-bit engine hands 1 + 2^-30 from one output stage to the next and
// out; the 32-bit engine rounds each stage's output to single precision, so
// the next stage and the output get 1.
TEST_P(Precisions, OutputStagesHandOnTheEnginesPrecision) {
  Graph g;
  g.rate = kRate;
  for (int k = 0; k < 2; ++k) {
    Stage align;
    align.processor = "zent-align";
    align.params = {StageParam{"samples", 1.0}};
    g.outputStages.push_back(align);
  }
  const std::unique_ptr<LiveEngine> e = prepared(g, GetParam(), options(64));
  MasterChain& chain = GetParam() == 32 ? static_cast<Engine<float>&>(*e).masterStages()
                                        : static_cast<Engine<double>&>(*e).masterStages();
  ASSERT_EQ(chain.processors.size(), 2u);
  chain.processors[0] = std::make_unique<Nudge>();
  chain.processors[1] = std::make_unique<FirstSample>();
  const FirstSample& spy = static_cast<const FirstSample&>(*chain.processors[1]);
  const std::vector<double> out = play(*e, 64, 1, 0, [](int32_t, int32_t) { return 0.0; });
  const double expected = GetParam() == 32 ? 1.0 : 1.0 + std::ldexp(1.0, -30);
  EXPECT_EQ(spy.first, expected);
  EXPECT_EQ(out[0], expected);
  EXPECT_EQ(out[63], expected);
}

}  // namespace
}  // namespace zent::engine::live
