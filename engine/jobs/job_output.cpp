// Checking a handler's audio and writing it as the job's WAV file.
#include <algorithm>
#include <bit>

#include "engine/foundations/audio/replacing_file.h"
#include "engine/foundations/audio/wav_writer.h"
#include "engine/jobs/jobs.h"
#include "shared/audio/error_cause.h"

namespace zent::engine::jobs {

namespace {

// Samples go out as the floats are held in memory.
static_assert(std::endian::native == std::endian::little);

// 4,294,967,232 bytes. Data below this still fits a 32-bit field after floatWavHeader adds 48 for
// the RIFF size.
constexpr uint64_t kMaxFloatDataBytes = (uint64_t{1} << 32) - 64;
// Bounds the interleaving buffer: stereo needs at most 32768 x 2 floats, 256 KiB, however long the
// audio is.
constexpr uint64_t kBlockFrames = 32768;
constexpr size_t kMaxChannels = 32;
constexpr int32_t kMinRate = 3000;
constexpr int32_t kMaxRate = 768000;
constexpr const char* kWriteFailed = "could not write the job's audio";

// "could not write the job's audio", with the system's cause when known.
std::string writeFailed(const ReplacingFile& file) {
  // The cause comes from the file object itself, so this must be called while the failed file is
  // still in scope.
  const int cause = file.failureCause();
  return std::string(kWriteFailed) + causeSuffix(cause);
}

// `tag` must have at least four characters; exactly four bytes go out, without the terminating
// zero.
void appendTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// The products are taken in 32 bits, so the caller must have bounded the data size first, as
// writeJobWav does. For 2 channels of 100 frames the data is 800 bytes, the RIFF size 848 and the
// whole file 856.
std::vector<uint8_t> floatWavHeader(uint32_t channels, uint32_t frames, int32_t rate) {
  const uint32_t dataBytes = frames * channels * 4;
  std::vector<uint8_t> h;
  h.reserve(56);
  appendTag(h, "RIFF");
  // 48 is the 56-byte header less the 8 bytes of the RIFF tag and this field, which the RIFF size
  // does not count.
  appendLe32(h, dataBytes + 48);
  appendTag(h, "WAVE");
  appendTag(h, "fmt ");
  appendLe32(h, 16);
  appendLe16(h, 3);
  appendLe16(h, static_cast<uint16_t>(channels));
  appendLe32(h, static_cast<uint32_t>(rate));
  appendLe32(h, static_cast<uint32_t>(rate) * channels * 4);
  appendLe16(h, static_cast<uint16_t>(channels * 4));
  appendLe16(h, 32);
  appendTag(h, "fact");
  appendLe32(h, 4);
  // Frames, not samples: the count is the same for mono and stereo of one length.
  appendLe32(h, frames);
  appendTag(h, "data");
  appendLe32(h, dataBytes);
  return h;
}

// The three checks every kind of output passes, in this order.
template <typename Channels>
bool checkShape(const Channels& channels, int32_t rate, std::string& error) {
  // channels[0] is read only inside the loop, so an empty list does not touch it.
  for (const auto& channel : channels) {
    if (channel.size() != channels[0].size()) {
      error = "the job made channels of different lengths";
      return false;
    }
  }
  if (channels.size() > kMaxChannels) {
    error = "the job made more than 32 channels";
    return false;
  }
  if (rate < kMinRate || rate > kMaxRate) {
    error = "the job made audio at a rate no file takes";
    return false;
  }
  return true;
}

}  // namespace

// Takes the length from the first channel and reads that many samples from each, so all channels
// must be equally long; writeJobOutput makes sure of it with checkShape.
bool writeJobWav(const OutputTarget& target, const std::vector<std::vector<float>>& channels, int32_t rate,
                 std::string& error) {
  const uint64_t count = channels.size();
  const uint64_t frames = channels.empty() ? 0 : channels[0].size();
  // Sizes are bounded by the 32-bit fields before anything is multiplied out.
  if (count > 0 && (frames >= kMaxFloatDataBytes || frames * count * 4 >= kMaxFloatDataBytes)) {
    error = "the job made more audio than a WAV file holds";
    return false;
  }
  // The file's own messages are dropped, because writeFailed builds the sentence from the cause
  // the file recorded.
  std::string ignored;
  ReplacingFile file;
  if (!file.open(target, ignored)) {
    error = writeFailed(file);
    return false;
  }
  const std::vector<uint8_t> header =
      floatWavHeader(static_cast<uint32_t>(count), static_cast<uint32_t>(frames), rate);
  bool ok = file.write(header.data(), header.size());
  std::vector<float> block(std::min(std::max<uint64_t>(frames, 1), kBlockFrames) * count);
  for (uint64_t first = 0; ok && first < frames; first += kBlockFrames) {
    // The last block is shorter: 40000 frames go out as 32768 and then 7232.
    const uint64_t n = std::min(kBlockFrames, frames - first);
    for (uint64_t c = 0; c < count; ++c) {
      const float* from = channels[c].data() + first;
      // Channel c starts at slot c and steps by the channel count, so in stereo the right sample
      // of frame 3 lands at 3 x 2 + 1 = 7.
      float* to = block.data() + c;
      for (uint64_t i = 0; i < n; ++i) to[i * count] = from[i];
    }
    ok = file.write(reinterpret_cast<const uint8_t*>(block.data()), n * count * sizeof(float));
  }
  if (!file.commit(ignored)) {
    error = writeFailed(file);
    return false;
  }
  return true;
}

// Float channels win over out.audio, and the frame and channel counts are set only once the write
// has succeeded.
bool writeJobOutput(const OutputTarget& target, const Job& job, const JobOutput& out, uint64_t& frames, int32_t& rate,
                    size_t& channels, std::string& error) {
  frames = 0;
  rate = job.rate;
  channels = 0;
  if (!out.channels.empty()) {
    if (!checkShape(out.channels, out.audio.rate, error)) return false;
    if (!writeJobWav(target, out.channels, out.audio.rate, error)) return false;
    frames = out.channels[0].size();
    channels = out.channels.size();
  } else if (!out.audio.channels.empty()) {
    if (!checkShape(out.audio.channels, out.audio.rate, error)) return false;
    if (!writeWav(target, out.audio, kWavFloat32, kNoDither, 0, error)) return false;
    frames = out.audio.channels[0].size();
    channels = out.audio.channels.size();
  } else {
    // A job without audio succeeds and leaves the output path untouched; the result line then
    // gives 0 frames, 0 channels and the job's own rate.
    return true;
  }
  // The handler may make audio at another rate than the job's, and the line must report the rate
  // written to the file.
  rate = out.audio.rate;
  return true;
}

}  // namespace zent::engine::jobs
