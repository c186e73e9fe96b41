/*
 * Finds how much of an MP4 sound track's decoded audio is encoder delay and padding, and cuts it
 * away. Facts are first gathered from the movie payload, in the track's own time units or, from an
 * iTunSMPB comment, in output frames, which a timescale of 0 marks. trimRange() then converts them
 * to the output rate and fits them to the frames decoded. Trimming and reporting both go through
 * that plan, so they agree. A length of -1 means unknown and leaves the audio whole.
 */
#include "engine/decode/mp4_gapless.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "engine/decode/mp4_boxes.h"
#include "shared/audio/byte_order.h"

namespace zent::engine::decode {

using bytes::be16;
using bytes::be32;
using bytes::be64;

namespace {

constexpr int64_t kMaxCount = std::numeric_limits<int64_t>::max();
constexpr int64_t kFramesPerAacPacket = 1024;

struct Edit {
  bool found = false;
  int64_t start = 0;     // media time, media timescale units
  int64_t duration = 0;  // segment duration rescaled to the media timescale; 0 = not given
};

// Uses the first entry with a non-negative media time. Entries with the top bit set, such as the
// -1 of an empty edit, point at no media and are passed over.
Edit readEdit(const BoxView& track, int64_t movieScale, int64_t mediaScale) {
  Edit edit;
  const std::optional<BoxView> elst = findBoxPath(track, {"edts", "elst"});
  if (!elst || elst->length < 8) return edit;
  const uint32_t count = be32(elst->payload + 4);
  const bool wide = elst->payload[0] == 1;
  const uint64_t entryBytes = wide ? 20 : 12;
  // Bounded by the payload as well as the declared count: 20 bytes hold one 12-byte entry (8 +
  // 12), and a second would need 32, so the loop stops there whatever the count says.
  for (uint64_t i = 0; i < count && 8 + (i + 1) * entryBytes <= elst->length; ++i) {
    const uint8_t* e = elst->payload + 8 + i * entryBytes;
    uint64_t duration = wide ? be64(e) : be32(e);
    const uint64_t mediaTime = wide ? be64(e + 8) : be32(e + 4);
    if (wide ? (mediaTime >> 63) != 0 : (mediaTime >> 31) != 0) continue;
    edit.found = true;
    edit.start = static_cast<int64_t>(mediaTime);
    duration = std::min<uint64_t>(duration, kMaxCount);
    // Without a usable movie timescale the duration stays 0, not given, but the start still
    // counts.
    if (duration != 0 && movieScale >= 1) edit.duration = rescaleCount(static_cast<int64_t>(duration), movieScale, mediaScale);
    return edit;
  }
  return edit;
}

// The "iTunSMPB" comment's delay (second field) and length (fourth field).
bool parseSmpbText(const uint8_t* text, uint64_t length, int64_t& delay, int64_t& keep) {
  // Each run of hex digits is a field and any other byte separates them. "00000000 00000840
  // 00000380 000AC440" gives a delay of 0x840 = 2112 and a length of 0xAC440 = 705600; the first
  // and third fields only hold their places.
  uint64_t fields[4] = {};
  int count = 0;
  bool inField = false;
  for (uint64_t i = 0; i < length && count <= 4; ++i) {
    const char c = static_cast<char>(text[i]);
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) {
      inField = false;
      continue;
    }
    if (!inField) {
      // A fifth run would index past the array, and nothing after the fourth is needed.
      if (count == 4) break;
      inField = true;
      ++count;
    }
    uint64_t& field = fields[count - 1];
    // Tested before multiplying, so a field that would pass the signed 64-bit limit fails the
    // parse instead of wrapping.
    if (field > (static_cast<uint64_t>(kMaxCount) - digit) / 16) return false;
    field = field * 16 + digit;
  }
  if (count < 4 || fields[3] < 1) return false;
  delay = static_cast<int64_t>(fields[1]);
  keep = static_cast<int64_t>(fields[3]);
  return true;
}

bool readSmpbComment(const uint8_t* movie, uint64_t length, int64_t& delay, int64_t& keep) {
  const std::optional<BoxView> udta = findBox(movie, length, "udta");
  if (!udta) return false;
  const std::optional<BoxView> meta = findBox(udta->payload, udta->length, "meta");
  if (!meta) return false;
  // The children of 'meta' may follow 4 bytes of version and flags or start at once. An 'hdlr' box
  // readable at offset 0 shows the second form.
  uint64_t skip = 4;
  if (meta->length >= 8) {
    const uint8_t* cursor = meta->payload;
    const std::optional<BoxView> first = nextBox(cursor, meta->payload + meta->length);
    if (first && first->is("hdlr")) skip = 0;
  }
  if (meta->length < skip) return false;
  const std::optional<BoxView> ilst = findBox(meta->payload + skip, meta->length - skip, "ilst");
  if (!ilst) return false;
  const uint8_t* cursor = ilst->payload;
  const uint8_t* end = ilst->payload + ilst->length;
  while (std::optional<BoxView> item = nextBox(cursor, end)) {
    if (!item->is("----")) continue;
    const std::optional<BoxView> name = findBox(item->payload, item->length, "name");
    // 4 bytes of version and flags, then the 8 characters of the name.
    if (!name || name->length != 12 || std::memcmp(name->payload + 4, "iTunSMPB", 8) != 0) continue;
    const std::optional<BoxView> data = findBox(item->payload, item->length, "data");
    // The text starts after 8 bytes of type and locale. An item too short for those is passed
    // over, while one with no text at all ends the search.
    if (!data || data->length <= 7) continue;
    if (data->length == 8) return false;
    return parseSmpbText(data->payload + 8, data->length - 8, delay, keep);
  }
  return false;
}

}  // namespace

