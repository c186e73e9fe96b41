// Input audio as float channels, with the correction that lets a 16-bit WAV
// at the job's rate reach +1.0.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/jobs/jobs.h"
#include "shared/audio/bytes.h"
#include "shared/audio/large_pages.h"

namespace zent::engine::jobs {

namespace {

// Bounds the walk through a file of many tiny chunks. If the data chunk has not turned up by then,
// the input goes uncorrected.
constexpr int kMaxChunkHeaders = 512;
// 1/32767 rounded to single precision.
constexpr double kInverse32767 = 3.0518509447574615e-05;
// The last fourteen bytes of the base GUID 00000000-0000-0010-8000-00AA00389B71.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint32_t le16(const uint8_t* p) { return p[0] | p[1] << 8; }
// Lowest byte first: 44 AC 00 00 in hex reads as 0xAC44, which is 44100.
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }

struct Format {
  uint32_t code = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
  uint32_t rate = 0;
};

// An accepted "fmt " body: integer PCM of 16, 24 or 32 bits or 32-bit float,
// one or two channels, a consistent block align, a rate from 3000 to 768000.
bool acceptFormat(const uint8_t* body, uint32_t size, Format& format) {
  uint32_t code = le16(body);
  const uint32_t channels = le16(body + 2);
  const uint32_t rate = le32(body + 4);
  const uint32_t blockAlign = le16(body + 12);
  const uint32_t bits = le16(body + 14);
  // In the extensible form the real code is the first two bytes of the GUID at 24, and the other
  // fourteen must match kGuidTail. The size test has to come first, since the caller fetches no
  // more bytes than the chunk has. The valid bits at 18 must fill the sample, so 20 bits stored in
  // 24 are refused.
  if (code == 0xFFFE) {
    if (size < 40 || le16(body + 18) != bits || std::memcmp(body + 26, kGuidTail, sizeof kGuidTail) != 0)
      return false;
    code = le16(body + 24);
  }
  const bool pcm = code == 1 && (bits == 16 || bits == 24 || bits == 32);
  const bool ieee = code == 3 && bits == 32;
  // The bits are known to be 16, 24 or 32 before the block align is compared, so the division is
  // exact: 16-bit stereo needs 2 * 16 / 8 = 4.
  if (!(pcm || ieee) || channels < 1 || channels > 2 || blockAlign != channels * bits / 8 || rate < 3000 ||
      rate > 768000)
    return false;
  format = {code, channels, bits, rate};
  return true;
}

// Whether the file at `path` is a 16-bit PCM RIFF WAV at `jobRate` whose data
// chunk is whole, read from its chunk headers alone.
bool needsCorrection(const std::string& path, int32_t jobRate) {
  FileBytes file;
  if (!file.open(path)) return false;
  std::vector<uint8_t> scratch;
  // Twelve bytes of RIFF header and one chunk header of eight are the least a file needs for the
  // walk below.
  if (file.size < 20) return false;
  const uint8_t* head = file.get(0, 12, scratch);
  if (!head || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return false;
  bool sawFormat = false;
  Format format;
  uint64_t at = 12;
  // A chunk may claim more bytes than the file has and put `at` past the end, so that is tested
  // before the unsigned subtraction, which would otherwise wrap.
  for (int n = 0; n < kMaxChunkHeaders && at <= file.size && file.size - at >= 8; ++n) {
    const uint8_t* header = file.get(at, 8, scratch);
    if (!header) return false;
    // The id and the size are taken out of header before the next get, which is handed the same
    // scratch.
    char id[4];
    std::memcpy(id, header, 4);
    const uint64_t size = le32(header + 4);
    const uint64_t body = at + 8;
    // The loop condition guarantees body <= file.size, so this cannot wrap. Comparing body + size
    // is not needed.
    const bool inside = size <= file.size - body;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (sawFormat || size < 16 || !inside) return false;
      sawFormat = true;
      const uint8_t* bytes = file.get(body, size < 40 ? size : 40, scratch);
      if (!bytes || !acceptFormat(bytes, static_cast<uint32_t>(size), format)) return false;
    } else if (std::memcmp(id, "data", 4) == 0) {
      // The first data chunk settles the answer. With no "fmt " chunk before it, channels and so
      // frameBytes are 0, and testing sawFormat first keeps the remainder from dividing by zero.
      // In 16-bit stereo a frame is 4 bytes, so a size of 1002 is refused.
      const uint64_t frameBytes = static_cast<uint64_t>(format.channels) * 2;
      return sawFormat && format.code == 1 && format.bits == 16 && format.rate == static_cast<uint32_t>(jobRate) &&
             size != 0 && size % frameBytes == 0 && inside;
    }
    // RIFF chunks start on even offsets, with a pad byte that the size leaves out: a body at 20 of
    // 5 bytes puts the next header at 26.
    at = body + size + (size & 1);
  }
  return false;
}

// Bytes of `channels` channels of `frames` samples of T.
template <typename T>
double channelBytes(size_t channels, size_t frames) {
  // Multiplied as doubles, so an enormous request stays enormous instead of wrapping to a small
  // size_t that would pass requireRoom.
  return static_cast<double>(channels) * static_cast<double>(frames) * sizeof(T);
}

// A float of the input as the correction leaves it.
float corrected(float x) { return x > 0 ? static_cast<float>(static_cast<double>(x) * 32768.0 * kInverse32767) : x; }

// An input without a path counts as needing no correction. Each call opens the file again, so ask
// once per input and pass the answer on, as inputDoubles does.
bool correction(const Job& job, size_t index) {
  return index < job.inputPaths.size() && needsCorrection(job.inputPaths[index], job.rate);
}

// Channel c of the input as inputChannels makes it, widened to doubles.
std::vector<double> widened(const Job& job, size_t index, size_t c, bool correct) {
  const std::vector<double>& from = job.inputs[index].channels[c];
  std::vector<double> to = wholeBuffer(from.size(), 0.0);
  for (size_t i = 0; i < from.size(); ++i) {
    // Narrowing to float first gives the very values inputChannels returns, only held in doubles.
    const float x = static_cast<float>(from[i]);
    // Only positive samples change. The 16-bit peak 32767 arrives as 32767 / 32768 and becomes
    // 32767 * kInverse32767, which rounds to 1.0 in float, while -32768 is already -1.0.
    to[i] = correct ? corrected(x) : x;
  }
  return to;
}

}  // namespace

