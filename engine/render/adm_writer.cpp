/*
 * Turns a finished WAV into an ADM BWF by checking it, describing it and copying its samples into
 * a new container. writeAdmBwf calls writeAdmBwfWithLimit, which reads the WAV header, refuses
 * unsuitable input, builds the "chna" bytes and the XML, and then writes the chunks in order. The
 * table from admLayout drives everything: its row order is the track order, and admChannelIds
 * derives each row's ids from it. Both the "chna" entries and admXml use those ids, so the two
 * descriptions agree. The XML must exist before the container is started, because its length is
 * part of the RIFF size.
 */
#include "engine/render/adm_writer.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <utility>

#include "engine/foundations/audio/wav_writer.h"
#include "engine/render/wav_delivery.h"
#include "shared/audio/audio_read.h"

namespace zent::engine {
namespace {

// Row order is file channel order. In the positions x runs from -1 at the left to 1 at the right,
// y from -1 at the rear to 1 at the front, and z is height. The last field marks a bed channel;
// false makes the row an object of its own.
const AdmChannel kFront[] = {
    {"RoomCentricLeft", "RC_L", -1, 1, 0, true},
    {"RoomCentricRight", "RC_R", 1, 1, 0, true},
    {"RoomCentricCenter", "RC_C", 0, 1, 0, true},
    {"RoomCentricLFE", "RC_LFE", -1, 1, -1, true},
};
// In 5.1 the surround pair sits at the rear corners (y -1). The 7.1 table instead puts its side
// pair at y 0 and gives the rear corners to a separate pair.
const AdmChannel kSurround51[] = {
    {"RoomCentricLeftSurround", "RC_Ls", -1, -1, 0, true},
    {"RoomCentricRightSurround", "RC_Rs", 1, -1, 0, true},
};
const AdmChannel kSurround71[] = {
    {"RoomCentricLeftSideSurround", "RC_Lss", -1, 0, 0, true},
    {"RoomCentricRightSideSurround", "RC_Rss", 1, 0, 0, true},
    {"RoomCentricLeftRearSurround", "RC_Lrs", -1, -1, 0, true},
    {"RoomCentricRightRearSurround", "RC_Rrs", 1, -1, 0, true},
};
// These rows must stay after the bed rows: admChannelIds numbers objects by their place after the
// bed, and objectId relies on index 0 being a bed channel.
const AdmChannel kHeights[] = {
    {"TopFrontLeft", "Ltf", -1, 1, 1, false},
    {"TopFrontRight", "Rtf", 1, 1, 1, false},
    {"TopRearLeft", "Ltr", -1, -1, 1, false},
    {"TopRearRight", "Rtr", 1, -1, 1, false},
};

// The WAVE speaker mask of each bed. 0x60F is front left, right, centre, LFE and the side pair;
// 0x63F adds the back pair (0x30); 0x2D63F adds four top corners (0x2D000). Any count other than 6
// or 8 gets the 7.1.4 mask, so callers check the count first.
uint32_t bedMask(int32_t channels) { return channels == 6 ? 0x60Fu : channels == 8 ? 0x63Fu : 0x2D63Fu; }

const char* const kStart = "00:00:00.00000";

// Returns false so that a caller can set the message and leave in one return statement.
bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

std::string hex(uint32_t value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", width, value);
  return text;
}

std::string fixed6(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// Works in whole units of 1/100000 second, rounding down, so no floating point is involved. 72000
// frames at 48000 Hz give t = 150000 and "00:00:01.50000". Hours are not wrapped at 24, and a rate
// of zero or less gives a zero duration.
std::string durationText(uint64_t frames, int32_t rate) {
  const unsigned long long t = rate > 0 ? frames * 100000ull / static_cast<uint64_t>(rate) : 0;
  char text[64];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu.%05llu", t / 360000000ull, (t / 6000000ull) % 60,
                (t / 100000ull) % 60, t % 100000ull);
  return text;
}

// Makes text fit for an XML attribute or element. Control bytes other than tab, line feed and
// carriage return are dropped, since XML 1.0 does not allow them even when escaped. The cast to
// uint8_t matters: with a signed char, UTF-8 bytes from 0x80 up would compare as negative and be
// lost.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (static_cast<uint8_t>(ch) >= 0x20 || ch == '\t' || ch == '\n' || ch == '\r') out.push_back(ch);
    }
  }
  return out;
}

using Attributes = std::vector<std::pair<const char*, std::string>>;

