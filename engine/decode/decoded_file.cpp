/*
 * Common ground for the format readers: moving decoded frames on to a sink, judging whether
 * samples fit in memory, reading byte ranges, wording failures, and measuring AAC and MPEG audio
 * frames from their headers. A reader fills the channels and calls passOn as it goes; with a sink
 * they stay short, without one they grow to the whole file. Failures travel as a reason and a
 * sentence set together.
 */
#include "engine/decode/decoded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/foundations/audio/file_paths.h"
#include "engine/foundations/memory/memory_limit.h"
#include "shared/audio/error_cause.h"

namespace zent::engine::decode {

// With a sink, two blocks are enough: passOn may leave a rest shorter than kPassFrames while the
// next frames arrive.
uint64_t roomFor(const DecodedAudio& audio, uint64_t frames) {
  return audio.sink ? std::min(frames, 2 * kPassFrames) : frames;
}

bool samplesFit(uint64_t channels, uint64_t frames) {
  // Multiplied as doubles, because a huge frame count from a file could wrap a 64-bit product
  // round to a small one.
  return fitsInMemory(static_cast<double>(channels) * static_cast<double>(frames) * sizeof(float));
}

// While decoding, all is false and short blocks wait until kPassFrames are there; at the end, true
// sends the rest. Without a sink it does nothing and succeeds.
bool passOn(DecodedAudio& audio, bool all) {
  if (!audio.sink || audio.channels.empty()) return true;
  uint64_t frames = audio.channels[0].size();
  // Only frames present in each channel can go. With 1000 samples in one and 900 in the other, 900
  // are passed and 100 stay in the first.
  for (const std::vector<float>& channel : audio.channels) frames = std::min<uint64_t>(frames, channel.size());
  if (frames == 0 || (!all && frames < kPassFrames)) return true;
  const bool ok = audio.sink->take(audio, frames);
  // Erased even when the sink refuses, since it may already have changed these samples. passed
  // grows only after take, which DecodeStream relies on for its progress.
  for (std::vector<float>& channel : audio.channels) channel.erase(channel.begin(), channel.begin() + static_cast<ptrdiff_t>(frames));
  audio.passed += frames;
  return ok;
}

const char* const kCannotOpenSentence = "The file could not be opened.";
const char* const kUnreadableSentence = "The audio could not be read from the file.";
const char* const kOutOfMemorySentence = "This file is too long to read in the memory there is.";

namespace {

struct CodecName {
  const char* code;
  const char* name;
};
constexpr CodecName kCodecNames[] = {
    {"alac", "Apple Lossless (ALAC)"},
    {"aac ", "AAC"},
    {"ima4", "IMA ADPCM"},
    {"ulaw", "\xC2\xB5-law"},
    {"alaw", "A-law"},
    {".mp3", "MP3"},
    {"opus", "Opus"},
    {"flac", "FLAC"},
};

// Bit rates in kbit/s by [MPEG-1 ? 0 : 1][layer I, II, III][index].
constexpr uint16_t kBitrates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};
// Indexed by the header's rate bits; mpegAudioFrameLength halves these for MPEG-2 and quarters
// them for MPEG-2.5.
constexpr uint32_t kMpeg1Rates[3] = {44100, 48000, 32000};

}  // namespace

const char* reasonWord(DecodeReason reason) {
  switch (reason) {
    case kUnsupported: return "unsupported";
    case kSystem: return "system";
    case kMissingFile: return "missing";
    case kUnreadableFile: return "unreadable";
    // Reasons without a case of their own, kNone included, read as "damaged".
    default: return "damaged";
  }
}

bool RangeReader::open(const std::string& path) {
  // A folder opens as a stream on some systems; it is no file to read.
  struct stat st {};
  // If stat itself fails, the open below decides the result.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  source_ = &file_;
  return file_.open(path);
}

const uint8_t* RangeReader::readRange(uint64_t offset, uint64_t length) {
  if (length == 0) return offset <= source_->size ? scratch_.data() : nullptr;
  // scratch_ is shared by successive reads, so the bytes of one call must be used before the next.
  return source_->get(offset, length, scratch_);
}

void setFailure(DecodeReason& reason, std::string& error, DecodeReason cls, const std::string& sentence) {
  reason = cls;
  error = sentence;
}