void requireRoom(double bytes) {
  if (!fitsInMemory(bytes)) throw std::bad_alloc();
}

std::vector<std::vector<float>> plainChannels(const Audio& audio) {
  requireRoom(channelBytes<float>(audio.channels.size(), audio.frames()));
  std::vector<std::vector<float>> channels(audio.channels.size());
  for (size_t c = 0; c < channels.size(); ++c) {
    channels[c] = wholeBuffer<float>(audio.channels[c].begin(), audio.channels[c].end());
  }
  return channels;
}

void moveToAudio(std::vector<std::vector<float>>& channels, int32_t rate, Audio& audio) {
  // Comes before audio is touched, so a refusal leaves both arguments as they were. The estimate
  // takes the first channel's length for all of them.
  requireRoom(channelBytes<double>(channels.size(), channels.empty() ? 0 : channels[0].size()));
  audio.rate = rate;
  audio.channels.clear();
  audio.channels.reserve(channels.size());
  for (std::vector<float>& channel : channels) {
    audio.channels.push_back(wholeBuffer<double>(channel.begin(), channel.end()));
    // Swapping with an empty vector gives the memory back at once, which clear() would not. At
    // most one channel is held as floats and doubles together, and the caller is left with empty
    // channels.
    std::vector<float>().swap(channel);
  }
}

std::vector<std::vector<float>> inputChannels(const Job& job, size_t index) {
  std::vector<std::vector<float>> channels = plainChannels(job.inputs[index]);
  // The correction works in place on the float copy, so job.inputs keeps its own samples.
  if (!correction(job, index)) return channels;
  for (std::vector<float>& channel : channels) {
    for (float& x : channel) x = corrected(x);
  }
  return channels;
}

// Both index and channel must exist in the job. Room is asked for one channel only, which makes
// this the cheaper call when a single channel is wanted.
std::vector<double> inputChannelDoubles(const Job& job, size_t index, size_t channel) {
  requireRoom(channelBytes<double>(1, job.inputs[index].frames()));
  return widened(job, index, channel, correction(job, index));
}

std::vector<std::vector<double>> inputDoubles(const Job& job, size_t index) {
  const Audio& input = job.inputs[index];
  requireRoom(channelBytes<double>(input.channels.size(), input.frames()));
  // Decided once for the whole input, so its channels are all corrected or all left alone.
  const bool correct = correction(job, index);
  std::vector<std::vector<double>> channels(input.channels.size());
  for (size_t c = 0; c < channels.size(); ++c) channels[c] = widened(job, index, c, correct);
  return channels;
}

std::vector<float> inputSide(const Job& job, size_t index, const std::string& side) {
  std::vector<std::vector<float>> channels = inputChannels(job, index);
  if (channels.empty()) return {};
  if (side == "left") return std::move(channels[0]);
  // A mono input serves as its own right side. The moves take from a local copy, so the job is not
  // affected.
  if (side == "right") return std::move(channels.size() > 1 ? channels[1] : channels[0]);
  // Any side other than "left" or "right" means the average of the channels; a single channel is
  // its own average and is passed on without another buffer.
  if (channels.size() == 1) return std::move(channels[0]);
  requireRoom(channelBytes<float>(1, channels[0].size()));
  return meanOfChannels(channels);
}

}  // namespace zent::engine::jobs
