/*
 * Turns the decode command's arguments into one decoded WAV and one JSON result or failure line.
 * The output path is resolved and compared with the input before anything is decoded, then the
 * work takes one of two routes. The streaming route hangs a DecodeStream on the audio record, so
 * blocks are converted and written while the file is read. The whole route leaves that sink empty,
 * collects all samples, then converts and writes them. Each step that fails prints its own line
 * and returns, so callers must only pass on the exit status.
 */
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/decode/decode.h"
#include "engine/decode/decode_stream.h"
#include "engine/decode/decoded_wav.h"
#include "engine/decode/open_by_content.h"
#include "engine/foundations/audio/output_target.h"
#include "engine/foundations/command_line/command_line.h"
#include "engine/foundations/output/output.h"
#include "engine/foundations/output/output_gate.h"
#include "engine/foundations/resample/resample.h"
#include "shared/json/json_write.h"

namespace zent::engine::decode {

namespace {

constexpr const char* kUsage = "usage: zent-engine decode <in> <out.wav> [--rate <hz>] [--progress]";
constexpr const char* kRateValue = "a whole number of hertz from 3000 to 768000";
constexpr const char* kRateSentence = "--rate must be a whole number of hertz from 3000 to 768000";
// The budget handed to each converter step. convertRate can print progress only between two steps,
// so a larger value means fewer progress lines.
constexpr double kConvertBudget = 1048576;

struct Options {
  std::string input;
  std::string output;
  OutputTarget target;  // the output, resolved when it is checked against the input
  int32_t rate = 0;  // 0: keep the file's rate
  bool progress = false;
};

// 1 to 6 decimal digits, 3000 to 768000.
bool parseRate(const char* text, int32_t& rate) {
  // Six digits are enough for 768000 and keep value at 999999 or less, so the sum below cannot
  // overflow. Signs, spaces and points are refused, while leading zeros pass: "003000" reads as
  // 3000. rate is written only on success.
  const size_t length = std::strlen(text);
  if (length < 1 || length > 6) return false;
  int32_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  if (value < kMinRate || value > kMaxRate) return false;
  rate = value;
  return true;
}

// False means a failure line is already printed. The two paths are taken by position, without a
// look at their first character, and options are accepted only after them. When --rate is
// repeated, the last one counts.
bool parseOptions(int argc, char** argv, Options& options) {
  if (argc < 4) {
    printDecodeError(kUsage, nullptr);
    return false;
  }
  options.input = argv[2];
  options.output = argv[3];
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rate") == 0) {
      std::string value, error;
      // A failure of optionValue is reported in its own words; a value that it delivers but
      // parseRate refuses gets kRateSentence.
      if (!optionValue(argc, argv, i, kRateValue, value, error)) {
        printDecodeError(error, nullptr);
        return false;
      }
      if (!parseRate(value.c_str(), options.rate)) {
        printDecodeError(kRateSentence, nullptr);
        return false;
      }
    } else if (std::strcmp(argv[i], "--progress") == 0) {
      options.progress = true;
    } else {
      printDecodeError(unknownOption(argv[i]), nullptr);
      return false;
    }
  }
  return true;
}

// stage goes into the JSON unescaped, so it must be a plain word. A call with 0.5 and "convert"
// prints {"progress":0.5000,"stage":"convert"}.
void printProgress(double fraction, const char* stage) {
  char line[96];
  std::snprintf(line, sizeof line, "{\"progress\":%.4f,\"stage\":\"%s\"}", fraction, stage);
  printLine(line);
}

// Infinities and NaNs become +0.0; returns how many there were.
uint64_t replaceNonFinite(DecodedAudio& audio) {
  uint64_t count = 0;
  for (auto& channel : audio.channels) {
    for (float& sample : channel) {
      // Without the sign bit, infinity is exactly 0x7F800000 and NaNs lie above it, while the
      // largest finite float is 0x7F7FFFFF. Minus infinity, 0xFF800000, is therefore caught too.
      if ((std::bit_cast<uint32_t>(sample) & 0x7FFFFFFF) >= 0x7F800000) {
        sample = 0.0f;
        ++count;
      }
    }
  }
  return count;
}

