// The decoding of "zent-tune"'s 87 parameters: rows and names, fallbacks,
// clamps, the revision switches, octave overrides, the edit ring, the
// latency rule, and the decoded filters against scipy.signal.butter.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/tune/main/geometry.h"
#include "engine/tune/main/settings.h"

namespace zent::tune::main {
namespace {

// NaN compares false with everything, so a plain min/max clamp can let it through. The cases below
// pin the value each parameter takes instead.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Finds a row's index by its name; the same index addresses the parameter's slot in the value
// array. An unknown name records a failure but still returns 0, so the test runs on with row 0
// changed and is reported as failed at the end.
int row(const std::string& name) {
  const auto rows = tuneParameterRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].name == name) return static_cast<int>(i);
  }
  ADD_FAILURE() << "no row " << name;
  return 0;
}

// Everything one call of decodeParameters writes or returns. decode() builds a new one each time,
// so no state passes from one decoding to the next.
struct Decoded {
  TuneSettings s;
  DecodedNotes notes;
  DecodedFilters filters;
  DecodeEvents events;
};

// One decoding, as after prepare, of the defaults with some values changed.
class Decoding : public ::testing::Test {
 protected:
  // The sample counts expected of the fixture's tests (874, 1296, 7380 and so on) hold for this
  // 48000 Hz geometry. TuneLatency builds its own geometry for each case.
  TuneGeometry g = mainGeometry(512, 48000);
  std::vector<double> values;

  // GoogleTest makes a new fixture object for each test, so values starts empty here and ends with
  // one entry per row, in row order.
  void SetUp() override {
    for (const auto& r : tuneParameterRows()) values.push_back(r.initial);
  }
  // Works on a copy of the defaults, so a change made for one case cannot leak into the next. If a
  // name is listed twice, the later value wins.
  Decoded decode(std::initializer_list<std::pair<const char*, double>> changes) {
    std::vector<double> v = values;
    for (const auto& [name, x] : changes) v[static_cast<size_t>(row(name))] = x;
    Decoded d;
    // The true marks a fresh start at input clock 0. Tests about what survives between decodings
    // call decodeParameters directly, with false and with the same settings, notes and filters
    // objects.
    d.events = decodeParameters(v.data(), g, true, 0, d.s, d.notes, d.filters);
    return d;
  }
};

TEST(TuneParameters, RowsInTableOrder) {
  const auto rows = tuneParameterRows();
  // This has to be an ASSERT: the cases below index rows up to 86, which would read out of bounds
  // in a shorter table.
  ASSERT_EQ(rows.size(), 87u);
  struct Case {
    const char* name;
    int index;
    double initial;
  };
  // A sample of rows spread over the table. Inserting or removing a row shifts every later index,
  // so the next sampled row after that place fails.
  for (const Case c : {Case{"key", 0, 0}, Case{"note0", 2, 0}, Case{"note11", 13, 0}, Case{"retune", 14, 20},
                       Case{"fcorr", 18, 1}, Case{"ref", 23, 440}, Case{"type", 25, 1}, Case{"tracking", 26, 0.5},
                       Case{"mode", 27, 1}, Case{"mix", 28, 1}, Case{"cvRate", 33, 5.5}, Case{"cvSwell", 36, 300},
                       Case{"cvShape", 40, 0}, Case{"oct1", 42, 0}, Case{"oct7", 48, 0}, Case{"breath", 49, 1},
                       Case{"engine", 52, 1}, Case{"studioLook", 55, 0.09}, Case{"midiNote", 59, -1},
                       Case{"cents0", 60, 0}, Case{"cents11", 71, 0}, Case{"hardStep", 72, 0},
                       Case{"vibMode", 73, 1}, Case{"chord", 76, -1}, Case{"runExempt", 78, 1},
                       Case{"polish", 79, 0.5}, Case{"voice", 81, -1}, Case{"tempo", 83, 120},
                       Case{"flavour", 86, 0}}) {
    EXPECT_EQ(row(c.name), c.index) << c.name;
    EXPECT_EQ(rows[static_cast<size_t>(c.index)].initial, c.initial) << c.name;
  }
  // The tests address values in two ways: decode() by name, others by writing v[param::k...]
  // directly. These checks tie the constants to the rows at three places, the last row included.
  EXPECT_EQ(param::kFlavour, 86);
  EXPECT_EQ(param::kHardStep, 72);
  EXPECT_EQ(param::kBreath, 49);
}

