// One limiter pass through the offline mix engine, and the two searches on it.
#include "engine/render/limiter_pass.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/foundations/loudness/fine_true_peak.h"
#include "engine/foundations/loudness/loudness.h"
#include "engine/foundations/maths/maths.h"
#include "engine/graph/read_graph.h"
#include "engine/mix/render_driver.h"
#include "engine/registry/registry.h"
#include "shared/json/json.h"
#include "shared/json/json_write.h"

namespace zent::engine {
namespace {

// The rows feed both the latency probe and the graph's insert, so the latency that is asked for
// belongs to the settings that are rendered.
struct Param {
  const char* name;
  double value;  // the ceiling row takes the pass's ceiling
};
constexpr Param kParams[] = {{"gain", 0},  {"release", 60}, {"look", 3},   {"auto", 1},
                             {"isp", 1},   {"soft", 0},     {"engine", 3}, {"ceiling", 0}};
// Must stay the index of the "ceiling" row when the table changes; the 0 stored in that row is not
// used.
constexpr size_t kCeilingRow = 7;
constexpr int kProbeBlock = 128;

double paramValue(size_t row, double ceiling) { return row == kCeilingRow ? ceiling : kParams[row].value; }

bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

// The limiter's latency for these parameters at this rate, or -1 when the
// engine has no limiter.
int32_t limiterLatency(int32_t rate, double ceiling) {
  // The probe is a throwaway instance that renders nothing. The latency is read last because it
  // has to reflect all the parameters and the rate given to prepare.
  const std::string key = "zent-limiter";
  std::unique_ptr<dsp::Processor> probe = dsp::createProcessor(key.data(), key.size());
  if (!probe) return -1;
  for (size_t row = 0; row < std::size(kParams); ++row) {
    const std::string name = kParams[row].name;
    probe->setParameter(probe->parameterIndex(name.data(), name.size()), paramValue(row, ceiling));
  }
  probe->prepare(kProbeBlock, static_cast<double>(rate));
  return probe->latency();
}

// A pass whose source was mono gives back its first channel only; the
// input's rate and mask stay.
bool passAs(const Audio& in, bool single, Audio& out, std::string& error, double ceiling, double gainDb) {
  // The pass is rendered into a local and moved out at the end, so a failure leaves `out` as it
  // was.
  Audio pass;
  if (!limitToCeiling(in, single, pass, error, ceiling, gainDb)) return false;
  if (in.channels.size() == 1) pass.channels.resize(1);
  pass.rate = in.rate;
  pass.channelMask = in.channelMask;
  out = std::move(pass);
  return true;
}

}  // namespace

void scaleAudio(Audio& audio, double db, bool single) {
  // For example -20 dB gives a factor of 0.1, and 0 dB gives 1.
  const double g = maths::powEs(10.0, db / 20.0);
  for (std::vector<double>& channel : audio.channels)
    for (double& x : channel) x = single ? static_cast<double>(static_cast<float>(x * g)) : x * g;
}

// The latency is written twice, as the insert's own and as the render's lead. Both must be the
// same number, or the output frames would shift against the input. The single clip covers all
// `frames` from position 0.
std::string limiterPassGraph(int32_t rate, int64_t frames, bool single, double ceiling, int32_t latency) {
  std::string params = "{";
  for (size_t row = 0; row < std::size(kParams); ++row) {
    if (row > 0) params += ",";
    params += jsonQuote(kParams[row].name) + ":" + jsonNumber(paramValue(row, ceiling));
  }
  params += "}";
  const std::string f = std::to_string(frames), l = std::to_string(latency);
  return "{\"version\":3,\"rate\":" + std::to_string(rate) + ",\"frames\":" + f +
         ",\"precision\":" + (single ? "32" : "64") +
         ",\"sources\":[\"limiter-in\"],\"buses\":0,\"tracks\":[{\"format\":\"stereo\",\"law\":\"stereo\","
         "\"clips\":[{\"source\":0,\"at\":0,\"from\":0,\"length\":" +
         f + "}],\"inserts\":[{\"processor\":\"zent-limiter\",\"params\":" + params + ",\"latency\":" + l +
         "}]}],\"print\":{\"track\":0,\"channels\":2},\"lead\":" + l + "}";
}

bool limitToCeiling(const Audio& in, bool single, Audio& out, std::string& error, double ceiling, double gainDb) {
  if (in.channels.empty() || in.rate < 1) return fail(error, "the limiter was given no audio");
  if (in.channels.size() >= 3)
    return fail(error,
                "an immersive bed cannot be limited to a ceiling yet: export it with Normalize off or to its peak");
  const int32_t latency = limiterLatency(in.rate, ceiling);
  if (latency < 0) return fail(error, "the Zent Limiter is not in this engine");
  std::vector<Audio> sources(1);
  Audio& source = sources[0];
  source.rate = in.rate;
  // Both channels are copies, so the gain below does not touch the caller's audio. A mono input
  // supplies channel 0 twice, because the track is stereo.
  source.channels = {in.channels[0], in.channels[in.channels.size() > 1 ? 1 : 0]};
  scaleAudio(source, gainDb, single);
  const std::string text =
      limiterPassGraph(in.rate, static_cast<int64_t>(in.frames()), single, ceiling, latency);
  JsonValue document;
  std::string reason;
  if (!parseJson(text.data(), text.size(), document, reason)) return fail(error, reason);
  Graph graph;
  if (!readGraph(document, "", graph, reason)) return fail(error, "the limiter's pass: " + reason);
  Audio rendered;
  if (!renderWithAudioSources(graph, sources, rendered, error, nullptr, nullptr)) return false;
  out = std::move(rendered);
  return true;
}

bool capTruePeak(Audio& in, bool single, LimitedAudio& out, std::string& error, double ceiling, double truePeak) {
  const double limit = peakAim(ceiling);
  // Written as a negated comparison so that a NaN peak also passes through unchanged, as does the
  // minus infinity of silence. With a ceiling of -1 the limit is -1.1.
  if (!(truePeak > limit)) {
    out = LimitedAudio{std::move(in), false, 0.0, 0.0};
    return true;
  }
  if (in.channels.size() >= 3) {
    // A peak of 0.4 against a limit of -1.1 scales by -1.5 dB and is reported as a trim of 1.5,
    // with no limiter reduction.
    scaleAudio(in, limit - truePeak, single);
    out = LimitedAudio{std::move(in), false, 0.0, truePeak - limit};
    return true;
  }
  Audio pass;
  if (!passAs(in, single, pass, error, limit, 0.0)) return false;
  // The limiter may still leave a peak above the limit by the fine meter. A pass that reads -1.0
  // against -1.1 is cut by 0.1 dB; one already under the limit is not raised.
  const double over = std::max(measureFineTruePeak(pass) - limit, 0.0);
  if (over > 0.0) scaleAudio(pass, -over, single);
  in = Audio();
  out = LimitedAudio{std::move(pass), true, truePeak - limit, over};
  return true;
}

bool limitToTarget(Audio& in, double g, double target, double ceiling, double truePeak, bool single,
                   const std::function<void(int32_t)>& passStarted, LimitedAudio& out, TargetSearch& search,
                   std::string& error) {
  const double limit = peakAim(ceiling);
  // With no earlier pass to compare, the first step assumes that 1 dB of drive adds 1 LU.
  double drive = 0.0, slope = 1.0;
  bool havePrevious = false, haveBest = false;
  double previousDrive = 0.0, previousL = 0.0;
  Audio best;
  double bestL = 0.0, bestDrive = 0.0, bestOver = 0.0;
  int32_t pass = 1;
  for (;; ++pass) {
    if (passStarted) passStarted(pass);
    Audio audio;
    // Each pass starts from the unscaled input with the whole gain, so drives do not add up from
    // pass to pass.
    if (!passAs(in, single, audio, error, limit, g + drive)) return false;
    std::vector<double> powers;
    const LoudnessReport report = measureLoudness(audio, &powers, TruePeakMeter::kFine);
    const double over = std::max(report.truePeak - limit, 0.0);
    // The loudness after the trim is computed from the block powers, so losing passes need not be
    // scaled or measured again.
    const double L = integratedAfterGain(powers, -over);
    // The first pass is kept whatever it measures, so there is a result even when L is not finite.
    // On a tie the earlier pass stays.
    if (!haveBest || std::fabs(target - L) < std::fabs(target - bestL)) {
      best = std::move(audio);
      bestL = L;
      bestDrive = drive;
      bestOver = over;
      haveBest = true;
    }
    // Stops within 0.05 LU of the target, or when L is infinite or NaN and can steer nothing.
    if (!(std::fabs(target - L) > 0.05 && std::isfinite(L))) break;
    // The slope is the loudness gained per dB between the last two passes. If 1 dB more drive gave
    // 0.5 LU, a remaining 0.4 LU asks for 0.8 dB. The lower clamp of 0.1 keeps a flat or falling
    // response from causing a huge or backward step.
    if (havePrevious && std::fabs(drive - previousDrive) > 0.000001)
      slope = std::clamp((L - previousL) / (drive - previousDrive), 0.1, 1.0);
    const double next = std::clamp((target - L) / slope + drive, 0.0, 12.0);
    // Leaving before the increment keeps `pass` equal to the number of passes run. A drive held at
    // 0 or 12 by the clamp also ends here, since the next pass would repeat this one.
    if (pass == 5 || std::fabs(next - drive) <= 0.001) break;
    havePrevious = true;
    previousDrive = drive;
    previousL = L;
    drive = next;
  }
  if (bestOver > 0.0) scaleAudio(best, -bestOver, single);
  in = Audio();
  // The peak entering the limiter is computed, not measured: a source peak of -3 with g 4 and
  // drive 0.5 reaches 1.5, which is 2.6 dB above a limit of -1.1.
  out = LimitedAudio{std::move(best), true, truePeak + g + bestDrive - limit, bestOver};
  search.passes = pass;
  search.driveDb = bestDrive;
  return true;
}

}  // namespace zent::engine
