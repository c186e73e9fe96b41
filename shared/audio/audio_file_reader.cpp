/*
 * Opens an audio file, keeps its parsed header and converts chosen frame ranges into the caller's
 * arrays. open must succeed before a read can deliver frames; until then the counts are 0 and any
 * request for frames is refused. Both public read calls share one template, which fetches raw
 * bytes in batches into a buffer in State and lets the convert overloads pick the decoder by
 * sample type.
 */
#include "shared/audio/audio_file_reader.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "shared/audio/audio_read.h"
#include "shared/audio/bytes.h"
#include "shared/audio/error_cause.h"

namespace zent::engine {

namespace {

constexpr uint64_t kFetchBytes = 1048576;
// Also the size of the pointer array in read, which is why open refuses files with more channels.
constexpr int32_t kMaxChannels = 64;

void convert(const AudioFileHeader& h, const uint8_t* bytes, uint64_t frames, double* const* out, uint64_t n) {
  decodePcmToDouble(h, bytes, frames, out, n);
}
void convert(const AudioFileHeader& h, const uint8_t* bytes, uint64_t frames, float* const* out, uint64_t n) {
  decodePcmToFloat(h, bytes, frames, out, n);
}

// Grows the fetch buffer to hold `bytes`; false when memory runs out.
bool reserveFetch(std::vector<uint8_t>& scratch, uint64_t bytes) {
  // The buffer never shrinks, so later reads of the same size or less allocate nothing.
  if (scratch.size() >= bytes) return true;
  try {
    scratch.resize(static_cast<size_t>(bytes));
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return false;
}

}  // namespace

struct AudioFileReader::State {
  FileBytes source;
  AudioFileHeader header;
  uint64_t frames = 0;
  std::vector<uint8_t> scratch;
};

AudioFileReader::AudioFileReader() : state_(std::make_unique<State>()) {}
// Defaulted here, not in the header, because destroying the unique_ptr needs the complete State.
AudioFileReader::~AudioFileReader() = default;
AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;

bool AudioFileReader::open(const std::string& path, std::string& error) {
  // A moved-from reader has no state; opening again makes it usable.
  if (!state_) state_ = std::make_unique<State>();
  State& s = *state_;
  // File, header and frame count are reset before anything can fail, so a failed open leaves no
  // values from the previous file. The fetch buffer is kept.
  s.source.close();
  s.header = AudioFileHeader{};
  s.frames = 0;
  int cause = 0;
  if (!s.source.open(path, &cause)) {
    error = "cannot open " + path + causeSuffix(cause);
    return false;
  }
  // Parsed into a local and stored only once accepted, so s.header stays zeroed after a failure.
  AudioFileHeader header;
  if (!readAudioHeader(s.source, header, error)) {
    error = path + ": " + error;
    s.source.close();
    return false;
  }
  if (header.channels > kMaxChannels) {
    error = path + ": more than 64 channels";
    s.source.close();
    return false;
  }
  s.header = header;
  // A partial last frame is dropped: 1003 bytes at 4 per frame give 250 frames.
  s.frames = header.dataBytes / (static_cast<uint64_t>(header.channels) * header.bytesPerSample);
  return true;
}

int32_t AudioFileReader::rate() const { return state_ ? state_->header.rate : 0; }
int32_t AudioFileReader::channels() const { return state_ ? state_->header.channels : 0; }
uint64_t AudioFileReader::frames() const { return state_ ? state_->frames : 0; }

int64_t AudioFileReader::frameBytes() const {
  return state_ ? int64_t{state_->header.channels} * state_->header.bytesPerSample : 0;
}

bool AudioFileReader::isFloatExact() const {
  if (!state_) return false;
  const AudioFileHeader& h = state_->header;
  switch (h.kind) {
    // A float holds 24 significant bits, enough for integers of up to 3 bytes but not for 4.
    case 0: return h.bytesPerSample < 4;
    case 1: return h.bytesPerSample == 4;
    default: return true;
  }
}

CutShort AudioFileReader::cutShort() const { return state_ ? cutShortOf(dataInfoOf(state_->header)) : CutShort{}; }

template <typename T>
bool AudioFileReader::read(uint64_t first, uint64_t count, T* const* out, int32_t outChannels, std::string& error) {
  const uint64_t frames = this->frames();
  // The order matters: first is known not to exceed frames before the subtraction, which therefore
  // cannot wrap, and comparing with the difference avoids an overflow in first + count.
  if (!state_ || first > frames || count > frames - first || outChannels < 0 || outChannels > channels()) {
    error = "frames past the end of the file";
    return false;
  }
  if (count == 0) return true;
  State& s = *state_;
  const uint64_t frameSize = static_cast<uint64_t>(frameBytes());
  // Whole frames per fetch, at least one: 16-bit stereo at 4 bytes per frame gives 262144.
  const uint64_t perFetch = std::max<uint64_t>(1, frameSize <= kFetchBytes ? kFetchBytes / frameSize : 1);
  T* targets[kMaxChannels];
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(perFetch, count - done);
    // Grown before the fetch so that running out of memory gets its own sentence.
    if (!reserveFetch(s.scratch, n * frameSize)) {
      error = "not enough memory to read the audio";
      return false;
    }
    const uint8_t* bytes = s.source.get(s.header.dataOffset + (first + done) * frameSize, n * frameSize, s.scratch);
    if (!bytes) {
      error = "the audio could not be read";
      return false;
    }
    // Targets are set anew for each batch, shifted by the frames already written; the caller's
    // pointers stay unchanged.
    for (int32_t c = 0; c < outChannels; ++c) targets[c] = out[c] + done;
    convert(s.header, bytes, n, targets, static_cast<uint64_t>(outChannels));
    done += n;
  }
  return true;
}

bool AudioFileReader::readFloat(uint64_t first, uint64_t count, float* const* out, int32_t outChannels,
                                std::string& error) {
  return read(first, count, out, outChannels, error);
}

bool AudioFileReader::readDouble(uint64_t first, uint64_t count, double* const* out, int32_t outChannels,
                                 std::string& error) {
  return read(first, count, out, outChannels, error);
}

}  // namespace zent::engine
