// writeLossy's common entry and the lossy rate rules.
#include "engine/delivery/lossy.h"

#include "engine/delivery/lossy_branches.h"

namespace zent::engine {

bool mp3BitRateAllowed(int32_t kbps) {
  static const int32_t kRates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  for (int32_t r : kRates)
    if (r == kbps) return true;
  return false;
}

bool lossyRateAllowed(int32_t format, int32_t rate) {
  if (format == kMp3) return rate == 32000 || rate == 44100 || rate == 48000;
  if (format == kAac) return rate == 44100 || rate == 48000;
  return true;
}

const char* lossyRateText(int32_t format) { return format == kMp3 ? "32, 44.1 or 48 kHz" : "44.1 or 48 kHz"; }

bool writeLossy(const Audio& audio, int32_t format, int32_t kbps, int32_t vbr, const TagSet& tags,
                const std::string& encoderText, LossyFile& file, std::string& error) {
  file = LossyFile();
  const size_t channels = audio.channels.size();
  if (channels < 1 || channels > 2 || audio.channels[0].empty() ||
      (channels == 2 && audio.channels[1].size() != audio.channels[0].size())) {
    error = std::string("an ") + (format == kMp3 ? "MP3" : "AAC") + " file holds one or two channels of some length";
    return false;
  }
  if (format == kAac) return writeAac(audio, kbps, tags, encoderText, file, error);
  if (format != kMp3) {
    error = std::string("a ") + formatName(format) + " file is not lossy";
    return false;
  }
  if (!lossyRateAllowed(kMp3, audio.rate)) {
    error = std::string("MP3 is written at ") + lossyRateText(kMp3) + ": choose one of those rates";
    return false;
  }
  return writeMp3(audio, kbps, vbr, tags, encoderText, file, error);
}

}  // namespace zent::engine
