// "preview": loads, starts, stops, seeks and ducks the preview voices and
// the strip audition. Every refusal text is in one table.
#include <cmath>
#include <iterator>
#include <mutex>

#include "engine/live/session/command_reader.h"
#include "engine/live/session/reply_commands.h"
#include "engine/live/session/session.h"
#include "shared/json/json_write.h"

namespace zent::engine::live {
namespace {

// The values index kPreviewMessages, so both lists must keep the same order and length.
enum PreviewMessage {
  kNoOp,
  kLoadUsage,
  kDuckUsage,
  kVoiceUsage,
  kStopUsage,
  kSeekUsage,
  kStartId,
  kStartUsage,
  kStripUsage,
  kUnknownOp,
  kQueueFull,
};

// The parentheses mark two adjacent literals as one entry; a comma between them would shift every
// later message by one.
constexpr const char* kPreviewMessages[] = {
    "preview takes an op: load, start, stop, seek or duck",
    "a preview's load takes a key and a file",
    "a preview's duck takes on (true or false)",
    "a preview's voice is 0 to 5 or \"strip\"",
    "a preview's stop takes a voice and a fade of up to a second in frames",
    "a preview's seek takes a voice and a frame",
    "a preview's start takes an id from 1 to 2^32 - 1",
    ("a preview's start takes a key, frames (from, length, loopFrom, delay) up to 2^31, a fade of up to a second, "
     "a gain from 0 to 16 and a speed from 1/16 to 16"),
    "a preview's strip voice takes the app's track id and a side (both, sum, left or right)",
    "preview's op is load, start, stop, seek or duck",
    "the queue is full",
};

// This is 2^31, which a double holds exactly, as it does every whole number below it, so casting a
// checked frame to int64_t loses nothing.
constexpr double kFrameLimit = 2147483648.0;

// Infinity equals its own floor, so the finite test is needed besides the whole-number test. Both
// bounds are allowed values.
bool isWhole(const JsonValue& v, double low, double high) {
  return v.kind == JsonValue::Number && std::isfinite(v.number) && v.number == std::floor(v.number) &&
         v.number >= low && v.number <= high;
}

// Member readers sharing one ok flag: a missing member leaves the field,
// a member of another kind or out of range clears the flag.
struct MemberReader {
  // Held by reference, so the command has to outlive the reader. A failed member does not stop the
  // later reads; the caller looks at `ok` once at the end.
  const JsonValue& command;
  bool ok = true;

