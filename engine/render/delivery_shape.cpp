// Fold, single-precision grid, rate conversion and slice ahead of the
// pipeline proper.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/foundations/resample/resample.h"
#include "engine/render/binaural_renderer.h"
#include "engine/render/downmix.h"
#include "engine/render/pipeline.h"

namespace zent::engine {
namespace {

// Callers may pass an empty progress function; calling it unchecked would throw.
void report(const DeliveryProgress& progress, double fraction, const char* stage) {
  if (progress) progress(fraction, stage);
}

// Folds 3 or more channels to stereo; mono and stereo stay as they are. A
// layout without a fold-down fails, leaving the audio unchanged.
bool foldToStereo(Audio& audio, std::string& error) {
  const int32_t n = static_cast<int32_t>(audio.channels.size());
  if (n < 3) return true;
  std::vector<double> matrix;
  // downmixMatrix finds stereo gains for any count above 2, so in effect the bound of 16 is what
  // refuses a layout.
  if (n > 16 || !downmixMatrix(n, 2, matrix)) {
    error = "a render of " + std::to_string(n) + " channels has no stereo fold-down: deliver it without the fold";
    return false;
  }
  const size_t frames = audio.frames();
  std::vector<std::vector<double>> out(2, std::vector<double>(frames, 0.0));
  for (int32_t c = 0; c < n; ++c)
    for (int32_t o = 0; o < 2; ++o) {
      // The gains are not normalised: in a 5.1 bed, 1.0 in L, C and Ls at once gives 1 + 0.7071 +
      // 0.7071 = 2.414 on the left, so the result can exceed full scale.
      const double g = matrix[static_cast<size_t>(c) * 2 + o];
      // This skip matters beyond speed: an infinity or NaN in a channel with no gain, such as the
      // LFE, times 0.0 would put NaN into the sum.
      if (g == 0.0) continue;
      const std::vector<double>& in = audio.channels[c];
      std::vector<double>& sum = out[o];
      for (size_t i = 0; i < frames; ++i) sum[i] += in[i] * g;
    }
  audio.channels = std::move(out);
  // The old mask described channels that no longer exist.
  audio.channelMask = 0;
  return true;
}

// Other channel counts are not an error: foldToBinaural reports success and leaves their audio as
// it was.
bool foldsBinaural(size_t channels) { return channels == 2 || channels == 6 || channels == 8 || channels == 12; }

// Renders the bed for headphones; the renderer's latency is played out with
// silence and dropped, so the frame count stays.
bool foldToBinaural(Audio& audio, bool dry, std::string& error) {
  const size_t n = audio.channels.size();
  if (!foldsBinaural(n)) return true;
  BinauralRenderer renderer;
  renderer.roomAmount = dry ? 0.0 : 1.0;
  if (!renderer.prepare(audio.rate)) {
    renderer.release();
    error = "not enough memory for the binaural fold";
    return false;
  }
  renderer.reset();
  const size_t frames = audio.frames();
  const size_t latency = static_cast<size_t>(renderer.latency());
  // Two output channels of 8-byte doubles, so 48,000 frames need 768,000 bytes. The check comes
  // before the allocation so that a shortage becomes an error message.
  if (!fitsInMemory(2.0 * sizeof(double) * static_cast<double>(frames))) {
    renderer.release();
    error = "not enough memory for the binaural fold";
    return false;
  }
  std::vector<std::vector<double>> out(2, std::vector<double>(frames, 0.0));
  std::vector<double> frame(n, 0.0);
  // With 1000 frames and a latency of 128, the loop runs 1128 times: the results of steps 0 to 127
  // are dropped, step 128 lands in frame 0 and step 1127 in frame 999. Stopping at 1000 would lose
  // the last 128 frames.
  for (size_t i = 0; i < frames + latency; ++i) {
    for (size_t c = 0; c < n; ++c) frame[c] = i < frames ? audio.channels[c][i] : 0.0;
    double left = 0.0, right = 0.0;
    renderer.processFrame(frame.data(), static_cast<int32_t>(n), left, right);
    if (i >= latency) {
      out[0][i - latency] = left;
      out[1][i - latency] = right;
    }
  }
  renderer.release();
  // The input is replaced only here, after its last read, so the failures above leave it
  // unchanged.
  audio.channels = std::move(out);
  audio.channelMask = 0;
  return true;
}

// The frames [a, b) of a render of F frames that a slice covers.
void sliceRange(const DeliverySettings& s, uint64_t frames, uint64_t& a, uint64_t& b) {
  // A negative start means no slice, whatever the end says.
  if (s.from < 0) {
    a = 0;
    b = frames;
    return;
  }
  // Both ends are held inside the render and b is never below a, so b - a cannot wrap. For 1000
  // frames, from 200 and to 100 give the empty range [200, 200).
  a = std::min<uint64_t>(static_cast<uint64_t>(s.from), frames);
  b = s.to < 0 ? frames : std::max<uint64_t>(std::min<uint64_t>(static_cast<uint64_t>(s.to), frames), a);
}

// Counts samples, not frames: a frame that is bad in two channels adds 2. With asFloat the test is
// made on the single-precision value, where a finite double such as 1e39 has become infinite.
uint64_t countNonFiniteIn(const Audio& audio, const DeliverySettings& s, bool asFloat) {
  uint64_t a = 0, b = 0, count = 0;
  sliceRange(s, audio.frames(), a, b);
  for (const std::vector<double>& channel : audio.channels)
    for (uint64_t i = a; i < b; ++i) {
      const double x = asFloat ? static_cast<double>(static_cast<float>(channel[i])) : channel[i];
      // Written as a negated comparison because NaN fails every comparison; testing for a value
      // above the maximum would miss it.
      if (!(std::fabs(x) <= std::numeric_limits<double>::max())) ++count;
    }
  return count;
}

// Says yes for every binaural setting, even where foldToBinaural would pass the channel count
// through, so deliverConverted may copy a render that is then not folded.
bool foldApplies(const Audio& audio, const DeliverySettings& s) {
  return s.binaural != 0 || (s.fold == 2 && audio.channels.size() > 2);
}

}  // namespace

// Rounds to the nearest frame, halves up, in integers: 100 frames from 44100 to 48000 is 9,644,100
// / 88,200, which gives 109 (108.84 exactly). Equal or non-positive rates return the count as it
// is.
int64_t scaleFrames(int64_t count, int32_t from, int32_t to) {
  if (from == to || from <= 0 || to <= 0) return count;
  return (count * to * 2 + from) / (static_cast<int64_t>(from) * 2);
}

// from and to count frames at renderRate, though the audio may already be at another rate. Each
// edge is scaled by itself rather than scaling the length, so two slices that meet in the render
// still meet after conversion.
void sliceAudio(Audio& audio, int64_t from, int64_t to, int32_t renderRate) {
  if (from < 0) return;
  const int64_t frames = static_cast<int64_t>(audio.frames());
  int64_t first = from, last = to < 0 ? frames : to;
  if (audio.rate != renderRate && audio.rate > 0 && renderRate > 0) {
    first = scaleFrames(from, renderRate, audio.rate);
    last = to < 0 ? frames : scaleFrames(to, renderRate, audio.rate);
  }
  const int64_t start = std::min(first, frames);
  const int64_t end = std::clamp<int64_t>(last, 0, frames);
  // A start past the end of the audio, or an end before the start, leaves channels of length 0
  // rather than failing.
  const int64_t length = end < start ? 0 : end - start;
  for (std::vector<double>& channel : audio.channels) {
    channel.erase(channel.begin(), channel.begin() + start);
    channel.resize(static_cast<size_t>(length), 0.0);
    channel.shrink_to_fit();
  }
}

// in and out may be the same object, as they are in deliver. The rate and mask are therefore read
// first, and out is written only when the conversion is complete; a failure leaves both untouched.
bool convertAudioRate(const Audio& in, int32_t rate, Audio& out, std::string& error,
                      const DeliveryProgress& progress) {
  report(progress, 0.8, "convert");
  const int32_t inRate = in.rate;
  const uint32_t mask = in.channelMask;
  // Single-precision copies of the input, the converted floats and their
  // doubles.
  const double made = static_cast<double>(src::outputFrames(in.frames(), inRate, rate));
  // Per channel, 4 bytes for each input frame, then 4 + 8 = 12 for each converted one: 1000 frames
  // turned into 2000 need 4000 + 24,000 bytes.
  if (!fitsInMemory(static_cast<double>(in.channels.size()) * (4.0 * static_cast<double>(in.frames()) + 12.0 * made))) {
    error = "not enough memory to convert from " + std::to_string(inRate) + " to " + std::to_string(rate) + " Hz";
    return false;
  }
  std::vector<std::vector<float>> copies(in.channels.size());
  std::vector<src::FloatSpan> spans(in.channels.size());
  for (size_t c = 0; c < in.channels.size(); ++c) {
    copies[c].assign(in.channels[c].begin(), in.channels[c].end());
    spans[c] = {copies[c].data(), copies[c].size()};
  }
  src::Converter converter(spans, static_cast<double>(inRate), static_cast<double>(rate));
  if (!converter.ok) {
    error = (converter.outOfMemory ? "not enough memory to convert from " : "Zent SRC cannot convert from ") +
            std::to_string(inRate) + " to " + std::to_string(rate) + " Hz";
    return false;
  }
  while (!converter.step(262144.0))
    if (progress) progress(0.8 + 0.04 * converter.progress(), "convert");
  // The spans point into these copies, so they must last until the final step. They are freed
  // before the doubles are allocated to keep the peak down.
  copies.clear();
  copies.shrink_to_fit();
  out.channels.assign(converter.outputs.size(), {});
  for (size_t c = 0; c < converter.outputs.size(); ++c) {
    std::vector<float>& converted = converter.outputs[c];
    out.channels[c].assign(converted.begin(), converted.end());
    // Swapping with an empty vector gives the memory back channel by channel; clear() would keep
    // the capacity.
    std::vector<float>().swap(converted);
  }
  out.channelMask = mask;
  out.rate = rate;
  return true;
}

bool copyRender(const Audio& render, Audio& copy, std::string& error) {
  if (!fitsInMemory(static_cast<double>(render.channels.size()) * static_cast<double>(render.frames()) *
                    sizeof(double))) {
    error = "not enough memory for a copy of the render";
    return false;
  }
  copy = render;
  return true;
}

// Works in place, in a fixed order: fold, single-precision grid, count, rate conversion, slice,
// then deliverHeld. After a failure the audio may already be folded or rounded, so callers cannot
// count on getting the render back.
bool deliver(Audio& audio, const DeliverySettings& s, Delivery& delivery, std::string& error,
             const DeliveryProgress& progress) {
  resetDelivery(delivery);
  if (s.binaural != 0) {
    if (!foldToBinaural(audio, s.binaural == 2, error)) return false;
  } else if (s.fold == 2) {
    if (!foldToStereo(audio, error)) return false;
  }
  // Rounding follows the fold because the fold's sums are doubles that need not lie on the
  // single-precision grid.
  if (s.renderWas32)
    for (std::vector<double>& channel : audio.channels)
      for (double& x : channel) x = static_cast<double>(static_cast<float>(x));
  delivery.nonFinite = countNonFiniteIn(audio, s, false);
  // Kept because the conversion overwrites audio.rate, while the slice positions still count
  // frames at this rate.
  const int32_t renderRate = audio.rate;
  if (s.rate > 0 && s.rate != audio.rate) {
    delivery.convertedFrom = audio.rate;
    if (!convertAudioRate(audio, s.rate, audio, error, progress)) return false;
  }
  // Slicing comes after the conversion, so the converter also sees the audio on either side of the
  // cut.
  sliceAudio(audio, s.from, s.to, renderRate);
  return deliverHeld(audio, s, delivery, error, progress);
}

// Leaves the render untouched and, when nothing is folded, avoids a full copy in doubles by
// converting straight into a new Audio. It needs a target rate that differs from the render's.
bool deliverConverted(const Audio& render, const DeliverySettings& s, Delivery& delivery, std::string& error,
                      const DeliveryProgress& progress) {
  resetDelivery(delivery);
  if (s.rate <= 0 || s.rate == render.rate) {
    error = "the file is at the render's rate: it is delivered from a copy of the render";
    return false;
  }
  if (foldApplies(render, s)) {
    Audio copy;
    return copyRender(render, copy, error) && deliver(copy, s, delivery, error, progress);
  }
  // No rounding pass is needed on this path, since convertAudioRate reads the render through
  // single-precision copies anyway. Counting on the float values gives the figure deliver would
  // get after its own rounding.
  delivery.nonFinite = countNonFiniteIn(render, s, s.renderWas32);
  delivery.convertedFrom = render.rate;
  Audio converted;
  if (!convertAudioRate(render, s.rate, converted, error, progress)) return false;
  sliceAudio(converted, s.from, s.to, render.rate);
  return deliverHeld(converted, s, delivery, error, progress);
}

}  // namespace zent::engine
