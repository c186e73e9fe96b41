// "analyse-mix": loudness, RMS levels, third-octave spectrum, stereo picture
// and low-frequency shares of one mix, judged on its first two channels; a
// result of more channels says how many it left out.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/foundations/loudness/loudness.h"
#include "engine/foundations/maths/maths.h"
#include "engine/jobs/analysis/band_spectrum.h"
#include "engine/jobs/jobs.h"
#include "shared/json/json_write.h"

namespace zent::engine::jobs {

// ,"name":value with jsonNumber's writing.
std::string jsonNumberMember(const char* name, double value) {
  // The text starts with a comma, so a member must already stand before it in the object. The name
  // goes in unescaped and has to be plain text.
  return std::string(",\"") + name + "\":" + jsonNumber(value);
}

// The channel run twice through one second-order Butterworth low-pass at
// 120 Hz: fourth order, 6 dB down at 120 Hz.
std::vector<double> lowBand(const std::vector<double>& channel, double rate) {
  // The tangent warps the corner so that it lands on 120 Hz after the bilinear transform; 2 * 60
  // is that 120. At 48000 Hz the argument is about 0.00785. It has to stay below a quarter turn,
  // which needs a rate above 240 Hz.
  const double K = maths::tan(2 * M_PI * 60 / rate);
  const double norm = 1 / (1 + std::sqrt(2.0) * K + K * K);
  const double b0 = K * K * norm;
  const double b1 = 2 * b0;
  const double b2 = b0;
  // With these signs the feedback terms are subtracted in the loop below. Both 1 + a1 + a2 and b0
  // + b1 + b2 come to 4 * K * K * norm, so a constant signal passes at gain one.
  const double a1 = 2 * (K * K - 1) * norm;
  const double a2 = (1 - std::sqrt(2.0) * K + K * K) * norm;
  std::vector<double> y(channel);
  for (int pass = 0; pass < 2; ++pass) {
    // The second pass filters the first one's output in place and starts from silence again, so no
    // state carries over from the end of the channel to its start.
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : y) {
      const double x = v;
      const double out = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = out;
      v = out;
    }
  }
  return y;
}

namespace {

// Takes a power or a ratio of powers, hence 10 and not 20. Zero and anything up to 1e-20 read
// -200, which keeps the logarithm finite.
double dB(double x) { return x > 1e-20 ? 10 * std::log10(x) : -200.0; }

}  // namespace