TEST_F(Decoding, Defaults) {
  const Decoded d = decode({});
  EXPECT_TRUE(d.events.restartAnalysis);
  EXPECT_TRUE(d.events.mixAtOnce);
  EXPECT_EQ(d.s.engine, 1);
  EXPECT_EQ(d.s.currentMode, 1);
  EXPECT_EQ(d.s.currentType, 1);
  EXPECT_EQ(d.s.latencySamples, 874);
  EXPECT_EQ(d.s.analysisDelay, 1296);
  // Alto/Tenor, 110..1000 Hz on 12 kHz.
  EXPECT_EQ(d.s.maxLag, 112);
  // At 12 kHz a 110 Hz voice has a period of 109.1 samples and a 1000 Hz voice one of 12, so the
  // lag bounds 112 and 11 reach slightly past the voice range at both ends.
  EXPECT_EQ(d.s.minLag, 11);
  EXPECT_DOUBLE_EQ(d.s.longestPeriod, 48000.0 / 110);
  // 336 is three times the longest lag of 112, and 512 is the next power of two that holds it.
  EXPECT_EQ(d.s.analysisWindow, 336);
  EXPECT_EQ(d.s.fftSize, 512);
  EXPECT_EQ(d.s.activeFftIndex, 1);
  EXPECT_EQ(d.s.retuneSeconds, 0.02);
  EXPECT_EQ(d.s.mixTarget, 1);
  EXPECT_EQ(d.s.referenceHz, 440);
  EXPECT_EQ(d.s.formantRatio, 1);
  EXPECT_EQ(d.s.formantCorrectOn, 1);
  // The threshold falls in a straight line as tracking rises: 0.85 at 0, 0.675 at the default 0.5,
  // and 0.5 at 1.
  EXPECT_EQ(d.s.clarityThreshold, 0.85 - 0.35 * 0.5);
  EXPECT_EQ(d.s.vibratoAmount, 1);
  EXPECT_EQ(d.s.vibModeOn, 1);
  EXPECT_EQ(d.s.hopAligned, 0);
  EXPECT_EQ(d.s.engine4Plus, 0);
  EXPECT_EQ(d.s.ringFirOn, 0);
  EXPECT_EQ(d.s.splitOn, 0);
  EXPECT_EQ(d.s.markLag, 0);
  EXPECT_EQ(d.s.consonantRatio, 1);
  EXPECT_EQ(d.s.breathAmount, 1);
  EXPECT_EQ(d.s.overshootAmount, 0);
  // At 120 beats a minute a beat lasts 0.5 s, and a quarter of it is 0.125 s.
  EXPECT_EQ(d.s.sixteenthSeconds, 0.125);
  EXPECT_EQ(d.s.windowMarksMax, 4);
  // The note number that a period of one sample would have. A period of P samples is then note
  // pitchOrigin - 12 * log2(P): at 440 Hz, P is 109.09 and the result is 69.
  EXPECT_NEAR(d.s.pitchOrigin, 69 + 12 * std::log2(48000.0 / 440), 1e-12);
  // Chromatic scale on C: every pitch class a target.
  for (int32_t state : d.notes.noteStates) EXPECT_EQ(state, 1);
  // -1 means no override for that MIDI note: its pitch class decides.
  for (int32_t state : d.notes.midiNoteStates) EXPECT_EQ(state, -1);
}