// Rounds v * to / from to the nearest count, and saturates at the 64-bit limit. Quotient and
// remainder are scaled apart so the full product is never formed: 100000 from 44100 to 48000 is 2
// * 48000 = 96000 plus 11800 * 48000 / 44100, rounded to 12844, so 108844.
int64_t rescaleCount(int64_t v, int64_t from, int64_t to) {
  if (v <= 0 || from <= 0 || to <= 0) return 0;
  if (from <= 0xFFFFFFFFLL && to <= 0xFFFFFFFFLL) {
    const uint64_t q = static_cast<uint64_t>(v / from);
    const uint64_t r = static_cast<uint64_t>(v % from);
    const uint64_t t = static_cast<uint64_t>(to);
    if (q != 0 && q > static_cast<uint64_t>(kMaxCount) / t) return kMaxCount;
    const uint64_t whole = q * t;
    const uint64_t part = (r * t + static_cast<uint64_t>(from) / 2) / static_cast<uint64_t>(from);
    if (whole > static_cast<uint64_t>(kMaxCount) - part) return kMaxCount;
    return static_cast<int64_t>(whole + part);
  }
  const long double x = static_cast<long double>(v) * to / from + 0.5L;
  // Checked before the cast, which is undefined for a value out of range.
  if (x >= 9223372036854775807.0L) return kMaxCount;
  return static_cast<int64_t>(x);
}

bool readMp4GaplessInfo(const uint8_t* movie, uint64_t length, GaplessInfo& info) {
  info = GaplessInfo{};
  uint64_t movieScale = 0;
  uint64_t movieDuration = 0;
  if (const std::optional<BoxView> mvhd = findBox(movie, length, "mvhd")) {
    // A bad movie header is not fatal: a scale of 0 makes readEdit() leave out the segment
    // duration.
    if (!readMediaHeader(mvhd->payload, mvhd->length, movieScale, movieDuration)) movieScale = 0;
  }
  const std::optional<BoxView> track = findSoundTrack(movie, length);
  if (!track) return false;
  const std::optional<BoxView> mdhd = findBoxPath(*track, {"mdia", "mdhd"});
  uint64_t mediaScale = 0;
  uint64_t mediaDuration = 0;
  if (!mdhd || !readMediaHeader(mdhd->payload, mdhd->length, mediaScale, mediaDuration) || mediaScale == 0) {
    return false;
  }
  info.found = true;
  const int64_t scale = static_cast<int64_t>(mediaScale);
  const int64_t duration = static_cast<int64_t>(std::min<uint64_t>(mediaDuration, kMaxCount));

  if (const std::optional<BoxView> stsd = findBoxPath(*track, {"mdia", "minf", "stbl", "stsd"})) {
    // The first entry starts at 8, after version, flags and count; its type is 4 bytes in, and the
    // whole-number half of its 16.16 rate lies at 40.
    if (stsd->length >= 16) info.codec.assign(reinterpret_cast<const char*>(stsd->payload + 12), 4);
    if (stsd->length >= 44) info.entryRate = be16(stsd->payload + 40);
  }
  if (const std::optional<BoxView> stsz = findBoxPath(*track, {"mdia", "minf", "stbl", "stsz"})) {
    if (stsz->length >= 12) info.packets = be32(stsz->payload + 8);
  }

  const Edit edit = readEdit(*track, static_cast<int64_t>(movieScale), scale);
  const int64_t remaining = duration >= 1 ? duration - edit.start : -1;
  int64_t smpbDelay = 0;
  int64_t smpbLength = 0;
  // ALAC takes its length from the media duration alone; neither the edit's segment duration nor
  // an iTunSMPB comment is used.
  if (info.codec == "alac") {
    info.delay = edit.start;
    info.length = remaining >= 1 ? remaining : -1;
    info.timescale = scale;
  } else if (edit.found) {
    info.delay = edit.start;
    info.timescale = scale;
    if (edit.duration < 1) {
      info.length = remaining >= 1 ? remaining : -1;
    } else {
      // The shorter of the edit and the media left after its start. If the media duration is
      // unknown or used up, the edit's own duration stands.
      info.length = remaining >= 1 && remaining < edit.duration ? remaining : edit.duration;
    }
  } else if (readSmpbComment(movie, length, smpbDelay, smpbLength)) {
    info.delay = smpbDelay;
    info.length = smpbLength;
    info.timescale = 0;
  } else {
    info.delay = 0;
    info.length = duration >= 1 ? duration : -1;
    info.timescale = scale;
  }
  return true;
}