// Converts channel by channel, so only one converted copy exists at a time.
bool convertRate(DecodedAudio& audio, int32_t rate, bool progress) {
  if (progress) printProgress(0.5, "convert");
  const size_t channels = audio.channels.size();
  for (size_t i = 0; i < channels; ++i) {
    std::vector<float>& channel = audio.channels[i];
    const std::string rates = std::to_string(audio.rate) + " Hz to " + std::to_string(rate) + " Hz";
    // Room for one converted channel is checked before the converter is built, as the source
    // channel stays in memory beside it.
    if (!samplesFit(1, src::outputFrames(channel.size(), audio.rate, rate))) {
      printDecodeError("not enough memory to convert " + rates, nullptr);
      return false;
    }
    // The span points into channel, which must stay unchanged until the last step is done.
    src::Converter converter({src::FloatSpan{channel.data(), channel.size()}}, audio.rate, rate);
    if (!converter.ok) {
      printDecodeError(converter.outOfMemory ? "not enough memory to convert " + rates : "Zent SRC cannot convert " + rates + ".",
                       nullptr);
      return false;
    }
    while (!converter.step(kConvertBudget)) {
      // Conversion fills the range from 0.5 to 0.8, shared equally by the channels. Halfway
      // through the second of two: (0.5 + 1) * 0.3 / 2 + 0.5 = 0.725.
      if (progress) printProgress((converter.progress() + static_cast<double>(i)) * 0.3 / channels + 0.5, "convert");
    }
    // Moving the result in lets go of the source samples before the next channel starts.
    channel = std::move(converter.outputs[0]);
  }
  // Set after the loop, because each channel's converter still needs the source rate.
  audio.rate = rate;
  return true;
}

// What was written: rate, channels and frames of the output.
struct Written {
  int32_t rate = 0;
  size_t channels = 0;
  uint64_t frames = 0;
  bool converted = false;
  uint64_t nonFinite = 0;
};

// gapless is present in each result, as null when there are no facts, but cutShort and nonFinite
// appear only when they apply. Those two strings bring their own leading comma, so an empty one
// leaves the JSON valid. nativeRate comes from the file's info; rate and frames describe what was
// written, after any conversion.
std::string resultLine(const DecodedFileInfo& info, const Written& out) {
  std::string gapless = "null";
  if (info.gapless) {
    gapless = "{\"delay\":" + std::to_string(info.delay) + ",\"padding\":" + std::to_string(info.padding) + "}";
  }
  std::string cutShort;
  if (info.cutShort) {
    cutShort = ",\"cutShort\":{" + cutShortMembers(info.declaredFrames, info.frames) + "}";
  }
  const std::string replaced = out.nonFinite ? ",\"nonFinite\":" + std::to_string(out.nonFinite) : std::string();
  return "{\"ok\":true,\"format\":" + jsonQuote(info.format) + ",\"codec\":" + jsonQuote(info.codec) +
         ",\"nativeRate\":" + std::to_string(static_cast<int32_t>(info.nativeRate)) +
         ",\"rate\":" + std::to_string(out.rate) + ",\"channels\":" + std::to_string(out.channels) +
         ",\"frames\":" + std::to_string(out.frames) + ",\"converted\":" + (out.converted ? "true" : "false") +
         ",\"gapless\":" + gapless + cutShort + replaced + "}";
}

