/*
 * Decodes an audio file by what its first bytes show. decodeAudioFile sniffs the kind, finds that
 * kind's row in kReaders and runs the row's reader; a CAF that reader turns down for its codec
 * gets a second try through kCafCodecReaders, keyed by the ID left in info.codec. The limits are
 * checked twice: CheckedSink stands before the caller's sink and stops a stream at its first
 * block, and validate checks the finished result. The caller's sink must be back in place before
 * decodeAudioFile returns, because CheckedSink lives on its stack.
 */
#include "engine/decode/open_by_content.h"

#include <cstring>

#include "engine/decode/compressed_readers.h"
#include "engine/decode/flac_reader.h"
#include "engine/decode/mp3_reader.h"
#include "engine/decode/ogg_reader.h"
#include "engine/decode/mp4_boxes.h"
#include "engine/decode/mp4_gapless.h"
#include "engine/decode/pcm_containers.h"

namespace zent::engine::decode {

namespace {

using Reader = bool (*)(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                        std::string& error);

bool readWav(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
             std::string& error) {
  return readWavOrAiffFile(path, "WAV", audio, info, reason, error);
}

bool readAiff(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
              std::string& error) {
  return readWavOrAiffFile(path, "AIFF", audio, info, reason, error);
}

constexpr const char* kAacRefusal =
    "Rero Rodadu can't read AAC audio on this system yet. Convert it to WAV, FLAC or MP3.";
constexpr uint64_t kEntrySearchBytes = 4000000;

// The type of an MPEG-4 file's audio sample entry: from the movie box, or
// else from the first "stsd" in the file's first 4,000,000 bytes.
std::string mpeg4EntryType(const std::string& path) {
  RangeReader file;
  if (!file.open(path)) return "";
  std::vector<uint8_t> movie;
  GaplessInfo facts;
  // Both steps must succeed for the movie box to decide; if either fails, the byte search below is
  // the second chance.
  if (readMoovPayload(file, movie) && readMp4GaplessInfo(movie.data(), movie.size(), facts)) return facts.codec;
  const uint64_t n = std::min(file.size(), kEntrySearchBytes);
  // A match needs 24 bytes from its tag on, so a shorter file is not read at all.
  const uint8_t* b = n >= 24 ? file.readRange(0, n) : nullptr;
  if (!b) return "";
  for (uint64_t i = 0; i + 24 <= n; ++i) {
    // The entry's type starts 16 bytes after the tag: 4 for the tag itself, 4 of version and
    // flags, 4 of entry count and 4 of the entry's size. With "stsd" at 100, the type is bytes 116
    // to 119.
    if (std::memcmp(b + i, "stsd", 4) == 0) return std::string(reinterpret_cast<const char*>(b + i + 16), 4);
  }
  return "";
}

// The platform reader, with the AAC refusal when its decoder is missing.
bool readAacOrRefuse(const std::string& path, bool aac, DecodedAudio& audio, DecodedFileInfo& info,
                     DecodeReason& reason, std::string& error) {
  const bool ok = readWithAudioToolbox(path, audio, info, reason, error);
  // The refusal only fills a gap: a sentence the platform reader wrote itself stays, and so does a
  // failure of another class.
  if (!ok && aac && reason == kSystem && error.empty()) error = kAacRefusal;
  return ok;
}

// ALAC goes to its own reader. Any other type, also the empty one of a file whose entry was not
// found, goes to the platform reader, but only "mp4a" may earn the AAC refusal.
bool readMpeg4(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
               std::string& error) {
  const std::string entry = mpeg4EntryType(path);
  if (entry == "alac") return readMp4File(path, audio, info, reason, error);
  return readAacOrRefuse(path, entry == "mp4a", audio, info, reason, error);
}

// An ADTS stream is AAC by definition, so there is no entry type to look up first.
bool readAdts(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
              std::string& error) {
  return readAacOrRefuse(path, true, audio, info, reason, error);
}

// Works like readAacOrRefuse, except that the sentence names the CAF container.
bool readAacCaf(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                std::string& error) {
  const bool ok = readWithAudioToolbox(path, audio, info, reason, error);
  if (!ok && reason == kSystem && error.empty()) error = unsupportedCodecMessage("aac ", "CAF");
  return ok;
}

// One row per recognised kind; a null reader is a format this build does not
// read.
struct KindReader {
  FileKind kind;
  const char* label;  // the container's name in the fallback sentence
  Reader read;
};
// kUnrecognised has no row on purpose: readerFor then returns null and decodeAudioFile answers
// with kUnknownContent.
constexpr KindReader kReaders[] = {
    {FileKind::kWav, "WAV", readWav},
    {FileKind::kAiff, "AIFF", readAiff},
    {FileKind::kWave64, "Wave64", readWave64File},
    {FileKind::kCaf, "CAF", readCafFile},
    {FileKind::kFlac, "FLAC", readFlacFile},
    {FileKind::kMp3, "MP3", readMp3File},
    {FileKind::kMpeg4, "MPEG-4", readMpeg4},
    {FileKind::kAdts, "AAC", readAdts},
    {FileKind::kOgg, "Ogg", readOggFile},
};

// Readers of compressed audio that a CAF may hold, by format ID.
struct CafCodecReader {
  // Compared whole with the four-character ID in info.codec, so the trailing space of "aac "
  // counts.
  const char* id;
  Reader read;
};
constexpr CafCodecReader kCafCodecReaders[] = {
    {"alac", readMp4File},
    {"aac ", readAacCaf},
};

constexpr const char* kUnknownContent =
    "Rero Rodadu can't read this file: it is not audio in a format Rero Rodadu knows.";

// The bytes that must follow "riff" at the start of a Wave64 file.
constexpr uint8_t kWave64GuidTail[12] = {0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr int kMaxId3Tags = 4;
constexpr uint64_t kScanWindow = 65536;

bool is4(const uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// The end of an ID3v2 tag whose header starts at `at`, or 0 when none is there.
uint64_t id3TagEnd(RangeReader& file, uint64_t at) {
  const uint8_t* b = file.readRange(at, 10);
  if (!b || std::memcmp(b, "ID3", 3) != 0) return 0;
  // Each size byte carries 7 bits, so a set top bit means that this is no tag header.
  for (int i = 6; i < 10; ++i) {
    if (b[i] & 0x80) return 0;
  }
  // Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so a tag at 0 ends at 10 + 257 = 267, or at 277
  // when flag 0x10 announces a 10-byte footer. A real end is at least 10, which leaves 0 free to
  // mean "no tag".
  const uint64_t size = uint64_t{b[6]} << 21 | uint64_t{b[7]} << 14 | uint64_t{b[8]} << 7 | b[9];
  return at + 10 + size + ((b[5] & 0x10) ? 10 : 0);
}

// Tag skip and frame scan for files without a container signature.
FileKind scanFrames(RangeReader& file) {
  uint64_t start = 0;
  bool tagged = false;
  for (int tags = 0; tags < kMaxId3Tags; ++tags) {
    const uint64_t end = id3TagEnd(file, start);
    if (end == 0) break;
    start = end;
    tagged = true;
  }
  // A tagged file counts as MP3 even when no frame turns up below, or when the tag claims to reach
  // past the end of the file.
  const FileKind fallback = tagged ? FileKind::kMp3 : FileKind::kUnrecognised;
  const uint64_t size = file.size();
  // The first test keeps the subtraction from wrapping when a tag's size points past the end.
  if (size <= start || size - start < 4) return fallback;
  const uint64_t length = std::min(size - start, kScanWindow);
  const uint8_t* w = file.readRange(start, length);
  if (!w) return fallback;

  if (is4(w, "fLaC")) return FileKind::kFlac;
  if (length >= 7) {
    const uint64_t frame = adtsFrameLength(w);
    // One header can be chance, so the next must follow where this frame ends: a frame of 400
    // bytes needs a valid header at 400. Only when that header would pass the end of the window
    // does the first one suffice. ADTS is tried at the start alone, not at later offsets.
    if (frame >= 7 && (frame + 7 > length || adtsFrameLength(w + frame) != 0)) return FileKind::kAdts;
  }
  for (uint64_t i = 0; i + 4 <= length; ++i) {
    const uint64_t frame = mpegAudioFrameLength(w + i);
    if (frame < 4) continue;
    const bool nextFits = i + frame + 4 <= length;
    // A header whose successor lies inside the window needs that successor. In an untagged file of
    // 1000 bytes, a 417-byte frame at 0 needs a header at 417; one at 700 would end at 1117,
    // beyond the window, and does not count, since only offset 0 or a tag lends enough weight
    // there.
    if (nextFits ? mpegAudioFrameLength(w + i + frame) != 0 : (i == 0 || tagged)) return FileKind::kMp3;
  }
  return fallback;
}

FileKind sniff(RangeReader& file) {
  const uint64_t size = file.size();
  const uint8_t* b = size >= 12 ? file.readRange(0, std::min<uint64_t>(size, 40)) : nullptr;
  if (!b) return FileKind::kUnrecognised;
  // Zero padding lets the comparisons below reach offset 24 and beyond even when the file has only
  // 12 bytes.
  uint8_t head[40] = {};
  std::memcpy(head, b, std::min<uint64_t>(size, 40));
  if ((is4(head, "RIFF") || is4(head, "RF64") || is4(head, "BW64")) && is4(head + 8, "WAVE")) return FileKind::kWav;
  if (is4(head, "FORM") && (is4(head + 8, "AIFF") || is4(head + 8, "AIFC"))) return FileKind::kAiff;
  if (is4(head, "riff") && size >= 40 && std::memcmp(head + 4, kWave64GuidTail, 12) == 0 && is4(head + 24, "wave")) {
    return FileKind::kWave64;
  }
  if (is4(head, "caff")) return FileKind::kCaf;
  if (is4(head, "OggS")) return FileKind::kOgg;
  if (is4(head + 4, "ftyp")) return FileKind::kMpeg4;
  // Comes last because frame headers are far weaker evidence than the signatures above.
  return scanFrames(file);
}

const KindReader* readerFor(FileKind kind) {
  for (const KindReader& row : kReaders) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

Reader cafCodecReader(const std::string& id) {
  for (const CafCodecReader& row : kCafCodecReaders) {
    if (id == row.id) return row.read;
  }
  return nullptr;
}

// A CAF that holds compressed audio: its codec's reader decides, or the codec
// is refused by name.
bool readCompressedCaf(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                       std::string& error) {
  // A copy, because the codec's reader gets the same info and may overwrite the field.
  const std::string id = info.codec;
  audio = DecodedAudio{};
  bool ok = false;
  if (const Reader read = cafCodecReader(id)) {
    // Clears the kUnsupported of the first reader, so that a failure reports what the codec's
    // reader found. In the other branch that class stays and only the sentence is replaced.
    setFailure(reason, error, kNone, "");
    ok = read(path, audio, info, reason, error);
  } else {
    error = unsupportedCodecMessage(id, "CAF");
  }
  if (!ok) info.codec = codecDisplayName(id);
  return ok;
}

// The system's limits on channels and rate; false with the class and sentence.
bool withinLimits(const DecodedAudio& audio, DecodeReason& reason, std::string& error) {
  // No channels at all passes here; validate catches that case as damage.
  const size_t channels = audio.channels.size();
  if (channels > static_cast<size_t>(kMaxChannels)) {
    setFailure(reason, error, kUnsupported, tooManyChannelsMessage(channels));
    return false;
  }
  if (audio.rate < kMinRate || audio.rate > kMaxRate) {
    setFailure(reason, error, kUnsupported, rateOutOfRangeMessage(audio.rate));
    return false;
  }
  return true;
}

// Checks the limits at the first block a reader passes on, then hands the
// audio to the caller's sink.
class CheckedSink : public AudioSink {
 public:
  explicit CheckedSink(AudioSink* next) : next_(next) {}
  bool take(DecodedAudio& audio, uint64_t frames) override {
    if (!checked_) {
      // Set before the check, so the limits are tested on the first block only.
      checked_ = true;
      refused = !withinLimits(audio, reason, error);
      if (refused) return false;
    }
    return next_->take(audio, frames);
  }

  bool refused = false;  // the limits refused the audio: reason and error say why
  DecodeReason reason = kNone;
  std::string error;

 private:
  AudioSink* next_;
  bool checked_ = false;
};

// Too many channels is reported as unsupported even when the channels are also unequal, so the
// shape test gives way to withinLimits in that case. Zero frames pass only when the reader set
// info.declaredEmpty. The info's rate, channels and frames are then taken from the audio itself.
bool validate(const std::string& label, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
              std::string& error) {
  const size_t channels = audio.channels.size();
  const bool tooMany = channels > static_cast<size_t>(kMaxChannels);
  bool shaped = channels > 0 && (decodedFrames(audio) > 0 || info.declaredEmpty);
  for (size_t c = 1; shaped && c < channels; ++c) shaped = audio.channels[c].size() == audio.channels[0].size();
  if (!tooMany && !shaped) {
    audio = DecodedAudio{};
    setFailure(reason, error, kDamaged, damagedFileMessage(label));
    return false;
  }
  if (!withinLimits(audio, reason, error)) {
    audio = DecodedAudio{};
    return false;
  }
  info.nativeRate = static_cast<uint32_t>(audio.rate);
  info.channels = static_cast<int32_t>(channels);
  info.frames = decodedFrames(audio);
  return true;
}

}  // namespace

FileKind sniffFileKind(const std::string& path) {
  RangeReader file;
  return file.open(path) ? sniff(file) : FileKind::kUnrecognised;
}

bool decodeAudioFile(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                     std::string& error) {
  audio = DecodedAudio{};
  audio.passed = 0;
  audio.expected = 0;
  info = DecodedFileInfo{};
  setFailure(reason, error, kNone, "");

  FileKind kind;
  {
    // The inner scope ends this reader's life before the row's reader opens the path for itself.
    RangeReader file;
    if (!file.open(path)) {
      setCannotOpen(path, reason, error);
      return false;
    }
    kind = sniff(file);
  }
  const KindReader* row = readerFor(kind);
  if (!row) {
    setFailure(reason, error, kUnsupported, kUnknownContent);
    return false;
  }
  if (!row->read) {
    setFailure(reason, error, kUnsupported,
               std::string("Rero Rodadu can't read ") + row->label + " files in this build. Convert it to WAV or AIFF.");
    return false;
  }

  AudioSink* const sink = audio.sink;
  CheckedSink checked(sink);
  if (sink) audio.sink = &checked;
  bool ok = row->read(path, audio, info, reason, error);
  // An unsupported CAF with a codec ID in the info is how readCafFile hands over a file it does
  // not decode itself.
  if (!ok && kind == FileKind::kCaf && reason == kUnsupported && !info.codec.empty()) {
    ok = readCompressedCaf(path, audio, info, reason, error);
  }
  // The closing passOn runs only after validate has agreed, and a refusal from it fails the decode
  // too.
  if (ok) ok = validate(row->label, audio, info, reason, error) && passOn(audio, true);
  audio.sink = sink;
  // A reader stopped by the sink may return without a reason, which would end as "damaged" below;
  // the limit's own class and sentence replace whatever it left.
  if (checked.refused) setFailure(reason, error, checked.reason, checked.error);
  if (ok) return true;

  audio = DecodedAudio{};
  // Class and sentence are filled separately, so a reader that set only one of them keeps it.
  if (reason == kNone) reason = kDamaged;
  if (error.empty()) error = damagedFileMessage(row->label);
  return false;
}

}  // namespace zent::engine::decode
