// Fuzz target: opening by content over whole files. Each input is written to
// one scratch file that is decoded like any user's file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/decode/open_by_content.h"
#include "tests/engine/decode/fuzz_library_leaks.h"
#include "tests/support/fuzz_scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zent::engine::decode;
  const std::string& path = zent::test::fuzzScratchFile(data, size);

  DecodedAudio audio;
  DecodedFileInfo info;
  DecodeReason reason = kNone;
  std::string error;
  if (decodeAudioFile(path, audio, info, reason, error)) {
    if (audio.channels.empty() || audio.channels.size() > 32 || audio.rate < 3000 || audio.rate > 768000) {
      __builtin_trap();
    }
    // Every channel holds the frames the file reports; 0 frames is a success
    // (a file whose data declares and holds no byte decodes to no frames).
    for (const auto& channel : audio.channels) {
      if (channel.size() != info.frames) __builtin_trap();
    }
    // Uncompressed audio takes memory by the bytes present: at most four
    // floats per byte, whatever the header claims.
    const bool pcm = info.format == "WAV" || info.format == "AIFF" || info.format == "W64" || info.format == "CAF";
    if (pcm && info.frames * audio.channels.size() > 4 * static_cast<uint64_t>(size)) __builtin_trap();
  } else if (reason == kNone || error.empty() || !audio.channels.empty() || audio.rate != 0) {
    __builtin_trap();
  }
  return 0;
}
