// The measure, src, varispeed, fold and levels handlers run in process on
// jobs built here, with values worked by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/engine/jobs/job_builder.h"

namespace zent::engine::jobs {
namespace {

using test::makeAudio;
using test::makeJob;
using test::ProgressLog;
using test::TestArray;
using test::TestInput;

TestInput input(Audio audio) { return TestInput{std::move(audio), ""}; }

// Channel c holds (c + 1) * 0.001 * (i + 1). No sample is zero and the second channel is twice the
// first, so a shift, a gap or a swap of channels changes the values.
Audio ramp(int32_t rate, int32_t channels, size_t frames) {
  return makeAudio(rate, channels, frames, [](int c, size_t i) { return (c + 1) * 0.001 * (i + 1); });
}

// One job that must be refused before its work starts. The inputs are described by number, rate
// and channels, and the test builds them itself; the suites below share this type over five
// handlers.
struct Failure {
  const char* kind;
  const char* params;
  int inputs;         // inputs of 48 kHz stereo ramps
  int32_t inputRate;  // rate of those inputs
  int32_t channels;
  std::vector<TestArray> arrays;
  const char* error;
};

// Gives a failing row a readable label. The suites pass no name generator, so googletest numbers
// the rows and this text is what tells them apart.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.kind << ": " << f.error; }

class HandlerFailures : public ::testing::TestWithParam<Failure> {};

// The checks must all come before the first progress report, so the log has to stay empty. A
// handler that reports 0 on entry and checks afterwards would fail here even with the right
// sentence.
TEST_P(HandlerFailures, GiveTheirSentence) {
  const Failure& f = GetParam();
  std::vector<TestInput> inputs;
  for (int i = 0; i < f.inputs; ++i) inputs.push_back(input(ramp(f.inputRate, f.channels, 300)));
  ProgressLog log;
  const Job job = makeJob(f.kind, 48000, f.params, f.arrays, inputs, &log);
  JobOutput out;
  std::string error;
  EXPECT_FALSE(test::runHandler(job, out, error));
  EXPECT_EQ(error, f.error);
  EXPECT_TRUE(log.values.empty()) << "progress before the checks passed";
}

// One valid range, frames 0 to 10 at fold 0. The Levels rows leave out or replace one of the three
// to break a single rule at a time.
const TestArray kFrom{"peakFrom", "f64", {0}}, kTo{"peakTo", "f64", {10}}, kFold{"peakFold", "u8", {0}};

INSTANTIATE_TEST_SUITE_P(
    Measure, HandlerFailures,
    ::testing::Values(Failure{"measure", "", 0, 48000, 2, {}, "a measurement takes one input"},
                      Failure{"measure", "", 2, 48000, 2, {}, "a measurement takes one input"},
                      Failure{"measure", "", 1, 44100, 2, {}, "the input is at 44100 Hz, the job at 48000 Hz"},
                      Failure{"measure", R"({"energies":"yes"})", 1, 48000, 2, {},
                              "the job's energies is not true or false"}));

// The rates are compared as doubles: a from of 44100.5 is refused, though cutting it to an integer
// would give the input's 44100. In the last row, from matches the input, and to, 44100, differs
// from the job's 48000.
INSTANTIATE_TEST_SUITE_P(
    Src, HandlerFailures,
    ::testing::Values(
        Failure{"src", R"({"from":48000,"to":48000})", 2, 48000, 2, {}, "a rate conversion takes one input"},
        Failure{"src", R"({"to":48000})", 1, 44100, 2, {}, "the job has no from"},
        Failure{"src", R"({"from":44100})", 1, 44100, 2, {}, "the job has no to"},
        Failure{"src", R"({"from":"44100","to":48000})", 1, 44100, 2, {}, "the job's from is not a number"},
        Failure{"src", R"({"from":44100.5,"to":48000})", 1, 44100, 2, {},
                "the input is at 44100 Hz, not the rate the job converts from"},
        Failure{"src", R"({"from":44100,"to":44100})", 1, 44100, 2, {},
                "the job converts to another rate than its own"}));

// The offset may be left out, as the outLength rows show, but a null one is refused and not taken
// as missing. 4294967296 is 2^32, and 1e999 lies beyond a double's range; both get the sentence
// that 1.5 and -1 get.
INSTANTIATE_TEST_SUITE_P(
    Varispeed, HandlerFailures,
    ::testing::Values(
        Failure{"varispeed", R"({"ratio":1,"outLength":10})", 0, 48000, 2, {}, "varispeed takes one input"},
        Failure{"varispeed", R"({"outLength":10})", 1, 48000, 2, {}, "the job has no ratio"},
        Failure{"varispeed", R"({"ratio":1})", 1, 48000, 2, {}, "the job has no outLength"},
        Failure{"varispeed", R"({"ratio":1,"outLength":10,"offset":null})", 1, 48000, 2, {},
                "the job's offset is not a number"},
        Failure{"varispeed", R"({"ratio":1,"outLength":1.5})", 1, 48000, 2, {},
                "the job's outLength is not a whole number of samples a channel can hold"},
        Failure{"varispeed", R"({"ratio":1,"outLength":4294967296})", 1, 48000, 2, {},
                "the job's outLength is not a whole number of samples a channel can hold"},
        Failure{"varispeed", R"({"ratio":1,"outLength":-1})", 1, 48000, 2, {},
                "the job's outLength is not a whole number of samples a channel can hold"},
        Failure{"varispeed", R"({"ratio":1,"outLength":1e999})", 1, 48000, 2, {},
                "the job's outLength is not a whole number of samples a channel can hold"}));

// A missing fold and a wrongly spelt one share a sentence, and the match is case-sensitive. One
// and two channels are refused because the fold is for three or more.
INSTANTIATE_TEST_SUITE_P(
    Fold, HandlerFailures,
    ::testing::Values(Failure{"fold", R"({"fold":"mono"})", 2, 48000, 6, {}, "a fold takes one input"},
                      Failure{"fold", R"({"fold":1})", 1, 48000, 6, {}, "the job's fold is not a string"},
                      Failure{"fold", R"({"fold":"Mono"})", 1, 48000, 6, {}, "a fold is to mono or to stereo"},
                      Failure{"fold", "", 1, 48000, 6, {}, "a fold is to mono or to stereo"},
                      Failure{"fold", R"({"fold":"stereo"})", 1, 44100, 6, {},
                              "the input is at 44100 Hz, not the job's rate"},
                      Failure{"fold", R"({"fold":"stereo"})", 1, 48000, 2, {},
                              "only audio of more than two channels is folded"},
                      Failure{"fold", R"({"fold":"mono"})", 1, 48000, 1, {},
                              "only audio of more than two channels is folded"}));

// The limits sit just inside the refused values: 1000001 buckets is one too many, and a block of
// 16777217 is 2^24 + 1. The list rows cover a missing partner, an extra entry, and folds given
// without ranges. A fold must be a whole number, so 1.5 is refused and not rounded down to 1. Rows
// with a bad block also pass block ranges, and rows with a bad silent also ask for the signal,
// because without those the values are not looked at.
INSTANTIATE_TEST_SUITE_P(
    Levels, HandlerFailures,
    ::testing::Values(
        Failure{"levels", "", 2, 48000, 2, {}, "a measurement of levels takes one input"},
        Failure{"levels", "", 1, 44100, 2, {}, "the input is at 44100 Hz, the job at 48000 Hz"},
        Failure{"levels", R"({"signal":1})", 1, 48000, 2, {}, "the job's signal is not true or false"},
        Failure{"levels", R"({"signal":true,"silent":0})", 1, 48000, 2, {}, "the job's silent is not a level above zero"},
        Failure{"levels", R"({"signal":true,"silent":-1})", 1, 48000, 2, {},
                "the job's silent is not a level above zero"},
        Failure{"levels", R"({"signal":true})", 1, 48000, 2, {}, "the job's signal needs silent, a level above zero"},
        Failure{"levels", R"({"signal":true,"silent":1e999})", 1, 48000, 2, {},
                "the job's silent is not a level above zero"},
        Failure{"levels", R"({"overview":1000001})", 1, 48000, 2, {},
                "the job's overview is not a whole number of buckets from 0 to 1,000,000"},
        Failure{"levels", R"({"overview":2.5})", 1, 48000, 2, {},
                "the job's overview is not a whole number of buckets from 0 to 1,000,000"},
        Failure{"levels", R"({"overview":-1})", 1, 48000, 2, {},
                "the job's overview is not a whole number of buckets from 0 to 1,000,000"},
        Failure{"levels", R"({"block":"x"})", 1, 48000, 2, {}, "the job's block is not a number"},
        Failure{"levels", "", 1, 48000, 2, {kFrom, kFold}, "the job's peakFrom and peakTo are not two lists of one length"},
        Failure{"levels", "", 1, 48000, 2, {kFrom, {"peakTo", "f64", {1, 2}}, kFold},
                "the job's peakFrom and peakTo are not two lists of one length"},
        Failure{"levels", "", 1, 48000, 2, {{"blockTo", "f64", {1}}},
                "the job's blockFrom and blockTo are not two lists of one length"},
        Failure{"levels", "", 1, 48000, 2, {kFrom, kTo}, "the job's peakFold is not one fold for each range"},
        Failure{"levels", "", 1, 48000, 2, {kFold}, "the job's peakFold is not one fold for each range"},
        Failure{"levels", "", 1, 48000, 2, {kFrom, kTo, {"peakFold", "u8", {0, 1}}},
                "the job's peakFold is not one fold for each range"},
        Failure{"levels", "", 1, 48000, 2, {kFrom, kTo, {"peakFold", "u8", {4}}},
                "a range's fold is not one a mono track plays"},
        Failure{"levels", "", 1, 48000, 2, {kFrom, kTo, {"peakFold", "f32", {1.5}}},
                "a range's fold is not one a mono track plays"},
        Failure{"levels", R"({"block":0})", 1, 48000, 2, {{"blockFrom", "f64", {0}}, {"blockTo", "f64", {9}}},
                "the job's block is not a whole number of frames from 1"},
        Failure{"levels", R"({"block":16777217})", 1, 48000, 2, {{"blockFrom", "f64", {0}}, {"blockTo", "f64", {9}}},
                "the job's block is not a whole number of frames from 1"},
        Failure{"levels", R"({"block":2.5})", 1, 48000, 2, {{"blockFrom", "f64", {0}}, {"blockTo", "f64", {9}}},
                "the job's block is not a whole number of frames from 1"}));

// Parsing is itself part of the check, since a handler's result must be valid JSON. On failure the
// text and the parser's message are printed and whatever was parsed is returned, so the test goes
// on to its other checks.
JsonValue parsed(const std::string& text) {
  JsonValue v;
  std::string error;
  EXPECT_TRUE(parseJson(text.data(), text.size(), v, error)) << text << ": " << error;
  return v;
}

// A missing member records a failure and gives an empty list, without following the null pointer.
// The items' own kinds are not checked; their number field is read as it is.
std::vector<double> numbers(const JsonValue& object, const char* name) {
  std::vector<double> out;
  const JsonValue* v = jsonMember(object, name);
  EXPECT_TRUE(v && v->kind == JsonValue::Array) << name;
  if (v)
    for (const JsonValue& item : v->items) out.push_back(item.number);
  return out;
}

double number(const JsonValue& object, const char* name) {
  const JsonValue* v = jsonMember(object, name);
  EXPECT_TRUE(v && v->kind == JsonValue::Number) << name;
  // NAN equals nothing, itself included, so a comparison with a missing member fails too instead
  // of matching some default.
  return v ? v->number : NAN;
}

// Runs a handler that must succeed.
JobOutput run(const Job& job) {
  JobOutput out;
  std::string error;
  // EXPECT is needed because the function returns a value, which googletest's ASSERT macros do not
  // allow. After a failure the caller still gets the output, possibly empty, so callers assert
  // sizes before they index.
  EXPECT_TRUE(test::runHandler(job, out, error)) << error;
  return out;
}

TEST(MeasureJob, ResultShapesAndProgress) {
  // One second of tone at 997 Hz, the same in both channels. Its length sets the number of
  // energies expected below.
  const Audio tone = makeAudio(48000, 2, 48000, [](int, size_t i) { return 0.5 * std::sin(2 * M_PI * 997 * i / 48000.0); });
  ProgressLog log;
  JobOutput out = run(makeJob("measure", 48000, "", {}, {input(tone)}, &log));
  EXPECT_EQ(log.values, (std::vector<double>{0, 1}));
  JsonValue result = parsed(out.result);
  // Without the energies parameter the result has the loudness alone; energies set to false must
  // give the same.
  ASSERT_EQ(result.members.size(), 1u);
  const JsonValue* loudness = jsonMember(result, "loudness");
  ASSERT_TRUE(loudness);
  // A 0.5 sine near 1 kHz in both channels: -3.01 - 6.02 + 3.01 - 0.691 + K-weighting's ~+0.7 dB.
  EXPECT_NEAR(number(*loudness, "integrated"), -6.02, 0.1);
  EXPECT_NEAR(number(*loudness, "samplePeak"), -6.02, 0.01);
  // A measurement answers in its JSON result and leaves both output lists empty.
  EXPECT_TRUE(out.audio.channels.empty() && out.channels.empty());

  out = run(makeJob("measure", 48000, R"({"energies":false})", {}, {input(tone)}));
  EXPECT_EQ(parsed(out.result).members.size(), 1u);
  out = run(makeJob("measure", 48000, R"({"energies":true})", {}, {input(tone)}));
  result = parsed(out.result);
  ASSERT_EQ(result.members.size(), 2u);
  // Checked by position, so energies must come after loudness in the text.
  EXPECT_EQ(result.members[1].name, "energies");
  // One second gives ten values, one per 100 ms. The 50 ms input below is too short for one, so
  // its list is empty.
  EXPECT_EQ(numbers(result, "energies").size(), 10u);

  // Silence and a 50 ms input: minus infinity written as -1e999, energies empty.
  const Audio silence = makeAudio(48000, 1, 2400, [](int, size_t) { return 0.0; });
  out = run(makeJob("measure", 48000, R"({"energies":true})", {}, {input(silence)}));
  // JSON has no literal for infinity. -1e999 is valid number syntax beyond a double's range, which
  // is why the raw text is searched here and not a parsed value.
  EXPECT_NE(out.result.find("\"integrated\":-1e999"), std::string::npos) << out.result;
  EXPECT_NE(out.result.find(",\"energies\":[]}"), std::string::npos) << out.result;
}

TEST(SrcJob, LengthsAndEqualRates) {
  const Audio in = ramp(44100, 2, 48000);
  ProgressLog log;
  JobOutput out = run(makeJob("src", 48000, R"({"from":44100,"to":48000})", {}, {input(in)}, &log));
  ASSERT_EQ(out.audio.channels.size(), 2u);
  EXPECT_EQ(out.audio.rate, 48000);
  EXPECT_EQ(out.audio.channelMask, 0u);
  // ceil(48000 * 48000 / 44100 - 1e-9) = ceil(52244.898) = 52245.
  EXPECT_EQ(out.audio.frames(), 52245u);
  EXPECT_EQ(out.audio.channels[1].size(), 52245u);
  ASSERT_GE(log.values.size(), 2u);
  EXPECT_EQ(log.values.front(), 0);
  EXPECT_EQ(log.values.back(), 1);

  Audio same = ramp(48000, 2, 1000);
  // Sets a mask on the input so that the 0 expected at the end shows that the job drops it, even
  // when the rates are equal and nothing has to be converted.
  same.channelMask = 3;
  out = run(makeJob("src", 48000, R"({"from":48000,"to":48000})", {}, {input(same)}));
  ASSERT_EQ(out.audio.frames(), 1000u);
  // Steps of 111 give ten spot checks, from frame 0 to frame 999. At equal rates the samples come
  // back as they were, rounded to float.
  for (size_t i = 0; i < 1000; i += 111)
    EXPECT_EQ(out.audio.channels[1][i], static_cast<float>(same.channels[1][i])) << i;
  EXPECT_EQ(out.audio.channelMask, 0u);
}

TEST(VarispeedJob, OffsetsLengthsAndLabels) {
  // The input is at 44100 Hz and the job at 48000 Hz on purpose. Varispeed does not compare them:
  // the ratio alone sets the reading speed, and the output is labelled with the job's rate.
  const Audio in = ramp(44100, 2, 100);
  ProgressLog log;
  JobOutput out = run(makeJob("varispeed", 48000, R"({"ratio":1,"offset":10,"outLength":100})", {}, {input(in)}, &log));
  // One report at the start, one after each of the two channels, and a closing 1, which is why 1
  // appears twice.
  EXPECT_EQ(log.values, (std::vector<double>{0, 0.5, 1, 1}));
  EXPECT_EQ(out.audio.rate, 48000);
  ASSERT_EQ(out.audio.channels.size(), 2u);
  ASSERT_EQ(out.audio.frames(), 100u);
  for (size_t i = 0; i < 100; ++i) {
    // At ratio 1 output i reads source i + 10. Output 89 reads source 99, the last frame, and from
    // 90 on there is only silence.
    const double expected = i < 90 ? static_cast<float>(in.channels[1][i + 10]) : 0.0;
    EXPECT_EQ(out.audio.channels[1][i], expected) << i;
  }
  out = run(makeJob("varispeed", 48000, R"({"ratio":1,"offset":-10,"outLength":100})", {}, {input(in)}));
  for (size_t i = 0; i < 100; ++i) {
    // A negative offset starts before the source, so ten frames of silence come first and output
    // 10 holds source frame 0.
    const double expected = i < 10 ? 0.0 : static_cast<float>(in.channels[0][i - 10]);
    EXPECT_EQ(out.audio.channels[0][i], expected) << i;
  }
  out = run(makeJob("varispeed", 48000, R"({"ratio":2,"outLength":0})", {}, {input(in)}));
  // An outLength of 0 is allowed and keeps both channels, each empty.
  ASSERT_EQ(out.audio.channels.size(), 2u);
  EXPECT_EQ(out.audio.frames(), 0u);

  JobOutput refused;
  std::string error;
  // These pass the checks on presence, type and length, and are refused for their values: a
  // negative ratio, an infinite one, an infinite negative offset, and a ratio of 30000. 1e999 is
  // how infinity gets into the JSON.
  for (const char* params : {R"({"ratio":-1,"outLength":10})", R"({"ratio":1e999,"outLength":10})",
                             R"({"ratio":1,"outLength":10,"offset":-1e999})", R"({"ratio":30000,"outLength":10})"}) {
    EXPECT_FALSE(test::runHandler(makeJob("varispeed", 48000, params, {}, {input(in)}), refused, error)) << params;
    EXPECT_EQ(error, "varispeed cannot play at this ratio and offset") << params;
  }
}

// The outer list is channels and the inner one frames, so {{0.1}, {0.2}} is one frame of stereo.
// The channel mask keeps its default.
Audio channelsOf(const std::vector<std::vector<double>>& values) {
  Audio a;
  a.rate = 48000;
  a.channels = values;
  return a;
}

TEST(FoldJob, WeightsAndCopies) {
  const float k = 0.70710677f;
  // L R C LFE Ls Rs with distinct values; the LFE must not count.
  const Audio six = channelsOf({{0.1}, {0.2}, {0.4}, {0.9}, {0.05}, {-0.3}});
  JobOutput out = run(makeJob("fold", 48000, R"({"fold":"stereo"})", {}, {input(six)}));
  ASSERT_EQ(out.audio.channels.size(), 2u);
  // The brackets matter: float sums depend on their order, and the comparison is exact. Left is
  // 0.05 * 0.7071 + (0.1 + 0.4 * 0.7071), about 0.418; regrouping the terms may change the last
  // bit.
  EXPECT_EQ(out.audio.channels[0][0], 0.05f * k + (0.1f + 0.4f * k));
  EXPECT_EQ(out.audio.channels[1][0], -0.3f * k + (0.4f * k + 0.2f));
  out = run(makeJob("fold", 48000, R"({"fold":"mono"})", {}, {input(six)}));
  ASSERT_EQ(out.audio.channels.size(), 1u);
  // Unlike the stereo fold, this one sums in double and rounds to float once at the end. The
  // inputs are cut to float first. The value is about 0.2121 + 0.4 - 0.125 = 0.487.
  const double mono = 0.7071067811865476 * (double(0.1f) + double(0.2f)) + double(0.4f) + 0.5 * (double(0.05f) + double(-0.3f));
  EXPECT_EQ(out.audio.channels[0][0], static_cast<float>(mono));

  // Sound in the fourth channel alone must give plain silence in both folds, so a small leak
  // cannot hide behind other channels.
  const Audio lfeOnly = channelsOf({{0, 0}, {0, 0}, {0, 0}, {1, -1}, {0, 0}, {0, 0}});
  for (const char* fold : {R"({"fold":"mono"})", R"({"fold":"stereo"})"}) {
    out = run(makeJob("fold", 48000, fold, {}, {input(lfeOnly)}));
    for (const auto& channel : out.audio.channels) EXPECT_EQ(channel, (std::vector<double>{0, 0})) << fold;
  }

  // Ones in and ones out show that the four-channel weights add up to 1 for mono and for either
  // side of stereo.
  const Audio quadOnes = channelsOf({{1, 1}, {1, 1}, {1, 1}, {1, 1}});
  out = run(makeJob("fold", 48000, R"({"fold":"mono"})", {}, {input(quadOnes)}));
  EXPECT_EQ(out.audio.channels, (std::vector<std::vector<double>>{{1, 1}}));
  ProgressLog log;
  out = run(makeJob("fold", 48000, R"({"fold":"stereo"})", {}, {input(quadOnes)}, &log));
  EXPECT_EQ(out.audio.channels, (std::vector<std::vector<double>>{{1, 1}, {1, 1}}));
  EXPECT_EQ(log.values, (std::vector<double>{0, 1}));

  // With three channels there is no weighting: stereo keeps the first two as they are, mono keeps
  // the first, and the third is dropped.
  const Audio three = channelsOf({{0.5, 0.25}, {-0.5, 0.125}, {0.75, 0.75}});
  out = run(makeJob("fold", 48000, R"({"fold":"stereo"})", {}, {input(three)}));
  EXPECT_EQ(out.audio.channels, (std::vector<std::vector<double>>{{0.5, 0.25}, {-0.5, 0.125}}));
  out = run(makeJob("fold", 48000, R"({"fold":"mono"})", {}, {input(three)}));
  EXPECT_EQ(out.audio.channels, (std::vector<std::vector<double>>{{0.5, 0.25}}));
  EXPECT_EQ(out.audio.rate, 48000);
  EXPECT_EQ(out.audio.channelMask, 0u);
}

// A silent of -1 and a block of 0 would be refused if the signal or block ranges were asked for.
// Here nothing uses them, so the job succeeds with no members and no audio.
TEST(LevelsJob, NothingAskedGivesAnEmptyObject) {
  ProgressLog log;
  const JobOutput out =
      run(makeJob("levels", 48000, R"({"silent":-1,"block":0})", {}, {input(ramp(48000, 2, 10))}, &log));
  EXPECT_EQ(out.result, "{}");
  EXPECT_TRUE(out.audio.channels.empty());
  EXPECT_EQ(log.values, (std::vector<double>{0, 0.5, 1}));
}

TEST(LevelsJob, SignalSummaryOfOneSoundingWindow) {
  // 5000 frames: L silent but for 0.5 at frame 2100 (window 2), R silent.
  const Audio in = makeAudio(48000, 2, 5000, [](int c, size_t i) { return c == 0 && i == 2100 ? 0.5 : 0.0; });
  const JobOutput out = run(makeJob("levels", 48000, R"({"signal":true,"silent":0.1})", {}, {input(in)}));
  const JsonValue result = parsed(out.result);
  const JsonValue* s = jsonMember(result, "signal");
  ASSERT_TRUE(s);
  EXPECT_EQ(number(*s, "channels"), 2);
  EXPECT_EQ(number(*s, "frames"), 5000);
  EXPECT_EQ(number(*s, "peakL"), 0.5);
  EXPECT_EQ(number(*s, "peakR"), 0);
  // The difference is the largest gap between left and right, |0.5 - 0| at frame 2100.
  EXPECT_EQ(number(*s, "difference"), 0.5);
  // Windows are 1024 frames long, so frame 2100 falls in window 2, frames 2048 to 3071. Its peak
  // of 0.5 is above the silent level of 0.1; the other windows hold zeros.
  EXPECT_EQ(number(*s, "sounding"), 1);
  // The top lists are padded with the quiet windows' zeros, so one loud window still gives three
  // entries, the loudest first.
  EXPECT_EQ(numbers(*s, "topL"), (std::vector<double>{0.5, 0, 0}));
  EXPECT_EQ(numbers(*s, "topR"), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(numbers(*s, "topD"), (std::vector<double>{0.5, 0, 0}));
}

TEST(LevelsJob, TopListsKeepTheLoudestWindowsInOrder) {
  // Window w of L peaks at (w % 7) / 10; NaN and infinity are skipped.
  const size_t frames = 1024000;
  const Audio in = makeAudio(48000, 2, frames, [](int c, size_t i) {
    // Window 0 gets a NaN on the left and an infinity on the right. If either were counted, it
    // would show in peakL, peakR or the top lists.
    if (i == 5) return c == 0 ? std::nan("") : HUGE_VAL;
    return c == 0 && i % 1024 == 7 ? ((i / 1024) % 7) / 10.0 : 0.0;
  });
  const JobOutput out = run(makeJob("levels", 48000, R"({"signal":true,"silent":0.35})", {}, {input(in)}));
  const JsonValue result = parsed(out.result);
  const JsonValue* s = jsonMember(result, "signal");
  ASSERT_TRUE(s);
  // 1000 windows; windows with w % 7 of 4, 5 or 6 sound: 143 + 143 + 142.
  EXPECT_EQ(number(*s, "sounding"), 428);
  // 142 windows peak at 0.6, so the four places are all 0.6, a tie that must not be merged into
  // one entry. The values carry float rounding, hence 0.6f.
  EXPECT_EQ(numbers(*s, "topL"), (std::vector<double>{0.6f, 0.6f, 0.6f, 0.6f}));
  EXPECT_EQ(numbers(*s, "topR"), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(number(*s, "peakL"), static_cast<double>(0.6f));
  EXPECT_EQ(number(*s, "peakR"), 0);

  // This mono input gives a peak in peakL, taken without its sign, but no sounding windows and
  // empty top lists, although its samples lie above the silent level of 0.01.
  const Audio mono = makeAudio(48000, 1, 1000, [](int, size_t i) { return i == 3 ? -0.75 : 0.1; });
  const JsonValue monoResult =
      parsed(run(makeJob("levels", 48000, R"({"signal":true,"silent":0.01})", {}, {input(mono)})).result);
  const JsonValue* m = jsonMember(monoResult, "signal");
  ASSERT_TRUE(m);
  EXPECT_EQ(number(*m, "peakL"), 0.75);
  EXPECT_EQ(number(*m, "peakR"), 0);
  EXPECT_EQ(number(*m, "sounding"), 0);
  EXPECT_TRUE(numbers(*m, "topL").empty() && numbers(*m, "topD").empty());
}

TEST(LevelsJob, OverviewBuckets) {
  // Five frames in ten buckets: the first five buckets get a frame each and the rest are 0. Values
  // lose their sign, 3.0 is capped at 1, and NaN counts as 0.
  const Audio in = channelsOf({{0.1, -0.2, 3.0, NAN, -0.5}});
  const JsonValue result = parsed(run(makeJob("levels", 48000, R"({"overview":10})", {}, {input(in)})).result);
  EXPECT_EQ(numbers(result, "overview"),
            (std::vector<double>{0.1f, 0.2f, 1, 0, 0.5, 0, 0, 0, 0, 0}));
  // 20 frames in 2 buckets of 10: only frames 0 and 8 of each are read.
  const Audio spaced = makeAudio(48000, 2, 20, [](int c, size_t i) { return c == 1 && (i == 8 || i == 9) ? -0.25 * i / 8 : 0.0; });
  const JsonValue r2 = parsed(run(makeJob("levels", 48000, R"({"overview":2})", {}, {input(spaced)})).result);
  EXPECT_EQ(numbers(r2, "overview"), (std::vector<double>{0.25, 0}));
}

TEST(LevelsJob, RangePeaksForEveryFold) {
  // Two channels: a spike of 0.5 in L at 10 and -0.25 in R at 20, 0.75 in L at 21.
  const Audio stereo = makeAudio(48000, 2, 30, [](int c, size_t i) {
    if (c == 0) return i == 10 ? 0.5 : i == 21 ? 0.75 : 0.0;
    return i == 20 ? -0.25 : i == 10 ? 0.125 : 0.0;
  });
  // Range by range: four folds over one span, an end past the audio cut to its 30 frames, an empty
  // range and a NaN bound that both give 0, a start before the audio moved to frame 0, and a huge
  // end at fold 1, where frame 21 gives 0.75 / 2 = 0.375. In the first four, starts round down and
  // ends round up, but frame 21 stays out; its 0.75 would otherwise win.
  const std::vector<TestArray> arrays{{"peakFrom", "f64", {10.5, 10.5, 10.5, 10.5, 21, 5, NAN, -100, 0}},
                                      {"peakTo", "f64", {20.2, 20.2, 20.2, 20.2, 500, 5, 10, 10.1, 1e300}},
                                      {"peakFold", "u8", {0, 1, 2, 3, 0, 0, 0, 0, 1}}};
  const JsonValue result = parsed(run(makeJob("levels", 48000, "", arrays, {input(stereo)})).result);
  // [10.5, 20.2) reads frames 10 to 20; folded: 0.5 * 0.5 + 0.5 * 0.125 at frame 10.
  EXPECT_EQ(numbers(result, "peaks"), (std::vector<double>{0.5, 0.3125, 0.5, 0.25, 0.75, 0, 0, 0.5, 0.375}));

  const Audio six = channelsOf({{0.1}, {0.2}, {0.4}, {0.9}, {0.05}, {-0.3}});
  const Audio quad = channelsOf({{0.1}, {0.2}, {-0.4}, {-0.9}});
  const Audio five = channelsOf({{-0.1}, {0.2}, {0.4}, {0.9}, {0.05}});
  // A single frame measured at the four folds. The folds come as i32 here and as u8 above, so the
  // array's type must not matter.
  const std::vector<TestArray> one{{"peakFrom", "f64", {0, 0, 0, 0}},
                                   {"peakTo", "f64", {1, 1, 1, 1}},
                                   {"peakFold", "i32", {0, 1, 2, 3}}};
  const double sixFolded = static_cast<float>(0.7071067811865476 * (double(0.1f) + double(0.2f)) + double(0.4f) +
                                              0.5 * (double(0.05f) + double(-0.3f)));
  // Fold 0 takes the loudest channel and counts the fourth, 0.9, which the six-channel mono fold
  // leaves out. Folds 2 and 3 read the first and second channels.
  EXPECT_EQ(numbers(parsed(run(makeJob("levels", 48000, "", one, {input(six)})).result), "peaks"),
            (std::vector<double>{0.9f, sixFolded, 0.1f, 0.2f}));
  // The plain mean is 0.25 * (0.1 + 0.2 - 0.4 - 0.9) = -0.25. The peak is its size, and the
  // channels are summed with their signs before that is taken.
  const double quadFolded = std::fabs(static_cast<float>(0.25 * (double(0.1f) + double(0.2f) + double(-0.4f) + double(-0.9f))));
  EXPECT_EQ(numbers(parsed(run(makeJob("levels", 48000, "", one, {input(quad)})).result), "peaks"),
            (std::vector<double>{0.9f, quadFolded, 0.1f, 0.2f}));
  // Five channels have no mono weights either, so fold 1 reads the first channel, 0.1 without its
  // sign.
  EXPECT_EQ(numbers(parsed(run(makeJob("levels", 48000, "", one, {input(five)})).result), "peaks"),
            (std::vector<double>{0.9f, 0.1f, 0.1f, 0.2f}));
  const Audio mono = channelsOf({{-0.6}});
  EXPECT_EQ(numbers(parsed(run(makeJob("levels", 48000, "", one, {input(mono)})).result), "peaks"),
            (std::vector<double>{0.6f, 0.6f, 0.6f, 0.6f}));
}

TEST(LevelsJob, BlockPeaksBecomeTheAudio) {
  // The second channel is twice as loud as the first and negative, so the expected values show
  // that a block takes the loudest channel and drops the sign.
  const Audio in = makeAudio(48000, 2, 300, [](int c, size_t i) { return c == 1 ? -0.001 * i : 0.0005 * i; });
  const std::vector<TestArray> arrays{{"blockFrom", "f64", {0, 1000, 280}}, {"blockTo", "f64", {250, 1000, 1e9}}};
  const JobOutput out = run(makeJob("levels", 48000, R"({"block":100})", arrays, {input(in)}));
  // The counts tell a reader how to split the one output channel between the ranges: 250 frames in
  // blocks of 100 give 3, the last of them 50 frames long; an empty range gives 0; and 280 to 1e9
  // is cut at frame 300 and gives 1.
  EXPECT_EQ(numbers(parsed(out.result), "blocks"), (std::vector<double>{3, 0, 1}));
  ASSERT_EQ(out.audio.channels.size(), 1u);
  EXPECT_EQ(out.audio.rate, 48000);
  // Blocks [0,100), [100,200), [200,250), [280,300): the largest |R| of each.
  EXPECT_EQ(out.audio.channels[0],
            (std::vector<double>{0.099f, 0.199f, 0.249f, 0.299f}));

  const std::vector<TestArray> empty{{"blockFrom", "f64", {5}}, {"blockTo", "f64", {5}}};
  const JobOutput none = run(makeJob("levels", 48000, R"({"block":100})", empty, {input(in)}));
  EXPECT_EQ(none.result, "{\"blocks\":[0]}");
  // With no blocks there is no channel at all, where other cases have one channel holding every
  // peak. The count of 0 is still written for the range.
  EXPECT_TRUE(none.audio.channels.empty());
}

// Compares the whole text, so the order signal, overview, peaks, blocks and the spelling of the
// numbers are fixed. The block arrays are passed ahead of the peak arrays to show that the input's
// order has no effect.
TEST(LevelsJob, MembersInOrder) {
  const std::vector<TestArray> arrays{{"blockFrom", "f64", {0}}, {"blockTo", "f64", {4}},
                                      {"peakFrom", "f64", {0}},  {"peakTo", "f64", {4}},
                                      {"peakFold", "u8", {0}}};
  const JobOutput out = run(makeJob("levels", 48000, R"({"block":4,"overview":1,"signal":true,"silent":1})", arrays,
                                    {input(channelsOf({{0.5, 0, 0, 0}}))}));
  EXPECT_EQ(out.result,
            "{\"signal\":{\"channels\":1,\"frames\":4,\"peakL\":0.5,\"peakR\":0,\"difference\":0,\"sounding\":0,"
            "\"topL\":[],\"topR\":[],\"topD\":[]},\"overview\":[0.5],\"peaks\":[0.5],\"blocks\":[1]}");
}

}  // namespace
}  // namespace zent::engine::jobs
