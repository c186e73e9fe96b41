// "transcode" through `zent-engine job`: Opus and AAC previews keep the
// master's timing, tone and level; Opus packet and byte counts against the
// bit rate and opusenc; the probe; every refusal; no temporary file left.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "engine/foundations/audio/wav_writer.h"
#include "shared/audio/audio_read.h"
#include "tests/engine/jobs/job_builder.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine::jobs {
namespace {

using test::CommandRun;

// libopus at 48 kHz: 2.5 ms of analysis plus 4 ms of delay compensation.
constexpr size_t kOpusLookahead = 312;
// A whole number of hertz, so a second of samples holds whole cycles at each rate used here and
// toneAmplitude picks up nothing from cut-off ends.
constexpr double kTone = 1000.0;

// A 1 kHz tone of 0.3 over quiet noise (so lags are unambiguous); the right
// channel's noise differs from the left's.
Audio master(int32_t rate, int32_t channels, size_t frames) {
  // The seed is fixed and the state lives only for this call, so two calls with the same arguments
  // give the same samples. The generator relies on unsigned arithmetic wrapping at 32 bits.
  uint32_t x = 0x9E3779B9u;
  return test::makeAudio(rate, channels, frames, [&](int c, size_t i) {
    x = x * 1664525u + 1013904223u;
    // x / 2^32 lies in 0..1, so the left channel's noise stays within 0.01 either side of zero and
    // the right's within 0.02. With the tone the peak is at most 0.32, far from the clamp at 1.
    const double noise = (x / 4294967296.0 - 0.5) * 0.02 * (c + 1);
    return 0.3 * std::sin(2 * std::numbers::pi * kTone * static_cast<double>(i) / rate) + noise;
  });
}

// The amplitude at `frequency` over one second from `start` (whole cycles
// for whole frequencies).
double toneAmplitude(const std::vector<double>& x, int32_t rate, size_t start, double frequency = kTone) {
  // Correlates x with a cosine and a sine, so the phase of the tone does not matter. The caller
  // must see to it that x holds at least start + rate samples; nothing here checks.
  double re = 0, im = 0;
  for (int32_t i = 0; i < rate; ++i) {
    const double phase = 2 * std::numbers::pi * frequency * i / rate;
    re += x[start + i] * std::cos(phase);
    im += x[start + i] * std::sin(phase);
  }
  // A tone of amplitude A gives a hypotenuse of A * rate / 2, which the factor undoes: 0.3 at
  // 48000 Hz sums to 7200, and 2 * 7200 / 48000 is 0.3 again.
  return 2 * std::hypot(re, im) / rate;
}

// The lag in -64..64 at which y best matches x over [start, start + length).
int bestLag(const std::vector<double>& x, const std::vector<double>& y, size_t start, size_t length) {
  // A positive result means y comes later than x. The search reads y from start - 64 up to start +
  // length + 63, so start must be at least 64 and y must reach 64 samples past the window.
  int best = 0;
  double top = -1e300;
  for (int lag = -64; lag <= 64; ++lag) {
    double sum = 0;
    for (size_t i = start; i < start + length; ++i) sum += x[i] * y[i + lag];
    // At 48 kHz the tone repeats every 48 samples, so on the tone alone the lags -48, 0 and 48
    // would score about the same; the noise in master() decides between them. On an exact tie the
    // lowest lag stays.
    if (sum > top) top = sum, best = lag;
  }
  return best;
}

// One finished job. `audio` is filled only when the run's status is 0, and member() dereferences
// the result and the member without a check, so a test asserts the status before it asks for
// either.
struct Preview {
  CommandRun run;
  Audio audio;
  const JsonValue* result() const { return jsonMember(run.last(), "result"); }
  double member(const char* name) const { return jsonMember(*result(), name)->number; }
};

// Writes the master, runs the job on it and reads back out.wav, all in `dir`. `rate` is the job's
// rate, while the file's own comes from `in`. A second call in the same folder reuses the file
// names, but the first Preview already holds its audio in memory.
Preview transcode(const zent::test::TempDir& dir, const Audio& in, int32_t rate, const std::string& params,
                  const std::vector<std::string>& environment = {}) {
  Preview preview;
  std::string error;
  // A float file can carry NaN and values beyond 1 to the job, which an integer format could not;
  // the cleaning test depends on that.
  EXPECT_TRUE(writeWav(dir.path("master.wav"), in, kWavFloat32, kNoDither, 1, error)) << error;
  preview.run = test::runJobFiles(dir.path(""), "transcode", rate, params, {}, {dir.path("master.wav")}, {},
                                  environment);
  if (preview.run.status == 0) {
    EXPECT_TRUE(readAudioFile(dir.path("out.wav"), preview.audio, error)) << error;
  }
  return preview;
}

// Counts the entries whose name begins with the prefix: rfind with position 0 can match only at
// the start. The folder must exist, since directory_iterator throws otherwise.
size_t leftInFolder(const std::string& folder) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    count += entry.path().filename().string().rfind("zent-engine-transcode-", 0) == 0;
  return count;
}

