/*
 * Decodes a whole MP3 into planar floats and reports its gapless trim and whether it was cut
 * short. The run first narrows the source to the bytes between leading and trailing tags, then
 * slides a window over them and takes one frame per turn. The first frame fixes the format, may
 * carry an information tag and sets the reservation. Every later position is measured on a
 * timeline of decoded samples per channel, of which only the part from delay_ to limit_ is stored.
 */
#include "engine/decode/mp3_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "engine/decode/mp3_frames.h"

namespace zent::engine::decode {
namespace {

constexpr const char* kFreeFormat =
    "This MP3 file is free-format, which Rero Rodadu can't read. Convert it to WAV, FLAC or a standard MP3.";
constexpr const char* kFormatChanged =
    "This MP3 file changes its sample rate or channel count part way through, so Rero Rodadu can't read it. "
    "Convert it to WAV or FLAC.";
constexpr const char* kNoMemory = "This MP3 file is too long to read in the memory there is.";

constexpr int64_t kWindowBytes = 1048576;
// The longest frame the bitrate tables allow is 2881 bytes (Layer II, 160 kbit/s at 8 kHz,
// padded), so a frame and the three that confirm it fit.
constexpr int64_t kLookahead = 16384;   // bytes kept ahead of a frame search
constexpr int64_t kDecoderDelay = 529;  // added to the encoder's delay and padding

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t le32(const uint8_t* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// A read window over the audio part of the file.
struct Mp3FileWindow {
  // Holds 0 <= consumed <= filled <= buffer.size(). filePos is the next offset to load, so next()
  // stands for file offset filePos - unconsumed().
  Bytes& input;
  int64_t filePos = 0;
  int64_t fileEnd = 0;
  std::vector<uint8_t> buffer{};
  std::vector<uint8_t> scratch{};
  int64_t consumed = 0;
  int64_t filled = 0;

  int64_t unconsumed() const { return filled - consumed; }
  const uint8_t* next() const { return buffer.data() + consumed; }
};

bool refillMp3Window(Mp3FileWindow& w) {
  // Moves the unread bytes to the front, which invalidates pointers taken from next().
  std::memmove(w.buffer.data(), w.buffer.data() + w.consumed, static_cast<size_t>(w.unconsumed()));
  w.filled -= w.consumed;
  w.consumed = 0;
  const int64_t count = std::min(w.fileEnd - w.filePos, static_cast<int64_t>(w.buffer.size()) - w.filled);
  // A full window or the end of the audio is not a failure; filePos then stays put, and
  // skipWithoutFrame uses that to notice that nothing was loaded.
  if (count <= 0) return true;
  const uint8_t* bytes = w.input.get(static_cast<uint64_t>(w.filePos), static_cast<uint64_t>(count), w.scratch);
  if (!bytes) return false;
  std::memcpy(w.buffer.data() + w.filled, bytes, static_cast<size_t>(count));
  w.filled += count;
  w.filePos += count;
  return true;
}

// The end of the audio once ID3v1, extended ID3v1 and APE tags are removed.
int64_t stripTrailingTags(Bytes& input, std::vector<uint8_t>& scratch, int64_t start, int64_t end) {
  auto matches = [&](int64_t at, const char* text, size_t length) {
    const uint8_t* bytes = input.get(static_cast<uint64_t>(at), length, scratch);
    return bytes && std::memcmp(bytes, text, length) == 0;
  };
  // Tags can be stacked, for instance APE before ID3v1, so each pass removes one from the new end,
  // four at most.
  for (int pass = 0; pass < 4 && end > start; ++pass) {
    if (end - start >= 128 && matches(end - 128, "TAG", 3)) {
      // The 227-byte extension sits directly before the 128-byte tag, so it starts 355 bytes from
      // the end.
      end -= (end - 128) - start >= 227 && matches(end - 355, "TAG+", 4) ? 355 : 128;
      continue;
    }
    if (end - start < 32) break;
    const uint8_t* footer = input.get(static_cast<uint64_t>(end - 32), 32, scratch);
    if (!footer || std::memcmp(footer, "APETAGEX", 8) != 0) break;
    // An APE tag's size field counts the items and footer but not the optional 32-byte header: 200
    // with the header flag removes 232 bytes.
    const int64_t length = int64_t{le32(footer + 12)} + ((le32(footer + 20) & 0x80000000u) ? 32 : 0);
    // A length below the footer's own or reaching before the start cannot be right, so nothing
    // more is cut.
    if (length < 32 || end - start < length) break;
    end -= length;
  }
  return end;
}

// What the first Layer III frame says about the stream.
struct InformationFrame {
  bool skip = false;       // an information frame: not decoded
  bool hasFrames = false;  // its frame count is known
  bool xing = false;       // a Xing or Info tag, whose count proves a stream cut short
  uint32_t frames = 0;
  bool gapless = false;  // a LAME, Lavf or Lavc extension
  int64_t delay = 0;
  // The largest value stands for no known end.
  int64_t limit = std::numeric_limits<int64_t>::max();
};

bool tagAt(const uint8_t* frame, int64_t frameLength, int64_t at) {
  // Eight bytes cover the name and the flags word, which the caller reads next.
  return at + 8 <= frameLength && (std::memcmp(frame + at, "Xing", 4) == 0 || std::memcmp(frame + at, "Info", 4) == 0);
}

InformationFrame readInformationFrame(const uint8_t* f, int64_t frameLength, int32_t samplesPerFrame) {
  InformationFrame result;
  const bool mpeg1 = ((f[1] >> 3) & 3) == 3;
  const bool mono = f[3] >= 0xC0;
  // The tag follows the four header bytes and the side information, whose size depends on version
  // and channel mode: offset 36 for MPEG-1 stereo, 21 for mono.
  const int64_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  int64_t t = -1;
  if (tagAt(f, frameLength, 4 + side)) {
    t = 4 + side;
  } else if ((f[1] & 1) == 0 && tagAt(f, frameLength, 6 + side)) {
    // A clear protection bit means a two-byte CRC after the header, which can push the tag back by
    // two.
    t = 6 + side;
  }
  if (t < 0) {
    // VBRI stands at byte 36 whatever the channel mode, with its frame count 14 bytes further on.
    // xing stays false, so this count helps the reservation but never proves a file cut short.
    if (frameLength >= 54 && std::memcmp(f + 36, "VBRI", 4) == 0) {
      result.skip = true;
      result.hasFrames = true;
      result.frames = be32(f + 50);
    }
    return result;
  }
  const uint8_t flags = f[t + 7];
  // The count is promised but lies outside the frame, so the frame is treated as ordinary audio.
  if ((flags & 1) && t + 12 > frameLength) return result;
  result.xing = true;
  if (flags & 1) {
    result.hasFrames = true;
    result.frames = be32(f + t + 8);
  }
  // The optional fields come in this order: frame count, byte count, 100-byte seek table, quality.
  // With all four present, the extension starts at t + 120.
  const int64_t e =
      t + 8 + ((flags & 1) ? 4 : 0) + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) + ((flags & 8) ? 4 : 0);
  // Without a frame or byte count the frame is decoded like any other.
  result.skip = (flags & 3) != 0;
  if (e + 24 <= frameLength && (std::memcmp(f + e, "LAME", 4) == 0 || std::memcmp(f + e, "Lavf", 4) == 0 ||
                                std::memcmp(f + e, "Lavc", 4) == 0)) {
    result.gapless = true;
    if (flags & 3) {
      // Delay and padding are 12 bits each, packed into three bytes: 24 04 50 gives a delay of 576
      // and a padding of 1104. The stored delay is then 576 + 529 = 1105.
      result.delay = ((int64_t{f[e + 21]} << 4) | (f[e + 22] >> 4)) + kDecoderDelay;
      if (result.frames != 0) {
        const int64_t padding = (int64_t{f[e + 22] & 0x0F} << 8) | f[e + 23];
        // The decoder's own delay shifts the end as well: 100 frames of 1152 with padding 1104 end
        // at 114625. Less the delay of 1105, that leaves 113520 samples, exactly 115200 - 576 -
        // 1104.
        result.limit = int64_t{result.frames} * samplesPerFrame - padding + kDecoderDelay;
      }
    }
  }
  return result;
}

std::string codecName(const uint8_t* header) {
  const int version = (header[1] >> 3) & 3;
  const int layer = (header[1] >> 1) & 3;
  std::string name = version == 3 ? "MPEG-1" : version == 2 ? "MPEG-2" : "MPEG-2.5";
  return name + " Layer " + (layer == 3 ? "I" : layer == 2 ? "II" : "III");
}

bool isLayer3(const uint8_t* header) { return ((header[1] >> 1) & 3) == 1; }
bool isFreeFormat(const uint8_t* header) { return header[2] < 0x10; }

// Serves a single run: the timeline, tag and window are never reset. It writes straight into the
// caller's objects, which must outlive it.
class Mp3Read {
 public:
  Mp3Read(Bytes& source, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason, std::string& error)
      : window_{source}, audio_(audio), info_(info), reason_(reason), error_(error) {}

