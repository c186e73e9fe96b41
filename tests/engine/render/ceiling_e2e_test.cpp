// Deliveries at a true-peak ceiling, end to end. A bright programme
// (white-noise hits with energy up to 24 kHz) and a dark one (low-passed
// hits over bass and chords), 10 s each, go under -1 dBTP to a BWF at -14
// LUFS, a WAV at -23 LUFS, a 16-bit WAV at its peak, and an MP3 and an AAC
// at -14 LUFS.
// A PCM file must read at or under the ceiling by libebur128 and by the 32x
// reference worked in this test; a lossy file (as ffmpeg decodes it) may
// read over, and its line must then say "over". The true peak each line
// reports, and the BWF's bext field, must agree with the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "tests/engine/render/ebur128_reference.h"
#include "tests/engine/render/oversampled_reference.h"
#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kFrames = 10 * kRate;
constexpr double kCeiling = -1.0;

// Uniform noise, the same on every run.
struct Noise {
  uint32_t state;
  double next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 16777216.0 - 0.5;
  }
};

// Hits of white noise every 0.25 s, decaying over about 30 ms, over two
// quiet tones.
Audio brightProgramme() {
  Audio a;
  a.rate = kRate;
  for (int32_t c = 0; c < 2; ++c) {
    Noise noise{12345u + 777u * static_cast<uint32_t>(c)};
    a.channels.emplace_back(kFrames);
    for (int32_t i = 0; i < kFrames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double beat = std::fmod(t * 4.0, 1.0);
      a.channels[c][i] =
          0.05 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * t) + 0.8 * std::exp(-beat * 30.0) * noise.next();
    }
  }
  return a;
}

// Bass, a chord and a hit every 0.5 s (a falling kick and noise through
// four one-pole low passes near 3 kHz, 24 dB an octave), each hit opening
// over 2 ms: little above 10 kHz, as most mixes have.
Audio darkProgramme() {
  Audio a;
  a.rate = kRate;
  for (int32_t c = 0; c < 2; ++c) {
    Noise noise{999u + 31u * static_cast<uint32_t>(c)};
    double low[4] = {};
    a.channels.emplace_back(kFrames);
    for (int32_t i = 0; i < kFrames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double since = std::fmod(t, 0.5);
      const double attack = since < 0.002 ? 0.5 - 0.5 * std::cos(M_PI * since / 0.002) : 1.0;
      double n = noise.next();
      for (double& stage : low) n = stage += 0.4 * (n - stage);
      const double kick = std::sin(2 * M_PI * 55.0 * since * (1.0 + 1.5 * std::exp(-since * 30.0)));
      a.channels[c][i] = 0.12 * std::sin(2 * M_PI * 55.0 * t) + 0.05 * std::sin(2 * M_PI * 110.0 * t + 0.3) +
                         0.03 * (std::sin(2 * M_PI * 220.0 * t) + std::sin(2 * M_PI * 277.18 * t + c) +
                                 std::sin(2 * M_PI * 329.63 * t + 2.0 * c)) +
                         attack * std::exp(-since * 12.0) * (0.5 * kick + 2.0 * n);
    }
  }
  return a;
}

class Ceiling : public RenderFixture {
 public:
  std::string graph(const std::string& name, const Audio& a) const {
    std::string error;
    EXPECT_TRUE(writeWav(at(name + ".wav"), a, kWavFloat32, kNoDither, 1, error)) << error;
    const std::string n = std::to_string(kFrames);
    writeText(name + ".json", R"({"version":3,"rate":48000,"frames":)" + n + R"(,"sources":[")" + name +
                                  R"(.wav"],"tracks":[{"clips":[{"source":0,"length":)" + n + "}]}]}");
    return at(name + ".json");
  }

  // ffmpeg's own decode of a file, as a distributor would read it.
  Audio ffmpegDecode(const std::string& path) const {
    const std::string raw = shell("ffmpeg -v error -i '" + path + "' -f f64le -acodec pcm_f64le - 2>/dev/null");
    Audio a;
    a.rate = kRate;
    const size_t frames = raw.size() / (2 * sizeof(double));
    a.channels.assign(2, std::vector<double>(frames));
    for (size_t i = 0; i < frames; ++i)
      for (size_t c = 0; c < 2; ++c) std::memcpy(&a.channels[c][i], raw.data() + (2 * i + c) * sizeof(double), 8);
    return a;
  }

  const OversampledReference reference;
};

