// Recognition and whole-file reading of WAV and AIFF files.
#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "shared/audio/aiff_header.h"
#include "shared/audio/audio_read.h"
#include "shared/audio/byte_order.h"
#include "shared/audio/error_cause.h"
#include "shared/audio/large_pages.h"

namespace zent::engine {

namespace {

using bytes::tagIs;

// Upper limit of one fetch, unless a single frame is larger.
constexpr uint64_t kFetchBytes = 1048576;

// Allocates `channels` zeroed channels of `frames` samples; false when memory
// runs out.
bool allocateChannels(Audio& out, int32_t channels, uint64_t frames) {
  try {
    out.channels.resize(static_cast<size_t>(channels));
    for (auto& channel : out.channels) channel = wholeBuffer(static_cast<size_t>(frames), 0.0);
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Frees the channels that were allocated before the failure, so the record is left empty.
  out = Audio{};
  return false;
}

}  // namespace

bool readAudioHeader(Bytes& source, AudioFileHeader& header, std::string& error) {
  std::vector<uint8_t> scratch;
  const uint8_t* start = source.size >= 12 ? source.get(0, 12, scratch) : nullptr;
  if (start) {
    // The copy keeps these bytes steady while the chunk walk makes fetches of its own from the
    // source.
    uint8_t first12[12];
    std::copy(start, start + 12, first12);
    const bool wav = tagIs(first12, "RIFF") || tagIs(first12, "RF64") || tagIs(first12, "BW64");
    // RIFF, RF64 and BW64 share one walk, which gets the first 12 bytes to tell them apart.
    if (wav && tagIs(first12 + 8, "WAVE")) return walkWavChunks(source, first12, header, error);
    if (tagIs(first12, "FORM")) {
      if (tagIs(first12 + 8, "AIFF")) return walkAiffChunks(source, false, header, error);
      if (tagIs(first12 + 8, "AIFC")) return walkAiffChunks(source, true, header, error);
    }
  }
  error = "not a WAV or AIFF file";
  return false;
}

AudioDataInfo dataInfoOf(const AudioFileHeader& header) {
  const uint64_t frameSize = static_cast<uint64_t>(header.channels) * static_cast<uint64_t>(header.bytesPerSample);
  return {header.declaredBytes, header.dataBytes, frameSize, header.runsToEnd, header.channelMask};
}

CutShort cutShortOf(const AudioDataInfo& info) {
  CutShort result;
  // A header that was never filled has a frame size of 0; it counts as not cut, and the divisions
  // below are avoided.
  if (info.frameBytes == 0) return result;
  result.frames = info.dataBytes / info.frameBytes;
  // With 4-byte frames, 1000 bytes declared and 602 present, the file is cut: 150 whole frames of
  // 250 declared. declaredFrames stays 0 when nothing is missing.
  result.cut = info.runsToEnd || info.dataBytes < info.declaredBytes || info.dataBytes % info.frameBytes != 0;
  if (result.cut) result.declaredFrames = info.declaredBytes / info.frameBytes;
  return result;
}

// Parses the header, checks the memory needed, then converts batch by batch straight into the
// final channels, so only one fetch of raw bytes is requested at a time.
bool readAudio(Bytes& source, Audio& out, std::string& error, AudioDataInfo* info, uint64_t room) {
  out = Audio{};
  AudioFileHeader header;
  if (!readAudioHeader(source, header, error)) return false;
  const uint64_t frameSize = static_cast<uint64_t>(header.channels) * static_cast<uint64_t>(header.bytesPerSample);
  // Filled before the steps that can still fail, so the caller can learn the file's size even when
  // memory runs out.
  if (info) *info = dataInfoOf(header);
  const uint64_t frames = header.dataBytes / frameSize;
  const uint64_t samples = frames * static_cast<uint64_t>(header.channels);
  // Dividing room avoids overflow in samples * 8: a room of 80 bytes admits 10 samples. The test
  // comes first, so a refused file allocates nothing.
  if (samples > room / sizeof(double) || !allocateChannels(out, header.channels, frames)) {
    error = "not enough memory for the audio";
    return false;
  }
  out.rate = header.rate;
  // A file without whole frames still succeeds, with its rate set and its channels present but
  // empty.
  if (frames == 0) return true;

  const uint64_t perFetch = std::max<uint64_t>(1, frameSize <= kFetchBytes ? kFetchBytes / frameSize : 1);
  std::vector<uint8_t> scratch;
  std::vector<double*> targets(out.channels.size());
  for (uint64_t first = 0; first < frames;) {
    const uint64_t n = std::min(perFetch, frames - first);
    const uint8_t* bytes = source.get(header.dataOffset + first * frameSize, n * frameSize, scratch);
    if (!bytes) {
      // Drops the batches already converted, so a failure never hands over a partly filled record.
      out = Audio{};
      error = "the audio could not be read";
      return false;
    }
    // Each channel's target moves on by the frames done, because the decoder writes from element
    // 0.
    for (size_t c = 0; c < targets.size(); ++c) targets[c] = out.channels[c].data() + first;
    decodePcmToDouble(header, bytes, n, targets.data(), targets.size());
    first += n;
  }
  return true;
}

bool readAudioMemory(const uint8_t* data, uint64_t size, Audio& out, std::string& error, uint64_t room) {
  MemoryBytes source(data, size);
  return readAudio(source, out, error, nullptr, room);
}

bool readAudioFile(const std::string& path, Audio& out, std::string& error, AudioDataInfo* info, uint64_t room) {
  FileBytes source;
  int cause = 0;
  if (!source.open(path, &cause)) {
    // readAudio, which otherwise clears the record, is not reached on this path.
    out = Audio{};
    error = "cannot open " + path + causeSuffix(cause);
    return false;
  }
  if (readAudio(source, out, error, info, room)) return true;
  // Only failures from readAudio need the path put in front; the sentence for a failed open
  // already names it.
  error = path + ": " + error;
  return false;
}

}  // namespace zent::engine