TEST_F(Decoding, RevisionAndStyles) {
  struct Case {
    double engine, hardStep, flavour;
    double decoded, effective;
  };
  // Engine values round half up (1.5 gives 2, 30.49 gives 30), and anything outside the range
  // falls back to 1 instead of to the nearest end, so 32 gives 1. Engine 31 is kept as decoded but
  // resolves to another effective revision: hardStep 3 gives 30 even with flavour 0; otherwise
  // flavour 0 gives 20, 1 gives 27, and 2 or more gives 30. In the last case 2.4 is too low for
  // the hardStep rule and 1.4 rounds to flavour 1, hence 27.
  for (const Case c : {Case{0, 0, 0, 1, 1}, Case{0.4, 0, 0, 1, 1}, Case{32, 0, 0, 1, 1}, Case{kNaN, 0, 0, 1, 1},
                       Case{-kInf, 0, 0, 1, 1}, Case{1.5, 0, 0, 2, 2}, Case{30.49, 0, 0, 30, 30},
                       Case{31, 3, 0, 31, 30}, Case{31, 2.5, 2, 31, 30}, Case{31, 0, 1, 31, 27},
                       Case{31, 0, 0, 31, 20}, Case{31, kNaN, kNaN, 31, 20}, Case{31, 0, 2, 31, 30},
                       Case{31, 0, 7, 31, 30}, Case{31, 2.4, 1.4, 31, 27}}) {
    const Decoded d = decode({{"engine", c.engine}, {"hardStep", c.hardStep}, {"flavour", c.flavour}});
    EXPECT_EQ(d.s.engine, c.decoded) << c.engine;
    EXPECT_EQ(d.s.effectiveEngine, c.effective) << c.engine << " " << c.hardStep << " " << c.flavour;
  }
  // Switches named after the first revision that enables them.
  struct Gate {
    double engine;
    double engine4Plus, engine5Plus, hopAligned, engine9Plus, onsetEnabled, engine11Plus, markLag;
  };
  // Switches are cumulative: once a revision turns one on, the later revisions listed keep it.
  // Engine 3 is the row below the first gate, with all of them off and markLag still 0.
  for (const Gate c : {Gate{3, 0, 0, 0, 0, 0, 0, 0}, Gate{4, 1, 0, 0, 0, 0, 0, 12}, Gate{5, 1, 1, 0, 0, 0, 0, 12},
                       Gate{6, 1, 1, 1, 0, 0, 0, 12}, Gate{9, 1, 1, 1, 1, 0, 0, 12},
                       Gate{11, 1, 1, 1, 1, 1, 1, 12}}) {
    const Decoded d = decode({{"engine", c.engine}});
    EXPECT_EQ(d.s.engine4Plus, c.engine4Plus) << c.engine;
    EXPECT_EQ(d.s.engine5Plus, c.engine5Plus) << c.engine;
    EXPECT_EQ(d.s.hopAligned, c.hopAligned) << c.engine;
    EXPECT_EQ(d.s.engine9Plus, c.engine9Plus) << c.engine;
    EXPECT_EQ(d.s.onsetEnabled, c.onsetEnabled) << c.engine;
    EXPECT_EQ(d.s.engine11Plus, c.engine11Plus) << c.engine;
    EXPECT_EQ(d.s.markLag, c.markLag) << c.engine;
  }
  // Hard-step styles: 0.5 below engine 9 is the hard style (step2); from 9
  // it needs 1.5, and 0.5..1.5 is the soft one (retune 3 ms, vibrato 0.3
  // without the vibrato mode).
  struct Style {
    double engine, hardStep;
    double step2, step3, step4, retune, vibrato;
  };
  // The same hardStep means different styles by engine: 3.5 is step4 at 30 but still step3 at 29,
  // and 0.5 does nothing at 4. With the default retune of 20 ms, step3's scaling by 0.15 gives 3
  // ms, the same number as the soft style's fixed value. The table cannot tell the two apart, so a
  // separate check uses 100 ms, which must give 15 ms.
  for (const Style c : {Style{5, 0.5, 1, 0, 0, 0, 0}, Style{4, 0.5, 0, 0, 0, 0.02, 1}, Style{9, 0.5, 0, 0, 0, 0.003, 1},
                        Style{9, 1.5, 1, 0, 0, 0, 0}, Style{26, 2.5, 0, 1, 0, 0.003, 1},
                        Style{30, 3.5, 0, 0, 1, 0.003, 1}, Style{29, 3.5, 0, 1, 0, 0.003, 1}}) {
    const Decoded d = decode({{"engine", c.engine}, {"hardStep", c.hardStep}});
    SCOPED_TRACE(testing::Message() << c.engine << " " << c.hardStep);
    EXPECT_EQ(d.s.step2, c.step2);
    EXPECT_EQ(d.s.step3, c.step3);
    EXPECT_EQ(d.s.step4, c.step4);
    EXPECT_DOUBLE_EQ(d.s.retuneSeconds, c.retune);
    EXPECT_EQ(d.s.vibratoAmount, c.vibrato);
  }
  // The third hard-step style (step3) scales a free retune; without vibrato
  // mode the soft style keeps 0.3.
  EXPECT_DOUBLE_EQ(decode({{"engine", 26}, {"hardStep", 2.5}, {"retune", 100}}).s.retuneSeconds, 0.015);
  // hardStep 1 lies in the soft range at engine 9. The table above leaves vibMode at its default
  // of 1 and so sees a vibrato of 1 there.
  EXPECT_EQ(decode({{"engine", 9}, {"hardStep", 1}, {"vibMode", 0}}).s.vibratoAmount, 0.3);
  // With no hard-step style chosen, switching the vibrato mode off does not limit the amount: the
  // 2 passes through.
  EXPECT_EQ(decode({{"engine", 8}, {"vibMode", 0}, {"vibrato", 2}}).s.vibratoAmount, 2);
}

