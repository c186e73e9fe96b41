// "record", "record-stop" and "capture": takes through the live command's
// recorder, timed by the engine's latency and the device's.
#include <mutex>

#include "engine/live/devices/record_command.h"
#include "engine/live/devices/recorder.h"
#include "engine/live/session/command_reader.h"
#include "engine/live/session/reply_commands.h"
#include "engine/live/session/session.h"
#include "shared/json/json_write.h"

namespace zent::engine::live {
namespace {

constexpr const char* kNoInputs = "the engine has no inputs (--inputs)";

// The round trip a take is moved back by: the engine's latency and the
// device's input and output latencies, in seconds.
double takeLatency(const CommandReaderContext& context, int64_t engineLatency) {
  // Without an open device the description is all zero, so the engine's latency alone counts.
  const DeviceDescription device = context.session->deviceDescription();
  const double frames = static_cast<double>(engineLatency) + device.inputLatency + device.outputLatency;
  // Latencies are in frames: 256 for the engine, 128 in and 96 out at 48000 Hz give 480 / 48000 =
  // 0.01 s. The floor of 1 keeps a zero rate from dividing by zero.
  return frames / std::max(context.rate, 1);
}

std::string errorPart(const std::string& error) { return ",\"error\":" + jsonQuote(error); }

}  // namespace

void recordCommand(const CommandReaderContext& context, const JsonValue&, const std::string& line) {
  int64_t latency = 0, blocks = 0;
  context.session->engineTiming(latency, blocks);
  // The default refusal stands when there are no inputs or no recorder; otherwise the parser or
  // the recorder words the error.
  std::string error = kNoInputs;
  if (context.inputs >= 1 && context.recorder != nullptr) {
    RecordCommand record;
    // A line that does not parse never reaches the recorder. The take's position is counted in
    // engine frames: 1000 blocks of 256 give 256000.
    if (parseRecordCommand(line, record, error) &&
        context.recorder->beginTake(record, static_cast<int64_t>(context.block) * blocks, error,
                                    takeLatency(context, latency))) {
      printReply("{\"ok\":true,\"event\":\"record\"}");
      return;
    }
  }
  printReply("{\"ok\":false,\"event\":\"record\"" + errorPart(error) + "}");
}

void recordStopCommand(const CommandReaderContext& context, const JsonValue&, const std::string&) {
  // Only posts a request: no reply is printed here, with or without a recorder.
  if (context.recorder != nullptr) context.recorder->requestStop();
}

void captureCommand(const CommandReaderContext& context, const JsonValue&, const std::string& line) {
  int64_t latency = 0, blocks = 0;
  context.session->engineTiming(latency, blocks);
  std::string error = kNoInputs;
  // Starts as failed so that missing inputs and a line that does not parse both end in the default
  // reply below.
  int result = kCaptureFailed;
  if (context.inputs >= 1 && context.recorder != nullptr) {
    RecordCommand record;
    if (parseRecordCommand(line, record, error)) {
      // Unlike a new take, this passes no block position, as the audio comes from the input
      // history.
      result = context.recorder->captureFromHistory(record, error, takeLatency(context, latency));
    }
  }
  switch (result) {
    case kCapturedPass:
      printReply("{\"ok\":true,\"event\":\"capture\",\"mode\":\"pass\"}");
      break;
    case kCapturedSound:
      printReply("{\"ok\":true,\"event\":\"capture\",\"mode\":\"sound\"}");
      break;
    // The extra "nothing" member tells an empty result apart from a failed capture.
    case kNothingToCapture:
      printReply("{\"ok\":false,\"event\":\"capture\",\"nothing\":true" + errorPart(error) + "}");
      break;
    default:
      printReply("{\"ok\":false,\"event\":\"capture\"" + errorPart(error) + "}");
  }
}

}  // namespace zent::engine::live