// Writes one element a line, two spaces of indent per level.
class XmlLines {
 public:
  // Keeps a reference to the caller's string, which must outlive this object. Calls to open and
  // close have to be paired by the caller with the same name: only the depth is tracked, not the
  // names.
  explicit XmlLines(std::string& out) : out_(out) {}
  void open(const char* name, const Attributes& attributes = {}) {
    tag(name, attributes);
    out_ += ">\n";
    ++depth_;
  }
  void close(const char* name) {
    --depth_;
    out_.append(2 * depth_, ' ');
    out_ += std::string("</") + name + ">\n";
  }
  // The text and the attribute values go out as they are, so anything from outside has to pass
  // through escaped first.
  void leaf(const char* name, const std::string& text, const Attributes& attributes = {}) {
    tag(name, attributes);
    out_ += ">" + text + "</" + name + ">\n";
  }

 private:
  void tag(const char* name, const Attributes& attributes) {
    out_.append(2 * depth_, ' ');
    out_ += std::string("<") + name;
    for (const auto& [key, value] : attributes) out_ += std::string(" ") + key + "=\"" + value + "\"";
  }
  std::string& out_;
  int depth_ = 0;
};

// 4097 is 0x1001, the number the bed object AO_1001 already uses. Objects are numbered by channel
// index, so the first height channel (index 8) becomes AO_1009 and cannot clash with the bed.
std::string objectId(int32_t i) { return "AO_" + hex(4097u + static_cast<uint32_t>(i), 4); }
// Reuses the digits of the channel format id: AC_00011001 gives AB_00011001_00000001. There is one
// block per channel, hence the fixed counter.
std::string blockId(const AdmChannelIds& ids) { return "AB_" + ids.channelFormat.substr(3) + "_00000001"; }

// Writes one channel format with a single block that holds a fixed position. Bed channels carry a
// speaker label and no times; objects carry a start and duration covering the whole file, zero
// extent and unity gain.
void channelFormat(XmlLines& x, const AdmChannel& c, const AdmChannelIds& ids, const std::string& duration) {
  x.open("audioChannelFormat", {{"audioChannelFormatID", ids.channelFormat},
                                {"audioChannelFormatName", c.name},
                                {"typeLabel", c.bed ? "0001" : "0003"},
                                {"typeDefinition", c.bed ? "DirectSpeakers" : "Objects"}});
  // The std::string makes this a comparison of characters; comparing the two const char pointers
  // directly would test addresses.
  if (c.bed && std::string(c.label) == "RC_LFE") x.leaf("frequency", "120", {{"typeDefinition", "lowPass"}});
  Attributes block{{"audioBlockFormatID", blockId(ids)}};
  if (!c.bed) {
    block.emplace_back("rtime", kStart);
    block.emplace_back("duration", duration);
  }
  x.open("audioBlockFormat", block);
  if (c.bed) x.leaf("speakerLabel", c.label);
  x.leaf("cartesian", "1");
  x.leaf("position", fixed6(c.x), {{"coordinate", "X"}});
  x.leaf("position", fixed6(c.y), {{"coordinate", "Y"}});
  x.leaf("position", fixed6(c.z), {{"coordinate", "Z"}});
  if (!c.bed) {
    for (const char* extent : {"width", "depth", "height"}) x.leaf(extent, "0.000000");
    x.leaf("gain", "1.000000");
  }
  x.close("audioBlockFormat");
  x.close("audioChannelFormat");
}

}  // namespace

// Joins the tables in track order: 6 channels are front plus the 5.1 surrounds, 8 are front plus
// the 7.1 surrounds, and 12 add the heights. Bed rows therefore come before object rows.
std::vector<AdmChannel> admLayout(int32_t channels) {
  std::vector<AdmChannel> rows;
  if (channels != 6 && channels != 8 && channels != 12) return rows;
  rows.assign(std::begin(kFront), std::end(kFront));
  if (channels == 6) {
    rows.insert(rows.end(), std::begin(kSurround51), std::end(kSurround51));
    return rows;
  }
  rows.insert(rows.end(), std::begin(kSurround71), std::end(kSurround71));
  if (channels == 12) rows.insert(rows.end(), std::begin(kHeights), std::end(kHeights));
  return rows;
}

