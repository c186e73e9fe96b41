// ADM BWF delivery files: an immersive bed (5.1, 7.1 or 7.1.4) of 24-bit PCM
// at 48 or 96 kHz with a "chna" chunk tying each track to its ADM ids and an
// "axml" chunk holding the EBU Core / BS.2076-2 description of the bed, its
// programme loudness and duration. RIFF with a "JUNK" chunk reserving the
// room of a "ds64", or BW64 from 4 GiB. The four height channels of 7.1.4
// are objects of their own. Made from the WAV encoder's bytes; the output is
// reserved at its exact size and the samples are copied, never decoded.
// Pure; any thread.
//
// Failure sentences:
//   the WAV view reader's message ("not a WAV file")
//   "an ADM BWF holds an immersive bed (5.1, 7.1 or 7.1.4): this mix has " N " channels"
//   "an ADM BWF is written as 24-bit PCM"
//   "an ADM BWF is written at 48 or 96 kHz (this file is at " R " Hz)"
//   "the WAV's channel mask is not the bed's"
//   "not enough memory to write the file"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundations/loudness/loudness.h"
#include "engine/render/delivery.h"

namespace zent::engine {

struct AdmChannel {
  const char* name;
  const char* label;
  double x, y, z;
  bool bed;
};

struct AdmChannelIds {
  std::string packFormat, channelFormat, streamFormat, trackFormat, trackUid;
};

// The layout of 6, 8 or 12 channels in file order; empty for other counts.
std::vector<AdmChannel> admLayout(int32_t channels);
AdmChannelIds admChannelIds(const std::vector<AdmChannel>& layout, int32_t channel);

// The WAV channel that file channel i holds (the side pair of a masked 7.1
// bed comes before the rear pair in the file).
int32_t admSourceChannel(int32_t channels, uint32_t mask, int32_t i);

void admXml(std::string& out, int32_t channels, int32_t rate, uint64_t frames, const LoudnessReport& loudness,
            const TagSet& tags);

bool writeAdmBwf(const std::vector<uint8_t>& wav, const LoudnessReport& loudness, const TagSet& tags,
                 std::vector<uint8_t>& out, std::string& error);

// writeAdmBwf with the RIFF size from which a file becomes BW64 (2^32 for
// deliveries); smaller limits let the BW64 layout be checked on small data.
bool writeAdmBwfWithLimit(const std::vector<uint8_t>& wav, const LoudnessReport& loudness, const TagSet& tags,
                          std::vector<uint8_t>& out, std::string& error, uint64_t bw64From);

}  // namespace zent::engine
