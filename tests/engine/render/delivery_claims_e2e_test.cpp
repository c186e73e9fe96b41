// What docs/deliveries.md says of the delivered samples, held against the
// files: what "overs" counts, the converter's single precision and its
// THD+N beside sox's, the dither that silence gets and the bext figures it
// gives, and where a 7.1 bed's lanes land in a WAV and in an ADM file.
#include <cmath>

#include "engine/foundations/audio/wav_writer.h"
#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

class Claims : public RenderFixture {
 public:
  // A stereo 64-bit float source of `frames` (both channels alike) and a
  // one-clip graph over it at unity gain; returns the graph's path.
  std::string graphOf(const std::string& name, const std::vector<double>& samples) const {
    Audio a;
    a.rate = 48000;
    a.channels = {samples, samples};
    std::string error;
    EXPECT_TRUE(writeWav(at(name + ".wav"), a, kWavFloat64, kNoDither, 1, error)) << error;
    const std::string length = std::to_string(samples.size());
    writeText(name + ".json", R"({"version":3,"rate":48000,"frames":)" + length + R"(,"sources":[")" + name +
                                  R"(.wav"],"tracks":[{"clips":[{"source":0,"length":)" + length + "}]}]}");
    return at(name + ".json");
  }
};

std::vector<double> sine(double amplitude, double hz, int32_t frames) {
  std::vector<double> x(static_cast<size_t>(frames));
  for (int32_t i = 0; i < frames; ++i) x[i] = amplitude * std::sin(2 * M_PI * hz * i / 48000.0);
  return x;
}

const JsonValue& measured(const JsonValue& line) { return *jsonMember(line, "measured"); }

// A sample of exactly 1.0 is clipped to the top code without counting; dither
// carries samples onto the rails; only what lies strictly above 1.0 before
// encoding counts.
TEST_F(Claims, OversCountWhatLiesAboveFullScaleBeforeDither) {
  const std::string full = graphOf("full", sine(1.0, 1000, 48000));
  const struct {
    const char* dither;
    size_t top, bottom;  // samples at +32767 and at -32768, both channels
  } cases[] = {{"none", 2000, 2000}, {"tpdf", 2000, 1729}, {"shaped", 1572, 1196}};
  for (const auto& c : cases) {
    const std::string out = at(std::string("full-") + c.dither + ".wav");
    const RenderRun run = render({full, out, "--bits", "16", "--dither", c.dither, "--measure"});
    ASSERT_EQ(run.status, 0) << text(run.last(), "error");
    EXPECT_EQ(number(measured(run.last()), "overs"), 0) << c.dither;
    const Audio a = readFile(out);
    size_t top = 0, bottom = 0;
    for (const std::vector<double>& ch : a.channels)
      for (double x : ch) {
        top += x == 32767.0 / 32768.0;
        bottom += x == -1.0;
      }
    EXPECT_EQ(top, c.top) << c.dither;
    EXPECT_EQ(bottom, c.bottom) << c.dither;
  }
  // 1.01 times the sine: the samples above 1.0 in magnitude are counted, in both channels.
  const std::vector<double> hot = sine(1.01, 1000, 48000);
  size_t above = 0;
  for (double x : hot) above += std::fabs(x) > 1.0;
  const RenderRun run = render({graphOf("hot", hot), at("hot-24.wav"), "--bits", "24", "--measure"});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(number(measured(run.last()), "overs"), 2.0 * above);
  const RenderRun floats = render({at("hot.json"), at("hot-f.wav"), "--bits", "32f", "--measure"});
  EXPECT_EQ(number(measured(floats.last()), "overs"), 0);
}

