// Piecewise reading of WAV, RF64, BW64, AIFF and AIFF-C files: open parses the
// header once, then any range of frames converts on request into per-channel
// float or double arrays. At most one fetch (up to 1 MiB of file data) is held
// in memory; the fetch buffer is kept across reads and files.
//
// A reader is used by one thread at a time; separate readers are independent.
//
// Failure sentences (error is written, the result is false):
//   open:  "cannot open " path ": " cause     the system's ("permission denied")
//          path ": " header sentence (see audio_read.h)
//          path ": more than 64 channels"
//   reads: "frames past the end of the file"   range or channel count outside the file
//          "the audio could not be read"       a fetch failed; earlier batches stay written
//          "not enough memory to read the audio"
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/audio/audio_read.h"

namespace zent::engine {

class AudioFileReader {
 public:
  AudioFileReader();
  ~AudioFileReader();
  AudioFileReader(AudioFileReader&&) noexcept;
  AudioFileReader& operator=(AudioFileReader&&) noexcept;

  // Closes any open file, then opens and parses `path`. After a failure the
  // reader has no file and is not read.
  bool open(const std::string& path, std::string& error);

  int32_t rate() const;
  int32_t channels() const;
  uint64_t frames() const;     // whole frames in the data
  int64_t frameBytes() const;  // channels x bytes per sample
  // True when single precision holds every sample exactly: 8/16/24-bit
  // integers, 32-bit floats, A-law and mu-law.
  bool isFloatExact() const;
  // Whether the file's data ends before its header says (audio_read.h).
  CutShort cutShort() const;

  // Converts frames [first, first + count) into element 0 onward of
  // out[0..outChannels); samples of higher file channels are skipped.
  bool readFloat(uint64_t first, uint64_t count, float* const* out, int32_t outChannels, std::string& error);
  bool readDouble(uint64_t first, uint64_t count, double* const* out, int32_t outChannels, std::string& error);

 private:
  struct State;
  template <typename T>
  bool read(uint64_t first, uint64_t count, T* const* out, int32_t outChannels, std::string& error);
  std::unique_ptr<State> state_;
};

}  // namespace zent::engine