// The parameter is the bit rate in kb/s.
class OpusPreview : public ::testing::TestWithParam<int> {};

TEST_P(OpusPreview, LengthCountsTimingToneAndLevel) {
  zent::test::TempDir dir;
  const int kbps = GetParam();
  const size_t frames = 192000;  // 4 s
  const Audio in = master(48000, 2, frames);
  const Preview preview = transcode(dir, in, 48000, R"({"codec":"opus","kbps":)" + std::to_string(kbps) + "}");
  ASSERT_EQ(preview.run.status, 0) << preview.run.output;
  // Packets of 960 frames (20 ms) needed to hold the master and the lookahead, rounded up: (192000
  // + 312) / 960 is 200.3, so 201.
  const size_t blocks = (frames + kOpusLookahead + 959) / 960;
  EXPECT_EQ(preview.audio.rate, 48000);
  ASSERT_EQ(preview.audio.channels.size(), 2u);
  // The lookahead is cut from the front, but the padding of the last packet stays: 201 * 960 - 312
  // = 192648 frames, 648 more than the master.
  EXPECT_EQ(preview.audio.frames(), blocks * 960 - kOpusLookahead);
  EXPECT_EQ(preview.member("packets"), blocks);
  EXPECT_EQ(preview.member("kbps"), kbps);
  EXPECT_EQ(preview.member("rate"), 48000);
  EXPECT_EQ(jsonMember(*preview.result(), "codec")->text, "opus");
  const double bytes = preview.member("bytes");
  // Four seconds at the asked rate, in bytes: 128 kb/s gives 64000, and the count may miss that by
  // 9600 either way.
  EXPECT_NEAR(bytes, kbps * 1000.0 * 4 / 8, 0.15 * kbps * 1000.0 * 4 / 8);

  // opusenc at the same bit rate on the same audio (its Ogg pages and
  // headers add about 1 %). At 64 kb/s opusenc spends about 85 kb/s on this
  // tone (110 kb/s on a bare tone), so only the upper two are compared.
  std::string error;
  ASSERT_TRUE(writeWav(dir.path("master24.wav"), in, kWavInt24, kNoDither, 1, error)) << error;
  ASSERT_TRUE(zent::test::runTool("/usr/bin/opusenc", {"--quiet", "--bitrate", std::to_string(kbps),
                                                       dir.path("master24.wav"), dir.path("peer.opus")}));
  // The size of the whole file, containers included, whereas `bytes` is the job's own count. At 64
  // kb/s the 85 kb/s mentioned above comes to about 42500 bytes, well over the 32000 expected of
  // the job.
  const double peer = static_cast<double>(std::filesystem::file_size(dir.path("peer.opus")));
  if (kbps >= 128) EXPECT_NEAR(bytes, peer, 0.15 * peer);
  else EXPECT_LT(bytes, peer);

  for (int c = 0; c < 2; ++c) {
    const std::vector<double>& x = in.channels[c];
    const std::vector<double>& y = preview.audio.channels[c];
    // The window skips the first 0.1 s, which also leaves room for the negative lags. Lag 0 shows
    // that exactly the lookahead was removed, not a sample more or less.
    EXPECT_EQ(bestLag(x, y, 4800, 48000), 0) << c;
    // The tone stays at 1 kHz: 10 Hz either side holds almost nothing of it.
    for (double beside : {kTone - 10, kTone + 10})
      EXPECT_LT(toneAmplitude(y, 48000, 48000, beside), 0.01 * toneAmplitude(y, 48000, 48000)) << c;
    // Compares the second second of each. Half a decibel allows a factor of about 0.944 to 1.059,
    // so a tone of 0.3 may come back between 0.283 and 0.318.
    EXPECT_NEAR(20 * std::log10(toneAmplitude(y, 48000, 48000) / toneAmplitude(x, 48000, 48000)), 0, 0.5) << c;
  }
}

