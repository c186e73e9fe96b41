// The Opus round trip through libopus.
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/jobs/codec/codec_trip.h"

namespace zent::engine::jobs {
namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 960;
constexpr int kMaxPacket = 4000;
// The longest Opus packet, 120 ms, at 48 kHz; a count per channel, so the decode buffer holds
// twice as many floats.
constexpr int kMaxDecoded = 5760;

struct EncoderDeleter {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
struct DecoderDeleter {
  void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};

bool fail(std::string& error, const char* sentence, int code) {
  error = std::string(sentence) + opus_strerror(code);
  return false;
}

// NaN needs its own test because std::clamp would hand it back unchanged. Infinities end at -1 or
// 1.
float clean(float sample) { return std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f); }

}  // namespace

// Runs one block at a time through the encoder and straight on into the decoder, so a single
// packet is held at once. On a failure inside the loop, trip keeps what was decoded up to then.
bool opusRoundTrip(const std::vector<float>& left, const std::vector<float>& right, unsigned kbps,
                   const std::function<void(double)>& progress, CodecTrip& trip, std::string& error) {
  int code = OPUS_OK;
  std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(
      opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &code));
  if (code != OPUS_OK || !encoder) return fail(error, "the Opus encoder could not start: ", code);
  const int results[] = {
      opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(static_cast<opus_int32>(kbps) * 1000)),
      opus_encoder_ctl(encoder.get(), OPUS_SET_VBR(1)),
      opus_encoder_ctl(encoder.get(), OPUS_SET_COMPLEXITY(9)),
      opus_encoder_ctl(encoder.get(), OPUS_SET_PACKET_LOSS_PERC(0)),
      opus_encoder_ctl(encoder.get(), OPUS_SET_INBAND_FEC(0)),
      opus_encoder_ctl(encoder.get(), OPUS_SET_SIGNAL(OPUS_AUTO)),
      opus_encoder_ctl(encoder.get(), OPUS_SET_DTX(0)),
      opus_encoder_ctl(encoder.get(), OPUS_SET_APPLICATION(OPUS_APPLICATION_AUDIO)),
  };
  // All the settings have been tried by now; the first one refused, in the order of the list,
  // gives the message.
  for (int result : results) {
    if (result != OPUS_OK) return fail(error, "the Opus encoder refused its settings: ", result);
  }
  opus_int32 lookahead = 0;
  opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead));
  std::unique_ptr<OpusDecoder, DecoderDeleter> decoder(opus_decoder_create(kRate, 2, &code));
  if (code != OPUS_OK || !decoder) return fail(error, "the Opus decoder could not start: ", code);

  trip.rate = kRate;
  // The channels are replaced here, while packets and bytes are only added to, so the caller
  // passes a trip whose counts start at 0.
  trip.channels.assign(2, {});
  // The left side sets the length for both, so right must hold at least as many samples.
  const uint64_t frames = left.size();
  if (frames == 0) return true;
  // Rounds up after adding the lookahead, so that the master's end still comes out of the codec.
  // With 48000 frames and a lookahead of 312, 49271 / 960 gives 51 blocks; 50 would leave only
  // 47688 frames once the lookahead is dropped.
  const uint64_t blocks = (frames + static_cast<uint64_t>(lookahead) + kBlock - 1) / kBlock;
  trip.channels[0].reserve(blocks * kBlock);
  trip.channels[1].reserve(blocks * kBlock);
  std::vector<float> block(2 * kBlock);
  std::vector<unsigned char> packet(kMaxPacket);
  std::vector<float> decoded(2 * kMaxDecoded);
  uint64_t toDrop = static_cast<uint64_t>(std::max<opus_int32>(lookahead, 0));

  for (uint64_t b = 0; b < blocks; ++b) {
    for (uint64_t j = 0; j < kBlock; ++j) {
      const uint64_t at = b * kBlock + j;
      // Past the master's end silence fills the rest of the block and pushes out the encoder's
      // delayed tail.
      block[2 * j] = at < frames ? clean(left[at]) : 0.0f;
      block[2 * j + 1] = at < frames ? clean(right[at]) : 0.0f;
    }
    const opus_int32 length = opus_encode_float(encoder.get(), block.data(), kBlock, packet.data(), kMaxPacket);
    if (length < 0) return fail(error, "the Opus encoder failed: ", length);
    // Nothing takes the place of a skipped packet: the decoder is not run, so the result is
    // shorter by that block.
    if (length >= 2) {
      trip.packets += 1;
      trip.bytes += static_cast<uint64_t>(length);
      const int count = opus_decode_float(decoder.get(), packet.data(), length, decoded.data(), kMaxDecoded, 0);
      if (count < 0) return fail(error, "the Opus decoder failed: ", count);
      for (int k = 0; k < count; ++k) {
        // The countdown carries over from packet to packet, so a lookahead longer than one
        // packet's output is dropped in full as well. Each step drops one left and right pair.
        if (toDrop > 0) {
          --toDrop;
          continue;
        }
        trip.channels[0].push_back(decoded[2 * k]);
        trip.channels[1].push_back(decoded[2 * k + 1]);
      }
    }
    // Starts at 0.05 and stays below 0.95, since b is always less than blocks.
    if (b % 64 == 0 && progress) progress(0.05 + 0.9 * static_cast<double>(b) / static_cast<double>(blocks));
  }
  return true;
}

}  // namespace zent::engine::jobs
