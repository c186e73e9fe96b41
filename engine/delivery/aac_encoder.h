// The AAC-LC encoder behind AAC deliveries and the transcode job. There is
// no system encoder on this platform: libavcodec's native "aac" encoder
// (planar float, 1024-frame packets) stands in behind the same operations.
// Its applicable bit rates are one range, 64,000 to 320,000 b/s; both
// control modes map to its bit-rate target; its largest packet is 768 bytes
// per channel. The input is always two channels (a mono source twice).
//
// Failure sentences:
//   "AAC is encoded at 44.1 or 48 kHz"
//   "the platform has no encoder for it"
//   "the platform's AAC encoder does not take N kb/s"
//   "the platform's AAC encoder does not take a variable bit rate"
//   "the platform's AAC encoder states no packet size"
//   "the platform's AAC encoder failed (S)"
//   "the platform's AAC encoder gave a packet larger than it said"
// Each call makes and frees its own encoder; the availability answers are
// computed once per process (thread-safe).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/delivery/m4a_writer.h"
#include "shared/audio/audio.h"

namespace zent::engine {

// One applicable bit-rate range, b/s.
struct AacRateRange {
  double minimum = 0.0;
  double maximum = 0.0;
};

// The encoder's applicable ranges; setAacRateRanges replaces them (tests
// only, while no encoder is being opened).
std::vector<AacRateRange> aacRateRanges();
void setAacRateRanges(const std::vector<AacRateRange>& ranges);

// The bit rate set for a wanted one: kept when inside a range; between two
// ranges, the largest range maximum below it (truncated); else kept, so that
// a rate below or above all ranges is refused ("does not take N kb/s").
int64_t chooseAacBitRate(int64_t wanted, const std::vector<AacRateRange>& ranges);

class AacEncoder;
struct AacEncoderDeleter {
  void operator()(AacEncoder* encoder) const;
};
using AacEncoderRef = std::unique_ptr<AacEncoder, AacEncoderDeleter>;

// Opens an encoder at `rate` and `kbps`; constrained picks the constrained
// variable mode. On false `encoder` may still hold one, which it frees.
bool openAacEncoder(int32_t rate, int32_t kbps, AacEncoderRef& encoder, std::string& error, bool constrained);

// openAacEncoder with constrained off, then freed.
bool aacEncoderTakes(int32_t rate, int32_t kbps, std::string& error);

// The encoder's input: both planes as if padded with zeros to `total`.
// Whole packets are handed out from the planes themselves; a last partial
// packet from the tail buffers (1024 frames each: the planes' remaining
// frames, then zeros), so the planes are never copied.
struct AacInput {
  const float* left = nullptr;
  const float* right = nullptr;
  uint64_t total = 0;     // frames rounded up to a multiple of 1024
  uint64_t position = 0;  // frames handed out so far
  uint64_t whole = 0;     // frames in whole packets of the planes
  const float* tailLeft = nullptr;
  const float* tailRight = nullptr;
};

// Hands out min(asked, total - position) frames (never across the start of
// the tail) and advances; 0 marks the end of the input.
uint64_t supplyAacInput(AacInput& input, uint64_t asked, const float*& left, const float*& right);

// Encodes the planes into packets (cleared first), priming included.
bool encodeAac(const float* left, const float* right, uint64_t frames, int32_t rate, int32_t kbps,
               AacPackets& packets, std::string& error, bool constrained);

// Whether AAC can be written (probed at 44.1 kHz and 128 kb/s).
bool aacAvailable(std::string& reason);

// Of 64, 96, 128, 160, 192, 256 and 320 kb/s those the encoder takes at
// 44.1 kHz; empty when AAC is not available.
std::vector<int32_t> aacBitRates();

// Two float planes of the audio's length: channel 0, and channel 1 or
// channel 0 again for mono; each sample rounded to the nearest float.
void toStereoFloat(const Audio& audio, std::vector<float>& left, std::vector<float>& right);

}  // namespace zent::engine
