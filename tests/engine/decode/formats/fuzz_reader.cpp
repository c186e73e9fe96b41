// Fuzz target over one of the FLAC, MP3 and Ogg readers (chosen when the
// target is built) reading an image in memory: no crash, no leak, and the
// reader's promises hold: on success 1 or more channels of equal length
// (the rate and the length are judged by the caller), on failure no audio.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/decode/flac_reader.h"
#include "engine/decode/mp3_reader.h"
#include "engine/decode/ogg_reader.h"
#include "tests/engine/decode/fuzz_library_leaks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zent::engine::decode;
  zent::engine::MemoryBytes source(data, size);
  DecodedAudio audio;
  DecodedFileInfo info;
  DecodeReason reason = kNone;
  std::string error;
  const bool ok = ZENT_FUZZ_READER(source, audio, info, reason, error);
  if (ok) {
    if (audio.channels.empty() || audio.rate < 0) __builtin_trap();
    for (const auto& channel : audio.channels) {
      if (channel.size() != audio.channels[0].size()) __builtin_trap();
    }
    if (info.gapless && (info.delay < 0 || info.padding < 0)) __builtin_trap();
  } else if (!audio.channels.empty() || audio.rate != 0) {
    __builtin_trap();
  }
  return 0;
}