// Decodes, converts and writes block by block.
int runStreaming(const Options& options) {
  AnnouncedOutput announcing;  // a stop by signal comes after the result line (output_gate.h)
  std::function<void(double, bool)> progress;
  if (options.progress) {
    progress = [](double fraction, bool converting) { printProgress(fraction, converting ? "convert" : "decode"); };
  }
  DecodeStream stream(options.target, options.rate, progress);
  DecodedAudio audio;
  // This pointer is what makes passOn hand blocks over instead of letting them pile up. The stream
  // must outlive the decodeAudioFile call.
  audio.sink = &stream;
  DecodedFileInfo info;
  DecodeReason reason = kNone;
  std::string error;
  if (!decodeAudioFile(options.input, audio, info, reason, error)) {
    // A refused block also ends the decoding, so the stream is asked first: its sentence names the
    // real cause, and output failures carry no reason word.
    if (stream.failed()) printDecodeError(stream.error(), nullptr);
    else printDecodeError(error, reasonWord(reason));
    return 1;
  }
  if (!stream.finish(audio)) {
    printDecodeError(stream.error(), nullptr);
    return 1;
  }
  // The stream stops at 0.99, so the final 1.0 comes from here, once finish has succeeded.
  if (options.progress) printProgress(1.0, "write");
  printLine(resultLine(info, {stream.rate(), static_cast<size_t>(info.channels), stream.frames(), stream.converted(),
                              stream.nonFinite()}));
  return 0;
}

// Holds the whole file, converts it channel by channel, then writes it.
int runWhole(const Options& options) {
  AnnouncedOutput announcing;
  DecodedAudio audio;
  DecodedFileInfo info;
  DecodeReason reason = kNone;
  std::string error;
  if (!decodeAudioFile(options.input, audio, info, reason, error)) {
    printDecodeError(error, reasonWord(reason));
    return 1;
  }
  // Done before the conversion, whose filter would spread a single infinity or NaN over
  // neighbouring samples. The count is thus of source samples.
  const uint64_t nonFinite = replaceNonFinite(audio);
  const bool converted = options.rate != 0 && options.rate != audio.rate;
  if (converted && !convertRate(audio, options.rate, options.progress)) return 1;

  std::function<void(double)> progress;
  if (options.progress) {
    printProgress(0.8, "write");
    // Writing takes the last fifth of the scale: half written gives 0.8 + 0.2 * 0.5 = 0.9.
    progress = [](double fraction) { printProgress(0.8 + 0.2 * fraction, "write"); };
  }
  if (!writeDecodedWav(options.target, audio, error, progress)) {
    printDecodeError(error, nullptr);
    return 1;
  }
  // Reads channels[0], so a successful decode must have left at least one channel.
  printLine(resultLine(info, {audio.rate, audio.channels.size(), audio.channels[0].size(), converted, nonFinite}));
  return 0;
}

int run(Options& options) {
  // Resolved once: what is checked here is where the WAV is written.
  options.target.resolve(options.output);
  // Must come before either route opens the output, or the input could be destroyed before it is
  // read.
  if (options.target.sameFileAs(options.input)) {
    printDecodeError(options.output + " would overwrite the input " + options.input + ": write the WAV to another file",
                     nullptr);
    return 1;
  }
  if (options.progress) printProgress(0.0, "decode");
  // A device or pipe takes the WAV in one pass, so its header must come first
  // with the length known: such outputs get the whole decoded file at once.
  return options.target.inPlace() ? runWhole(options) : runStreaming(options);
}

}  // namespace

// Only the sentence is escaped. word goes in as it is, so it must hold no quote or backslash, like
// the words from reasonWord.
void printDecodeError(const std::string& sentence, const char* word) {
  std::string line = "{\"ok\":false,\"error\":" + jsonQuote(sentence);
  if (word) line += std::string(",\"reason\":\"") + word + "\"";
  printLine(line + "}");
}

const char* decodeUsage() { return kUsage; }

int decodeCommand(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) return 1;
  // Containers throw bad_alloc when memory runs out and length_error when asked to exceed their
  // maximum size. Both handlers are empty and fall through to one sentence, printed after
  // unwinding has released the samples.
  try {
    return run(options);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  printDecodeError("not enough memory to decode the file", nullptr);
  return 1;
}

std::vector<std::string> listDecoders() {
  return {"wav", "aiff", "w64", "caf", "flac", "mp3", "aac", "alac", "vorbis", "opus"};
}

}  // namespace zent::engine::decode