// A rate added below 128 is held only to the upper bound against opusenc, not to the 15 %
// comparison.
INSTANTIATE_TEST_SUITE_P(BitRates, OpusPreview, ::testing::Values(64, 128, 256));

TEST(OpusPreviewOf, AMonoMasterGivesTwoNearlyEqualChannels) {
  zent::test::TempDir dir;
  const Preview preview = transcode(dir, master(48000, 1, 96000), 48000, R"({"codec":"opus","kbps":128})");
  ASSERT_EQ(preview.run.status, 0) << preview.run.output;
  ASSERT_EQ(preview.audio.channels.size(), 2u);
  double signal = 0, difference = 0;
  for (size_t i = 0; i < preview.audio.frames(); ++i) {
    const double l = preview.audio.channels[0][i], r = preview.audio.channels[1][i];
    signal += l * l;
    difference += (l - r) * (l - r);
  }
  // -40 dB means the energy of the difference is below a ten-thousandth of the left channel's, or
  // about a hundredth in amplitude.
  EXPECT_LT(10 * std::log10(difference / signal), -40);
}

// A silent master still gives every packet: the preview has the full length.
TEST(OpusPreviewOf, SilenceKeepsTheFullLength) {
  zent::test::TempDir dir;
  const Preview preview =
      transcode(dir, test::makeAudio(48000, 2, 48000, [](int, size_t) { return 0.0; }), 48000,
                R"({"codec":"opus","kbps":64})");
  ASSERT_EQ(preview.run.status, 0) << preview.run.output;
  // 48312 / 960 is 50.3, so 51 packets and 51 * 960 - 312 = 48648 frames. An encoder that skipped
  // silent packets would fall short of both.
  const size_t blocks = (48000 + kOpusLookahead + 959) / 960;
  EXPECT_EQ(preview.audio.frames(), blocks * 960 - kOpusLookahead);
  EXPECT_EQ(preview.member("packets"), blocks);
  // A bound rather than exact zero: 1e-6 is 120 dB below full scale.
  for (const auto& channel : preview.audio.channels)
    for (double v : channel) ASSERT_LT(std::fabs(v), 1e-6);
}

// NaN reads as 0 and everything is clamped to -1..1 before encoding: the
// preview equals that of the cleaned master bit for bit.
TEST(OpusPreviewOf, NaNAndOverRangeSamplesAreCleaned) {
  zent::test::TempDir dir;
  // Both copies start from the same samples; the loop then puts into `clean` by hand what the job
  // has to make of the faults in `dirty`.
  Audio dirty = master(48000, 2, 48000);
  Audio clean = dirty;
  // The odd step makes i alternate between even and odd, so the right channel gets both signs:
  // -1e30 at 1000, 4.0 at 1997 and so on. -1e30 still fits a float, so it reaches the job as a
  // finite number.
  for (size_t i = 1000; i < 48000; i += 997) {
    dirty.channels[0][i] = NAN;
    clean.channels[0][i] = 0.0;
    dirty.channels[1][i] = i % 2 ? 4.0 : -1e30;
    clean.channels[1][i] = i % 2 ? 1.0 : -1.0;
  }
  const Preview a = transcode(dir, dirty, 48000, R"({"codec":"opus","kbps":96})");
  ASSERT_EQ(a.run.status, 0) << a.run.output;
  const Preview b = transcode(dir, clean, 48000, R"({"codec":"opus","kbps":96})");
  ASSERT_EQ(b.run.status, 0) << b.run.output;
  // An exact comparison, which needs the encoder to give the same output for the same input. A NaN
  // left in the preview would fail it too, as NaN equals nothing.
  EXPECT_EQ(a.audio.channels, b.audio.channels);
  EXPECT_EQ(a.member("bytes"), b.member("bytes"));
}

