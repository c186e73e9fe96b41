// The kernel variant rows of the forms the kernel choice picks inside a
// dispatched entry: the compressor's detector, onset bands and ballistics
// laws, each through its own interface, and the processors whose stretches
// run under runWide (the compressor, whose rows also reach its ring values'
// AVX2 loop, file-local to it; the limiter; the reverb and its network),
// each played whole at every block length of the table.
#include "tests/engine/processors/kernel_variants_wide.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/processors/channel/comp_detector.h"
#include "engine/processors/channel/comp_gain.h"
#include "engine/processors/channel/comp_lookahead.h"
#include "engine/processors/processor.h"
#include "tests/engine/processors/harness.h"

namespace zent::dsp::variants {

namespace {

uint64_t seedOf(int n, int shape, int part) { return static_cast<uint64_t>(n) * 6007u + shape * 151u + part; }

// The detector over n samples of both channels, plain and analytic in turn
// (each form following the other's history), in chunks of at most 128.
Written runDetector(const char* choice, int n, const Layout& layout) {
  const KernelChoice chosen(choice);
  Written written;
  CompDetector detector;
  std::string error;
  EXPECT_TRUE(detector.prepare(128, error)) << error;
  const auto left = placedValues<double>(static_cast<size_t>(n), layout.in, 2.0, layout, seedOf(n, 0, 1));
  const auto right = placedValues<double>(static_cast<size_t>(n), layout.in, 2.0, layout, seedOf(n, 0, 2));
  const Kept kept({&left, &right});
  for (const bool powers : {true, false}) {
    Placed<double> tL(static_cast<size_t>(n), layout.out), tR(static_cast<size_t>(n), layout.out);
    Placed<double> pL(static_cast<size_t>(n), layout.out), pR(static_cast<size_t>(n), layout.out);
    {
      const Modes modes(layout.flushing);
      for (int done = 0, k = 0; done < n; ++k) {
        const int chunk = std::min({n - done, 128, k % 3 == 2 ? 29 : 128});
        detector.run(left.data() + done, right.data() + done, chunk, k % 2 == 0, tL.data() + done, tR.data() + done,
                     powers ? pL.data() + done : nullptr, powers ? pR.data() + done : nullptr);
        done += chunk;
      }
    }
    kept.check({&tL, &tR, &pL, &pR});
    appendAnyNaN(written, tL);
    appendAnyNaN(written, tR);
    if (powers) {
      appendAnyNaN(written, pL);
      appendAnyNaN(written, pR);
    }
  }
  return written;
}

void appendSteps(Written& written, const CompLookAhead::Step* steps, int n) {
  for (int l = 0; l < n; ++l) {
    appendAnyNaN(written, steps[l].now);
    appendAnyNaN(written, steps[l].expiry);
    appendAnyNaN(written, steps[l].inverseL);
    appendValue(written, steps[l].l);
  }
}

// The onset analysis (its bands' filters, envelopes and flags) over n
// samples in chunks, each sample's step, and the smoothing of two channels'
// reductions under them. The side chain is noise with bursts, so that onsets
// come and go; the reductions are finite, as the laws give them.
Written runLookAhead(const char* choice, int n, const Layout& layout) {
  const KernelChoice chosen(choice);
  Written written;
  CompLookAhead lookAhead;
  std::string error;
  EXPECT_TRUE(lookAhead.prepare(48000.0, error)) << error;
  auto left = placedValues<double>(static_cast<size_t>(n), layout.in, 0.05, layout, seedOf(n, 1, 1));
  auto right = placedValues<double>(static_cast<size_t>(n), layout.in, 0.05, layout, seedOf(n, 1, 2));
  for (int l = 0; l < n; ++l) {
    if (l % 97 < 9) {
      left[l] *= 40.0;
      right[l] *= 30.0;
    }
  }
  auto g0 = placedValues<double>(static_cast<size_t>(n), layout.out, 12.0, finiteOnly(layout), seedOf(n, 1, 3), true);
  auto g1 = placedValues<double>(static_cast<size_t>(n), layout.out, 12.0, finiteOnly(layout), seedOf(n, 1, 4), true);
  const Kept kept({&left, &right});
  std::vector<CompLookAhead::Step> steps(128);
  {
    const Modes modes(layout.flushing);
    for (int done = 0, k = 0; done < n; ++k) {
      const int chunk = std::min({n - done, 128, k % 3 == 1 ? 41 : 128});
      lookAhead.analyseChunk(left.data() + done, right.data() + done, chunk, steps.data());
      appendSteps(written, steps.data(), chunk);
      lookAhead.smoothChunks(g0.data() + done, g1.data() + done, steps.data(), chunk);
      done += chunk;
    }
  }
  kept.check({&g0, &g1});
  appendAnyNaN(written, g0);
  appendAnyNaN(written, g1);
  appendValue(written, lookAhead.window());
  appendValue(written, lookAhead.length());
  return written;
}

void appendChannel(Written& written, const CompChannel& c) {
  for (const double v : {c.g, c.r, c.m2, c.f, c.s, c.mc}) appendAnyNaN(written, v);
  appendValue(written, c.hold);
}

// The static curve's targets and each law's steps over them: plain, with
// the level 2-5 smoothing and with the look-ahead's smoothing after it, in
// chunks. Levels and thresholds are those of signals, in dB.
Written runLaws(const char* choice, int n, const Layout& layout) {
  const KernelChoice chosen(choice);
  Written written;
  const Layout sane{layout.in, layout.out, layout.flushing, false};
  const auto level = placedValues<double>(static_cast<size_t>(n), layout.in, 60.0, sane, seedOf(n, 2, 1));
  const auto threshold = placedValues<double>(static_cast<size_t>(n), layout.in, 30.0, sane, seedOf(n, 2, 2));
  const Kept kept({&level, &threshold});
  const double alpha = 1.0 - std::exp(-75398.22368615503 / 48000.0);
  std::array<double, 8> table{};
  for (int k = 0; k < 8; ++k) table[k] = 1.0 - std::exp(-1.0 / ((0.09 + 0.4 * k) * 48000.0));
  int shape = 0;
  for (const CompLaw::Kind kind : {CompLaw::Standard, CompLaw::Memory, CompLaw::Cell}) {
    for (const bool soft : {false, true}) {
      ++shape;
      CompCurve curve;
      curve.softCurve = soft;
      curve.rangeLimit = soft ? 0.0 : 18.0;
      curve.upwardLimit = kind == CompLaw::Standard && soft ? 12.0 : 0.0;
      CompLaw law;
      law.kind = kind;
      law.attackPole = std::exp(-1.0 / (0.004 * 48000.0));
      law.releasePole = std::exp(-1.0 / (0.08 * 48000.0));
      for (int k = 0; k < 8; ++k) law.autoPoles[k] = std::exp(-1.0 / ((0.05 + 0.1 * k) * 48000.0));
      law.autoRelease = soft;
      law.holdLength = soft ? 0 : 37;
      law.programRise = 1.0 - std::exp(-1.0 / (0.25 * 48000.0));
      law.programFall = 1.0 - std::exp(-1.0 / (1.5 * 48000.0));
      law.fastAttack = 1.0 - std::exp(-1.0 / (0.01 * 48000.0));
      law.fastRelease = 1.0 - std::exp(-1.0 / (0.06 * 48000.0));
      law.releaseTable = table.data();
      law.blend = !soft;
      law.memoryRise = 1.0 - std::exp(-1.0 / (3.0 * 48000.0));
      law.memoryFall = 1.0 - std::exp(-1.0 / (8.0 * 48000.0));
      law.cellFastRise = 1.0 - std::exp(-1.0 / (0.0092 * 48000.0));
      law.cellFastFall = 1.0 - std::exp(-1.0 / (0.046 * 48000.0));
      law.cellSlowRise = 1.0 - std::exp(-1.0 / (0.0115 * 48000.0));
      law.cellMemoryRise = 1.0 - std::exp(-1.0 / (0.58 * 48000.0));
      law.cellMemoryFall = 1.0 - std::exp(-1.0 / (2.6 * 48000.0));
      Placed<double> targets(static_cast<size_t>(n), layout.out);
      Placed<double> plain(static_cast<size_t>(n), layout.out), smoothed(static_cast<size_t>(n), layout.out);
      Placed<double> ahead(static_cast<size_t>(n), layout.out);
      CompChannel channels[3];
      double s[4] = {};
      CompLookAhead lookAhead;
      std::string error;
      EXPECT_TRUE(lookAhead.prepare(48000.0, error)) << error;
      std::vector<CompLookAhead::Step> steps(128);
      std::vector<double> side(128, 0.0);
      {
        const Modes modes(layout.flushing);
        compTargets(curve, level.data(), threshold.data(), targets.data(), n);
        for (int done = 0, k = 0; done < n; ++k) {
          const int chunk = std::min({n - done, 128, (k + shape) % 3 == 1 ? 23 : 128});
          const double* e = targets.data() + done;
          compSteps(law, channels[0], e, plain.data() + done, chunk);
          compStepsSmoothed(law, channels[1], alpha, s[0], s[1], e, smoothed.data() + done, chunk);
          for (int l = 0; l < chunk; ++l) side[l] = (done + l) % 211 < 7 ? 0.8 : 0.01;
          lookAhead.analyseChunk(side.data(), side.data(), chunk, steps.data());
          compStepsSmoothedAhead(law, channels[2], alpha, s[2], s[3], lookAhead, 0, steps.data(), e,
                                 ahead.data() + done, chunk);
          done += chunk;
        }
      }
      kept.check({&targets, &plain, &smoothed, &ahead});
      for (const Placed<double>* out : {&targets, &plain, &smoothed, &ahead}) appendAnyNaN(written, *out);
      for (const CompChannel& c : channels) appendChannel(written, c);
      for (const double v : s) appendAnyNaN(written, v);
    }
  }
  return written;
}

struct Setting {
  const char* key;
  std::vector<test::Param> params;
  double gain;  // of the input noise
};

// Each setting played whole: a processor made and prepared under the kernel
// choice, fed both channels of noise in blocks of n frames (at least three
// blocks and 256 frames), its outputs and every meter set it gives kept.
Written runProcessors(const std::vector<Setting>& settings, const char* choice, int n, const Layout& layout) {
  const KernelChoice chosen(choice);
  Written written;
  const int blocks = n == 0 ? 1 : std::max(3, (256 + n - 1) / n);
  const size_t total = static_cast<size_t>(n) * static_cast<size_t>(blocks);
  for (size_t k = 0; k < settings.size(); ++k) {
    // Among awkward values (one in eight non-finite) the processors mostly
    // clear their state and outputs: every fourth setting is enough there.
    if (layout.awkward && k % 4 != 0) continue;
    const Setting& setting = settings[k];
    const int shape = static_cast<int>(k) + 1;
    SCOPED_TRACE(std::string(setting.key) + " setting " + std::to_string(shape));
    const auto left = placedValues<double>(total, layout.in, setting.gain, layout, seedOf(n, shape, 5));
    const auto right = placedValues<double>(total, layout.in, setting.gain, layout, seedOf(n, shape, 6));
    Placed<double> outLeft(total, layout.out), outRight(total, layout.out);
    const Kept kept({&left, &right});
    const std::unique_ptr<Processor> processor = test::makePrepared(setting.key, setting.params, std::max(n, 1));
    {
      const Modes modes(layout.flushing);
      double meters[32];
      for (int b = 0; b < blocks; ++b) {
        const size_t at = static_cast<size_t>(b) * static_cast<size_t>(n);
        const double* in[2] = {left.data() + at, right.data() + at};
        double* out[2] = {outLeft.data() + at, outRight.data() + at};
        const InputBus bus{in, 2};
        processor->process(&bus, 1, out, 2, n);
        for (int m = processor->readMeters(meters, 32); m > 0; m = processor->readMeters(meters, 32)) {
          for (int k = 0; k < m; ++k) appendAnyNaN(written, meters[k]);
        }
      }
    }
    kept.check({&outLeft, &outRight});
    appendAnyNaN(written, outLeft);
    appendAnyNaN(written, outRight);
  }
  return written;
}

// Every model at every engine level (the character stage at levels 2-5 on
// models 1, 2 and 4), and model 0 with look-ahead, key filters, RMS,
// partial link and the upward mode.
const std::vector<Setting>& compSettings() {
  static const std::vector<Setting> settings = [] {
    std::vector<Setting> made;
    for (const double model : {0.0, 1.0, 2.0, 4.0}) {
      for (int engine = 1; engine <= 5; ++engine) {
        made.push_back({"zent-comp",
                        {{"model", model}, {"engine", static_cast<double>(engine)}, {"thresh", -20.0}, {"drive", 0.5}},
                        1.0});
      }
    }
    made.push_back({"zent-comp", {{"look", 3.0}, {"hpf", 120.0}, {"lpf", 6000.0}, {"rms", 0.5}, {"link", 0.4}}, 1.0});
    made.push_back({"zent-comp", {{"mode", 4.0}, {"mix", 0.6}, {"char", 2.0}, {"engine", 3.0}, {"drive", 0.8}}, 1.0});
    made.push_back({"zent-comp", {{"model", 2.0}, {"timing", 1.0}, {"engine", 5.0}, {"drive", 0.3}}, 1.0});
    return made;
  }();
  return settings;
}

// The limiter's true-peak and sample-peak modes, idle and limiting.
const std::vector<Setting>& limiterSettings() {
  static const std::vector<Setting> settings = {
      {"zent-limiter", {}, 0.5},
      {"zent-limiter", {}, 2.0},
      {"zent-limiter", {{"isp", 0.0}}, 2.0},
      {"zent-limiter", {{"isp", 0.0}, {"soft", 1.0}, {"link", 0.5}}, 2.0},
  };
  return settings;
}

// The reverb's wide network (engines 3 to 5) and its other networks.
const std::vector<Setting>& verbSettings() {
  static const std::vector<Setting> settings = {
      {"zent-verb", {{"engine", 4.0}, {"mod", 0.8}, {"shimmer", 0.4}, {"midDecay", 1.6}}, 1.0},
      {"zent-verb", {{"engine", 2.0}, {"freeze", 1.0}}, 1.0},
  };
  return settings;
}

template <const std::vector<Setting>& (*Settings)()>
Written runSettings(const char* choice, int n, const Layout& layout) {
  return runProcessors(Settings(), choice, n, layout);
}

// The table's sizes up to 128 (a chunk), and 4095.
const std::vector<int> kChunkSizes = [] {
  std::vector<int> sizes = kernelSizes();
  for (const int n : {127, 128, 129, 255}) sizes.push_back(n);
  return sizes;
}();

}  // namespace

std::vector<VariantRow> wideVariantRows() {
  return {
      {"compDetector", "avx2", kFeatureAvx2,
       [] { expectGenericBits<const char*>("generic", "avx2", runDetector, kChunkSizes); }},
      {"compLookAheadBands", "avx2", kFeatureAvx2,
       [] { expectGenericBits<const char*>("generic", "avx2", runLookAhead, kChunkSizes); }},
      {"compLaws", "avx2", kFeatureAvx2,
       [] { expectGenericBits<const char*>("generic", "avx2", runLaws, kChunkSizes); }},
      {"compProcess", "avx2", kFeatureAvx2,
       [] { expectGenericBits<const char*>("generic", "avx2", runSettings<compSettings>); }},
      {"limiterProcess", "avx2", kFeatureAvx2,
       [] { expectGenericBits<const char*>("generic", "avx2", runSettings<limiterSettings>); }},
      {"verbProcess", "avx2", kFeatureAvx2,
       [] { expectGenericBits<const char*>("generic", "avx2", runSettings<verbSettings>); }},
  };
}

}  // namespace zent::dsp::variants