TEST_F(Decoding, ClampsAndFallbacks) {
  struct Case {
    const char* name;
    double value;
    // A pointer to member lets one table check differently named fields. It works only while those
    // fields are double, which includes the whole-numbered ones such as currentType and
    // currentMode.
    double TuneSettings::*member;
    double expected;
  };
  // Expected values are in decoded units, so limits show up converted. Tempo 10 gives 0.75 s,
  // which is 15 / 20, so the floor is 20 beats a minute; 1000 gives 15 / 400. Transition 500 is
  // held at 300 ms, or 14400 samples. Detune 1200 is held at 100 cents and moves the reference
  // from 440 to about 466.16 Hz. Formant -24 is held at -12, ratio 0.5. Formant 0.0001 must give
  // exactly 1: the unsnapped ratio would be about 1.0000058, far outside the tolerance.
  const Case cases[] = {
      {"ref", 500, &TuneSettings::referenceHz, 480},
      {"ref", 300, &TuneSettings::referenceHz, 400},
      {"ref", kNaN, &TuneSettings::referenceHz, 440},
      {"transpose", 30, &TuneSettings::transposeSemitones, 24},
      {"transpose", -30, &TuneSettings::pitchShift, -24},
      {"fine", 250, &TuneSettings::pitchShift, 1},
      {"retune", kNaN, &TuneSettings::retuneSeconds, 0.02},
      {"retune", 5000, &TuneSettings::retuneSeconds, 1},
      {"retune", -4, &TuneSettings::retuneSeconds, 0},
      {"type", 7, &TuneSettings::currentType, 5},
      {"type", -3, &TuneSettings::currentType, 0},
      {"type", kNaN, &TuneSettings::currentType, 1},
      {"type", 2.5, &TuneSettings::currentType, 3},
      {"mode", kNaN, &TuneSettings::currentMode, 1},
      {"mode", 1.5, &TuneSettings::currentMode, 2},
      {"tempo", 10, &TuneSettings::sixteenthSeconds, 0.75},
      {"tempo", 120, &TuneSettings::sixteenthSeconds, 0.125},
      {"tempo", 1000, &TuneSettings::sixteenthSeconds, 0.0375},
      {"tempo", kNaN, &TuneSettings::sixteenthSeconds, 0.125},
      {"tracking", -1, &TuneSettings::clarityThreshold, 0.85},
      {"tracking", 2, &TuneSettings::clarityThreshold, 0.5},
      {"tracking", kNaN, &TuneSettings::clarityThreshold, 0.675},
      {"throat", -0.7, &TuneSettings::formantRatio, 2},
      {"formant", 12, &TuneSettings::formantRatio, 2},
      {"formant", 0.0001, &TuneSettings::formantRatio, 1},
      {"formant", -24, &TuneSettings::formantRatio, 0.5},
      {"mix", 3, &TuneSettings::mixTarget, 1},
      {"mix", -1, &TuneSettings::mixTarget, 0},
      {"mix", kNaN, &TuneSettings::mixTarget, 1},
      {"fcorr", kNaN, &TuneSettings::formantCorrectOn, 1},
      {"fcorr", 0.49, &TuneSettings::formantCorrectOn, 0},
      {"consonants", kNaN, &TuneSettings::consonantsOn, 0},
      {"consonants", 0.5, &TuneSettings::consonantsOn, 1},
      {"detune", 1200, &TuneSettings::referenceHz, 440 * std::pow(2.0, 100.0 / 1200)},
      {"cvSwell", 0, &TuneSettings::cvSwellRate, 1000},
      {"cvSwell", kNaN, &TuneSettings::cvSwellRate, 1 / 0.3},
      {"cvRate", 1, &TuneSettings::cvRateHz, 3},
      {"life", 1, &TuneSettings::lifeAmount, 0.29},
      {"transition", 500, &TuneSettings::transitionSamples, 0.3 * 48000},
      {"breath", kNaN, &TuneSettings::breathAmount, 1},
      {"cvShape", 3, &TuneSettings::cvShape, 0},  // below engine 26
      {"studioLook", 5, &TuneSettings::studioLook, 7380.0 / 48000},
      {"studioLook", kNaN, &TuneSettings::studioLook, 0.09},
      {"studioLook", -1, &TuneSettings::studioLook, 0},
  };
  for (const Case& c : cases) {
    // Each case changes one parameter, so the others stay at their defaults. The engine is
    // therefore 1 throughout, and that is why cvShape reads 0.
    const Decoded d = decode({{c.name, c.value}});
    EXPECT_NEAR(d.s.*c.member, c.expected, 1e-12) << c.name << " = " << c.value;
  }
  // The studio look-ahead is clamped to what the rings hold, in frames too.
  const Decoded look = decode({{"engine", 4}, {"studio", 1}, {"studioLook", 100}});
  // Engine 4 is the first revision where studio takes effect, so a lower one would leave the
  // latency untouched.
  EXPECT_DOUBLE_EQ(look.s.studioLook, 7380.0 / 48000);
  // 7380 / 64 is 115.3, and the fraction is dropped.
  EXPECT_EQ(look.s.lookAheadFrames, 115);  // 0.15375 s at 64 samples a frame
  EXPECT_LE(look.s.lookAheadFrames, 254);
  // Latency and analysis delay grow by the same 7380 samples, so the distance between them stays
  // 422 as in the defaults.
  EXPECT_EQ(look.s.latencySamples, 874 + 7380);
  EXPECT_EQ(look.s.analysisDelay, 1296 + 7380);
}

