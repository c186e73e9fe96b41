// The AAC branch of the lossy writer: the priming measured, the delivery
// encoded and wrapped as M4A, then read back.
#include "engine/decode/compressed_readers.h"
#include "engine/delivery/aac_encoder.h"
#include "engine/delivery/lossy_branches.h"
#include "engine/delivery/m4a_writer.h"
#include "engine/delivery/read_back_check.h"
#include "shared/audio/bytes.h"

namespace zent::engine {
namespace {

constexpr int64_t kProbeRange = 4096;

bool fail(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

std::string withReason(const char* sentence, const std::string& reason) {
  return reason.empty() ? std::string(sentence) : std::string(sentence) + ": " + reason;
}

// Decodes a file of ours, held in memory, with the AAC reader.
bool readAac(const std::vector<uint8_t>& file, Audio& audio, std::string& reason) {
  MemoryBytes bytes(file.data(), file.size());
  decode::DecodedAudio decoded;
  decode::DecodedFileInfo info;
  decode::DecodeReason kind = decode::kNone;
  if (!decode::readWithAudioToolboxBytes(bytes, decoded, info, kind, reason)) return false;
  decodedToAudio(decoded, audio);
  return true;
}


}  // namespace

// Decodes the finished bytes in file rather than the packets, so the M4A wrapping is checked along
// with the encoding. The measurements are stored in file only after the comparison passes.
bool readBackAac(const Audio& audio, LossyFile& file, std::string& error) {
  Audio back;
  std::string reason;
  if (!readAac(file.bytes, back, reason)) return fail(error, withReason("the AAC file could not be read back", reason));
  // A mono source is encoded as two equal channels, so the second is dropped to match the source's
  // channel count.
  if (audio.channels.size() == 1 && back.channels.size() == 2) back.channels.resize(1);
  if (!checkLossyReadBack(audio, back, "AAC", error)) return false;
  measureReadBack(back, file);
  return true;
}

// Finds the encoder's delay by experiment: one second of noise is encoded at the same rate and bit
// rate, decoded again, and the lag at which the result best matches the source is the priming in
// frames.
bool measureAacPriming(int32_t rate, int32_t kbps, int64_t& priming, std::string& error) {
  priming = 0;
  Audio probe;
  probe.rate = rate;
  probe.channels.assign(2, std::vector<double>(static_cast<size_t>(rate)));
  // A fixed seed gives the same probe on each run. It must not be zero, because these shifts and
  // XORs would then yield only zeros.
  uint32_t x = 0x2545F491u;
  for (int32_t i = 0; i < rate; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Scales the 32-bit value to between -0.25 and 0.25, well clear of full scale.
    const double value = (x / 4294967296.0 - 0.5) * 0.5;
    probe.channels[0][i] = value;
    probe.channels[1][i] = value;
  }
  std::vector<float> left, right;
  toStereoFloat(probe, left, right);
  AacPackets packets;
  if (!encodeAac(left.data(), right.data(), left.size(), rate, kbps, packets, error, true)) return false;
  Audio back;
  std::string reason;
  // ADTS has no field that states the priming, so it has to be found from the decoded samples.
  if (!readAac(makeAdtsStream(packets, rate, 2), back, reason))
    return fail(error, withReason("the system could not decode its own AAC", reason));
  if (back.channels.empty()) return fail(error, "the system decoded none of its own AAC");
  const std::vector<double>& source = probe.channels[0];
  const LoudestWindow window = loudestWindow(source.data(), static_cast<int64_t>(source.size()));
  // Without a measurable window the call still succeeds, with priming left at 0.
  if (!window.measured) return true;
  const int64_t lag = bestLag(source.data(), window, back.channels[0].data(),
                              static_cast<int64_t>(back.channels[0].size()), kProbeRange);
  if (lag < 0) return fail(error, "the system's AAC came back ahead of its source");
  priming = lag;
  return true;
}

// The priming is measured first because the M4A writer needs it beside the packets and the true
// frame count. A false return can leave file already filled, since the read-back comes last.
bool writeAac(const Audio& audio, int32_t kbps, const TagSet& tags, const std::string& encoderText, LossyFile& file,
              std::string& error) {
  int64_t priming = 0;
  if (!measureAacPriming(audio.rate, kbps, priming, error)) return false;
  AacStream stream;
  {
    // The inner block frees both float planes before the file is built.
    std::vector<float> left, right;
    toStereoFloat(audio, left, right);
    if (!encodeAac(left.data(), right.data(), left.size(), audio.rate, kbps, stream.packets, error, true))
      return false;
  }
  const int64_t frames = static_cast<int64_t>(audio.frames());
  // Each packet carries 1024 frames and must cover priming plus audio: with priming 1024 and 48000
  // frames, 49024 are needed, so 47 packets (48128) fail and 48 (49152) pass.
  if (static_cast<int64_t>(stream.packets.size()) * 1024 < priming + frames)
    return fail(error, "the system's AAC encoder gave fewer packets than the audio needs");
  stream.rate = audio.rate;
  stream.channels = 2;
  stream.priming = priming;
  stream.frames = frames;
  if (!writeM4a(stream, tags, encoderText, file.bytes, error)) return false;
  // The packets are already in file.bytes, so they are dropped before the read-back decodes the
  // whole file.
  stream.packets = AacPackets();
  file.kbps = kbps;
  file.delay = priming;
  file.vbr = -1;
  return readBackAac(audio, file, error);
}

}  // namespace zent::engine