// Plans which frames to skip and keep; with no usable length everything is kept. For 10240 frames
// and a delay of 2112, a length of 8000 fits in the 8128 left, so 8000 are kept and 128 dropped at
// the end. A length of 9000 does not fit: 8128 are kept, and the plan is cut short with 9000
// declared.
TrimPlan trimRange(const GaplessInfo& info, int64_t rate, int64_t frames) {
  TrimPlan plan;
  plan.keep = frames;
  if (frames < 1 || info.length < 0) return plan;
  int64_t d = info.delay;
  int64_t l = info.length;
  if (info.timescale > 0) {
    d = info.delay < 1 || rate < 1 ? 0 : rescaleCount(info.delay, info.timescale, rate);
    if (info.length == 0 || rate < 1) return plan;
    l = rescaleCount(info.length, info.timescale, rate);
  }
  if (l < 1) return plan;
  d = std::max<int64_t>(d, 0);
  // Subtracting keeps this in range, where d + l could overflow with saturated counts.
  if (frames - d >= l) {
    plan.skip = d;
    plan.keep = l;
    return plan;
  }
  plan.skip = std::min(d, frames);
  plan.keep = frames - plan.skip;
  plan.cutShort = true;
  plan.declared = l;
  return plan;
}

// `frames` is the count before trimming. A cut-short stream is reported for ALAC too, but delay
// and padding are not.
void reportGapless(const GaplessInfo& info, int64_t rate, int64_t frames, DecodedFileInfo& fileInfo) {
  const TrimPlan plan = trimRange(info, rate, frames);
  if (plan.cutShort) {
    fileInfo.cutShort = true;
    fileInfo.declaredFrames = static_cast<uint64_t>(plan.declared);
  }
  if (!info.found || info.codec == "alac" || info.length < 0) return;
  const int64_t delayOut = info.timescale > 0
                               ? (info.delay < 1 || rate < 1 ? 0 : rescaleCount(info.delay, info.timescale, rate))
                               : info.delay;
  int64_t perPacket = kFramesPerAacPacket;
  if (info.entryRate > 0 && info.entryRate < rate) {
    // Output faster than the entry's rate means more frames per packet: 22050 in the entry and
    // 44100 out give 2048.
    perPacket = (kFramesPerAacPacket * rate + info.entryRate / 2) / info.entryRate;
  }
  // If a delay is declared but the plan skips nothing, as with a length of 0, the total comes from
  // the packet count instead of `frames`.
  const int64_t total = plan.skip > 0 || delayOut == 0 ? frames : perPacket * info.packets;
  fileInfo.gapless = true;
  fileInfo.delay = delayOut;
  // What remains after the kept frames and the delay, such as 10240 - 8000 - 2112 = 128; never
  // negative, even when the stream is short.
  fileInfo.padding = std::max<int64_t>(total - plan.keep - delayOut, 0);
}

// Plans without a frame count, so an unknown length gives keep as kUnbounded. The cut-short result
// is dropped, since it means nothing until the frames are counted.
KeptFrames keptFrames(const GaplessInfo& info, int64_t rate) {
  const TrimPlan plan = trimRange(info, rate, kUnbounded);
  KeptFrames kept;
  kept.skip = plan.skip;
  kept.keep = plan.keep;
  return kept;
}

void applyGapless(const GaplessInfo& info, DecodedAudio& audio, DecodedFileInfo& fileInfo) {
  const int64_t frames = audio.channels.empty() ? 0 : static_cast<int64_t>(audio.channels[0].size());
  const TrimPlan plan = trimRange(info, audio.rate, frames);
  if (plan.skip != 0 || plan.keep != frames) {
    for (std::vector<float>& channel : audio.channels) {
      // The front goes first because keep counts from after the skip. Both limits use the
      // channel's own size, so a shorter channel is not overrun or padded with silence.
      const size_t drop = std::min(static_cast<size_t>(std::max<int64_t>(plan.skip, 0)), channel.size());
      channel.erase(channel.begin(), channel.begin() + static_cast<ptrdiff_t>(drop));
      channel.resize(std::min(channel.size(), static_cast<size_t>(std::max<int64_t>(plan.keep, 0))));
    }
  }
  // Given the count from before the trim, so the same plan comes out again.
  reportGapless(info, audio.rate, frames, fileInfo);
}

}  // namespace zent::engine::decode
