// "stemvane": one of four objects of a recording (percussive, low harmonic,
// centred harmonic, other harmonic) or their residual, by short-time
// spectral masks. Frame t is analysed while frame t - 8, whose 17-frame
// medians are then complete, is resynthesised.
#include <cmath>
#include <vector>

#include "engine/foundations/fft/fft.h"
#include "engine/jobs/jobs.h"
#include "engine/jobs/stemvane/object_masks.h"

namespace zent::engine::jobs {
namespace {

// The window is the centre frame with kLag frames on each side, 2 * 8 + 1 = 17, so the two
// constants have to change together.
constexpr int kRing = 17;
constexpr int kLag = 8;

// Keeps a frame about equally long in time: 4096 at 48000 Hz, 8192 at 96000 Hz and 16384 at 192000
// Hz all last about 85.3 ms.
int frameSizeFor(int32_t rate) { return rate <= 50000 ? 4096 : rate <= 100000 ? 8192 : 16384; }

// The spectra of the last 17 frames of one channel, each frame's row
// starting on a cache line.
struct SpectrumRing {
  // The distance between rows in doubles. It is declared before re and im because their
  // initialisers read it, and members are initialised in the order of declaration.
  int64_t row;
  dsp::AlignedDoubles re, im;  // kRing x row
  SpectrumRing(int bins)
      : row(static_cast<int64_t>(dsp::cacheLineRow(static_cast<size_t>(bins)))),
        re(static_cast<size_t>(kRing * row)),
        im(static_cast<size_t>(kRing * row)) {}
};

// What a split holds besides its input: the input's floats, the output in
// double and the floats the command writes from it, and 17 spectra of each
// channel with the bins' powers and their windows of 17 values.
double stemvaneBytes(const Audio& input, int channels, int bins) {
  const double frames = static_cast<double>(input.frames());
  const double floats = static_cast<double>(input.channels.size()) * frames * sizeof(float);
  const double output = channels * frames * (sizeof(double) + sizeof(float));
  // The terms are re and im for each channel, then the powers and their windows, then four single
  // rows: outgoing, mask, maskedRe and maskedIm. Stereo at 48000 Hz gives (68 + 34 + 4) * 2049 * 8
  // = 1737552 bytes.
  const double spectra = (2.0 * kRing * channels + 2 * kRing + 4) * bins * sizeof(double);
  return floats + output + spectra;
}

// Analyses, masks and overlap-adds in a single pass. An object is summed straight into the output,
// while for the residual the four objects' place is taken by mask 4, whose sum is subtracted from
// the input.
bool split(const Job& job, int wanted, JobOutput& out) {
  // With more than two channels, only the first two are split.
  const int C = job.inputs[0].channels.size() == 1 ? 1 : 2;
  const int N = frameSizeFor(job.rate);
  const int64_t H = N / 4;
  const int B = N / 2 + 1;
  requireRoom(stemvaneBytes(job.inputs[0], C, B));
  job.progress(0);
  const std::vector<std::vector<float>> input = inputChannels(job, 0);
  const int64_t n = static_cast<int64_t>(input[0].size());

  dsp::RealFft fft(N);
  const std::vector<double> window = dsp::periodicHann(N);
  ObjectMasks masks(N, job.rate);
  out.audio.rate = job.rate;
  out.audio.channels.resize(static_cast<size_t>(C));
  for (std::vector<double>& channel : out.audio.channels) channel.assign(static_cast<size_t>(n), 0.0);
  const bool residual = wanted == 4;
  // Holds masked sums that later frames may still add to. N samples are enough because a frame
  // spans N and everything before its start has already been written out and cleared.
  std::vector<std::vector<double>> residualRing(residual ? C : 0, std::vector<double>(static_cast<size_t>(N), 0.0));
  int64_t done = 0;

  std::vector<SpectrumRing> rings(static_cast<size_t>(C), SpectrumRing(B));
  std::vector<double> power(static_cast<size_t>(kRing * B), 0.0);
  std::vector<double> outgoing(static_cast<size_t>(B)), mask(static_cast<size_t>(B));
  dsp::AlignedDoubles frame(static_cast<size_t>(N)), time(static_cast<size_t>(N));
  dsp::AlignedDoubles maskedRe(static_cast<size_t>(B)), maskedIm(static_cast<size_t>(B));

  const int64_t hops = (n + H - 1) / H;
  // hops + 3 frames are analysed and 8 more rounds let the lag run out. With n = 48000 and H =
  // 1024, hops is 47 and T is 58, so the last frame resynthesised is 49.
  const int64_t T = hops + 11;
  // Output positions p of frame c start at c H - 3 H.
  const auto frameStart = [H](int64_t c) { return c * H - 3 * H; };
  const auto finishResidual = [&](int64_t upTo) {
    for (; done < upTo; ++done)
      for (int ch = 0; ch < C; ++ch) {
        double& held = residualRing[ch][static_cast<size_t>(done % N)];
        out.audio.channels[ch][done] = static_cast<double>(input[ch][done]) - held;
        // Cleared because the same slot serves the sample N positions later.
        held = 0.0;
      }
  };

  for (int64_t t = 0; t < T; ++t) {
    if (t % 64 == 0) job.progress(static_cast<double>(t) / static_cast<double>(T));
    const int64_t slot = t % kRing;
    double* slotPower = power.data() + slot * B;
    // The slot still holds frame t - 17, which masks.advance needs along with the new row, so it
    // is saved before being overwritten. In the first 17 rounds it is the initial zeros.
    std::copy(slotPower, slotPower + B, outgoing.begin());
    if (t < hops + 3) {
      std::fill(slotPower, slotPower + B, 0.0);
      for (int ch = 0; ch < C; ++ch) {
        const std::vector<float>& x = input[ch];
        for (int64_t i = 0; i < N; ++i) {
          const int64_t p = frameStart(t) + i;
          const double v = p >= 0 && p < n ? static_cast<double>(x[p]) : 0.0;
          // One NaN or infinity would spread through the transform into the whole spectrum, so
          // such samples are analysed as 0.
          frame[i] = std::isfinite(v) ? v * window[i] : 0.0;
        }
        double* re = rings[ch].re.data() + slot * rings[ch].row;
        double* im = rings[ch].im.data() + slot * rings[ch].row;
        fft.forward(frame.data(), re, im);
        // Powers are summed over the channels, so the masks work from one row for the pair.
        for (int k = 0; k < B; ++k) slotPower[k] += re[k] * re[k] + im[k] * im[k];
      }
    } else {
      // Past the last analysed frame the slot is zeroed. Otherwise frame t - 17 would count as new
      // power in the windows of the closing frames.
      std::fill(slotPower, slotPower + B, 0.0);
      for (SpectrumRing& ring : rings) {
        std::fill(ring.re.begin() + slot * ring.row, ring.re.begin() + slot * ring.row + B, 0.0);
        std::fill(ring.im.begin() + slot * ring.row, ring.im.begin() + slot * ring.row + B, 0.0);
      }
    }
    masks.advance(outgoing.data(), slotPower);
    // The first eight rounds only fill the windows. advance has to run in them as well.
    if (t < kLag) continue;

    const int64_t c = t - kLag;
    // Frame c is the middle of the frames held. At t = 20 the ring holds frames 4 to 20 and c is
    // 12.
    const int64_t cs = c % kRing;
    const int64_t row = rings[0].row;
    const double* re0 = rings[0].re.data() + cs * row;
    const double* im0 = rings[0].im.data() + cs * row;
    const double* re1 = C == 2 ? rings[1].re.data() + cs * row : nullptr;
    const double* im1 = C == 2 ? rings[1].im.data() + cs * row : nullptr;
    // One mask serves both channels, so each bin is scaled alike in the two. For mono the second
    // pair of pointers is null.
    masks.masks(wanted, power.data() + cs * B, re0, im0, re1, im1, mask.data());
    for (int ch = 0; ch < C; ++ch) {
      const double* re = rings[ch].re.data() + cs * row;
      const double* im = rings[ch].im.data() + cs * row;
      for (int k = 0; k < B; ++k) {
        maskedRe[k] = re[k] * mask[k];
        maskedIm[k] = im[k] * mask[k];
      }
      fft.inverse(maskedRe.data(), maskedIm.data(), time.data());
      for (int64_t i = 0; i < N; ++i) {
        const int64_t p = frameStart(c) + i;
        if (p < 0 || p >= n) continue;
        // The window is applied a second time here. Squared periodic Hann windows a quarter frame
        // apart sum to 1.5, and the factor 2/3 brings that back to 1.
        const double v = time[i] * window[i] * 0.6666666666666666;
        if (residual) residualRing[ch][static_cast<size_t>(p % N)] += v;
        else out.audio.channels[ch][p] += v;
      }
    }
    // Later frames start at frameStart(c + 1) or after it, so the samples before that point are
    // complete. Up to c = 2 that point is at or before 0 and nothing is written.
    if (residual) finishResidual(std::min(frameStart(c + 1), n));
  }
  if (residual) finishResidual(n);
  job.progress(1);
  return true;
}

}  // namespace

bool runStemvane(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1) {
    error = "a Stemvane split takes one input";
    return false;
  }
  double object = 0;
  // The default of -1 fails the next check, so a job has to name its object.
  if (!numberParam(job, "object", -1, object, error)) return false;
  // Phrased as what must hold, so NaN is refused too, and the cast to int below is exact.
  if (!(object >= 0 && object <= 4 && object == std::floor(object))) {
    error = "a Stemvane split asks for object 0 to 3 or the residual (4)";
    return false;
  }
  if (job.inputs[0].rate != job.rate) {
    error = "the input is at " + std::to_string(job.inputs[0].rate) + " Hz, not the job's rate";
    return false;
  }
  // split reads channel 0 without a check of its own, so an input without channels has to stop
  // here.
  if (job.inputs[0].channels.empty()) {
    error = "the input has no channels";
    return false;
  }

  return catchingMemory("there is not enough memory for this Stemvane split", error,
                        [&] { return split(job, static_cast<int>(object), out); });
}

}  // namespace zent::engine::jobs
