// The MP3 branch of the lossy writer: LAME fed straight from the double
// planes, its gapless frame put first, then the read-back.
#include <cmath>
#include <memory>

#include "engine/decode/mp3_reader.h"
#include "engine/delivery/lame_library.h"
#include "engine/delivery/lossy_branches.h"
#include "engine/delivery/read_back_check.h"
#include "engine/delivery/tag_blocks.h"
#include "shared/audio/bytes.h"

namespace zent::engine {
namespace {

// Encodes the planes with LAME into file.bytes, behind an ID3v2 tag, and proves the result by
// decoding it. writeMp3 sets up the encoder, feeds it in runs, flushes it, and only then fetches
// the gapless frame, which replaces the first frame of the stream. The length of the tag marks
// where that stream begins. readBackMp3 then checks the finished bytes against the source and
// fills in the measured figures.
constexpr int kRunFrames = 8192;
constexpr int kOutputBytes = 17440;  // LAME's worst case for a run: 1.25 x 8192 + 7200
constexpr size_t kTagFrameRoom = 4096;

// The values are LAME's own mode numbers, passed as plain ints through the looked-up functions.
enum LameMode : int { kJointStereo = 1, kMono = 3 };
enum LameVbr : int { kVbrOff = 0, kVbrDefault = 4 };

bool fail(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}


}  // namespace

// The MP3 read-back: the reader must find the gapless frame and give back
// the delivery exactly.
bool readBackMp3(const Audio& audio, LossyFile& file, std::string& error) {
  MemoryBytes bytes(file.bytes.data(), file.bytes.size());
  decode::DecodedAudio decoded;
  decode::DecodedFileInfo info;
  decode::DecodeReason reason = decode::kNone;
  std::string why;
  if (!decode::readMp3Bytes(bytes, decoded, info, reason, why))
    return fail(error, "the MP3 file could not be read back" + (why.empty() ? std::string() : ": " + why));
  // Tested before the length, so that the message names the cause and not just a wrong frame
  // count.
  if (!info.gapless) return fail(error, "the MP3 file read back without its gapless frame");
  Audio back;
  decodedToAudio(decoded, back);
  // Frees the decoder's samples before the check and the measurement, which need only the widened
  // copy.
  decoded = decode::DecodedAudio();
  if (!checkLossyReadBack(audio, back, "MP3", error)) return false;
  measureReadBack(back, file);
  return true;
}

bool writeMp3(const Audio& audio, int32_t kbps, int32_t vbr, const TagSet& tags, const std::string& encoderText,
              LossyFile& file, std::string& error) {
  const LameLibrary& lame = lameLibrary();
  if (!lame.loaded) return fail(error, lame.reason);
  using State = LameLibrary::State;
  // Closes the encoder on every return path. unique_ptr skips the deleter for null, so a failed
  // init is not closed.
  const auto closer = [&lame](State s) { lame.close(s); };
  std::unique_ptr<void, decltype(closer)> state(lame.init(), closer);
  if (!state) return fail(error, "LAME could not start");
  State s = state.get();
  const bool mono = audio.channels.size() == 1;
  lame.setNumChannels(s, mono ? 1 : 2);
  lame.setInSamplerate(s, audio.rate);
  // Set explicitly, since LAME may otherwise pick a lower rate for a low bit rate, and the
  // read-back would then fail on its rate.
  lame.setOutSamplerate(s, audio.rate);
  lame.setMode(s, mono ? kMono : kJointStereo);
  lame.setQuality(s, 2);
  if (vbr < 0) {
    lame.setVbr(s, kVbrOff);
    lame.setBrate(s, kbps);
  } else {
    lame.setVbr(s, kVbrDefault);
    lame.setVbrQ(s, vbr);
  }
  // Makes LAME reserve the first frame of the stream for the gapless data. Its own ID3 tags are
  // turned off so that the stream starts exactly at tagLength.
  lame.setWriteVbrTag(s, 1);
  lame.setWriteId3tagAutomatic(s, 0);
  // Must follow all the setters and precede the first encode call.
  if (lame.initParams(s) < 0)
    return fail(error, "LAME does not take " + std::to_string(audio.rate) + " Hz at " +
                           (vbr < 0 ? std::to_string(kbps) + " kb/s" : "V" + std::to_string(vbr)));

  if (!buildId3v2Tag(tags, encoderText, file.bytes, error)) return false;
  const size_t tagLength = file.bytes.size();
  const int64_t frames = static_cast<int64_t>(audio.frames());
  const double* left = audio.channels[0].data();
  // For mono both pointers name the same plane, so the right one stays valid to advance.
  const double* right = mono ? left : audio.channels[1].data();
  // Room for the stream at its bit rate (VBR at most 320 kb/s) and a run's worst case.
  const double streamBytes = static_cast<double>(frames) / audio.rate * (vbr < 0 ? kbps : 320) * 125.0;
  file.bytes.reserve(tagLength + static_cast<size_t>(streamBytes) + kOutputBytes);
  std::vector<unsigned char> out(kOutputBytes);
  for (int64_t at = 0; at < frames; at += kRunFrames) {
    const int n = static_cast<int>(std::min<int64_t>(kRunFrames, frames - at));
    // May return 0 while LAME still holds samples back; only a negative value is an error.
    const int got = lame.encodeBufferIeeeDouble(s, left + at, right + at, n, out.data(), kOutputBytes);
    if (got < 0) return fail(error, "LAME failed (" + std::to_string(got) + ")");
    file.bytes.insert(file.bytes.end(), out.begin(), out.begin() + got);
  }
  const int flushed = lame.encodeFlush(s, out.data(), kOutputBytes);
  if (flushed < 0) return fail(error, "LAME failed as it finished (" + std::to_string(flushed) + ")");
  file.bytes.insert(file.bytes.end(), out.begin(), out.begin() + flushed);

  unsigned char frame[kTagFrameRoom];
  const size_t length = lame.getLametagFrame(s, frame, kTagFrameRoom);
  // LAME returns the size it needs when the buffer is too small, so a length above the room means
  // nothing was copied.
  if (length == 0 || length > kTagFrameRoom || tagLength + length > file.bytes.size())
    return fail(error, "LAME gave no gapless frame");
  std::copy(frame, frame + length, file.bytes.begin() + static_cast<std::ptrdiff_t>(tagLength));
  // Needs the encoder still open, so it comes before the reset below.
  file.delay = lame.getEncoderDelay(s);
  file.vbr = vbr;
  // VBR reports the average without the tag: 240000 bytes over 10 seconds give 192.
  file.kbps = vbr < 0 ? kbps
                      : static_cast<int32_t>(std::lround(static_cast<double>(file.bytes.size() - tagLength) * 8.0 /
                                                         (static_cast<double>(frames) / audio.rate) / 1000.0));
  state.reset();
  return readBackMp3(audio, file, error);
}

}  // namespace zent::engine
