// LAME, opened at run time from the engine's own folder and never linked:
// a system without it simply writes no MP3. The library stays loaded for
// the life of the process.
//
// Reasons (the library's file name follows the platform):
//   "Doru Vivido cannot tell where it is installed, so it cannot find LAME"
//   "LAME's library (libmp3lame.so.0) is not beside Doru Vivido or could not be opened"
//   "the library beside Doru Vivido (libmp3lame.so.0) is not LAME 3.100 or later"
#pragma once

#include <cstddef>
#include <string>

namespace zent::engine {

extern const char* const kLameFileName;  // "libmp3lame.so.0"

// The seventeen entry points the MP3 writer uses, looked up in this order.
struct LameLibrary {
  using State = void*;
  bool loaded = false;
  std::string reason;  // why not; empty when loaded
  State (*init)() = nullptr;
  int (*setNumChannels)(State, int) = nullptr;
  int (*setInSamplerate)(State, int) = nullptr;
  int (*setOutSamplerate)(State, int) = nullptr;
  int (*setMode)(State, int) = nullptr;
  int (*setQuality)(State, int) = nullptr;
  int (*setBrate)(State, int) = nullptr;
  int (*setVbr)(State, int) = nullptr;
  int (*setVbrQ)(State, int) = nullptr;
  int (*setWriteVbrTag)(State, int) = nullptr;
  int (*setWriteId3tagAutomatic)(State, int) = nullptr;
  int (*initParams)(State) = nullptr;
  int (*encodeBufferIeeeDouble)(State, const double*, const double*, int, unsigned char*, int) = nullptr;
  int (*encodeFlush)(State, unsigned char*, int) = nullptr;
  size_t (*getLametagFrame)(State, unsigned char*, size_t) = nullptr;
  int (*getEncoderDelay)(State) = nullptr;
  int (*close)(State) = nullptr;
};

// Opens folder + kLameFileName (folder ends in '/') into `library`; touches
// no process-wide state.
void loadLameFrom(const std::string& folder, LameLibrary& library);

// The process-wide library, loaded from the running executable's folder on
// the first call (thread-safe); the outcome stays for the process's life.
const LameLibrary& lameLibrary();

// Whether MP3 can be written; `reason` gets the loader's reason.
bool lameAvailable(std::string& reason);

}  // namespace zent::engine
