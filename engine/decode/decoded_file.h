// What every file reader of the decode command shares: the decoded float
// audio, the facts of a decoded file, the failure classes, a bounded range
// reader over a file and the sentences several readers build.
//
// Reader shape: bool read(path, DecodedAudio&, DecodedFileInfo&,
// DecodeReason&, std::string& error). True means the audio holds the whole
// file and the info's format and codec name it. False means failure: the
// audio is empty, and the class may still be kNone and the sentence empty,
// which the dispatcher (open_by_content.h) then fills in.
//
// Reader sentences are addressed to the user: capitalised, ending with a full
// stop. Everything here runs on the calling thread and shares nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/audio/bytes.h"

namespace zent::engine::decode {

struct DecodedAudio;

// Takes decoded audio block by block while a reader runs (a streaming
// decode). Runs on the reader's thread.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Frames [0, frames) of every channel of `audio`, at audio.rate, in the
  // order decoded; the sink may change them (they are dropped after the
  // call). False stops the reader.
  virtual bool take(DecodedAudio& audio, uint64_t frames) = 0;
};

// Decoded audio: moved, never copied. Assigning an empty record clears one.
// With a sink attached, readers pass the audio on as they decode it
// (passOn), keeping only what they have not passed yet; the sink, the frames
// passed and the frames expected stay with the record when it is assigned.
struct DecodedAudio {
  int32_t rate = 0;                         // Hz; 0 when nothing was decoded
  std::vector<std::vector<float>> channels;  // equal lengths after a successful decode
  // The speakers of the channels as held, a WAVE channel mask (file channel
  // k is the k-th speaker it sets); 0 when the source's layout is not known
  // or its channels are in another order. Set before the first block is
  // passed on.
  uint32_t channelMask = 0;
  AudioSink* sink = nullptr;                 // not owned; null: the whole file is held
  uint64_t passed = 0;                       // frames handed to the sink
  uint64_t expected = 0;                     // frames the reader expects in all; 0 when not known

  DecodedAudio() = default;
  DecodedAudio(const DecodedAudio&) = delete;
  DecodedAudio& operator=(const DecodedAudio&) = delete;
  DecodedAudio(DecodedAudio&& other) noexcept { *this = std::move(other); }
  DecodedAudio& operator=(DecodedAudio&& other) noexcept {
    if (this != &other) {
      rate = other.rate;
      channels = std::move(other.channels);
      channelMask = other.channelMask;
      other.channels.clear();
      other.rate = 0;
      other.channelMask = 0;
    }
    return *this;
  }
};

// Frames decoded so far: passed on and still held.
inline uint64_t decodedFrames(const DecodedAudio& audio) {
  return audio.passed + (audio.channels.empty() ? 0 : audio.channels[0].size());
}

// Frames a reader should make room for: `frames`, or with a sink no more
// than two blocks of passOn.
uint64_t roomFor(const DecodedAudio& audio, uint64_t frames);

// Whether `channels` x `frames` float samples fit in the memory left
// (memory_limit.h). The readers ask before they reserve room: reserved pages
// are only charged as they fill, and the kernel kills rather than refuses.
// A reader whose samples do not fit fails as when memory runs out.
bool samplesFit(uint64_t channels, uint64_t frames);

// With a sink: hands the frames every channel holds to it (once at least
// kPassFrames are held, or all of them when `all`) and drops them. True
// without a sink, or when nothing is due; false when the sink refused.
constexpr uint64_t kPassFrames = 32768;
bool passOn(DecodedAudio& audio, bool all = false);