// Each octave value packs twelve base-4 digits, the lowest for C. Digit 0 leaves the note to its
// class (-1), 1 turns it on (1), 2 turns it off (0) and 3 leaves it as sung (2). The state is thus
// not the digit itself. Octave n starts at MIDI note 12 + 12 * n: 24 for "oct1", 48 for "oct3", 96
// for "oct7".
TEST_F(Decoding, OctaveOverrides) {
  auto states = [](const Decoded& d, int first, int count) {
    return std::vector<int32_t>(d.notes.midiNoteStates.begin() + first, d.notes.midiNoteStates.begin() + first + count);
  };
  // "oct1" = 1: digit 0 (C) forces MIDI note 24 on; 25..35 follow.
  const Decoded one = decode({{"engine", 26}, {"oct1", 1}});
  EXPECT_EQ(states(one, 24, 12), (std::vector<int32_t>{1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}));
  // 3 * 4^11: the last digit (B) gives state 2 to note 35.
  EXPECT_EQ(decode({{"engine", 26}, {"oct1", 3 * std::pow(4.0, 11)}}).notes.midiNoteStates[35], 2);
  // "oct3" = 513 = 1 + 2 * 4^4: note 48 on, note 52 off, from engine 26 only.
  const Decoded three = decode({{"engine", 26}, {"oct3", 513}});
  // Digit 4 belongs to note 48 + 4 = 52. The digits between are 0, so note 49 keeps -1.
  EXPECT_EQ(three.notes.midiNoteStates[48], 1);
  EXPECT_EQ(three.notes.midiNoteStates[52], 0);
  EXPECT_EQ(three.notes.midiNoteStates[49], -1);
  const Decoded old = decode({{"engine", 25}, {"oct3", 513}});
  for (int32_t s : old.notes.midiNoteStates) EXPECT_EQ(s, -1);
  // Out of range or negative: every digit 0.
  for (double v : {16777216.0, -5.0, kNaN, kInf}) {
    // 16777216 is 4^12, one more than twelve digits can hold. Such a value is dropped as a whole,
    // neither held at the maximum nor cut to its low digits.
    const Decoded d = decode({{"engine", 26}, {"oct1", v}});
    for (int32_t s : d.notes.midiNoteStates) EXPECT_EQ(s, -1) << v;
  }
  // 4^12 - 1 is the largest valid value. All its digits are 3, so the top note of the octave, 107,
  // gets state 2.
  EXPECT_EQ(decode({{"engine", 26}, {"oct7", 16777215}}).notes.midiNoteStates[96 + 11], 2);
  // No target at all from engine 26 (every class off, no digit forcing one
  // on, no MIDI): every class is left as sung.
  std::initializer_list<std::pair<const char*, double>> allOff = {
      {"engine", 26}, {"note0", 2}, {"note1", 2}, {"note2", 2}, {"note3", 2}, {"note4", 2},  {"note5", 2},
      {"note6", 2},   {"note7", 2}, {"note8", 2}, {"note9", 2}, {"note10", 2}, {"note11", 2}, {"oct2", 2}};
  const Decoded off = decode(allOff);
  // Here 2 as a note parameter means off, while 2 as a state means left as sung: the parameters
  // alone would have given state 0.
  for (int32_t s : off.notes.noteStates) EXPECT_EQ(s, 2);
  // "oct2" = 2 would by itself turn note 36 off. Every entry is -1 again, so the fallback clears
  // the octave overrides as well as the classes.
  for (int32_t s : off.notes.midiNoteStates) EXPECT_EQ(s, -1);
}

TEST_F(Decoding, TargetNotesAndOffNoteWeight) {
  // C major on C; the hard style from engine 28 makes off notes weighted
  // targets: flex 0.2 -> v = 0.125, weight 0.75.
  const Decoded d = decode({{"engine", 28}, {"hardStep", 1.5}, {"scale", 1}, {"flex", 0.2}});
  EXPECT_DOUBLE_EQ(d.s.offNoteWeight, 0.75);
  EXPECT_EQ(d.s.offNote29Plus, 0);
  const std::array<int32_t, 12> major{1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1};
  // noteStates keeps the scale as chosen, even though effectiveNotes below admits all twelve
  // classes. Code that needs to know whether a note belongs to the scale must read noteStates.
  EXPECT_EQ(d.notes.noteStates, major);
  for (size_t c = 0; c < 12; ++c) {
    EXPECT_EQ(d.notes.effectiveNotes[c], 1) << c;
    // The weight is added to the distance in semitones when a target is picked. With 0.75, a pitch
    // of 61.0 goes to C# (cost 0.75, against 1 for D), while 61.4 goes to D (0.6 against 1.15).
    EXPECT_EQ(d.notes.noteWeights[c], major[c] == 0 ? 0.75 : 0) << c;
  }
  // The same flex without a hard-step style changes nothing: off notes stay excluded and no class
  // carries a weight.
  const Decoded plain = decode({{"engine", 28}, {"scale", 1}, {"flex", 0.2}});
  EXPECT_EQ(plain.s.offNoteWeight, 0);
  EXPECT_EQ(plain.notes.effectiveNotes, major);
  for (double w : plain.notes.noteWeights) EXPECT_EQ(w, 0);
  // A flex below zero is held there and gives no weight, so off notes are not penalised.
  EXPECT_EQ(decode({{"engine", 28}, {"hardStep", 1.5}, {"flex", -1}}).s.offNoteWeight, 0);
  EXPECT_DOUBLE_EQ(decode({{"engine", 29}, {"hardStep", 1.5}, {"flex", 5}}).s.offNoteWeight, 0.5);
}