// Bed channels and objects are numbered separately, each from 0x1001. For i = 9 in 7.1.4, s is 8
// and the row is an object, so g is 4097 + 1 = "1002", giving AC_00031002 and AP_00031002. Bed
// channels share the pack AP_00011001, while each object has its own. The track UID counts across
// both kinds from 1, here ATU_0000000A. The index must lie within the layout.
AdmChannelIds admChannelIds(const std::vector<AdmChannel>& layout, int32_t i) {
  int32_t s = 0;
  for (int32_t k = 0; k < i; ++k) s += layout[k].bed ? 1 : 0;
  const bool bed = layout[i].bed;
  const std::string t = bed ? "0001" : "0003";
  const std::string g = hex(4097u + static_cast<uint32_t>(bed ? s : i - s), 4);
  AdmChannelIds ids;
  ids.packFormat = bed ? "AP_00011001" : "AP_" + t + g;
  ids.channelFormat = "AC_" + t + g;
  ids.streamFormat = "AS_" + t + g;
  ids.trackFormat = "AT_" + t + g + "_01";
  ids.trackUid = "ATU_" + hex(static_cast<uint32_t>(i + 1), 8);
  return ids;
}

int32_t admSourceChannel(int32_t channels, uint32_t mask, int32_t i) {
  // A masked WAV stores channels in mask bit order, which puts the back pair at 4 and 5 and the
  // side pair at 6 and 7. The file wants sides first, so 4, 5, 6, 7 read from 6, 7, 4, 5. With
  // mask 0 the channels are taken to be in file order already.
  if ((channels == 8 || channels == 12) && mask == bedMask(channels) && i >= 4 && i < 8) return i < 6 ? i + 2 : i - 2;
  return i;
}

void admXml(std::string& out, int32_t channels, int32_t rate, uint64_t frames, const LoudnessReport& loudness,
            const TagSet& tags) {
  const std::vector<AdmChannel> layout = admLayout(channels);
  std::vector<AdmChannelIds> ids;
  for (int32_t i = 0; i < static_cast<int32_t>(layout.size()); ++i) ids.push_back(admChannelIds(layout, i));
  const std::string duration = durationText(frames, rate);
  // Escaped once here, because the name is used in both the programme and the content element.
  const std::string name = tags.title.empty() ? "Master" : escaped(tags.title);
  out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  XmlLines x(out);
  x.open("ebuCoreMain", {{"xmlns", "urn:ebu:metadata-schema:ebuCore_2016"},
                         {"xmlns:dc", "http://purl.org/dc/elements/1.1/"},
                         {"schema", "EBU_CORE_20161220.xsd"},
                         {"version", "1.7"},
                         {"xml:lang", "en"}});
  x.open("coreMetadata");
  x.open("format");
  x.open("audioFormatExtended", {{"version", "ITU-R_BS.2076-2"}});

  x.open("audioProgramme", {{"audioProgrammeID", "APR_1001"},
                            {"audioProgrammeName", name},
                            {"start", kStart},
                            {"end", duration}});
  x.leaf("audioContentIDRef", "ACO_1001");
  // Each figure is left out when it is not finite, as text such as "-inf" would be no usable
  // number; with neither present the whole element is omitted.
  const bool integrated = std::isfinite(loudness.integrated), peak = std::isfinite(loudness.truePeak);
  if (integrated || peak) {
    x.open("loudnessMetadata", {{"loudnessMethod", "ITU-R BS.1770"}});
    if (integrated) x.leaf("integratedLoudness", fixed6(loudness.integrated));
    if (peak) x.leaf("maxTruePeak", fixed6(loudness.truePeak));
    x.close("loudnessMetadata");
  }
  x.close("audioProgramme");

  x.open("audioContent", {{"audioContentID", "ACO_1001"}, {"audioContentName", name}});
  x.leaf("audioObjectIDRef", "AO_1001");
  for (size_t i = 0; i < layout.size(); ++i)
    if (!layout[i].bed) x.leaf("audioObjectIDRef", objectId(static_cast<int32_t>(i)));
  x.leaf("dialogue", "2", {{"mixedContentKind", "0"}});
  x.close("audioContent");

  x.open("audioObject",
         {{"audioObjectID", "AO_1001"}, {"audioObjectName", "Bed"}, {"start", kStart}, {"duration", duration}});
  // The bed object references one pack and every bed track. In 7.1.4 the heights are left out here
  // and get an object each in the next loop, which is also why the pack is still named "Bed 7.1"
  // for 12 channels.
  x.leaf("audioPackFormatIDRef", "AP_00011001");
  for (size_t i = 0; i < layout.size(); ++i)
    if (layout[i].bed) x.leaf("audioTrackUIDRef", ids[i].trackUid);
  x.close("audioObject");
  for (size_t i = 0; i < layout.size(); ++i) {
    if (layout[i].bed) continue;
    x.open("audioObject", {{"audioObjectID", objectId(static_cast<int32_t>(i))},
                           {"audioObjectName", layout[i].name},
                           {"start", kStart},
                           {"duration", duration}});
    x.leaf("audioPackFormatIDRef", ids[i].packFormat);
    x.leaf("audioTrackUIDRef", ids[i].trackUid);
    x.close("audioObject");
  }

  x.open("audioPackFormat", {{"audioPackFormatID", "AP_00011001"},
                             {"audioPackFormatName", channels == 6 ? "Bed 5.1" : "Bed 7.1"},
                             {"typeLabel", "0001"},
                             {"typeDefinition", "DirectSpeakers"}});
  for (size_t i = 0; i < layout.size(); ++i)
    if (layout[i].bed) x.leaf("audioChannelFormatIDRef", ids[i].channelFormat);
  x.close("audioPackFormat");
  for (size_t i = 0; i < layout.size(); ++i) {
    if (layout[i].bed) continue;
    x.open("audioPackFormat", {{"audioPackFormatID", ids[i].packFormat},
                               {"audioPackFormatName", layout[i].name},
                               {"typeLabel", "0003"},
                               {"typeDefinition", "Objects"}});
    x.leaf("audioChannelFormatIDRef", ids[i].channelFormat);
    x.close("audioPackFormat");
  }

  for (size_t i = 0; i < layout.size(); ++i) channelFormat(x, layout[i], ids[i], duration);
  for (size_t i = 0; i < layout.size(); ++i) {
    const std::string pcmName = std::string("PCM_") + layout[i].name;
    x.open("audioStreamFormat", {{"audioStreamFormatID", ids[i].streamFormat},
                                 {"audioStreamFormatName", pcmName},
                                 {"formatLabel", "0001"},
                                 {"formatDefinition", "PCM"}});
    x.leaf("audioChannelFormatIDRef", ids[i].channelFormat);
    x.leaf("audioTrackFormatIDRef", ids[i].trackFormat);
    x.close("audioStreamFormat");
  }
  for (size_t i = 0; i < layout.size(); ++i) {
    x.open("audioTrackFormat", {{"audioTrackFormatID", ids[i].trackFormat},
                                {"audioTrackFormatName", std::string("PCM_") + layout[i].name},
                                {"formatLabel", "0001"},
                                {"formatDefinition", "PCM"}});
    x.leaf("audioStreamFormatIDRef", ids[i].streamFormat);
    x.close("audioTrackFormat");
  }
  for (size_t i = 0; i < layout.size(); ++i) {
    x.open("audioTrackUID", {{"UID", ids[i].trackUid}, {"sampleRate", std::to_string(rate)}, {"bitDepth", "24"}});
    x.leaf("audioTrackFormatIDRef", ids[i].trackFormat);
    x.leaf("audioPackFormatIDRef", ids[i].packFormat);
    x.close("audioTrackUID");
  }
  x.close("audioFormatExtended");
  x.close("format");
  x.close("coreMetadata");
  x.close("ebuCoreMain");
}