// Facts of one decoded file; reset at the start of every decode.
struct DecodedFileInfo {
  std::string format;  // "WAV", "AIFF", "W64", "CAF", ...
  std::string codec;   // "PCM", "PCM float", "A-law", "mu-law", ...
  uint32_t nativeRate = 0;
  int32_t channels = 0;
  uint64_t frames = 0;  // per channel, as decoded
  bool gapless = false;
  int64_t delay = 0;    // encoder delay in frames, when gapless
  int64_t padding = 0;  // end padding in frames, when gapless
  bool cutShort = false;         // the file holds less audio than its header declares
  uint64_t declaredFrames = 0;   // frames the header declares, when cutShort (0: not stated)
  bool declaredEmpty = false;    // a PCM container whose data declares and holds no byte: 0 frames is its audio
};

// Failure class of a decode.
enum DecodeReason : int32_t {
  kNone = 0,            // nothing set yet; the dispatcher turns it into kDamaged
  kUnsupported = 1,     // container, codec, layout, channel count or rate not read here
  kDamaged = 2,         // the content cannot be read: broken or inconsistent structure
  kSystem = 3,          // the platform's decoder for the codec is missing
  kMissingFile = 4,     // no file at the path (or a part of the path is no folder)
  kUnreadableFile = 5,  // a file is there but cannot be opened: a folder, no permission, ...
};

// The word a failure line prints for a class: "unsupported", "system",
// "missing", "unreadable" or "damaged" (kNone and anything else).
const char* reasonWord(DecodeReason reason);

// One open file (or any other byte source), read in bounded ranges. Not
// shared; closes on destruction.
class RangeReader {
 public:
  RangeReader() = default;
  // Reads `source`, which the caller keeps alive; open() is not called.
  explicit RangeReader(Bytes& source) : source_(&source) {}
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  // False when the file cannot be opened or is a folder.
  bool open(const std::string& path);
  // Exactly `length` bytes from `offset`, or null when the range is not
  // inside the file or the bytes cannot be read. Valid until the next read.
  const uint8_t* readRange(uint64_t offset, uint64_t length);
  uint64_t size() const { return source_->size; }

 private:
  FileBytes file_;
  Bytes* source_ = &file_;
  std::vector<uint8_t> scratch_;
};

// Sets the class and replaces the sentence in one step.
void setFailure(DecodeReason& reason, std::string& error, DecodeReason cls, const std::string& sentence);

// The failure of a path that cannot be opened: kMissingFile or
// kUnreadableFile, with "The file could not be opened. <path>: <the
// system's cause>."
void setCannotOpen(const std::string& path, DecodeReason& reason, std::string& error);

// Shared sentences.
extern const char* const kCannotOpenSentence;     // "The file could not be opened." (setCannotOpen)
extern const char* const kUnreadableSentence;     // "The audio could not be read from the file."
extern const char* const kOutOfMemorySentence;    // "This file is too long to read in the memory there is."
constexpr int32_t kMaxChannels = 32;
constexpr int32_t kMinRate = 3000;
constexpr int32_t kMaxRate = 768000;

// "This <label> file could not be read: it is damaged, or holds audio Rero
// Rodadu can't read."
std::string damagedFileMessage(const std::string& label);
// "Rero Rodadu can't read <codecDisplayName(code)> audio in <container> files
// yet. Convert it to WAV, AIFF or FLAC."
std::string unsupportedCodecMessage(const std::string& code, const std::string& container);
// Display name of a four-character codec code ("alac" -> "Apple Lossless (ALAC)");
// unknown codes come back quoted, trailing blanks removed.
std::string codecDisplayName(const std::string& code);
// "This file has <count> channels; Rero Rodadu reads files of up to 32."
std::string tooManyChannelsMessage(uint64_t count);
// "This file's sample rate (<rate> Hz) is outside what Rero Rodadu reads (3 kHz to 768 kHz)."
std::string rateOutOfRangeMessage(int64_t rate);

// Frame length of an ADTS header at b[0..5] (layer 0), else 0.
uint32_t adtsFrameLength(const uint8_t* b);
// Frame length in bytes of an MPEG audio header at b[0..2], else 0 (also for
// free format and reserved fields).
uint32_t mpegAudioFrameLength(const uint8_t* b);

}  // namespace zent::engine::decode
