// The AIFF and AIFF-C chunk walk (inside readAudioHeader).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "shared/audio/aiff_header.h"
#include "shared/audio/byte_order.h"

namespace zent::engine {

namespace {

using bytes::be16;
using bytes::be32;
using bytes::tagIs;

const char* const kNoCommOrSsnd = "an AIFF file without a COMM or SSND chunk";

// Compression types this reader decodes; bytesPerSample 0 means "from bits".
struct AiffCompression {
  // Exactly four characters, compared with the COMM chunk's compression type; kind uses the codes
  // of AudioFileHeader (0 integer, 1 float).
  const char* type;
  int32_t kind;
  int32_t bytesPerSample;
};
constexpr AiffCompression kCompressions[] = {
    {"NONE", 0, 0}, {"twos", 0, 0}, {"sowt", 0, 0}, {"in24", 0, 3}, {"in32", 0, 4},
    {"fl32", 1, 4}, {"FL32", 1, 4}, {"fl64", 1, 8}, {"FL64", 1, 8},
};

// The 80-bit extended sample rate; the sign bit is ignored.
double extendedRate(const uint8_t* p) {
  const int exponent = (p[0] & 0x7F) << 8 | p[1];
  const uint32_t hi = be32(p + 2);
  const uint32_t lo = be32(p + 6);
  if (exponent == 0 && hi == 0 && lo == 0) return 0.0;
  // The mantissa is taken as a 64-bit whole number, so the exponent loses its bias of 16383 and
  // another 63. For 44100 the exponent is 16398 and the mantissa 44100 * 2^48; 16398 - 16446 = -48
  // gives back 44100.
  return std::ldexp(static_cast<double>(hi) * 4294967296.0 + static_cast<double>(lo), exponent - 16446);
}

}  // namespace

// Gathers COMM and SSND in whichever order they come, and judges them only after the walk. A
// repeated chunk replaces the earlier one's values.
bool walkAiffChunks(Bytes& source, bool aifc, AudioFileHeader& header, std::string& error) {
  const uint64_t size = source.size;
  if (size < 20) {
    error = kNoCommOrSsnd;
    return false;
  }
  std::vector<uint8_t> scratch;
  // Stands for plain AIFF, and for AIFF-C whose COMM is too short to hold a type.
  uint8_t compression[4] = {'N', 'O', 'N', 'E'};
  uint32_t channels = 0, frames = 0, bits = 0;
  double rate = 0.0;
  bool haveComm = false, haveSsnd = false;
  uint64_t ssndBytes = 0;

  // The first chunk follows the 12 bytes of FORM tag, size and form type.
  uint64_t p = 12;
  for (;;) {
    const uint8_t* chunk = source.get(p, 8, scratch);
    if (!chunk) break;
    // Tag and size are taken out before the next fetch, which is handed the same scratch buffer
    // and may overwrite what chunk points to.
    const bool isComm = tagIs(chunk, "COMM");
    const bool isSsnd = tagIs(chunk, "SSND");
    const uint64_t s = be32(chunk + 4);
    if (isComm && s >= 18) {
      const uint64_t want = aifc && s >= 22 ? 22 : 18;
      const uint8_t* c = source.get(p + 8, want, scratch);
      if (!c) break;
      channels = be16(c);
      frames = be32(c + 2);
      bits = be16(c + 6);
      rate = extendedRate(c + 8);
      if (want == 22) std::memcpy(compression, c + 18, 4);
      haveComm = true;
    } else if (isSsnd && s >= 8) {
      const uint8_t* c = source.get(p + 8, 8, scratch);
      if (!c) break;
      const uint64_t offset = be32(c);
      // 8 bytes of chunk header and 8 of offset and block size precede the samples, then the
      // offset itself.
      header.dataOffset = p + 16 + offset;
      // The chunk size includes those 8 bytes: 1008 with offset 0 leaves 1000. An offset beyond
      // the chunk gives 0 instead of wrapping around.
      ssndBytes = offset + 8 <= s ? s - offset - 8 : 0;
      haveSsnd = true;
    }
    // Chunks are padded to even length: a size of 5 moves on by 14 bytes.
    const uint64_t next = p + 8 + s + (s & 1);
    // Ends the walk when no further chunk header fits. An SSND that claims more than the source
    // holds has been recorded by then, so a truncated file still gets through.
    if (next + 8 > size) break;
    p = next;
  }

  if (!haveComm || !haveSsnd || channels == 0) {
    error = kNoCommOrSsnd;
    return false;
  }
  const AiffCompression* match = nullptr;
  for (const AiffCompression& row : kCompressions) {
    if (tagIs(compression, row.type)) match = &row;
  }
  if (!match) {
    error = "compressed audio in an AIFF-C file ('" + std::string(reinterpret_cast<const char*>(compression), 4) + "')";
    return false;
  }
  // Bits round up to whole bytes: 12 bits take 2 bytes, 24 take 3.
  const int32_t bytesPerSample = match->bytesPerSample ? match->bytesPerSample : static_cast<int32_t>((bits + 7) / 8);
  const bool sizeOk = match->kind == 0 ? bytesPerSample >= 1 && bytesPerSample <= 4
                                       : bytesPerSample == 4 || bytesPerSample == 8;
  // Written as a negated range, so a rate that overflowed to infinity is refused as well.
  if (!(rate >= 3000.0 && rate <= 768000.0) || channels > 64 || !sizeOk) {
    error = "an AIFF file whose header cannot be read (" + std::to_string(channels) + " channels, " +
            std::to_string(bits) + " bits)";
    return false;
  }
  header.kind = match->kind;
  header.channels = static_cast<int32_t>(channels);
  header.bytesPerSample = bytesPerSample;
  header.bigEndian = !tagIs(compression, "sowt");
  header.unsignedBytes = false;
  header.rate = static_cast<int32_t>(std::round(rate));
  // The smaller of what COMM and SSND claim. With at most 64 channels, 8 bytes and a 32-bit frame
  // count, the product cannot overflow 64 bits.
  header.declaredBytes =
      std::min(uint64_t{channels} * frames * static_cast<uint64_t>(bytesPerSample), ssndBytes);
  const uint64_t present = header.dataOffset <= size ? size - header.dataOffset : 0;
  // With 1000 bytes declared and 600 present this is 600, and the gap is what cutShortOf reports.
  header.dataBytes = std::min(header.declaredBytes, present);
  header.runsToEnd = false;
  header.channelMask = 0;
  return true;
}

}  // namespace zent::engine