// THD+N of a sine of known frequency: the residual of a least-squares fit of
// a sine, a cosine and an offset over the middle half of the file, against the fit.
double thdN(const std::vector<double>& x, int32_t rate, double hz) {
  const size_t a = x.size() / 4, b = 3 * x.size() / 4;
  double m[3][3] = {}, v[3] = {};
  for (size_t i = a; i < b; ++i) {
    const double t = 2 * M_PI * hz * static_cast<double>(i) / rate, f[3] = {std::sin(t), std::cos(t), 1.0};
    for (int r = 0; r < 3; ++r) {
      v[r] += f[r] * x[i];
      for (int c = 0; c < 3; ++c) m[r][c] += f[r] * f[c];
    }
  }
  // Gaussian elimination on the 3 x 3 normal equations.
  for (int p = 0; p < 3; ++p)
    for (int r = p + 1; r < 3; ++r) {
      const double k = m[r][p] / m[p][p];
      for (int c = p; c < 3; ++c) m[r][c] -= k * m[p][c];
      v[r] -= k * v[p];
    }
  double w[3];
  for (int r = 2; r >= 0; --r) {
    w[r] = v[r];
    for (int c = r + 1; c < 3; ++c) w[r] -= m[r][c] * w[c];
    w[r] /= m[r][r];
  }
  double fit = 0, residual = 0;
  for (size_t i = a; i < b; ++i) {
    const double t = 2 * M_PI * hz * static_cast<double>(i) / rate;
    const double y = w[0] * std::sin(t) + w[1] * std::cos(t) + w[2];
    fit += y * y;
    residual += (x[i] - y) * (x[i] - y);
  }
  return 10 * std::log10(residual / fit);
}

TEST_F(Claims, RateIsConvertedInSinglePrecision) {
  const std::string graph = graphOf("s997", sine(std::pow(10.0, -1 / 20.0), 997, 96000));
  writeText("list.json", R"({"deliveries":[{"out":")" + at("c44.wav") + R"(","rate":44100},{"out":")" + at("c96.wav") +
                             R"(","rate":96000}]})");
  ASSERT_EQ(render({graph, "--deliveries", at("list.json")}).status, 0);
  const struct {
    const char* ours;
    int32_t rate;
    double thd, soxThd;  // dB
  } cases[] = {{"c44.wav", 44100, -150.2, -185.6}, {"c96.wav", 96000, -151.3, -191.7}};
  for (const auto& c : cases) {
    const Audio a = readFile(at(c.ours));
    ASSERT_EQ(a.rate, c.rate);
    size_t offGrid = 0;
    for (const std::vector<double>& ch : a.channels)
      for (double x : ch) offGrid += static_cast<double>(static_cast<float>(x)) != x;
    EXPECT_EQ(offGrid, 0u) << c.ours;  // a 64f file, every sample a 32-bit float
    EXPECT_NEAR(thdN(a.channels[0], c.rate, 997), c.thd, 0.1) << c.ours;
    const std::string sox = at(std::string("sox-") + c.ours);
    shell("sox '" + at("s997.wav") + "' -e floating-point -b 64 '" + sox + "' rate -v " + std::to_string(c.rate));
    EXPECT_NEAR(thdN(readFile(sox).channels[0], c.rate, 997), c.soxThd, 0.5) << sox;
  }
}

int16_t le16(const std::string& b, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

TEST_F(Claims, SilenceGetsDitherNoise) {
  const std::string graph = graphOf("zero", std::vector<double>(96000, 0.0));
  const struct {
    const char* dither;
    double rms, peak;             // LSB
    int16_t truePeak, momentary;  // the bext fields, hundredths
  } cases[] = {{"tpdf", 0.50, 1, -13240, -13828}, {"shaped", 1.99, 8, -11922, -12607}, {"none", 0, 0, 32767, 32767}};
  std::string list = R"({"deliveries":[)";
  for (const auto& c : cases)
    list += std::string(list.back() == '[' ? "" : ",") + R"({"out":")" + at(std::string(c.dither) + ".wav") +
            R"(","format":"bwf","bits":24,"dither":")" + c.dither + R"("})";
  writeText("list.json", list + "]}");
  ASSERT_EQ(render({graph, "--deliveries", at("list.json")}).status, 0);
  for (const auto& c : cases) {
    const std::string out = at(std::string(c.dither) + ".wav");
    const Audio a = readFile(out);
    double sum = 0, peak = 0;
    size_t n = 0;
    for (const std::vector<double>& ch : a.channels)
      for (double x : ch) {
        sum += x * 8388608.0 * x * 8388608.0;
        peak = std::fmax(peak, std::fabs(x) * 8388608.0);
        ++n;
      }
    EXPECT_NEAR(std::sqrt(sum / n), c.rms, 0.005) << c.dither;
    EXPECT_EQ(peak, c.peak) << c.dither;
    const std::string* bext = chunkBody(fileChunks(out), "bext");
    ASSERT_TRUE(bext);
    EXPECT_EQ(le16(*bext, 412), 32767) << c.dither;  // integrated: under the gate
    EXPECT_EQ(le16(*bext, 416), c.truePeak) << c.dither;
    EXPECT_EQ(le16(*bext, 418), c.momentary) << c.dither;
  }
}