bool runAnalyseMix(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1) {
    error = "a mix analysis takes one input";
    return false;
  }
  const Audio& input = job.inputs[0];
  if (input.rate != job.rate) {
    error = inputRateMismatch(job, 0);
    return false;
  }
  if (input.channels.empty()) {
    error = "the input has no channels";
    return false;
  }
  job.progress(0);
  const double rate = input.rate;
  Audio pair;
  pair.rate = input.rate;
  // A mono input fills both places, so its side signal is zero and its correlation comes out as 1.
  pair.channels = {input.channels[0], input.channels[input.channels.size() > 1 ? 1 : 0]};
  const std::vector<double>& L = pair.channels[0];
  const std::vector<double>& R = pair.channels[1];
  // The loops below index both channels up to this one length, so L and R must be equally long.
  const size_t n = L.size();
  const LoudnessReport loudness = measureLoudness(pair, nullptr);
  job.progress(0.3);

  // Windows of 0.4 s, rounded to whole samples: 17640 at 44100 Hz. The lower bound of one sample
  // keeps the division by W valid.
  const size_t W = std::max<size_t>(1, static_cast<size_t>(std::floor(0.4 * rate + 0.5)));
  std::vector<double> windowLevels;
  if (n >= W) {
    // Windows overlap by half, and a tail that does not fill one is left out. A window of one
    // sample makes the step 0, so the loop has to break after its first turn.
    const size_t h = W / 2;
    for (size_t start = 0; start + W <= n; start += h) {
      double sum = 0;
      for (size_t i = start; i < start + W; ++i) sum += L[i] * L[i] + R[i] * R[i];
      windowLevels.push_back(dB(sum / (2.0 * W)));
      if (h == 0) break;
    }
    std::sort(windowLevels.begin(), windowLevels.end());
  }
  double energy = 0;
  for (size_t i = 0; i < n; ++i) energy += L[i] * L[i] + R[i] * R[i];
  const double rmsDb = dB(energy / std::max(1.0, 2.0 * n));
  // The level at the 95% position of the sorted windows, index rounded down: ten windows give 0.95
  // * 9 = 8.55, so index 8, the second loudest. Input shorter than one window falls back to the
  // overall RMS.
  const double loudRmsDb =
      windowLevels.empty() ? rmsDb : windowLevels[static_cast<size_t>(0.95 * (windowLevels.size() - 1))];

  double sumLR = 0, sumL2 = 0, sumR2 = 0, sumMid2 = 0, sumSide2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double mid = (L[i] + R[i]) / 2;
    const double side = (L[i] - R[i]) / 2;
    sumLR += L[i] * R[i];
    sumL2 += L[i] * L[i];
    sumR2 += R[i] * R[i];
    sumMid2 += mid * mid;
    sumSide2 += side * side;
  }
  // No mean is subtracted, so a constant offset counts as correlated signal. If either channel is
  // silent the quotient would be undefined, and 1 is reported.
  const double correlation = sumL2 > 0 && sumR2 > 0 ? sumLR / std::sqrt(sumL2 * sumR2) : 1.0;

  const std::vector<double> lowL = lowBand(L, rate);
  const std::vector<double> lowR = lowBand(R, rate);
  job.progress(0.5);
  double lowMid2 = 0, lowSide2 = 0, low2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double mid = (lowL[i] + lowR[i]) / 2;
    const double side = (lowL[i] - lowR[i]) / 2;
    lowMid2 += mid * mid;
    lowSide2 += side * side;
    // Summed over left and right like sumL2 + sumR2, so that the ratio of the two is a share of
    // the whole energy.
    low2 += lowL[i] * lowL[i] + lowR[i] * lowR[i];
  }

  const PowerSpectrum spectrum = measurePowerSpectrum(
      channelPointers(pair.channels), 16384, [&](double p) { job.progress(0.5 + 0.5 * p); }, rate);
  double total = 0, sub = 0;
  for (size_t k = 0; k < spectrum.power.size(); ++k) {
    total += spectrum.power[k];
    // Bin k lies at k * rate / fftSize. With an fftSize of 16384 at 48000 Hz the bins are about
    // 2.93 Hz apart, so bins 0 to 13 count as sub. The bin at 0 Hz is in both sums.
    if (k * rate / spectrum.fftSize < 40) sub += spectrum.power[k];
  }
  const std::vector<double> centres = thirdOctaveCentres();

  char rateText[32];
  std::snprintf(rateText, sizeof rateText, "%.17g", rate);
  // The first member is written by hand because jsonNumberMember brings its own comma. The 1e-30
  // floors keep silence from dividing zero by zero: it gives a ratio of 0 and so -200 dB. A true
  // peak of -1 and an integrated loudness of -14 give a plr of 13.
  out.result = std::string("{\"rate\":") + rateText + jsonNumberMember("seconds", n / rate) +
               jsonNumberMember("integrated", loudness.integrated) + jsonNumberMember("range", loudness.range) +
               jsonNumberMember("truePeak", loudness.truePeak) +
               jsonNumberMember("samplePeak", loudness.samplePeak) + jsonNumberMember("rmsDb", rmsDb) +
               jsonNumberMember("loudRmsDb", loudRmsDb) +
               jsonNumberMember("plr", loudness.truePeak - loudness.integrated) +
               ",\"freqs\":" + writeNumberArray(centres) +
               ",\"thirds\":" + writeNumberArray(bandLevelsDb(spectrum, centres, 1.0 / 3)) +
               jsonNumberMember("correlation", correlation) +
               jsonNumberMember("sideDb", dB(sumSide2 / std::max(sumMid2, 1e-30))) +
               jsonNumberMember("lowSideDb", dB(lowSide2 / std::max(lowMid2, 1e-30))) +
               jsonNumberMember("lowShareDb", dB(low2 / std::max(sumL2 + sumR2, 1e-30))) +
               jsonNumberMember("subShareDb", dB(sub / std::max(total, 1e-30)));
  // The figures are a stereo mix's: the channels past the pair are named, not measured.
  if (input.channels.size() > 2) out.result += ",\"ignoredChannels\":" + std::to_string(input.channels.size() - 2);
  out.result += "}";
  job.progress(1);
  return true;
}

}  // namespace zent::engine::jobs
