// writeLossy's common entry and the table of the lossy formats: their
// names in messages, rates, encoders and branches.
#include "engine/delivery/lossy.h"

#include <algorithm>
#include <iterator>
#include <span>

#include "engine/delivery/aac_encoder.h"
#include "engine/delivery/lame_library.h"
#include "engine/delivery/lossy_branches.h"

namespace zent::engine {
namespace {

using LossyBranch = bool (*)(const Audio& audio, int32_t kbps, int32_t vbr, const TagSet& tags,
                             const std::string& encoderText, LossyFile& file, std::string& error);

// AAC has no VBR quality.
bool writeAacBranch(const Audio& audio, int32_t kbps, int32_t, const TagSet& tags, const std::string& encoderText,
                    LossyFile& file, std::string& error) {
  return writeAac(audio, kbps, tags, encoderText, file, error);
}

int32_t mp3BitRate() { return 320; }

int32_t aacBitRate() {
  int32_t best = 256;
  bool found = false;
  for (int32_t kbps : aacBitRates()) {
    if (kbps <= 256 && (!found || kbps > best)) {
      best = kbps;
      found = true;
    }
  }
  return best;
}

constexpr int32_t kMp3Rates[] = {32000, 44100, 48000};
constexpr int32_t kAacRates[] = {44100, 48000};

struct LossyCodec {
  DeliveryFormat format;
  const char* label;               // the format as messages name it
  std::span<const int32_t> rates;  // the sample rates it is written at, Hz
  const char* rateText;            // those rates as messages give them
  bool (*available)(std::string& reason);
  int32_t (*bitRate)();  // kb/s when the delivery names none
  LossyBranch write;     // after the entry's checks
};

// One row for each lossy row of the format table.
constexpr LossyCodec kCodecs[] = {
    {kMp3, "MP3", kMp3Rates, "32, 44.1 or 48 kHz", lameAvailable, mp3BitRate, writeMp3},
    {kAac, "AAC", kAacRates, "44.1 or 48 kHz", aacAvailable, aacBitRate, writeAacBranch},
};

constexpr bool codecsMatchTheFormatTable() {
  for (const DeliveryFormatRow& row : kDeliveryFormats) {
    const auto rows = std::count_if(std::begin(kCodecs), std::end(kCodecs),
                                    [&row](const LossyCodec& codec) { return codec.format == row.format; });
    if (rows != (row.pcm ? 0 : 1)) return false;
  }
  return true;
}
static_assert(codecsMatchTheFormatTable(), "every lossy delivery format, and only those, has its codec row");

const LossyCodec* codecOf(int32_t format) {
  for (const LossyCodec& codec : kCodecs)
    if (codec.format == format) return &codec;
  return nullptr;
}

// The row whose words a format's messages use: its own; for a format that
// is not lossy, AAC's (writeLossy names it so before it refuses it).
const LossyCodec& wordingOf(int32_t format) {
  const LossyCodec* codec = codecOf(format);
  return codec ? *codec : *codecOf(kAac);
}

}  // namespace

bool lossyAvailable(int32_t format, std::string& reason) {
  const LossyCodec* codec = codecOf(format);
  if (codec) return codec->available(reason);
  reason = std::string("a ") + formatName(format) + " file is not lossy";
  return false;
}

const char* lossyLabel(int32_t format) { return wordingOf(format).label; }

int32_t lossyBitRate(int32_t format) {
  const LossyCodec* codec = codecOf(format);
  return codec ? codec->bitRate() : mp3BitRate();
}

bool mp3BitRateAllowed(int32_t kbps) {
  static const int32_t kRates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  for (int32_t r : kRates)
    if (r == kbps) return true;
  return false;
}

bool lossyRateAllowed(int32_t format, int32_t rate) {
  const LossyCodec* codec = codecOf(format);
  return !codec || std::find(codec->rates.begin(), codec->rates.end(), rate) != codec->rates.end();
}

const char* lossyRateText(int32_t format) { return wordingOf(format).rateText; }

bool writeLossy(const Audio& audio, int32_t format, int32_t kbps, int32_t vbr, const TagSet& tags,
                const std::string& encoderText, LossyFile& file, std::string& error) {
  file = LossyFile();
  const size_t channels = audio.channels.size();
  if (channels < 1 || channels > 2 || audio.channels[0].empty() ||
      (channels == 2 && audio.channels[1].size() != audio.channels[0].size())) {
    error = std::string("an ") + lossyLabel(format) + " file holds one or two channels of some length";
    return false;
  }
  const LossyCodec* codec = codecOf(format);
  if (!codec) {
    error = std::string("a ") + formatName(format) + " file is not lossy";
    return false;
  }
  if (!lossyRateAllowed(format, audio.rate)) {
    error = std::string(codec->label) + " is written at " + codec->rateText + ": choose one of those rates";
    return false;
  }
  return codec->write(audio, kbps, vbr, tags, encoderText, file, error);
}

}  // namespace zent::engine