TEST_F(Decoding, EditRing) {
  // Below engine 4 nothing is recorded.
  EXPECT_EQ(decode({{"midiNote", 60}}).notes.editCount, 0);
  const Decoded d = decode({{"engine", 4}, {"midiNote", 200}, {"edited", 1}, {"voice", 3}, {"chord", 5}});
  EXPECT_EQ(d.notes.editCount, 1);
  // The MIDI note is clamped to 127, unlike a chord code out of range, which becomes -1.
  EXPECT_EQ(d.notes.editMidiNote[0], 127);
  EXPECT_EQ(d.notes.editEdited[0], 1);
  EXPECT_EQ(d.notes.editVoice[0], -1);  // voice from engine 12
  EXPECT_EQ(d.notes.editChord[0], -1);  // chords need "pro"
  // 431 is the last of the 432 chord codes and 432 the first invalid one, so the two sides of the
  // limit are tested in one decoding.
  const Decoded pro = decode({{"engine", 12}, {"pro", 1}, {"voice", 3}, {"chord", 431}, {"chordNext", 432}});
  EXPECT_EQ(pro.notes.editVoice[0], 3);
  EXPECT_EQ(pro.notes.editChord[0], 431);
  EXPECT_EQ(pro.notes.editChordNext[0], -1);
  // Unchanged values add no entry; a change is stamped with the input clock.
  TuneSettings s;
  DecodedNotes n;
  DecodedFilters f;
  // From here the same settings and notes pass through several calls, since the ring compares new
  // values with those of the call before.
  std::vector<double> v = values;
  v[param::kEngine] = 4;
  v[param::kMidiNote] = 60;
  // A fresh start records one entry even though nothing came before it, so the count is already 1
  // when the unchanged values arrive at clock 200.
  decodeParameters(v.data(), g, true, 100, s, n, f);
  decodeParameters(v.data(), g, false, 200, s, n, f);
  EXPECT_EQ(n.editCount, 1);
  v[param::kMidiNote] = 62;
  decodeParameters(v.data(), g, false, 300, s, n, f);
  EXPECT_EQ(n.editCount, 2);
  // The change lands in slot 1 with clock 300. An entry at 200 would have pushed it to slot 2.
  EXPECT_EQ(n.editTime[1], 300);
  EXPECT_EQ(n.editMidiNote[1], 62);
}

// The order of calls matters: every event is the difference between the new values and what the
// previous call left in s, n and f.
TEST_F(Decoding, ChangesAndEvents) {
  TuneSettings s;
  DecodedNotes n;
  DecodedFilters f;
  std::vector<double> v = values;
  v[param::kEngine] = 20;
  EXPECT_TRUE(decodeParameters(v.data(), g, true, 0, s, n, f).restartAnalysis);
  // Same values: nothing restarts.
  DecodeEvents e = decodeParameters(v.data(), g, false, 0, s, n, f);
  // The first call after a fresh start reports restartAnalysis and mixAtOnce; repeating the same
  // values must clear them.
  EXPECT_FALSE(e.restartAnalysis || e.engineChanged || e.mixAtOnce);
  // 20 -> 22 keeps the analysis and crosses 21.
  v[param::kEngine] = 22;
  e = decodeParameters(v.data(), g, false, 0, s, n, f);
  EXPECT_FALSE(e.restartAnalysis);
  EXPECT_TRUE(e.engineChanged);
  EXPECT_TRUE(e.crossed21);
  v[param::kEngine] = 23;
  e = decodeParameters(v.data(), g, false, 0, s, n, f);
  EXPECT_TRUE(e.engineChanged);
  // 22 and 23 both lie above 21, so the engine changes without crossing it.
  EXPECT_FALSE(e.crossed21);
  // Mode 1 -> 2 restarts and changes the latency at once.
  v[param::kMode] = 2;
  e = decodeParameters(v.data(), g, false, 0, s, n, f);
  EXPECT_TRUE(e.restartAnalysis);
  // The engine is 23 by now, and from engine 6 mode 2 runs at 32 samples without the "live32"
  // parameter.
  EXPECT_EQ(s.latencySamples, 32);
  EXPECT_EQ(s.live32Active, 1);
  EXPECT_EQ(s.liveFir, 1);
  EXPECT_EQ(s.ringFirHalf, 20);  // the middle low-pass on the live path
  // Studio on in mode 1 from engine 4: a latency change.
  v[param::kMode] = 1;
  // This call takes up the change from mode 2 back to 1, which would report a restart of its own.
  // Without it, the restart below could not be put down to studio.
  decodeParameters(v.data(), g, false, 0, s, n, f);
  v[param::kStudio] = 1;
  e = decodeParameters(v.data(), g, false, 0, s, n, f);
  EXPECT_TRUE(e.restartAnalysis);
  // 4320 is the default look-ahead of 0.09 s at 48000 Hz.
  EXPECT_EQ(s.latencySamples, 874 + 4320);
}