  void text(const char* name, std::string& field) {
    if (const JsonValue* v = jsonMember(command, name)) {
      if (v->kind == JsonValue::String) field = v->text;
      else ok = false;
    }
  }
  void whole(const char* name, int64_t& field, double high) {
    if (const JsonValue* v = jsonMember(command, name)) {
      if (isWhole(*v, 0.0, high)) field = static_cast<int64_t>(v->number);
      else ok = false;
    }
  }
  void flag(const char* name, bool& field) {
    if (const JsonValue* v = jsonMember(command, name)) {
      if (v->kind == JsonValue::Bool) field = v->boolean;
      else ok = false;
    }
  }
  void number(const char* name, double& field, double low, double high) {
    if (const JsonValue* v = jsonMember(command, name)) {
      if (v->kind == JsonValue::Number && std::isfinite(v->number) && v->number >= low && v->number <= high) {
        field = v->number;
      } else {
        ok = false;
      }
    }
  }
};

// The strip's track and side; false when either is out of rule.
bool readStrip(const JsonValue& command, PreviewRequest& request) {
  // The track is required, at 1 to 128 bytes. The side may be missing, which leaves the request's
  // own default.
  const JsonValue* track = jsonMember(command, "track");
  if (!track || track->kind != JsonValue::String || track->text.empty() || track->text.size() > 128) return false;
  request.track = track->text;
  if (const JsonValue* side = jsonMember(command, "side")) {
    static const char* const kSides[] = {"both", "sum", "left", "right"};
    if (side->kind != JsonValue::String) return false;
    int32_t found = -1;
    // The position in kSides becomes the side's number, so "left" gives 2. Text that matches none
    // leaves -1 and is refused.
    for (int32_t i = 0; i < 4; ++i) found = side->text == kSides[i] ? i : found;
    if (found < 0) return false;
    request.side = found;
  }
  return true;
}

}  // namespace

std::vector<const char*> previewMessages() { return {std::begin(kPreviewMessages), std::end(kPreviewMessages)}; }

// Returns an empty string when the command was accepted, otherwise the sentence to report. Load
// and duck are handled first because they take no voice. The other ops need a valid one before
// they are even told apart, so an unknown op without a voice is answered with the voice usage.
std::string handlePreviewCommand(const JsonValue& command, Session& session, int32_t rate) {
  // One second in frames, the upper limit for fades. Keeping it at 1 or more also protects the
  // division that turns a strip fade into seconds.
  const double n = std::max(rate, 1);
  const JsonValue* op = jsonMember(command, "op");
  if (!op || op->kind != JsonValue::String) return kPreviewMessages[kNoOp];
  std::string error;
  if (op->text == "load") {
    const JsonValue* key = jsonMember(command, "key");
    const JsonValue* file = jsonMember(command, "file");
    if (!key || key->kind != JsonValue::String || key->text.empty() || !file || file->kind != JsonValue::String ||
        file->text.empty()) {
      return kPreviewMessages[kLoadUsage];
    }
    session.previews.load(key->text, file->text, error);
    return error;
  }
  if (op->text == "duck") {
    const JsonValue* on = jsonMember(command, "on");
    if (!on || on->kind != JsonValue::Bool) return kPreviewMessages[kDuckUsage];
    return session.previews.duck(on->boolean) ? std::string() : kPreviewMessages[kQueueFull];
  }
  int32_t voice = -1;
  const JsonValue* v = jsonMember(command, "voice");
  // A fraction or a number out of range leaves -1, which ends in the voice message below.
  if (v && isWhole(*v, 0.0, kPreviewVoices - 1)) voice = static_cast<int32_t>(v->number);
  if (v && v->kind == JsonValue::String && v->text == "strip") voice = kStripVoice;
  if (voice < 0) return kPreviewMessages[kVoiceUsage];
  const JsonValue* fade = jsonMember(command, "fade");
  double fadeSeconds = 0.0;
  bool stripFadeOk = true;
  // The strip's fade is kept in seconds and may be a fraction of a frame: 24000 at a rate of 48000
  // is 0.5 s. A bad one is only noted here, so that stop and start can each answer with their own
  // usage text.
  if (voice == kStripVoice && fade) {
    stripFadeOk = fade->kind == JsonValue::Number && std::isfinite(fade->number) && fade->number >= 0 &&
                  fade->number <= n;
    if (stripFadeOk) fadeSeconds = fade->number / n;
  }
  if (op->text == "stop") {
    int64_t fadeFrames = 0;
    if (voice != kStripVoice) {
      if (fade && !isWhole(*fade, 0.0, n)) return kPreviewMessages[kStopUsage];
      if (fade) fadeFrames = static_cast<int64_t>(fade->number);
    } else if (!stripFadeOk) {
      return kPreviewMessages[kStopUsage];
    }
    // Only one of the two fades can be other than zero: frames for a numbered voice, seconds for
    // the strip.
    session.previews.stop(voice, fadeFrames, error, voice == kStripVoice ? fadeSeconds : 0.0);
    return error;
  }
  if (op->text == "seek") {
    const JsonValue* frame = jsonMember(command, "frame");
    // The strip has no seek, so it gets the usage text along with a missing or invalid frame.
    if (voice == kStripVoice || !frame || !isWhole(*frame, 0.0, kFrameLimit)) return kPreviewMessages[kSeekUsage];
    session.previews.seek(voice, static_cast<int64_t>(frame->number), error);
    return error;
  }
  if (op->text == "start") {
    PreviewRequest request;
    request.voice = voice;
    const JsonValue* id = jsonMember(command, "id");
    // The id is checked before the other members and has its own message. Zero is refused, and the
    // upper bound is the largest value a uint32_t holds.
    if (!id || !isWhole(*id, 1.0, 4294967295.0)) return kPreviewMessages[kStartId];
    request.id = static_cast<uint32_t>(id->number);
    MemberReader read{command};
    read.text("key", request.key);
    read.text("file", request.file);
    read.whole("from", request.from, kFrameLimit);
    read.whole("length", request.length, kFrameLimit);
    read.whole("loopFrom", request.loopFrom, kFrameLimit);
    read.whole("delay", request.delay, kFrameLimit);
    // The strip's fade is left out because whole() would refuse a fractional one; it travels in
    // fadeSeconds instead.
    if (voice != kStripVoice) read.whole("fade", request.fade, n);
    read.flag("loop", request.loop);
    read.flag("duck", request.duck);
    read.flag("continue", request.continuePlay);
    read.number("gain", request.gain, 0.0, 16.0);
    read.number("speed", request.speed, 0.0625, 16.0);
    // Only the key is required here. The other members keep the request's defaults when missing.
    if (!read.ok || request.key.empty() || !stripFadeOk) return kPreviewMessages[kStartUsage];
    if (voice == kStripVoice) {
      // Filling part of the request before failing does no harm, as it is dropped on this return.
      if (!readStrip(command, request)) return kPreviewMessages[kStripUsage];
      request.fadeSeconds = fadeSeconds;
    }
    session.audition(request, error);
    return error;
  }
  return kPreviewMessages[kUnknownOp];
}

// Prints only refusals; an accepted command returns without a reply from here.
void previewCommand(const CommandReaderContext& context, const JsonValue& command, const std::string&) {
  const std::string error = handlePreviewCommand(command, *context.session, context.rate);
  if (error.empty()) return;
  std::string line = "{\"ok\":false,\"event\":\"command\",\"error\":" + jsonQuote(error) + ",\"cmd\":\"preview\"";
  const JsonValue* op = jsonMember(command, "op");
  // The op comes from the sender and can be of any length, so at most 16 bytes of it are echoed.
  if (op && op->kind == JsonValue::String) line += ",\"op\":" + jsonQuote(op->text.substr(0, 16));
  const JsonValue* id = jsonMember(command, "id");
  // The id is echoed only when valid, which lets the sender match the refusal to its request. The
  // cast makes it print as an integer, without the decimals to_string gives a double.
  if (id && isWhole(*id, 1.0, 4294967295.0)) line += ",\"id\":" + std::to_string(static_cast<uint64_t>(id->number));
  printReply(line + "}");
}

}  // namespace zent::engine::live
