/*
 * Receives decoded blocks from a reader, cleans them, converts them if asked, and appends them to
 * the WAV. The first block opens the converter and the writer, since only then are the rate and
 * channel count known; a file without frames opens them in finish instead. After any failure the
 * first sentence is kept and later calls are refused at once.
 */
#include "engine/decode/decode_stream.h"

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace zent::engine::decode {

namespace {

// Infinities and NaNs become +0.0; returns how many there were. Four
// samples a step, without branches, then the last few one by one.
uint64_t replaceNonFinite(float* samples, uint64_t count) {
  typedef int32_t Four __attribute__((vector_size(16)));
  Four bad4 = {0, 0, 0, 0};  // minus the count in each lane
  uint64_t i = 0;
  for (; i + 4 <= count; i += 4) {
    Four bits;
    // memcpy, because samples need not be aligned to 16 bytes and floats may not be read through
    // an integer pointer.
    std::memcpy(&bits, samples + i, sizeof bits);
    const Four bad = (bits & 0x7FFFFFFF) >= 0x7F800000;  // all ones where not finite
    // A true lane is -1, so adding it counts downwards, and the inverted mask clears that lane to
    // +0.0. A NaN 0x7FC00000 becomes 0, while finite lanes keep all their bits.
    bad4 += bad;
    bits &= ~bad;
    std::memcpy(samples + i, &bits, sizeof bits);
  }
  // blocks hold far fewer than 2^31 samples
  uint32_t replaced = static_cast<uint32_t>(-(bad4[0] + bad4[1] + bad4[2] + bad4[3]));
  for (; i < count; ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(samples[i]);
    const uint32_t bad = (bits & 0x7FFFFFFF) >= 0x7F800000 ? 1 : 0;
    replaced += bad;
    // For a bad sample bad - 1 is 0 and clears it; otherwise 0 - 1 wraps to all ones and keeps it.
    samples[i] = std::bit_cast<float>(bits & (bad - 1));
  }
  return replaced;
}

}  // namespace

DecodeStream::DecodeStream(const OutputTarget& output, int32_t rate, std::function<void(double, bool)> progress)
    : output_(output), requested_(rate), progress_(std::move(progress)) {}

// Returns false so that callers can fail and return in one statement.
bool DecodeStream::fail(const std::string& sentence) {
  failed_ = true;
  error_ = sentence;
  return false;
}

bool DecodeStream::start(const DecodedAudio& audio) {
  started_ = true;
  outRate_ = audio.rate;
  uint64_t expected = audio.expected;
  if (requested_ != 0 && requested_ != audio.rate) {
    converter_ = std::make_unique<src::StreamConverter>();
    if (!converter_->open(audio.channels.size(), audio.rate, requested_)) {
      const std::string rates = std::to_string(audio.rate) + " Hz to " + std::to_string(requested_) + " Hz";
      return fail(converter_->outOfMemory() ? "not enough memory to convert " + rates
                                            : "Zent SRC cannot convert " + rates + ".");
    }
    outRate_ = requested_;
    // The reader counts frames at the file's rate, but the writer needs the length at the output
    // rate.
    expected = src::outputFrames(expected, audio.rate, requested_);
  }
  std::string sentence;
  if (!writer_.open(output_, static_cast<uint32_t>(audio.channels.size()), outRate_, audio.channelMask, expected,
                    sentence)) {
    return fail(sentence);
  }
  return true;
}

// The converter may have nothing ready after a push; write then treats 0 frames as success.
bool DecodeStream::writeConverted() {
  const std::vector<std::vector<float>>& out = converter_->outputs();
  const float* planes[kMaxChannels];
  for (size_t c = 0; c < out.size(); ++c) planes[c] = out[c].data();
  return write(planes, out.empty() ? 0 : out[0].size());
}

bool DecodeStream::write(const float* const* planes, uint64_t frames) {
  if (frames > 0 && !writer_.write(planes, frames)) {
    std::string sentence;
    writer_.finish(sentence);  // gives the writer's sentence and leaves nothing behind
    return fail(sentence);
  }
  return true;
}

// Changes the samples in place, so a block must not be offered twice; passOn erases it afterwards.
bool DecodeStream::take(DecodedAudio& audio, uint64_t frames) {
  if (failed_ || (!started_ && !start(audio))) return false;
  for (std::vector<float>& channel : audio.channels) nonFinite_ += replaceNonFinite(channel.data(), frames);
  const float* planes[kMaxChannels];
  for (size_t c = 0; c < audio.channels.size(); ++c) planes[c] = audio.channels[c].data();
  if (converter_) {
    converter_->push(planes, frames);
    if (!writeConverted()) return false;
  } else if (!write(planes, frames)) {
    return false;
  }
  if (progress_ && audio.expected > 0) {
    // passed does not yet include this block, as passOn adds it after take returns. With 1000
    // expected, 400 passed and 125 new frames this gives 52.5 percent, reported as 0.52.
    const double done = static_cast<double>(audio.passed + frames) / static_cast<double>(audio.expected);
    // The cap holds progress below 1 even if the file has more frames than expected.
    const int percent = static_cast<int>(std::min(99.0, std::floor(100 * done)));
    if (percent > lastPercent_) {
      lastPercent_ = percent;
      progress_(percent / 100.0, converter_ != nullptr);
    }
  }
  return true;
}

bool DecodeStream::finish(const DecodedAudio& audio) {
  if (failed_ || (!started_ && !start(audio))) return false;
  if (converter_) {
    // Draws out the frames the converter still holds, which must be written before the writer
    // completes the file.
    converter_->finish();
    if (!writeConverted()) return false;
  }
  std::string sentence;
  if (!writer_.finish(sentence)) return fail(sentence);
  return true;
}

}  // namespace zent::engine::decode
