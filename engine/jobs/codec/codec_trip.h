// The codec preview's round trips: a master encoded with Opus or AAC and
// decoded back at once, so the user hears what the codec does.
//
// Opus (libopus, 48 kHz stereo, 960-frame packets, VBR, complexity 9, no FEC
// or DTX) drops the encoder's lookahead from the decoded start and is not
// cut: blocks x 960 - lookahead frames. Packets of 0 or 1 byte are neither
// counted nor decoded. Samples are cleaned first (NaN 0, clamped to -1..1).
// AAC (the AAC encoder and reader stand-ins) goes through an ADTS stream the
// reader decodes from memory, so no file is made and none can be left; the
// encoder's priming is dropped and the preview cut to the master's length.
//
// Failure sentences:
//   "the Opus encoder could not start: " S / "the Opus decoder could not start: " S
//   "the Opus encoder refused its settings: " S
//   "the Opus encoder failed: " S / "the Opus decoder failed: " S
//   the AAC encoder's sentences (aac_encoder.h)
//   "the system could not decode its own AAC" [": " reason]
//   "the system decoded its AAC at R Hz, not J Hz"
// Job thread; the encoders and decoder are released on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zent::engine::jobs {

struct CodecTrip {
  int32_t rate = 0;                          // of the decoded audio
  std::vector<std::vector<float>> channels;  // left, right
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

// Whether the codec ("opus", else AAC) takes kbps at the rate; why says
// why not: "Opus runs at 48 kHz", "Opus takes 6 to 510 kb/s" or the AAC
// encoder's sentence.
bool codecTakes(const std::string& codec, int32_t rate, unsigned kbps, std::string& why);

bool opusRoundTrip(const std::vector<float>& left, const std::vector<float>& right, unsigned kbps,
                   const std::function<void(double)>& progress, CodecTrip& trip, std::string& error);

bool aacRoundTrip(const std::vector<float>& left, const std::vector<float>& right, int32_t rate, unsigned kbps,
                  const std::function<void(double)>& progress, CodecTrip& trip, std::string& error);

}  // namespace zent::engine::jobs