void setCannotOpen(const std::string& path, DecodeReason& reason, std::string& error) {
  // The open is tried again to learn why it fails; without blocking, so a
  // pipe that appeared meanwhile cannot hold it.
  int cause = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    cause = errno;
  } else if (S_ISDIR(st.st_mode)) {
    cause = EISDIR;
  } else {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) cause = errno;
    else ::close(fd);
  }
  // ENOTDIR means that a parent in the path is no folder, so the file cannot exist there. If the
  // second try succeeds, cause stays 0: the file counts as unreadable and the sentence names no
  // cause.
  const bool missing = cause == ENOENT || cause == ENOTDIR;
  setFailure(reason, error, missing ? kMissingFile : kUnreadableFile,
             std::string(kCannotOpenSentence) + " " + path + (cause ? ": " + errorCause(cause) : std::string()) + ".");
}

std::string damagedFileMessage(const std::string& label) {
  return "This " + label + " file could not be read: it is damaged, or holds audio Rero Rodadu can't read.";
}

std::string codecDisplayName(const std::string& code) {
  for (const CodecName& row : kCodecNames) {
    // Codes are compared with their padding: "aac " is found, "aac" is not. An unknown "xyz "
    // comes back as "xyz" in quotes, its trailing spaces removed.
    if (code == row.code) return row.name;
  }
  std::string trimmed = code;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  return "\"" + trimmed + "\"";
}

std::string unsupportedCodecMessage(const std::string& code, const std::string& container) {
  return "Rero Rodadu can't read " + codecDisplayName(code) + " audio in " + container +
         " files yet. Convert it to WAV, AIFF or FLAC.";
}

std::string tooManyChannelsMessage(uint64_t count) {
  return "This file has " + std::to_string(count) + " channels; Rero Rodadu reads files of up to " +
         std::to_string(kMaxChannels) + ".";
}

std::string rateOutOfRangeMessage(int64_t rate) {
  return "This file's sample rate (" + std::to_string(rate) +
         " Hz) is outside what Rero Rodadu reads (3 kHz to 768 kHz).";
}

// Needs six readable bytes; 0 means no ADTS header. The mask skips the MPEG version and protection
// bits but requires the layer bits to be zero.
uint32_t adtsFrameLength(const uint8_t* b) {
  if (b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return 0;
  // The 13-bit length, header included, spans three bytes. With b[3] = 0x80, b[4] = 0x2E and b[5]
  // = 0x7F it is 0 + 368 + 3 = 371.
  return static_cast<uint32_t>((b[3] & 3) << 11 | b[4] << 3 | b[5] >> 5);
}

// Needs three readable bytes; 0 means no usable header. Version bits 3, 2 and 0 stand for MPEG-1,
// 2 and 2.5, and layer bits 3, 2 and 1 for Layers I, II and III.
uint32_t mpegAudioFrameLength(const uint8_t* b) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return 0;
  const int version = (b[1] >> 3) & 3;
  const int layer = (b[1] >> 1) & 3;
  const int rateIndex = (b[2] >> 2) & 3;
  const int bitrateIndex = b[2] >> 4;
  // These reserved values must go before the lookups: layer 0, rate index 3 and bitrate index 15
  // would each read past a table's end.
  if (version == 1 || layer == 0 || rateIndex == 3 || bitrateIndex == 15) return 0;
  const uint32_t kbps = kBitrates[version == 3 ? 0 : 1][3 - layer][bitrateIndex];
  // Bitrate index 0 is the free format, whose frame length cannot be worked out from the header.
  if (kbps == 0) return 0;
  const uint32_t rate = kMpeg1Rates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  const uint32_t padding = (b[2] >> 1) & 1;
  if (layer == 3) return (12000 * kbps / rate + padding) * 4;
  // Layer III of MPEG-2 and 2.5 has 576 samples a frame instead of 1152, hence half the factor: 64
  // kbit/s at 22050 Hz gives 208 bytes.
  if (layer == 1 && version != 3) return 72000 * kbps / rate + padding;
  // The bytes FF FB 90 mean MPEG-1 Layer III, 128 kbit/s, 44100 Hz, no padding: 18432000 / 44100
  // rounds down to 417 bytes.
  return 144000 * kbps / rate + padding;
}

}  // namespace zent::engine::decode
