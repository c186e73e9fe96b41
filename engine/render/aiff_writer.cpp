/*
 * Rebuilds a WAV as a big-endian AIFF or AIFF-C file. writeAiff passes the 4 GiB limit to
 * writeAiffWithLimit, which picks a row of kShapes from the WAV's format, and that row decides
 * between the two file types. The text chunks are built first because their sizes belong to the
 * FORM size, which has to be known before the limit check, the reservation and the first header.
 */
#include "engine/render/aiff_writer.h"

#include <new>

#include "engine/foundations/audio/wav_writer.h"
#include "engine/render/wav_delivery.h"
#include "shared/audio/audio_read.h"

namespace zent::engine {
namespace {

bool fail(std::string& error, const char* message) {
  error = message;
  return false;
}

// IFF chunks start at even offsets, so a body of 5 bytes takes 6.
uint64_t padded(uint64_t n) { return n + (n & 1u); }

// One row per sample format AIFF takes.
struct AiffShape {
  uint16_t formatTag;
  uint16_t bits;
  const char* compression;  // nullptr: plain AIFF
  const char* compressionName;
};

const AiffShape kShapes[] = {
    {1, 16, nullptr, nullptr},
    {1, 24, nullptr, nullptr},
    {3, 32, "fl32", "IEEE 32-bit float"},
    {3, 64, "fl64", "IEEE 64-bit float"},
};

constexpr uint32_t kFormatVersion = 0xA2805140u;

}  // namespace

// The stored mantissa has its leading 1 at bit 63, and 16446 is the exponent bias 16383 plus 63.
// For 48000 (0xBB80) the loop shifts 48 times, giving exponent 16398 (0x400E) and the bytes 40 0E
// BB 80 followed by six zeros. Zero has no leading 1 and would loop forever, so it is handled
// first.
void appendExtendedRate(std::vector<uint8_t>& out, uint32_t rate) {
  if (rate == 0) {
    out.insert(out.end(), 10, 0);
    return;
  }
  uint16_t exponent = 16446;
  uint64_t mantissa = rate;
  while (!(mantissa & (uint64_t{1} << 63))) {
    mantissa <<= 1;
    --exponent;
  }
  appendBe16(out, exponent);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(mantissa >> shift));
}

// Replaces what out held. Dropping continuation bytes leaves one "?" per multi-byte character:
// "Café" becomes "Caf?". The size field leaves out the pad byte, so "Abc" is stored with size 3 in
// a 12-byte chunk.
void aiffTextChunk(std::vector<uint8_t>& out, const char* id, const std::string& text) {
  out.clear();
  std::string kept;
  for (const char ch : text) {
    const auto b = static_cast<uint8_t>(ch);
    if (b >= 0x80 && b <= 0xBF) continue;
    kept.push_back(b >= 0x20 && b <= 0x7E ? ch : '?');
  }
  if (kept.empty()) return;
  appendFourCC(out, id);
  appendBe32(out, static_cast<uint32_t>(kept.size()));
  out.insert(out.end(), kept.begin(), kept.end());
  if (kept.size() & 1u) out.push_back(0);
}

bool writeAiffWithLimit(const std::vector<uint8_t>& wav, const TagSet& tags, const std::vector<uint8_t>& id3Tag,
                        std::vector<uint8_t>& out, std::string& error, uint64_t formLimit) {
  WavView view;
  if (!readWavView(wav.data(), wav.size(), view, error)) return false;
  const AiffShape* shape = nullptr;
  for (const AiffShape& row : kShapes)
    if (row.formatTag == view.formatTag && row.bits == view.bitsPerSample) shape = &row;
  if (!shape) return fail(error, "AIFF is written from 16 or 24-bit integer or 32 or 64-bit float samples");
  const bool aifc = shape->compression != nullptr;

  std::vector<uint8_t> texts[3];
  aiffTextChunk(texts[0], "NAME", tags.title);
  aiffTextChunk(texts[1], "AUTH", tags.artist);
  aiffTextChunk(texts[2], "(c) ", tags.copyright);

  const uint64_t bytesPerSample = view.bitsPerSample / 8u;
  const uint64_t d = bytesPerSample * view.frames * view.channels;
  // Plain COMM is 18 bytes. AIFF-C adds a 4-byte compression id and a counted string of 1 + 17
  // bytes, 40 in all; both compression names must stay 17 characters long.
  const uint64_t comm = aifc ? 40 : 18;
  // The 28 is the form type (4), the COMM header (8) and the SSND header with its two zero fields
  // (16); FVER adds 12. Text chunks already include their headers and padding.
  uint64_t form = (aifc ? 40 : 28) + comm + padded(d);
  for (const std::vector<uint8_t>& t : texts) form += t.size();
  if (!id3Tag.empty()) form += 8 + padded(id3Tag.size());
  // Passing this check with the 2^32 limit is what makes the 32-bit size casts below lossless.
  if (form >= formLimit)
    return fail(error, "an AIFF file cannot hold more than 4 GB of audio: choose WAV (written as RF64 past 4 GB) or FLAC");

  out.clear();
  try {
    out.reserve(form + 8);
  } catch (const std::bad_alloc&) {
    return fail(error, "not enough memory to write the file");
  }
  appendFourCC(out, "FORM");
  appendBe32(out, static_cast<uint32_t>(form));
  appendFourCC(out, aifc ? "AIFC" : "AIFF");
  if (aifc) {
    appendFourCC(out, "FVER");
    appendBe32(out, 4);
    appendBe32(out, kFormatVersion);
  }
  appendFourCC(out, "COMM");
  appendBe32(out, static_cast<uint32_t>(comm));
  appendBe16(out, view.channels);
  appendBe32(out, static_cast<uint32_t>(view.frames));
  appendBe16(out, view.bitsPerSample);
  appendExtendedRate(out, view.rate);
  if (aifc) {
    appendFourCC(out, shape->compression);
    out.push_back(17);
    out.insert(out.end(), shape->compressionName, shape->compressionName + 17);
  }
  appendFourCC(out, "SSND");
  appendBe32(out, static_cast<uint32_t>(d + 8));
  appendBe32(out, 0);
  appendBe32(out, 0);
  const size_t start = out.size();
  out.resize(start + d);
  uint8_t* to = out.data() + start;
  const uint8_t* from = view.data;
  // WAV samples are little-endian and AIFF's big-endian, so each sample's bytes are mirrored: 11
  // 22 33 becomes 33 22 11.
  for (uint64_t i = 0; i < d; i += bytesPerSample)
    for (uint64_t k = 0; k < bytesPerSample; ++k) to[i + k] = from[i + bytesPerSample - 1 - k];
  if (d & 1u) out.push_back(0);
  for (const std::vector<uint8_t>& t : texts) out.insert(out.end(), t.begin(), t.end());
  if (!id3Tag.empty()) {
    appendFourCC(out, "ID3 ");
    appendBe32(out, static_cast<uint32_t>(id3Tag.size()));
    out.insert(out.end(), id3Tag.begin(), id3Tag.end());
    if (id3Tag.size() & 1u) out.push_back(0);
  }
  return true;
}

bool writeAiff(const std::vector<uint8_t>& wav, const TagSet& tags, const std::vector<uint8_t>& id3Tag,
               std::vector<uint8_t>& out, std::string& error) {
  return writeAiffWithLimit(wav, tags, id3Tag, out, error, uint64_t{1} << 32);
}

}  // namespace zent::engine
