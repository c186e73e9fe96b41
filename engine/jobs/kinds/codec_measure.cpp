// "codec-measure": what a lossy codec did to a master. The decoded output is
// aligned to the master by its delay, brought back to the master's rate and
// compared (loudness, true peak, clipping, error energy, third-octave
// balance); the aligned output and the residual come back as audio. Each
// input's loudness is weighed by its own channel mask; the comparisons and
// the audio run in the files' channel order.
#include <algorithm>
#include <cmath>

#include "engine/foundations/loudness/loudness.h"
#include "engine/foundations/resample/resample.h"
#include "engine/jobs/analysis/band_spectrum.h"
#include "engine/jobs/analysis/lag_search.h"
#include "engine/jobs/jobs.h"
#include "shared/json/json_write.h"

namespace zent::engine::jobs {

using FloatChannels = std::vector<std::vector<float>>;

namespace {
// Shared by the converter's failure and the guard around the whole job, so both report the same
// text.
constexpr const char* kNoMemory = "there is not enough memory to measure the codec";
}

// Each sample as the nearest float.
FloatChannels toFloatChannels(const std::vector<std::vector<double>>& channels) {
  FloatChannels floats(channels.size());
  for (size_t k = 0; k < channels.size(); ++k) floats[k].assign(channels[k].begin(), channels[k].end());
  return floats;
}

// Equal rates copy; otherwise the converter runs over every channel.
bool convertChannels(const FloatChannels& in, FloatChannels& out, std::string& error, double fromRate,
                     double toRate) {
  // When in and out are the same object nothing is touched. measure relies on this to skip the
  // copy at equal rates.
  if (fromRate == toRate) {
    if (&in != &out) out = in;
    return true;
  }
  // The spans point into the channels of in, so in must stay alive and unchanged until convertAll
  // returns. With unequal rates out therefore has to be a different object.
  std::vector<src::FloatSpan> spans;
  for (const std::vector<float>& channel : in) spans.push_back({channel.data(), channel.size()});
  if (src::convertAll(spans, out, fromRate, toRate)) return true;
  // The converter fails on usable rates only for want of memory.
  error = src::bankDesignable(fromRate, toRate) ? kNoMemory : "Zent SRC cannot convert between those rates";
  return false;
}

namespace {

// What measure hands to the report and the audio. Back and residual have the master's length and
// rate, and share one channel layout, that of the codec input's arrays.
struct Measurement {
  // In samples at the codec's rate, positive when the codec output is late. It stays 0 when the
  // master is too short for a search.
  int64_t lag = 0;
  std::vector<std::vector<double>> back;
  std::vector<std::vector<double>> residual;
  LoudnessReport in;
  LoudnessReport outReport;
  double clipped = 0;
  // -200 stands for no measurable error and also for a silent master.
  double artefactsDb = -200;
  std::vector<double> spectrumDb;
};

// Delay is searched and removed at the codec's rate, so the master is first converted there. The
// aligned output then goes back to the master's rate, where loudness, error and spectra are
// compared. On false, error is already set.
bool measure(const Job& job, Measurement& result, std::string& error) {
  const Audio& master = job.inputs[0];
  const Audio& codec = job.inputs[1];
  const double masterRate = master.rate;
  const double codecRate = codec.rate;

  // At equal rates each conversion works in place instead of copying.
  FloatChannels masterIn = toFloatChannels(master.channels);
  FloatChannels masterOut;
  FloatChannels& masterF = masterRate == codecRate ? masterIn : masterOut;
  if (!convertChannels(masterIn, masterF, error, masterRate, codecRate)) return false;
  const int64_t n = masterF.empty() ? 0 : static_cast<int64_t>(masterF[0].size());
  // From this length on, window - 8192 is at least 1025 samples. The start is half a second in, or
  // earlier if needed, so that the span ends at least 4096 samples before the master's end. For n
  // = 100000 at 48000 Hz it runs from 24000 for 16384 samples.
  if (n >= 9217) {
    std::vector<float> codec0;
    if (!codec.channels.empty()) codec0.assign(codec.channels[0].begin(), codec.channels[0].end());
    const int64_t window = std::min<int64_t>(n, 24576);
    const int64_t halfSecond = static_cast<int64_t>(std::floor(0.5 * codecRate + 0.5));
    const int64_t start = std::min(std::max<int64_t>(0, n - window + 4096), halfSecond);
    result.lag = findLag(masterF[0], codec0, start, window - 8192,
                         [&](double p) { job.progress(0.05 + 0.55 * p); });
  }
  // Releases the converted master before the next large buffers are made. masterF refers to one of
  // these two, so it must not be read from here on; n was taken earlier.
  masterIn = FloatChannels();
  masterOut = FloatChannels();

  FloatChannels aligned(codec.channels.size(), std::vector<float>(n, 0.0f));
  for (size_t k = 0; k < codec.channels.size(); ++k) {
    const std::vector<double>& from = codec.channels[k];
    const int64_t length = static_cast<int64_t>(from.size());
    // Shifts by the lag: at 1105, aligned[0] takes from[1105]; at -10, the first ten samples stay
    // zero. Whatever the codec output does not cover also stays zero.
    for (int64_t i = std::max<int64_t>(0, -result.lag); i < n && i + result.lag < length; ++i)
      aligned[k][i] = static_cast<float>(from[i + result.lag]);
  }
  FloatChannels convertedOut;
  FloatChannels& converted = codecRate == masterRate ? aligned : convertedOut;
  if (!convertChannels(aligned, converted, error, codecRate, masterRate)) return false;

  const size_t t = master.channels.empty() ? 0 : master.channels[0].size();
  // Every channel gets exactly the master's length t: a longer conversion is cut and a shorter one
  // ends in zeros, so later loops can index by t.
  result.back.assign(converted.size(), std::vector<double>(t, 0.0));
  for (size_t k = 0; k < converted.size(); ++k) {
    std::copy_n(converted[k].begin(), std::min(t, converted[k].size()), result.back[k].begin());
    // Frees each float channel once it is copied, to keep the peak memory down.
    converted[k] = std::vector<float>();
  }
  aligned = FloatChannels();
  job.progress(0.65);

  Audio back;
  back.rate = master.rate;
  back.channelMask = codec.channelMask;
  // Lent to an Audio by moving, so that the loudness can be measured with the codec's own mask
  // without copying the samples, then moved back below.
  back.channels = std::move(result.back);
  result.in = measureLoudness(master, nullptr);
  result.outReport = measureLoudness(back, nullptr);
  result.back = std::move(back.channels);
  job.progress(0.75);

  // Channel j of the codec's file against channel j of the master's.
  double P = 0, E = 0;
  result.residual.assign(result.back.size(), std::vector<double>(t, 0.0));
  const size_t masterChannels = master.channels.size();
  for (size_t j = 0; j < result.back.size(); ++j) {
    // j counts channels in file order, and recordChannel turns it into an index into the arrays
    // under that input's mask. The master's index is looked up with its own mask, so the two may
    // differ.
    const size_t k = recordChannel(j, result.back.size(), codec.channelMask);
    const std::vector<double>& x = result.back[k];
    std::vector<double>& r = result.residual[k];
    // Null when the codec output has more channels than the master. Such a channel then counts
    // entirely as error. Master channels without a counterpart enter neither sum.
    const std::vector<double>* m =
        j < masterChannels ? &master.channels[recordChannel(j, masterChannels, master.channelMask)] : nullptr;
    for (size_t l = 0; l < t; ++l) {
      if (m) {
        const double ml = l < m->size() ? (*m)[l] : 0.0;
        P += ml * ml;
        E += (x[l] - ml) * (x[l] - ml);
        // The residual is rounded to float for the audio, while the error energy above uses the
        // unrounded difference.
        r[l] = static_cast<float>(x[l] - ml);
      } else {
        E += x[l] * x[l];
        r[l] = static_cast<float>(x[l]);
      }
      // Counts samples over all channels, and exact full scale is included.
      if (std::fabs(x[l]) >= 1) result.clipped += 1;
    }
  }

  const std::vector<double> centres = thirdOctaveCentres();
  const PowerSpectrum masterSpectrum = measurePowerSpectrum(
      channelPointers(master.channels, master.channelMask), 16384, [&](double p) { job.progress(0.75 + 0.12 * p); },
      masterRate);
  const std::vector<double> masterDb = bandLevelsDb(masterSpectrum, centres, 1.0 / 3);
  const PowerSpectrum backSpectrum = measurePowerSpectrum(
      channelPointers(result.back, codec.channelMask), 16384, [&](double p) { job.progress(0.87 + 0.12 * p); },
      masterRate);
  result.spectrumDb = bandLevelsDb(backSpectrum, centres, 1.0 / 3);
  // Codec level minus master level per band: -20.5 against -20 gives -0.5, a loss.
  for (size_t j = 0; j < result.spectrumDb.size(); ++j)
    result.spectrumDb[j] -= j < masterDb.size() ? masterDb[j] : 0.0;
  // Error energy relative to the master's: E at a thousandth of P gives -30 dB. Either sum being
  // zero would break the logarithm or the division.
  result.artefactsDb = P > 0 && E > 0 ? 10 * std::log10(E / P) : -200.0;
  return true;
}

}  // namespace

bool runCodecMeasure(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 2) {
    error = "a codec measurement takes two inputs, the master and what the codec gave back";
    return false;
  }
  const Audio& master = job.inputs[0];
  // Only the master has to match the job's rate; the codec output may have another, which measure
  // converts.
  if (master.rate != job.rate) {
    error = "the master is at " + std::to_string(master.rate) + " Hz, the job at " + std::to_string(job.rate) +
            " Hz";
    return false;
  }
  std::string codecName;
  double kbps = 0;
  if (!stringParam(job, "codec", "", codecName, error)) return false;
  if (!numberParam(job, "kbps", std::nan(""), kbps, error)) return false;
  // NaN is the default passed above, so a job that leaves kbps out is caught here, as is an
  // infinite value.
  if (!std::isfinite(kbps)) {
    error = "the job has no kbps";
    return false;
  }
  // Back and residual double the codec output's channels; a job may make 32.
  const bool makesAudio = !master.channels.empty() && !master.channels[0].empty();
  if (makesAudio && job.inputs[1].channels.size() > 16) {
    error = "the codec output has more than 16 channels";
    return false;
  }
  job.progress(0);
  return catchingMemory(kNoMemory, error, [&] {
    Measurement m;
    if (!measure(job, m, error)) return false;
    // The advised ceiling is -2 for a master louder than -14 and -1 otherwise, so one at exactly
    // -14 gets -1. The lag is given in samples at the codec's rate.
    out.result = "{\"report\":{\"codec\":" + jsonQuote(codecName) + ",\"kbps\":" + jsonNumber(kbps) +
                 ",\"truePeakIn\":" + jsonNumber(m.in.truePeak) + ",\"truePeakOut\":" +
                 jsonNumber(m.outReport.truePeak) + ",\"clipped\":" + jsonNumber(m.clipped) +
                 ",\"lufsIn\":" + jsonNumber(m.in.integrated) + ",\"lufsOut\":" +
                 jsonNumber(m.outReport.integrated) + ",\"artefactsDb\":" + jsonNumber(m.artefactsDb) +
                 ",\"freqs\":" + writeNumberArray(thirdOctaveCentres()) +
                 ",\"spectrumDb\":" + writeNumberArray(m.spectrumDb) +
                 ",\"advisedCeiling\":" + jsonNumber(m.in.integrated > -14 ? -2.0 : -1.0) +
                 ",\"lag\":" + jsonNumber(static_cast<double>(m.lag)) + "}}";
    if (makesAudio && !m.back.empty()) {
      // In the codec file's channel order, without its mask.
      swapSurroundPairs(m.back, job.inputs[1].channelMask);
      // The residual shares the layout of back and needs the same swap, otherwise the two halves
      // of the audio would disagree on channel order.
      swapSurroundPairs(m.residual, job.inputs[1].channelMask);
      out.audio.rate = master.rate;
      out.audio.channels = std::move(m.back);
      // Residuals follow all the aligned channels: a stereo codec output gives channels 0 and 1 as
      // output, 2 and 3 as residual.
      for (std::vector<double>& r : m.residual) out.audio.channels.push_back(std::move(r));
    }
    job.progress(1);
    return true;
  });
}

}  // namespace zent::engine::jobs