// Lane k of a 7.1 bed carries (k + 1) / 8 of a sine: the WAV holds the lanes
// in WAVE order under the mask 0x63F, the ADM file in the graph's order.
TEST_F(Claims, BedLanesLandInWaveOrder) {
  Audio mono;
  mono.rate = 48000;
  mono.channels = {sine(0.5, 500, 4800)};
  std::string error;
  ASSERT_TRUE(writeWav(at("mono.wav"), mono, kWavFloat64, kNoDither, 1, error)) << error;
  std::string tracks;
  for (int lane = 0; lane < 8; ++lane)
    tracks += std::string(lane ? "," : "") +
              R"({"format":"mono","law":"mono","clips":[{"source":0,"length":4800,"gain":)" +
              std::to_string((lane + 1) / 8.0) + R"(}],"out":-1,"to":[{"bus":)" + std::to_string(lane / 2) +
              R"(,"gains":)" + (lane % 2 ? "[0,1,0,0]" : "[1,0,0,0]") + "}]}";
  writeText("bed.json", R"({"version":5,"rate":48000,"frames":4800,"buses":4,"sources":["mono.wav"],)"
                        R"("bed":{"layout":"7.1","bus":0},"tracks":[)" +
                            tracks + "]}");
  ASSERT_EQ(render({at("bed.json"), at("bed.wav"), "--bits", "24"}).status, 0);
  ASSERT_EQ(render({at("bed.json"), at("adm.wav"), "--bits", "24", "--format", "adm"}).status, 0);
  EXPECT_EQ(probe(at("bed.wav")).layout, "7.1");
  const Audio wav = readFile(at("bed.wav")), adm = readFile(at("adm.wav"));
  // The mask of a WAVE_FORMAT_EXTENSIBLE fmt chunk: 4 bytes at offset 20.
  const std::string* fmt = chunkBody(fileChunks(at("bed.wav")), "fmt ");
  ASSERT_TRUE(fmt && fmt->size() == 40);
  EXPECT_EQ(static_cast<uint32_t>(le16(*fmt, 20) & 0xFFFF) | static_cast<uint32_t>(le16(*fmt, 22) & 0xFFFF) << 16,
            0x63Fu);
  EXPECT_EQ(chunkBody(fileChunks(at("adm.wav")), "fmt ")->size(), 16u);  // no mask
  ASSERT_EQ(wav.channels.size(), 8u);
  ASSERT_EQ(adm.channels.size(), 8u);
  const int wavLane[8] = {0, 1, 2, 3, 6, 7, 4, 5};  // the lane each file channel holds
  for (int ch = 0; ch < 8; ++ch) {
    double peakWav = 0, peakAdm = 0;
    for (double x : wav.channels[ch]) peakWav = std::fmax(peakWav, std::fabs(x));
    for (double x : adm.channels[ch]) peakAdm = std::fmax(peakAdm, std::fabs(x));
    EXPECT_NEAR(peakWav, 0.5 * (wavLane[ch] + 1) / 8, 1e-5) << "WAV channel " << ch;
    EXPECT_NEAR(peakAdm, 0.5 * (ch + 1) / 8, 1e-5) << "ADM channel " << ch;
  }
}

}  // namespace
}  // namespace zent::engine::test