// Checks run before out is touched, so a refused input leaves the earlier contents in place; a
// failed reservation leaves it empty. The samples are read from the WAV after out has been
// cleared, so the two vectors must be different objects.
bool writeAdmBwfWithLimit(const std::vector<uint8_t>& wav, const LoudnessReport& loudness, const TagSet& tags,
                          std::vector<uint8_t>& out, std::string& error, uint64_t bw64From) {
  WavView v;
  if (!readWavView(wav.data(), wav.size(), v, error)) return false;
  const int32_t n = v.channels;
  if (n != 6 && n != 8 && n != 12)
    return fail(error, "an ADM BWF holds an immersive bed (5.1, 7.1 or 7.1.4): this mix has " + std::to_string(n) +
                           " channels");
  if (v.formatTag != 1 || v.bitsPerSample != 24) return fail(error, "an ADM BWF is written as 24-bit PCM");
  if (v.rate != 48000 && v.rate != 96000)
    return fail(error, "an ADM BWF is written at 48 or 96 kHz (this file is at " + std::to_string(v.rate) + " Hz)");
  // A mask of 0 is accepted as unspecified. Any other mask has to match exactly, since a different
  // speaker set would put samples under the wrong ids.
  if (v.channelMask != 0 && v.channelMask != bedMask(n)) return fail(error, "the WAV's channel mask is not the bed's");

  const std::vector<AdmChannel> layout = admLayout(n);
  std::vector<uint8_t> chna;
  appendFourCC(chna, "chna");
  // A 4-byte head with the track and UID counts, then 40 bytes per track: index 2, UID 12, track
  // format 14, pack format 11 and one zero byte. Ids shorter than their field would be
  // zero-filled; a longer one would make the unsigned subtraction below wrap.
  appendLe32(chna, static_cast<uint32_t>(4 + 40 * n));
  appendLe16(chna, static_cast<uint16_t>(n));
  appendLe16(chna, static_cast<uint16_t>(n));
  for (int32_t k = 0; k < n; ++k) {
    const AdmChannelIds ids = admChannelIds(layout, k);
    appendLe16(chna, static_cast<uint16_t>(k + 1));
    for (const auto& [text, width] : {std::pair{&ids.trackUid, 12u}, {&ids.trackFormat, 14u}, {&ids.packFormat, 11u}}) {
      chna.insert(chna.end(), text->begin(), text->end());
      chna.insert(chna.end(), width - text->size(), 0);
    }
    chna.push_back(0);
  }
  std::string xml;
  admXml(xml, n, static_cast<int32_t>(v.rate), v.frames, loudness, tags);

  const uint64_t d = 3ull * n * v.frames, x = xml.size();
  // Counts everything after the first 8 bytes. The 88 is "WAVE" (4), the JUNK or ds64 chunk (36),
  // the fmt chunk (24) and the headers of chna, data and axml (8 each). Pad bytes count here but
  // not in their own chunk's size. Any chunk added below must be added to this sum as well.
  const uint64_t riff = 88 + (4 + 40ull * n) + d + (d & 1u) + x + (x & 1u);
  const bool bw64 = riff >= bw64From;
  out.clear();
  try {
    out.reserve(riff + 8);
  } catch (const std::bad_alloc&) {
    return fail(error, "not enough memory to write the file");
  }
  appendFourCC(out, bw64 ? "BW64" : "RIFF");
  appendLe32(out, bw64 ? 0xFFFFFFFFu : static_cast<uint32_t>(riff));
  appendFourCC(out, "WAVE");
  // Both branches fill the same 28 bytes, so later offsets do not depend on the format. ds64 holds
  // three 64-bit sizes, low half first, and a zero table length: 3 * 8 + 4 = 28. The 32-bit fields
  // that cannot hold the real sizes are set to 0xFFFFFFFF.
  appendFourCC(out, bw64 ? "ds64" : "JUNK");
  appendLe32(out, 28);
  if (bw64) {
    for (const uint64_t value : {riff, d, v.frames}) {
      appendLe32(out, static_cast<uint32_t>(value));
      appendLe32(out, static_cast<uint32_t>(value >> 32));
    }
    appendLe32(out, 0);
  } else {
    out.insert(out.end(), 28, 0);
  }
  appendFourCC(out, "fmt ");
  appendLe32(out, 16);
  appendLe16(out, 1);
  appendLe16(out, static_cast<uint16_t>(n));
  appendLe32(out, v.rate);
  appendLe32(out, v.rate * 3u * static_cast<uint32_t>(n));
  appendLe16(out, static_cast<uint16_t>(3 * n));
  appendLe16(out, 24);
  out.insert(out.end(), chna.begin(), chna.end());
  appendFourCC(out, "data");
  appendLe32(out, bw64 ? 0xFFFFFFFFu : static_cast<uint32_t>(d));
  const size_t start = out.size();
  out.resize(start + d);
  int32_t source[12];
  // Worked out once per channel rather than per sample. Twelve entries are enough because n was
  // limited to 6, 8 or 12 above.
  for (int32_t i = 0; i < n; ++i) source[i] = admSourceChannel(n, v.channelMask, i);
  uint8_t* to = out.data() + start;
  const uint8_t* from = v.data;
  for (uint64_t f = 0; f < v.frames; ++f, from += 3 * n)
    for (int32_t i = 0; i < n; ++i, to += 3) {
      const uint8_t* s = from + 3 * source[i];
      to[0] = s[0];
      to[1] = s[1];
      to[2] = s[2];
    }
  if (d & 1u) out.push_back(0);
  appendFourCC(out, "axml");
  appendLe32(out, static_cast<uint32_t>(x));
  out.insert(out.end(), xml.begin(), xml.end());
  if (x & 1u) out.push_back(0);
  return true;
}

bool writeAdmBwf(const std::vector<uint8_t>& wav, const LoudnessReport& loudness, const TagSet& tags,
                 std::vector<uint8_t>& out, std::string& error) {
  // 2^32 is the first size that the 32-bit RIFF field cannot hold.
  return writeAdmBwfWithLimit(wav, loudness, tags, out, error, uint64_t{1} << 32);
}

}  // namespace zent::engine
