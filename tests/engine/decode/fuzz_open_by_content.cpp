// Fuzz target: opening by content over whole files. Each input is written to
// one temporary file that is decoded like any user's file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/decode/open_by_content.h"

namespace {

char removeAtExit[4096];

void removeTemporary() { unlink(removeAtExit); }

std::string temporaryPath() {
  const char* folder = std::getenv("TMPDIR");
  std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/zent-decode-fuzz-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) __builtin_trap();
  close(fd);
  if (pattern.size() < sizeof removeAtExit) {
    pattern.copy(removeAtExit, pattern.size());
    std::atexit(removeTemporary);
  }
  return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zent::engine::decode;
  static const std::string path = temporaryPath();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) __builtin_trap();
  if (size && std::fwrite(data, 1, size, file) != size) __builtin_trap();
  std::fclose(file);

  DecodedAudio audio;
  DecodedFileInfo info;
  DecodeReason reason = kNone;
  std::string error;
  if (decodeAudioFile(path, audio, info, reason, error)) {
    if (audio.channels.empty() || audio.channels.size() > 32 || audio.rate < 3000 || audio.rate > 768000) {
      __builtin_trap();
    }
    for (const auto& channel : audio.channels) {
      if (channel.size() != info.frames || channel.empty()) __builtin_trap();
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