  bool run();

 private:
  enum class Step { kGoOn, kEnd, kFailed };

  bool fail(const char* sentence) {
    setFailure(reason_, error_, kDamaged, sentence);
    formats::clearAudio(audio_);
    return false;
  }
  // Drops the audio but leaves reason and error as they were, unlike fail.
  bool quietFail() {
    formats::clearAudio(audio_);
    return false;
  }
  Step skipWithoutFrame(const Mp3FrameInfo& frame);
  bool takeFirstFrame(const Mp3FrameInfo& frame);
  bool keep(const float* pcm, int64_t n);

  Mp3FileWindow window_;
  DecodedAudio& audio_;
  DecodedFileInfo& info_;
  DecodeReason& reason_;
  std::string& error_;

  int64_t audioBytes_ = 0;
  bool seekingFirstFrame_ = true;
  int32_t channels_ = 0;
  int32_t rate_ = 0;
  InformationFrame tag_;
  int64_t delay_ = 0;
  int64_t limit_ = std::numeric_limits<int64_t>::max();
  int64_t declared_ = 0;  // timeline the information frame declares; 0 when unknown
  // Samples per channel decoded so far, including those trimmed away; a skipped information frame
  // does not count.
  int64_t timeline_ = 0;
};

Mp3Read::Step Mp3Read::skipWithoutFrame(const Mp3FrameInfo& frame) {
  const int64_t skip = std::max<int64_t>(frame.frameBytes, 0);
  // With nothing left to load there is no lookahead to protect, so everything the search gave up
  // can go. A skip of 0 means no further progress is possible.
  if (window_.filePos >= window_.fileEnd) {
    if (skip == 0) return Step::kEnd;
    window_.consumed += std::min(skip, window_.unconsumed());
    return Step::kGoOn;
  }
  // While more can be loaded, the last 16384 bytes stay: with 20000 unread and 19997 skippable,
  // only 3616 are dropped.
  const int64_t amount = std::min(skip, std::max<int64_t>(window_.unconsumed() - kLookahead, 0));
  if (amount > 0) {
    window_.consumed += amount;
    return Step::kGoOn;
  }
  const int64_t before = window_.filePos;
  if (!refillMp3Window(window_)) return Step::kFailed;
  // An unmoved filePos means the window could not take more, and going on would repeat the same
  // search for ever.
  return window_.filePos == before ? Step::kEnd : Step::kGoOn;
}

bool Mp3Read::takeFirstFrame(const Mp3FrameInfo& frame) {
  // Expects the window to stand exactly on the header, so the caller must have consumed the bytes
  // before it.
  const uint8_t* header = window_.next();
  info_.codec = codecName(header);
  rate_ = frame.hz;
  channels_ = frame.channels;
  audio_.rate = rate_;
  try {
    audio_.channels.assign(static_cast<size_t>(channels_), {});
  } catch (const std::bad_alloc&) {
    return false;
  }
  const int32_t samplesPerFrame = mp3FrameSamples(header);
  const int64_t frameLength = frame.frameBytes - frame.frameOffset;
  if (isLayer3(header)) tag_ = readInformationFrame(header, frameLength, samplesPerFrame);
  delay_ = tag_.delay;
  limit_ = tag_.limit;
  if (tag_.xing && tag_.hasFrames) {
    const bool trimmed = limit_ != std::numeric_limits<int64_t>::max();
    // Counted on the timeline, with the delay still included, so it can be compared with timeline_
    // directly.
    declared_ = trimmed ? limit_ : int64_t{tag_.frames} * samplesPerFrame;
  }

  // Reserve for the stated length, but never beyond what the bytes can hold.
  const int64_t perFrame = samplesPerFrame;
  // Without a count, the first frame's length is taken as typical; the extra one covers the
  // rounding down.
  const int64_t frames = tag_.hasFrames ? int64_t{tag_.frames} : audioBytes_ / std::max<int64_t>(frameLength, 1) + 1;
  const int64_t estimate = std::min(perFrame * frames, limit_) - delay_;
  // Caps a false frame count by what the bytes could hold at the lowest bitrate: 1040000 bytes in
  // 104-byte frames allow 10001 frames.
  const int64_t holdable =
      (audioBytes_ / static_cast<int64_t>(std::max<size_t>(mp3SmallestFrame(header), 1)) + 1) * perFrame;
  if (estimate > 0) {
    audio_.expected = static_cast<uint64_t>(std::min(estimate, holdable));
    if (!formats::reserveChannels(audio_, roomFor(audio_, audio_.expected))) return false;
  }
  seekingFirstFrame_ = false;
  return true;
}

bool Mp3Read::keep(const float* pcm, int64_t n) {
  // Turns the two trim points into positions within this frame: with a delay of 1105, the first
  // 1152 samples keep only the last 47.
  const int64_t from = std::max<int64_t>(delay_ - timeline_, 0);
  const int64_t to = std::min(limit_ - timeline_, n);
  // The frame lies wholly in a trimmed part, which is a success with nothing to store.
  if (to <= from) return true;
  for (int32_t c = 0; c < channels_; ++c) {
    if (!formats::appendSamples(audio_.channels[static_cast<size_t>(c)], pcm + from * channels_ + c,
                                static_cast<uint64_t>(to - from), static_cast<uint64_t>(channels_))) {
      return false;
    }
  }
  return true;
}

bool Mp3Read::run() {
  info_.format = "MP3";
  formats::clearAudio(audio_);
  Bytes& input = window_.input;
  if (input.size == 0) return false;
  const int64_t size = static_cast<int64_t>(std::min<uint64_t>(input.size, std::numeric_limits<int64_t>::max()));
  // A tag may claim to reach past the end of the source; clamping makes that an empty audio part,
  // refused below.
  const int64_t start = static_cast<int64_t>(
      std::min<uint64_t>(formats::skipId3v2Tags(input, window_.scratch, 16), static_cast<uint64_t>(size)));
  const int64_t end = stripTrailingTags(input, window_.scratch, start, size);
  if (end <= start) return false;
  window_.filePos = start;
  window_.fileEnd = end;
  audioBytes_ = end - start;
  try {
    window_.buffer.assign(static_cast<size_t>(std::min(kWindowBytes, audioBytes_)), 0);
  } catch (const std::bad_alloc&) {
    return fail(kNoMemory);
  }
  if (!refillMp3Window(window_)) return false;

  Mp3FrameDecoder decoder;
  if (!decoder.ready()) return fail(kNoMemory);
  std::vector<float> pcm(static_cast<size_t>(kMp3MaxFrameSamples) * 2, 0.0f);

  // A known limit ends the loop as soon as the last wanted sample is decoded; otherwise it runs
  // until the bytes do.
  while (timeline_ < limit_) {
    // Refilling comes before any pointer into the window is taken in this turn, because it moves
    // the data.
    if (window_.filePos < window_.fileEnd && window_.unconsumed() < kLookahead + 1 && !refillMp3Window(window_)) {
      return quietFail();
    }
    if (window_.unconsumed() == 0) break;
    Mp3FrameInfo frame;
    if (seekingFirstFrame_) {
      findMp3Frame(window_.next(), static_cast<size_t>(window_.unconsumed()), frame);
      if (frame.hz == 0) {
        const Step step = skipWithoutFrame(frame);
        if (step == Step::kFailed) return quietFail();
        if (step == Step::kEnd) break;
        continue;
      }
      // Rebases the frame to the front of the window, as takeFirstFrame requires.
      window_.consumed += frame.frameOffset;
      frame.frameBytes -= frame.frameOffset;
      frame.frameOffset = 0;
      if (isFreeFormat(window_.next())) return fail(kFreeFormat);
      if (!takeFirstFrame(frame)) return fail(kNoMemory);
      // An information frame is passed over without reaching the decoder or the timeline. Any
      // other first frame falls through and is decoded from this same position.
      if (tag_.skip) {
        window_.consumed += frame.frameBytes;
        continue;
      }
    }
    int64_t n = decoder.decodeFrame(window_.next(), static_cast<size_t>(window_.unconsumed()), pcm.data(), frame);
    if (frame.hz == 0) {
      const Step step = skipWithoutFrame(frame);
      if (step == Step::kFailed) return quietFail();
      if (step == Step::kEnd) break;
      continue;
    }
    // Taken before consumed advances, since next() changes with it.
    const uint8_t* header = window_.next() + frame.frameOffset;
    if (isFreeFormat(header)) return fail(kFreeFormat);
    if (frame.hz != rate_ || frame.channels != channels_) return fail(kFormatChanged);
    window_.consumed += frame.frameBytes;
    if (n == 0) {
      // A frame that does not decode becomes silence of its own length, so later frames and the
      // end trim keep their places.
      n = mp3FrameSamples(header);
      std::fill(pcm.begin(), pcm.begin() + n * channels_, 0.0f);
    }
    if (!keep(pcm.data(), n)) return fail(kNoMemory);
    if (!passOn(audio_)) return quietFail();
    // Advanced only after keep, which reads timeline_ as the position where this frame starts.
    timeline_ += n;
  }

  if (seekingFirstFrame_ || decodedFrames(audio_) == 0) return quietFail();
  if (tag_.gapless) {
    info_.gapless = true;
    // The stream can end within the delay, and no more than was decoded can have been trimmed.
    info_.delay = std::min(timeline_, delay_);
    // Counts decoded samples beyond the limit, not the tag's padding figure, as the loop may stop
    // before the last frames.
    info_.padding = std::max<int64_t>(timeline_ - limit_, 0);
  }
  if (declared_ > 0 && timeline_ < declared_) {
    info_.cutShort = true;
    // The delay is taken off so the figure compares with the samples kept.
    info_.declaredFrames = static_cast<uint64_t>(std::max<int64_t>(declared_ - delay_, 0));
  }
  return true;
}

}  // namespace

bool readMp3Bytes(Bytes& source, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason, std::string& error) {
  return Mp3Read(source, audio, info, reason, error).run();
}

bool readMp3File(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                 std::string& error) {
  FileBytes file;
  if (!file.open(path)) {
    // Leaves the audio empty and the format named, as a failure inside the reader would.
    formats::clearAudio(audio);
    info.format = "MP3";
    setCannotOpen(path, reason, error);
    return false;
  }
  return readMp3Bytes(file, audio, info, reason, error);
}

}  // namespace zent::engine::decode