struct AacCase {
  int32_t rate;
  int kbps;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AacCase; without it a failing case is shown as raw bytes.
void PrintTo(const AacCase& c, std::ostream* os) { *os << c.rate << " Hz " << c.kbps << " kb/s"; }

class AacPreview : public ::testing::TestWithParam<AacCase> {};

TEST_P(AacPreview, MastersLengthTimingToneAndNoFileLeft) {
  zent::test::TempDir dir;
  // The folder is made before the run and handed over as TMPDIR, so the count at the end sees this
  // job's files and no other's.
  std::filesystem::create_directory(dir.path("tmp"));
  const int32_t rate = GetParam().rate;
  // The odd 333 frames keep the length off a packet boundary: at 44.1 kHz, 132633 frames are 129
  // packets of 1024 and 537 frames more, so 130 packets and the priming one make 131.
  const size_t frames = 3 * static_cast<size_t>(rate) + 333;
  const Audio in = master(rate, 2, frames);
  const Preview preview = transcode(dir, in, rate, R"({"codec":"aac","kbps":)" + std::to_string(GetParam().kbps) + "}",
                                    {"TMPDIR=" + dir.path("tmp")});
  ASSERT_EQ(preview.run.status, 0) << preview.run.output;
  EXPECT_EQ(preview.audio.rate, rate);
  ASSERT_EQ(preview.audio.channels.size(), 2u);
  // Unlike the Opus preview, this one is cut at the end as well and has exactly the master's
  // length.
  EXPECT_EQ(preview.audio.frames(), frames);
  EXPECT_EQ(preview.member("rate"), rate);
  EXPECT_EQ(jsonMember(*preview.result(), "codec")->text, "aac");
  // Priming packet, the master and its last partial packet.
  EXPECT_EQ(preview.member("packets"), 1 + (frames + 1023) / 1024);
  // 1 kb/s is 125 bytes a second. At 128 kb/s and 44.1 kHz the 3.0076 s come to about 48121 bytes,
  // with a quarter of that allowed either way.
  EXPECT_NEAR(preview.member("bytes"), GetParam().kbps * 125.0 * frames / rate, 0.25 * GetParam().kbps * 125.0 * frames / rate);
  for (int c = 0; c < 2; ++c) {
    const std::vector<double>& x = in.channels[c];
    const std::vector<double>& y = preview.audio.channels[c];
    // One sample of shift is accepted here, where the Opus test accepts none.
    EXPECT_LE(std::abs(bestLag(x, y, 4800, static_cast<size_t>(rate))), 1) << c;
    EXPECT_NEAR(20 * std::log10(toneAmplitude(y, rate, rate) / toneAmplitude(x, rate, rate)), 0, 0.5) << c;
  }
  EXPECT_EQ(leftInFolder(dir.path("tmp")), 0u);
}

INSTANTIATE_TEST_SUITE_P(RatesAndBitRates, AacPreview,
                         ::testing::Values(AacCase{44100, 128}, AacCase{44100, 256}, AacCase{48000, 128},
                                           AacCase{48000, 256}));

TEST(AacPreviewOf, AMonoMasterGivesEqualChannelsAndNeedsNoTemporaryFolder) {
  zent::test::TempDir dir;
  std::filesystem::create_directory(dir.path("tmp"));
  const Preview mono = transcode(dir, master(44100, 1, 44100), 44100, R"({"codec":"aac","kbps":192})",
                                 {"TMPDIR=" + dir.path("tmp")});
  ASSERT_EQ(mono.run.status, 0) << mono.run.output;
  ASSERT_EQ(mono.audio.channels.size(), 2u);
  EXPECT_EQ(mono.audio.frames(), 44100u);
  EXPECT_EQ(leftInFolder(dir.path("tmp")), 0u);

  // A temporary folder that is a file: the AAC is decoded from memory.
  std::filesystem::remove(dir.path("out.wav"));
  // With a plain file as TMPDIR no file can be created beneath it. out.wav was removed first, so
  // the audio read below can only come from this second run.
  zent::test::writeFile(dir.path("plain"), {1, 2, 3});
  const Preview stereo =
      transcode(dir, master(44100, 2, 4410), 44100, R"({"codec":"aac","kbps":128})", {"TMPDIR=" + dir.path("plain")});
  EXPECT_EQ(stereo.run.status, 0) << stereo.run.output;
  EXPECT_EQ(stereo.audio.frames(), 4410u);
}

// One job and its expected answer. Either `result` or `error` is set: a non-null `result` means
// the job must succeed, and `error` is then not looked at.
struct Answer {
  // Becomes the end of the test's name, so it has to be unique and made of letters, digits and
  // underscores only.
  const char* name;
  int32_t rate;
  int inputs;  // master.wav at the job's rate, or 44.1 kHz with -1
  const char* params;
  const char* result;  // the result member, or null for a failure
  // The whole message, compared exactly.
  const char* error;
};

void PrintTo(const Answer& a, std::ostream* os) { *os << a.name; }

class TranscodeAnswers : public ::testing::TestWithParam<Answer> {};

TEST_P(TranscodeAnswers, ResultOrFailureLine) {
  zent::test::TempDir dir;
  const Answer& a = GetParam();
  std::string error;
  const int32_t inputRate = a.inputs < 0 ? 44100 : a.rate;
  // Written for every case, even one that lists no input. The cases that succeed are all probes,
  // so none of them needs a master long enough to judge by ear or measure.
  ASSERT_TRUE(writeWav(dir.path("master.wav"), master(inputRate, 2, 4800), kWavFloat32, kNoDither, 1, error));
  // -1 gives one path and 2 gives the same path twice; 0 gives an empty list.
  const std::vector<std::string> inputs(std::abs(a.inputs), dir.path("master.wav"));
  const CommandRun run = test::runJobFiles(dir.path(""), "transcode", a.rate, a.params, {}, inputs);
  if (a.result) {
    ASSERT_EQ(run.status, 0) << run.output;
    // The entire output is compared, so the order of the members counts and no progress line may
    // come before the answer. A probe reports 0 frames and 0 channels.
    EXPECT_EQ(run.output, std::string("{\"ok\":true,\"kind\":\"transcode\",\"frames\":0,\"rate\":") +
                              std::to_string(a.rate) + ",\"channels\":0,\"result\":" + a.result + "}\n");
  } else {
    EXPECT_EQ(run.status, 1) << run.output;
    // A refusal is a single line: nothing, such as progress, is printed ahead of it.
    ASSERT_EQ(run.lines.size(), 1u) << run.output;
    EXPECT_EQ(jsonMember(run.last(), "error")->text, a.error);
  }
}

// Rates sit on both sides of each limit: 5 and 6, 510 and 511, 320 and 321. A probe gives "why"
// only when no rate is left, so [5,6,510,511] drops two silently. A probe also answers with two
// inputs, which an encode refuses. 100001 fails as a number, before any codec is asked, while 400
// gets the AAC encoder's own reason.
INSTANTIATE_TEST_SUITE_P(
    ProbesAndMessages, TranscodeAnswers,
    ::testing::Values(
        Answer{"probe_opus", 48000, 0, R"({"codec":"opus","probe":true,"kbps":[5,6,510,511]})",
               R"({"bitrates":[6,510]})", nullptr},
        Answer{"probe_opus_44k", 44100, 2, R"({"codec":"opus","probe":true,"kbps":[64]})",
               R"({"bitrates":[],"why":"Opus runs at 48 kHz"})", nullptr},
        Answer{"probe_first_reason", 48000, 0, R"({"codec":"opus","probe":true,"kbps":[5,600]})",
               R"({"bitrates":[],"why":"Opus takes 6 to 510 kb/s"})", nullptr},
        Answer{"probe_empty", 48000, 0, R"({"codec":"aac","probe":true,"kbps":[]})", nullptr,
               "a probe names the bit rates it asks about (kbps, a list)"},
        Answer{"probe_aac", 44100, 0, R"({"codec":"aac","probe":true,"kbps":[32,64,128,320,321,400]})",
               R"({"bitrates":[64,128,320]})", nullptr},
        Answer{"probe_aac_above", 48000, 0, R"({"codec":"aac","probe":true,"kbps":[400]})",
               R"({"bitrates":[],"why":"the platform's AAC encoder does not take 400 kb/s"})", nullptr},
        Answer{"probe_aac_32k", 32000, 0, R"({"codec":"aac","probe":true,"kbps":[128]})",
               R"({"bitrates":[],"why":"AAC is encoded at 44.1 or 48 kHz"})", nullptr},
        Answer{"probe_number", 48000, 0, R"({"codec":"opus","probe":true,"kbps":128})", nullptr,
               "a probe names the bit rates it asks about (kbps, a list)"},
        Answer{"probe_absent", 48000, 0, R"({"codec":"opus","probe":true})", nullptr,
               "a probe names the bit rates it asks about (kbps, a list)"},
        Answer{"probe_fraction", 48000, 0, R"({"codec":"opus","probe":true,"kbps":[128,96.5]})", nullptr,
               "a probe's bit rates are whole numbers of kb/s"},
        Answer{"probe_text", 48000, 0, R"({"codec":"opus","probe":true,"kbps":["64"]})", nullptr,
               "a probe's bit rates are whole numbers of kb/s"},
        Answer{"probe_not_bool", 48000, 0, R"({"codec":"opus","probe":1,"kbps":[64]})", nullptr,
               "the job's probe is not true or false"},
        Answer{"codec_capital", 48000, 1, R"({"codec":"Opus","kbps":64})", nullptr,
               "the codec preview encodes Opus or AAC, not \"Opus\""},
        Answer{"codec_absent", 48000, 1, R"({"kbps":64})", nullptr, "the codec preview encodes Opus or AAC, not \"\""},
        Answer{"codec_number", 48000, 1, R"({"codec":7})", nullptr, "the job's codec is not a string"},
        Answer{"kbps_zero", 48000, 1, R"({"codec":"opus","kbps":0})", nullptr,
               "the job's kbps is not a whole number of kb/s"},
        Answer{"kbps_over", 48000, 1, R"({"codec":"opus","kbps":100001})", nullptr,
               "the job's kbps is not a whole number of kb/s"},
        Answer{"kbps_fraction", 48000, 1, R"({"codec":"aac","kbps":96.5})", nullptr,
               "the job's kbps is not a whole number of kb/s"},
        Answer{"kbps_absent", 48000, 1, R"({"codec":"aac"})", nullptr, "the job's kbps is not a whole number of kb/s"},
        Answer{"kbps_null", 48000, 1, R"({"codec":"aac","kbps":null})", nullptr, "the job's kbps is not a number"},
        Answer{"no_input", 48000, 0, R"({"codec":"opus","kbps":64})", nullptr,
               "a transcode takes one input, the master at the codec's rate"},
        Answer{"two_inputs", 48000, 2, R"({"codec":"opus","kbps":64})", nullptr,
               "a transcode takes one input, the master at the codec's rate"},
        Answer{"master_rate", 48000, -1, R"({"codec":"opus","kbps":64})", nullptr,
               "the master is at 44100 Hz, the job at 48000 Hz"},
        Answer{"opus_44k", 44100, 1, R"({"codec":"opus","kbps":64})", nullptr,
               "Opus at 64 kb/s and 44100 Hz: Opus runs at 48 kHz"},
        Answer{"opus_5", 48000, 1, R"({"codec":"opus","kbps":5})", nullptr,
               "Opus at 5 kb/s and 48000 Hz: Opus takes 6 to 510 kb/s"},
        Answer{"aac_63", 48000, 1, R"({"codec":"aac","kbps":63})", nullptr,
               "AAC at 63 kb/s and 48000 Hz: the platform's AAC encoder does not take 63 kb/s"},
        Answer{"aac_400", 48000, 1, R"({"codec":"aac","kbps":400})", nullptr,
               "AAC at 400 kb/s and 48000 Hz: the platform's AAC encoder does not take 400 kb/s"},
        Answer{"aac_32k", 32000, 1, R"({"codec":"aac","kbps":128})", nullptr,
               "AAC at 128 kb/s and 32000 Hz: AAC is encoded at 44.1 or 48 kHz"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zent::engine::jobs