TEST_F(Decoding, FilterPaths) {
  // Engine 5 with formant correction: the ring FIR split, started edgeMin +
  // half behind the input clock.
  TuneSettings s;
  DecodedNotes n;
  DecodedFilters f;
  std::vector<double> v = values;
  v[param::kEngine] = 5;
  decodeParameters(v.data(), g, true, 1000, s, n, f);
  EXPECT_EQ(s.ringFirOn, 1);
  EXPECT_EQ(s.ringFirHalf, 24);
  // 1000 - 12 - 24 = 964: the filter reaches 24 samples to either side of its centre, so its start
  // lies that much further back.
  EXPECT_EQ(s.ringFirStart, 1000 - 12 - 24);
  EXPECT_EQ(s.splitOn, 0);
  // From engine 23 "tone" off picks the long low-pass; a later switch to the
  // short one restarts the FIR path.
  v[param::kEngine] = 23;
  decodeParameters(v.data(), g, false, 2000, s, n, f);
  EXPECT_EQ(s.toneOff, 1);
  EXPECT_EQ(s.ringFirHalf, 72);
  // The clock is 2000 here, but the change from half 24 to half 72 leaves the start at 964,
  // because the path was already running.
  EXPECT_EQ(s.ringFirStart, 1000 - 12 - 24);  // still on: kept
  EXPECT_EQ(s.outputShapingOn, 1);
  v[param::kTone] = 1;
  decodeParameters(v.data(), g, false, 3000, s, n, f);
  EXPECT_EQ(s.ringFirHalf, 24);
  // Going back to the shorter filter does move the start: 3000 - 36 = 2964.
  EXPECT_EQ(s.ringFirStart, 3000 - 12 - 24);
  EXPECT_EQ(s.outputShapingOn, 0);
  // Engine 4 with a formant shift: the IIR band split; its corner follows a
  // downward shift (ratio 0.5: 12 kHz).
  std::vector<double> w = values;
  w[param::kEngine] = 4;
  w[param::kFormant] = -12;
  TuneSettings t;
  decodeParameters(w.data(), g, true, 500, t, n, f);
  EXPECT_EQ(t.ringFirOn, 0);
  EXPECT_EQ(t.splitOn, 1);
  // Only the 12 samples come off here (500 - 12 = 488), as the IIR split has no filter half to
  // allow for.
  EXPECT_EQ(t.splitStart, 500 - 12);
  EXPECT_EQ(t.splitGain, 0.5);
  // Exact equality works because the expected coefficient comes from the same design function. One
  // coefficient is enough to show which corner was used.
  EXPECT_EQ(f.splitLow[0].b0, butterworthLowpass4(12000, 48000)[0].b0);
  // Consonants with formant correction off follow pitch and formant.
  w[param::kConsonants] = 1;
  w[param::kFcorr] = 0;
  w[param::kTranspose] = 24;
  decodeParameters(w.data(), g, false, 600, t, n, f);
  // 24 semitones up is a factor of 4 and the formant shift of -12 a factor of 0.5, so consonants
  // move by 2.
  EXPECT_DOUBLE_EQ(t.consonantRatio, 4 * 0.5);
  EXPECT_EQ(t.splitOn, 0);  // no formant correction, no split
}

TEST_F(Decoding, LowCut) {
  struct Case {
    double engine, pro, lowCut, type;
    double hz;
  };
  // Choice 1 follows the voice type: 0.7 times the 110 Hz lower end of type 1 is 77 Hz, and type 4
  // gets a lower corner. Choices 2 and 6 give the same type fixed corners. Choice 7 is past the
  // end and turns the filter off instead of being held at 6, and 0.4 rounds to 0, off. The filter
  // also needs both "pro" and engine 25, which the two cases with 24 and with pro 0 check.
  for (const Case c : {Case{25, 1, 1, 1, 77}, Case{25, 1, 2, 1, 60}, Case{25, 1, 6, 1, 150}, Case{25, 1, 7, 1, 0},
                       Case{25, 1, 0.4, 1, 0}, Case{24, 1, 2, 1, 0}, Case{25, 0, 2, 1, 0}, Case{25, 1, 1, 4, 22.4},
                       Case{25, 1, kNaN, 1, 0}}) {
    const Decoded d = decode({{"engine", c.engine}, {"pro", c.pro}, {"lowCut", c.lowCut}, {"type", c.type}});
    EXPECT_NEAR(d.s.lowCutHz, c.hz, 1e-12) << c.engine << " " << c.pro << " " << c.lowCut;
    EXPECT_EQ(d.s.lowCutOn, c.hz > 0 ? 1 : 0);
    // Every decoding here is a fresh start, so a filter that is on has also just started.
    EXPECT_EQ(d.events.lowCutStarted, c.hz > 0);
  }
}

