// Fuzz target over the MP4 and CAF tables, the gapless facts, the remux and
// both compressed readers, on one image in memory: no crash, no leak, no
// hang, and the readers' promises hold: on success 1 to 32 channels of
// equal length, on failure no audio.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/decode/caf_packet_table.h"
#include "engine/decode/compressed_readers.h"
#include "engine/decode/m4a_remux.h"
#include "engine/decode/mp4_gapless.h"
#include "engine/decode/mp4_sample_table.h"

namespace {

using namespace zent::engine::decode;

void checkReader(bool (*read)(zent::engine::Bytes&, DecodedAudio&, DecodedFileInfo&, DecodeReason&, std::string&),
                 const uint8_t* data, size_t size) {
  zent::engine::MemoryBytes source(data, size);
  DecodedAudio audio;
  DecodedFileInfo info;
  DecodeReason reason = kNone;
  std::string error;
  if (read(source, audio, info, reason, error)) {
    if (audio.channels.empty() || audio.channels.size() > 32) __builtin_trap();
    for (const auto& channel : audio.channels) {
      if (channel.size() != audio.channels[0].size()) __builtin_trap();
    }
    if (info.gapless && (info.delay < 0 || info.padding < 0)) __builtin_trap();
  } else if (!audio.channels.empty() || audio.rate != 0 || reason == kNone) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The image as a movie payload.
  Mp4SampleTable table;
  std::string error;
  if (readMp4SampleTable(data, size, table, error)) {
    if (table.sizes.size() != table.offsets.size() || table.sizes.empty()) __builtin_trap();
  } else if (!table.sizes.empty() || error.empty()) {
    __builtin_trap();
  }
  GaplessInfo facts;
  readMp4GaplessInfo(data, size, facts);

  // The image as a file.
  zent::engine::MemoryBytes source(data, size);
  RangeReader reader(source);
  M4aRemux remux;
  if (remuxCafToM4a(reader, remux, error) && remux.header.size() < 8) __builtin_trap();
  checkReader(readMp4Bytes, data, size);
  checkReader(readWithAudioToolboxBytes, data, size);
  return 0;
}
