// Writing, decoding and checking a lossy file's read-back.
#include "engine/delivery/read_back_check.h"

#include <algorithm>

namespace zent::engine {

// Turns a decoded file into Audio, compares it with the source and measures it. checkLossyReadBack
// tests rate, then length, then alignment, where loudestWindow picks the stretch of source that
// bestLag slides against the decoded samples. measureReadBack stands apart and fills in the file's
// figures.
void decodedToAudio(const decode::DecodedAudio& decoded, Audio& audio) {
  audio = Audio();
  audio.rate = decoded.rate;
  audio.channels.resize(decoded.channels.size());
  for (size_t c = 0; c < decoded.channels.size(); ++c)
    audio.channels[c].assign(decoded.channels[c].begin(), decoded.channels[c].end());
}

LoudestWindow loudestWindow(const double* s, int64_t frames) {
  LoudestWindow best;
  // h == 0 admits a signal shorter than a window. With 40000 frames the starts run from 0 to
  // 20480, six windows.
  for (int64_t h = 0; h == 0 || h + kAlignWindow <= frames; h += kAlignStep) {
    const int64_t end = std::min(frames, h + kAlignWindow);
    double energy = 0.0;
    for (int64_t k = h; k < end; ++k) energy += s[k] * s[k];
    if (energy > best.energy) {
      best.energy = energy;
      best.start = h;
    }
  }
  best.length = std::min(frames - best.start, kAlignWindow);
  // A mean square of 1e-6 is an RMS of 0.001, or -60 dB relative to full scale.
  best.measured = best.length > 0 && best.energy / static_cast<double>(best.length) > 1e-6;
  return best;
}

int64_t bestLag(const double* source, const LoudestWindow& w, const double* decoded, int64_t decodedFrames,
                int64_t range) {
  double bestSum = -1e300;
  int64_t lag = -range;
  for (int64_t j = -range; j <= range; ++j) {
    // These bounds keep k + j inside the decoded samples: at j = -64 a window from 0 starts at k =
    // 64.
    const int64_t first = std::max(w.start, -j);
    const int64_t end = std::min(w.start + w.length, decodedFrames - j);
    double sum = 0.0;
    for (int64_t k = first; k < end; ++k) sum += source[k] * decoded[k + j];
    if (sum > bestSum) {
      bestSum = sum;
      lag = j;
    }
  }
  return lag;
}

bool checkLossyReadBack(const Audio& source, const Audio& decoded, const std::string& word, std::string& error) {
  if (decoded.channels.empty() || decoded.rate != source.rate) {
    error = "the " + word + " file read back at " + std::to_string(decoded.rate) + " Hz, not " +
            std::to_string(source.rate) + " Hz";
    return false;
  }
  const int64_t frames = static_cast<int64_t>(source.frames());
  const int64_t back = static_cast<int64_t>(decoded.frames());
  if (back != frames) {
    error = "the " + word + " file read back " + std::to_string(back) + " frames long, not " +
            std::to_string(frames) + " frames";
    return false;
  }
  const LoudestWindow window = loudestWindow(source.channels[0].data(), frames);
  // Near silence gives no dependable correlation peak, so such a file passes on rate and length
  // alone.
  if (!window.measured) return true;
  // A positive lag means that source[k] turns up later, at decoded[k + lag].
  const int64_t lag = bestLag(source.channels[0].data(), window, decoded.channels[0].data(), back, 64);
  if (lag == 0) return true;
  error = "the " + word + " file read back " + std::to_string(lag < 0 ? -lag : lag) + " frames " +
          (lag > 0 ? "late" : "early");
  return false;
}

void measureReadBack(const Audio& decoded, LossyFile& file) {
  file.after = measureLoudness(decoded, nullptr, TruePeakMeter::kFine);
  file.overs = countOvers(decoded);
  file.truePeak = file.after.truePeak;
  file.integrated = file.after.integrated;
}

}  // namespace zent::engine