const JsonValue& member(const JsonValue& v, const char* name) {
  const JsonValue* m = jsonMember(v, name);
  EXPECT_NE(m, nullptr) << name;
  static const JsonValue none;
  return m ? *m : none;
}

// The bext chunk's MaxTruePeakLevel, in dB.
double bextTruePeak(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const size_t at = bytes.find("bext");
  if (at == std::string::npos) return NAN;
  int16_t hundredths;
  std::memcpy(&hundredths, bytes.data() + at + 8 + 416, sizeof hundredths);
  return hundredths / 100.0;
}

struct Entry {
  const char* out;
  const char* options;  // the list entry's members after "out"
  bool lossy;
};

constexpr Entry kEntries[] = {
    {"b14.wav", R"("format":"bwf","bits":24,"normalize":"lufs","target":-14)", false},
    {"a23.wav", R"("bits":24,"normalize":"lufs","target":-23)", false},
    {"p.wav", R"("bits":16,"normalize":"peak")", false},
    {"m14.mp3", R"("format":"mp3","kbps":320,"normalize":"lufs","target":-14)", true},
    {"c14.m4a", R"("format":"aac","kbps":256,"normalize":"lufs","target":-14)", true},
};

TEST_F(Ceiling, DeliveriesReadUnderTheCeilingOrSayOver) {
  const struct {
    const char* name;
    Audio (*make)();
  } programmes[] = {{"bright", brightProgramme}, {"dark", darkProgramme}};
  for (const auto& programme : programmes) {
    SCOPED_TRACE(programme.name);
    const std::string g = graph(programme.name, programme.make());
    std::string list = R"({"deliveries":[)";
    for (const Entry& e : kEntries) {
      if (&e != kEntries) list += ",";
      list += R"({"out":")" + at(std::string(programme.name) + "-" + e.out) + R"(",)" + e.options + R"(,"ceiling":-1})";
    }
    writeText("list.json", list + "]}");
    const RenderRun run = render({g, "--deliveries", at("list.json"), "--measure"});
    ASSERT_EQ(run.status, 0) << text(run.last(), "error");
    for (const JsonValue& line : run.lines) {
      if (text(line, "event") != "file") continue;
      const Entry& e = kEntries[static_cast<size_t>(number(line, "index"))];
      SCOPED_TRACE(e.out);
      const std::string path = at(std::string(programme.name) + "-" + e.out);
      const Audio file = e.lossy ? ffmpegDecode(path) : readFile(path);
      const double truePeak = reference.truePeakDb(file);
      const double standard = ebur128Of(file).truePeak;
      const double reported = number(member(member(line, "measured"), "after"), "truePeak");
      const bool over = member(member(line, "delivery"), "over").boolean;
      // What the line reports is the true peak the reference finds.
      EXPECT_NEAR(reported, truePeak, 0.05);
      if (e.lossy) {
        // The codec may lift the peaks; the line must then say so.
        if (truePeak > kCeiling || standard > kCeiling) {
          EXPECT_TRUE(over) << truePeak << " " << standard;
        }
        if (!over) {
          EXPECT_LE(reported, kCeiling - 0.05);
        }
        continue;
      }
      EXPECT_FALSE(over);
      EXPECT_LE(truePeak, kCeiling);
      EXPECT_LE(standard, kCeiling);
      EXPECT_LE(reported, kCeiling - 0.09);
      if (std::string(e.out) == "b14.wav") {
        EXPECT_NEAR(bextTruePeak(path), reported, 0.006);
      }
    }
  }
}

// An ADM BWF bed is brought to its peak: its XML's maxTruePeak is the
// written file's, at the aim under the ceiling.
TEST_F(Ceiling, AdmBedIsHeldUnderTheCeiling) {
  const std::string g = bedGraph("5.1", kRate / 2);
  writeText("b.json", g);
  const std::string out = at("bed.wav");
  const RenderRun run = render(
      {at("b.json"), out, "--format", "adm", "--bits", "24", "--normalize", "peak", "--ceiling", "-1", "--measure"});
  ASSERT_EQ(run.status, 0) << text(run.last(), "error");
  const double reported = number(member(member(run.last(), "measured"), "after"), "truePeak");
  const double truePeak = reference.truePeakDb(readFile(out));
  EXPECT_NEAR(reported, -1.1, 0.002);
  EXPECT_NEAR(truePeak, reported, 0.01);
  std::ifstream in(out, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const size_t at = bytes.find("<maxTruePeak>");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(std::stod(bytes.substr(at + 13, 12)), reported, 1e-6);
}

}  // namespace
}  // namespace zent::engine::test
