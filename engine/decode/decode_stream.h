// The decode command's output while the file is read: each block a reader
// passes on has its infinities and NaNs replaced by +0.0, is converted to
// the requested rate when that differs from the file's (one stepped
// converter for all channels), and is appended to the float WAV, whose
// header is completed at the end (decoded_wav.h). Memory stays a few blocks
// whatever the file's length. Progress is reported at each new whole
// percent of the frames the reader expects, below 1.
//
// Failure sentences (the command prints them without a reason word):
//   "Zent SRC cannot convert <from> Hz to <to> Hz."
//   "not enough memory to convert <from> Hz to <to> Hz"
//   the output writer's sentences (decoded_wav.h)
// Belongs to the decoding thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/decode/decoded_file.h"
#include "engine/decode/decoded_wav.h"
#include "engine/foundations/resample/resample.h"

namespace zent::engine::decode {

class DecodeStream : public AudioSink {
 public:
  // `output` (resolved by the command, kept by the caller for the stream's
  // life); `rate` 0 keeps the file's rate; `progress` (may be empty)
  // receives the fraction done and whether the audio is being converted.
  DecodeStream(const OutputTarget& output, int32_t rate, std::function<void(double, bool)> progress);
  DecodeStream(OutputTarget&&, int32_t, std::function<void(double, bool)>) = delete;

  bool take(DecodedAudio& audio, uint64_t frames) override;
  // After the whole file was taken: the last converted frames, the header,
  // and the file put in place. `audio` is the decoded record, whose shape
  // makes the file when no frame was taken (a file of 0 frames).
  bool finish(const DecodedAudio& audio);

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  bool converted() const { return converter_ != nullptr; }
  int32_t rate() const { return outRate_; }
  uint64_t frames() const { return writer_.frames(); }
  uint64_t nonFinite() const { return nonFinite_; }

 private:
  bool start(const DecodedAudio& audio);
  bool write(const float* const* planes, uint64_t frames);  // the writer's sentence on failure
  bool writeConverted();
  bool fail(const std::string& sentence);

  const OutputTarget& output_;
  int32_t requested_;
  std::function<void(double, bool)> progress_;
  bool started_ = false;
  bool failed_ = false;
  std::string error_;
  int32_t outRate_ = 0;
  std::unique_ptr<src::StreamConverter> converter_;
  DecodedWavWriter writer_;
  uint64_t nonFinite_ = 0;
  int lastPercent_ = 0;
};

}  // namespace zent::engine::decode
