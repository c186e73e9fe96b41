// libavcodec's native AAC encoder behind the encoder operations.
#include "engine/delivery/aac_encoder.h"

#include <cmath>
#include <mutex>

#include "engine/decode/libav_library.h"

namespace zent::engine {

// Owns the three libav objects of one encoder. Each is freed only when set, so an encoder whose
// opening stopped halfway can be destroyed like a complete one.
class AacEncoder {
 public:
  ~AacEncoder() {
    const LibavLibrary& l = libavLibrary();
    if (packet) l.packetFree(&packet);
    if (frame) l.frameFree(&frame);
    if (context) l.freeContext(&context);
  }
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
};

// Defined here because the header only declares AacEncoder, and delete needs the complete type to
// run its destructor.
void AacEncoderDeleter::operator()(AacEncoder* encoder) const { delete encoder; }

namespace {

constexpr uint64_t kPacketFrames = 1024;
constexpr int kChannels = 2;
constexpr int kLargestPacketPerChannel = 768;  // 6144 bits

// Guards ranges. Readers get a copy through aacRateRanges, so they can go through it without
// holding the lock.
std::mutex rangesLock;
std::vector<AacRateRange> ranges{{64000.0, 320000.0}};

bool fail(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

// Both ends of a range count as inside; an empty list contains no rate.
bool inRanges(int64_t rate, const std::vector<AacRateRange>& list) {
  for (const AacRateRange& r : list)
    if (r.minimum <= static_cast<double>(rate) && static_cast<double>(rate) <= r.maximum) return true;
  return false;
}

std::string failedStatus(int status) { return "the platform's AAC encoder failed (" + std::to_string(status) + ")"; }

// Moves every packet the encoder has ready into `packets`.
bool takePackets(AacEncoder& e, AacPackets& packets, size_t largest, std::string& error) {
  for (;;) {
    const int got = libavLibrary().receivePacket(e.context, e.packet);
    // EAGAIN means the encoder wants more input, and AVERROR_EOF that it is fully drained after
    // the flush; both are normal ends.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
    if (got < 0) return fail(error, failedStatus(got));
    const size_t size = static_cast<size_t>(e.packet->size);
    if (size > largest) {
      libavLibrary().packetUnref(e.packet);
      return fail(error, "the platform's AAC encoder gave a packet larger than it said");
    }
    // The bytes are copied out before the unref, which gives up the packet's reference to its
    // buffer.
    packets.emplace_back(e.packet->data, e.packet->data + size);
    libavLibrary().packetUnref(e.packet);
  }
}

}  // namespace

std::vector<AacRateRange> aacRateRanges() {
  std::lock_guard<std::mutex> hold(rangesLock);
  return ranges;
}

void setAacRateRanges(const std::vector<AacRateRange>& list) {
  std::lock_guard<std::mutex> hold(rangesLock);
  ranges = list;
}

int64_t chooseAacBitRate(int64_t wanted, const std::vector<AacRateRange>& list) {
  if (list.empty() || inRanges(wanted, list)) return wanted;
  // With ranges 64000-128000 and 192000-320000, a wanted 160000 becomes 128000. A wanted 400000
  // has no range above it and 32000 none below it, so both come back unchanged.
  bool found = false, above = false;
  double best = 0.0;
  for (const AacRateRange& r : list) {
    above = above || r.minimum > static_cast<double>(wanted);
    if (r.maximum <= static_cast<double>(wanted) && (!found || r.maximum > best)) {
      best = r.maximum;
      found = true;
    }
  }
  // Beyond the encoder's top rate nothing is lowered: the rate is refused.
  return found && above ? static_cast<int64_t>(best) : wanted;
}

// Fills in the context before openCodec, because libavcodec takes these settings when the codec is
// opened. A failure after the allocation leaves the partly built encoder in the caller's
// reference.
bool openAacEncoder(int32_t rate, int32_t kbps, AacEncoderRef& encoder, std::string& error, bool constrained) {
  encoder.reset();
  if (rate != 44100 && rate != 48000) return fail(error, "AAC is encoded at 44.1 or 48 kHz");
  const LibavLibrary& l = libavLibrary();
  const AVCodec* codec = l.loaded ? l.findEncoderByName("aac") : nullptr;
  if (!codec) return fail(error, "the platform has no encoder for it");
  encoder.reset(new AacEncoder);
  AacEncoder& e = *encoder;
  e.context = l.allocContext(codec);
  e.frame = l.frameAlloc();
  e.packet = l.packetAlloc();
  if (!e.context || !e.frame || !e.packet) return fail(error, "the platform has no encoder for it");
  AVCodecContext& c = *e.context;
  c.sample_fmt = AV_SAMPLE_FMT_FLTP;
  c.sample_rate = rate;
  l.channelLayoutDefault(&c.ch_layout, kChannels);
  c.profile = FF_PROFILE_AAC_LOW;
  c.thread_count = 1;

  const std::vector<AacRateRange> list = aacRateRanges();
  const int64_t chosen = chooseAacBitRate(int64_t{kbps} * 1000, list);
  // chooseAacBitRate may return a rate outside the ranges, so it is tested again: 32 kb/s stays
  // 32000, below the default minimum of 64000, and is refused. An empty list refuses each rate.
  if (!inRanges(chosen, list)) return fail(error, "the platform's AAC encoder does not take " + std::to_string(kbps) + " kb/s");
  c.bit_rate = chosen;
  // Constrained or not, the encoder aims at its bit-rate target.
  (void)constrained;
  if (l.openCodec(e.context, codec, nullptr) < 0) return fail(error, "the platform has no encoder for it");
  return true;
}

// Answers by actually opening an encoder, which the local reference frees on return; error is set
// when the answer is no.
bool aacEncoderTakes(int32_t rate, int32_t kbps, std::string& error) {
  AacEncoderRef encoder;
  return openAacEncoder(rate, kbps, encoder, error, false);
}

uint64_t supplyAacInput(AacInput& input, uint64_t asked, const float*& left, const float*& right) {
  uint64_t n = std::min(asked, input.total - input.position);
  const bool inPlanes = input.position < input.whole;
  // Stopping at whole keeps each hand-out within one contiguous buffer, so a single pointer per
  // channel is enough.
  if (inPlanes) n = std::min(n, input.whole - input.position);
  left = right = nullptr;
  if (n > 0) {
    left = inPlanes ? input.left + input.position : input.tailLeft + (input.position - input.whole);
    right = inPlanes ? input.right + input.position : input.tailRight + (input.position - input.whole);
  }
  input.position += n;
  return n;
}

bool encodeAac(const float* left, const float* right, uint64_t frames, int32_t rate, int32_t kbps,
               AacPackets& packets, std::string& error, bool constrained) {
  packets.clear();
  AacEncoderRef encoder;
  if (!openAacEncoder(rate, kbps, encoder, error, constrained)) return false;
  AacEncoder& e = *encoder;
  // For 2500 frames, total is 3072 and whole is 2048, so the tail holds 452 real frames and 572
  // zeros. For an exact multiple of 1024 the two are equal and the tail is not used.
  const uint64_t total = (frames + kPacketFrames - 1) / kPacketFrames * kPacketFrames;
  const uint64_t whole = frames / kPacketFrames * kPacketFrames;
  float tailLeft[kPacketFrames] = {}, tailRight[kPacketFrames] = {};
  std::copy(left + whole, left + frames, tailLeft);
  std::copy(right + whole, right + frames, tailRight);
  // The limit is 768 * 2 = 1536 bytes; takePackets fails on a larger packet.
  const size_t largest = static_cast<size_t>(kLargestPacketPerChannel) * kChannels;
  // The few extra places are for packets beyond the input's own count; this is only a reservation,
  // not a limit.
  packets.reserve(total / kPacketFrames + 4);

  AVFrame& f = *e.frame;
  f.format = AV_SAMPLE_FMT_FLTP;
  f.sample_rate = rate;
  f.nb_samples = static_cast<int>(kPacketFrames);
  const LibavLibrary& l = libavLibrary();
  if (l.channelLayoutCopy(&f.ch_layout, &e.context->ch_layout) < 0) return fail(error, failedStatus(-1));
  AacInput input{left, right, total, 0, whole, tailLeft, tailRight};
  for (;;) {
    const float* a = nullptr;
    const float* b = nullptr;
    // Taken before supplyAacInput advances the position, so it is the first frame of this packet
    // and serves as its timestamp.
    const uint64_t at = input.position;
    const uint64_t n = supplyAacInput(input, kPacketFrames, a, b);
    int sent = 0;
    if (n > 0) {
      // The encoder copies a frame that does not own its data.
      f.data[0] = reinterpret_cast<uint8_t*>(const_cast<float*>(a));
      // The frame only borrows these pointers: no buffer reference is attached, so freeing the
      // frame leaves the planes and tail buffers alone.
      f.data[1] = reinterpret_cast<uint8_t*>(const_cast<float*>(b));
      f.extended_data = f.data;
      f.linesize[0] = static_cast<int>(n * sizeof(float));
      f.nb_samples = static_cast<int>(n);
      f.pts = static_cast<int64_t>(at);
      sent = l.sendFrame(e.context, &f);
    } else {
      // A null frame starts the flush. takePackets then collects what the encoder still holds, and
      // the loop ends because n is 0.
      sent = l.sendFrame(e.context, nullptr);
    }
    if (sent < 0) return fail(error, failedStatus(sent));
    if (!takePackets(e, packets, largest, error)) return false;
    if (n == 0) return true;
  }
}

bool aacAvailable(std::string& reason) {
  // The first answer, a failure included, is kept for the life of the process.
  static const std::pair<bool, std::string> answer = [] {
    std::string why;
    const bool ok = aacEncoderTakes(44100, 128, why);
    return std::make_pair(ok, ok ? std::string() : why);
  }();
  reason = answer.second;
  return answer.first;
}

std::vector<int32_t> aacBitRates() {
  // Each rate is tried with a real opening once, so ranges set after the first call do not change
  // this list.
  static const std::vector<int32_t> list = [] {
    std::vector<int32_t> rates;
    std::string reason;
    if (!aacAvailable(reason)) return rates;
    for (int32_t kbps : {64, 96, 128, 160, 192, 256, 320})
      if (aacEncoderTakes(44100, kbps, reason)) rates.push_back(kbps);
    return rates;
  }();
  return list;
}

// The audio must have at least one channel, as channel 0 is read unconditionally; channels past
// the second are ignored.
void toStereoFloat(const Audio& audio, std::vector<float>& left, std::vector<float>& right) {
  const size_t frames = audio.frames();
  const std::vector<double>& a = audio.channels[0];
  // For mono this refers to channel 0 itself, so both planes are filled from the same samples
  // without a further copy.
  const std::vector<double>& b = audio.channels.size() > 1 ? audio.channels[1] : a;
  left.resize(frames);
  right.resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    left[i] = static_cast<float>(a[i]);
    right[i] = static_cast<float>(b[i]);
  }
}

}  // namespace zent::engine