// |H(e^jw)| of two sections in series.
double magnitude(const std::array<BiquadCoeffs, 2>& sections, double f, double rate) {
  // z1 is a delay of one sample at frequency f, and its square a delay of two.
  const std::complex<double> z1 = std::polar(1.0, -2 * std::numbers::pi * f / rate);
  const std::complex<double> z2 = z1 * z1;
  double m = 1;
  // The leading denominator coefficient is taken as 1, and a1 and a2 are added, not subtracted.
  // Coefficients stored with the opposite sign would give a different curve. The magnitude of a
  // product is the product of the magnitudes, so the sections can be multiplied one by one.
  for (const BiquadCoeffs& c : sections) m *= std::abs((c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2));
  return m;
}

// scipy.signal.butter(4, corner, kind, fs=48000, output='sos'), |H| at the
// frequencies below (sosfreqz).
TEST(TuneFilters, FourthOrderButterworthMatchesScipy) {
  const double freqs[9] = {30, 60, 100, 200, 1000, 3000, 6000, 9000, 15000};
  struct Case {
    bool high;
    double corner;
    double scipy[9];
  };
  // Each corner is also one of the test frequencies, where a Butterworth filter of any order gives
  // 1 / sqrt(2) = 0.7071067812.
  const Case cases[] = {
      {true, 100, {0.00809931334, 0.1285205098, 0.7071067812, 0.9980532438, 0.9999999951, 1, 1, 1, 1}},
      {true, 60, {0.06237732795, 0.7071067812, 0.9917068511, 0.9999672103, 0.9999999999, 1, 1, 1, 1}},
      {false, 6000, {1, 1, 1, 1, 0.9999998035, 0.998588926, 0.7071067812, 0.1460971879, 0.005867595001}},
      {false, 9000, {1, 1, 1, 1, 0.9999999957, 0.9999691608, 0.989270242, 0.7071067812, 0.03970070045}},
  };
  for (const Case& c : cases) {
    const auto sections = c.high ? butterworthHighpass4(c.corner, 48000) : butterworthLowpass4(c.corner, 48000);
    // The tolerance is relative, 5e-5 of the expected value, with a floor of 5e-8 for expected
    // values below 0.001. The smallest value in the tables is 0.005867595001, so the floor does
    // not come into play yet.
    for (size_t i = 0; i < 9; ++i) {
      // The divisors 1.0824 and 2.6132 are the Butterworth ones to 4 digits.
      EXPECT_NEAR(magnitude(sections, freqs[i], 48000), c.scipy[i], 5e-5 * std::max(c.scipy[i], 1e-3))
          << c.corner << " Hz at " << freqs[i];
    }
  }
}

TEST(TuneLatency, FollowsTheStoredValues) {
  struct Case {
    double rate;
    std::vector<std::pair<int, double>> values;
    int latency;
  };
  // Cases come in pairs around a revision limit. "live32" is ignored at engine 2 (128 samples) and
  // obeyed at 3 (32), while engine 6 needs no switch. Studio does nothing at engine 3 and adds
  // 4320 at 4. A look-ahead of 9 s is held at 7380 samples. NaN in mode and type falls back to the
  // defaults, hence 874 again.
  const Case cases[] = {
      {48000, {}, 874},
      {48000, {{param::kMode, 2}, {param::kEngine, 1}}, 128},
      {48000, {{param::kMode, 0}, {param::kType, 4}}, 1500},
      {44100, {}, 802},
      {48000, {{param::kMode, 2}, {param::kEngine, 6}}, 32},
      {48000, {{param::kMode, 2}, {param::kEngine, 3}, {param::kLive32, 1}}, 32},
      {48000, {{param::kMode, 2}, {param::kEngine, 2}, {param::kLive32, 1}}, 128},
      {48000, {{param::kEngine, 4}, {param::kStudio, 1}}, 874 + 4320},
      {48000, {{param::kEngine, 3}, {param::kStudio, 1}}, 874},
      {48000, {{param::kEngine, 4}, {param::kStudio, 1}, {param::kStudioLook, 9}}, 874 + 7380},
      {48000, {{param::kMode, kNaN}, {param::kType, kNaN}}, 874},
      {48000, {{param::kType, 0}}, 550},
  };
  for (const Case& c : cases) {
    const TuneGeometry g = mainGeometry(512, c.rate);
    std::vector<double> v;
    for (const auto& r : tuneParameterRows()) v.push_back(r.initial);
    for (const auto& [index, x] : c.values) v[static_cast<size_t>(index)] = x;
    // tuneLatencyOf works from the raw values alone, with no settings object. It must match what a
    // full decoding stores, so any change to a latency rule has to reach both; the check below
    // compares the decoded figure with the same number.
    EXPECT_EQ(tuneLatencyOf(v.data(), g), c.latency) << c.latency;
    TuneSettings s;
    DecodedNotes n;
    DecodedFilters f;
    decodeParameters(v.data(), g, true, 0, s, n, f);
    EXPECT_EQ(s.latencySamples, c.latency);
  }
}

}  // namespace
}  // namespace zent::tune::main
