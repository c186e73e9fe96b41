// WAV (RIFF, RF64, BW64) and AIFF (AIFF-C) through the common header parser
// and sample decoder, straight into float channels: one fetch of 1 MiB at a
// time, never a second copy of the audio.
#include <algorithm>
#include <vector>

#include "engine/decode/channel_layouts.h"
#include "engine/decode/pcm_containers.h"
#include "shared/audio/audio_read.h"

namespace zent::engine::decode {

namespace {

constexpr uint64_t kFetchBytes = 1048576;

// Display names of the common reader's sample kinds.
constexpr const char* kCodecByKind[] = {"PCM", "PCM float", "A-law", "mu-law"};

// The text between the last "(" and the ")" after it, or empty.
std::string lastParenthesised(const std::string& text) {
  const size_t open = text.rfind('(');
  if (open == std::string::npos) return {};
  const size_t close = text.find(')', open);
  return close == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
}

// Turns a sentence of the common header parser into the user's sentence.
void headerFailure(const std::string& sentence, const std::string& label, DecodeReason& reason,
                   std::string& error) {
  const size_t compressed = sentence.find("compressed audio in an AIFF-C file ('");
  if (compressed != std::string::npos) {
    const size_t at = compressed + std::string("compressed audio in an AIFF-C file ('").size();
    setFailure(reason, error, kUnsupported, unsupportedCodecMessage(sentence.substr(at, 4), "AIFF"));
  } else if (sentence.find("an unsupported WAV format") != std::string::npos) {
    setFailure(reason, error, kUnsupported,
               "Rero Rodadu can't read the audio in this WAV file (" + lastParenthesised(sentence) +
                   "). Convert it to WAV of 16 or 24-bit integers or 32-bit floats.");
  } else {
    setFailure(reason, error, kDamaged, damagedFileMessage(label));
  }
}

}  // namespace

bool readWavOrAiffFile(const std::string& path, const std::string& label, DecodedAudio& audio,
                       DecodedFileInfo& info, DecodeReason& reason, std::string& error) {
  audio = DecodedAudio{};
  info.format = label;
  FileBytes source;
  if (!source.open(path)) {
    setCannotOpen(path, reason, error);
    return false;
  }
  AudioFileHeader header;
  std::string sentence;
  if (!readAudioHeader(source, header, sentence)) {
    headerFailure(sentence, label, reason, error);
    return false;
  }
  info.codec = header.kind >= 0 && header.kind <= 3 ? kCodecByKind[header.kind] : "PCM";
  if (header.channels > kMaxChannels) {
    setFailure(reason, error, kUnsupported, tooManyChannelsMessage(static_cast<uint64_t>(header.channels)));
    return false;
  }

  const uint64_t frameBytes = static_cast<uint64_t>(header.channels) * static_cast<uint64_t>(header.bytesPerSample);
  const CutShort cut = cutShortOf(dataInfoOf(header));
  if (cut.cut) {
    info.cutShort = true;
    info.declaredFrames = cut.declaredFrames;
  }
  const uint64_t frames = cut.frames;
  if (!allocateChannels(audio, static_cast<uint64_t>(header.channels), frames)) {
    setFailure(reason, error, kUnsupported, kOutOfMemorySentence);
    return false;
  }
  audio.rate = header.rate;
  // A WAV's extensible mask, or an AIFF's channel layout; the samples stay in the file's order.
  audio.channelMask =
      label == "WAV" ? header.channelMask : aiffChannelMask(source, static_cast<uint32_t>(header.channels));
  info.declaredEmpty = header.dataBytes == 0 && !cut.cut;

  const uint64_t perFetch = std::max<uint64_t>(1, kFetchBytes / std::max<uint64_t>(frameBytes, 1));
  std::vector<uint8_t> scratch;
  std::vector<float*> targets(audio.channels.size());
  for (uint64_t first = 0; first < frames;) {
    const uint64_t n = std::min(perFetch, frames - first);
    const uint8_t* bytes = source.get(header.dataOffset + first * frameBytes, n * frameBytes, scratch);
    if (!bytes) {
      audio = DecodedAudio{};
      setFailure(reason, error, kDamaged, damagedFileMessage(label));
      return false;
    }
    decodePcmToFloat(header, bytes, n, extendChannels(audio, n, targets), targets.size());
    first += n;
    if (!passOn(audio)) return false;
  }
  return true;
}

}  // namespace zent::engine::decode
