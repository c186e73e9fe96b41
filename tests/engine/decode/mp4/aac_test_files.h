// AAC test streams: an AAC CAF written from ADTS frames (ffmpeg cannot mux
// AAC into CAF), and the facts of an ADTS stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/engine/decode/mp4/mp4_test_files.h"

namespace zent::test {

struct AdtsStream {
  std::vector<ByteVector> packets;  // raw AAC packets, headers removed
  ByteVector specificConfig;        // AudioSpecificConfig from the first header
  int rate = 0;
  int channels = 0;
};

// The frames of an ADTS file; empty when it holds none.
AdtsStream readAdts(const std::string& path);

// A CAF of the stream's packets with an ES-descriptor cookie and a packet
// table of the given valid and priming frames.
ByteVector aacCaf(const AdtsStream& stream, int64_t validFrames, uint32_t priming);

}  // namespace zent::test
