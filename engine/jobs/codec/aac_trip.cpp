// The AAC round trip: the AAC encoder, an ADTS stream in memory and the AAC
// reader, with the encoder's priming dropped. Nothing goes to disk, so a
// job killed mid-way leaves no file behind.
#include <algorithm>

#include "engine/decode/compressed_readers.h"
#include "engine/delivery/aac_encoder.h"
#include "engine/delivery/lossy_branches.h"
#include "engine/delivery/m4a_writer.h"
#include "engine/jobs/codec/codec_trip.h"
#include "shared/audio/bytes.h"

namespace zent::engine::jobs {
namespace {

bool fail(std::string& error, std::string sentence) {
  error = std::move(sentence);
  return false;
}

}  // namespace

bool aacRoundTrip(const std::vector<float>& left, const std::vector<float>& right, int32_t rate, unsigned kbps,
                  const std::function<void(double)>& progress, CodecTrip& trip, std::string& error) {
  trip.rate = rate;
  trip.channels.assign(2, {});
  const uint64_t frames = left.size();
  if (frames == 0) return true;
  const int32_t bitRate = static_cast<int32_t>(kbps);
  decode::DecodedAudio decoded;
  {
    AacPackets packets;
    if (!encodeAac(left.data(), right.data(), frames, rate, bitRate, packets, error, true)) return false;
    if (progress) progress(0.5);
    trip.packets = packets.size();
    for (const std::vector<uint8_t>& packet : packets) trip.bytes += packet.size();
    const std::vector<uint8_t> stream = makeAdtsStream(packets, rate, 2);
    packets = AacPackets();

    MemoryBytes bytes(stream.data(), stream.size());
    decode::DecodedFileInfo info;
    decode::DecodeReason kind = decode::kNone;
    std::string reason;
    if (!decode::readWithAudioToolboxBytes(bytes, decoded, info, kind, reason)) {
      std::string sentence = "the system could not decode its own AAC";
      if (!reason.empty()) sentence += ": " + reason;
      return fail(error, sentence);
    }
  }
  if (decoded.rate != rate || decoded.channels.empty()) {
    return fail(error, "the system decoded its AAC at " + std::to_string(decoded.rate) + " Hz, not " +
                           std::to_string(rate) + " Hz");
  }
  // The reader keeps an ADTS stream's priming; the encoder's own is dropped
  // and the fill after the master cut.
  int64_t priming = 0;
  if (!measureAacPriming(rate, bitRate, priming, error)) return false;
  for (std::vector<float>& channel : decoded.channels) {
    const size_t drop = std::min(channel.size(), static_cast<size_t>(std::max<int64_t>(priming, 0)));
    channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(drop));
    if (channel.size() > frames) channel.resize(frames);
    channel.shrink_to_fit();
  }
  trip.channels[0] = std::move(decoded.channels[0]);
  trip.channels[1] = decoded.channels.size() > 1 ? std::move(decoded.channels[1]) : trip.channels[0];
  if (progress) progress(0.95);
  return true;
}

}  // namespace zent::engine::jobs
