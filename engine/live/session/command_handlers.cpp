/*
 * Carries out commands that go to the session directly, not through the reader's general queue
 * path. Each handler first checks its JSON members with the small readers below, prints its usage
 * text and returns if one does not fit, and only then calls the session. A refusal by the session
 * becomes an error reply. Most handlers print nothing themselves on success; speakers and trace
 * confirm with a line of their own.
 */
#include "engine/live/session/command_handlers.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/live/devices/command_options.h"
#include "engine/live/engine/command_payloads.h"
#include "engine/live/engine/trace_ring.h"
#include "engine/live/session/command_reader.h"
#include "engine/live/session/session.h"
#include "shared/json/json_write.h"

namespace zent::engine::live {

namespace {

const JsonValue* memberOf(const JsonValue& command, const char* name) {
  return jsonMember(command, name, std::strlen(name));
}

// True only for a null that was written out; a missing member gives false.
bool isNull(const JsonValue* member) { return member && member->kind == JsonValue::Null; }

// A finite number from lo to hi (both inclusive), or a missing member,
// which takes the fallback.
bool numberIn(const JsonValue& command, const char* name, double lo, double hi, double fallback, double& out) {
  // The fallback stands in for a missing member only and is not checked against the range. A
  // member of the wrong kind, null included, is refused. An out-of-range number is still stored in
  // out, so callers use out only after true.
  const JsonValue* member = memberOf(command, name);
  if (!member) {
    out = fallback;
    return true;
  }
  if (member->kind != JsonValue::Number || !std::isfinite(member->number)) return false;
  out = member->number;
  return out >= lo && out <= hi;
}

// The same for whole numbers.
bool wholeIn(const JsonValue& command, const char* name, double lo, double hi, double fallback, double& out) {
  // 3.0 passes and 3.5 does not. The bounds the callers give also keep their later casts to
  // integers within range.
  return numberIn(command, name, lo, hi, fallback, out) && out == std::trunc(out);
}

// A boolean member, or a missing one (false).
bool flagOf(const JsonValue& command, const char* name, bool& out) {
  const JsonValue* member = memberOf(command, name);
  // Any other kind leaves out false and also makes the call fail, so a text "true" is refused and
  // not read as off.
  out = member && member->kind == JsonValue::Bool && member->boolean;
  return !member || member->kind == JsonValue::Bool;
}

// A string member, or a missing one when allowed (empty).
bool textOf(const JsonValue& command, const char* name, bool required, std::string& out) {
  const JsonValue* member = memberOf(command, name);
  out.clear();
  if (!member) return !required;
  // Being optional covers absence only: a number or null is refused even when the member is not
  // required.
  if (member->kind != JsonValue::String) return false;
  out = member->text;
  return true;
}

// {"ok":false,"event":"command","error":"<text>"} for the fixed texts.
void printFixedError(const char* text) {
  // The text goes in unescaped, so it must hold no quotes, backslashes or control characters.
  // Texts that vary go through printCommandError, which quotes them.
  printReply(std::string("{\"ok\":false,\"event\":\"command\",\"error\":\"") + text + "\"}");
}

}  // namespace

void outputCommand(const CommandReaderContext& context, const JsonValue& command) {
  const JsonValue* mix = memberOf(command, "mix");
  // The sense is turned round: only an explicit mix of false ducks, while a missing mix or one of
  // another kind does not.
  const bool duck = mix && mix->kind == JsonValue::Bool && !mix->boolean;
  // All seven switches are sent each time, so a line that carries only "dim" also turns mute and
  // mono off.
  context.session->setOutput(jsonFlag(command, "mute"), jsonFlag(command, "dim"), jsonFlag(command, "mono"), duck,
                             jsonFlag(command, "fold"), jsonFlag(command, "phones"), jsonFlag(command, "dry"));
}

void talkbackCommand(const CommandReaderContext& context, const JsonValue& command) {
  bool on = false;
  double input = 0, level = 1, dim = 0.25, room = 1;
  // With only "on" given, the session gets input 0, level 1, dim 0.25 and room 1. The checks run
  // left to right and stop at the first bad member, before the session is touched.
  if (!flagOf(command, "on", on) || !wholeIn(command, "input", 0, 63, 0, input) ||
      !numberIn(command, "level", 0, 4, 1, level) || !numberIn(command, "dim", 0, 1, 0.25, dim) ||
      !numberIn(command, "room", 0, 1, 1, room)) {
    printCommandError(
        "talkback takes on (true or false), an input from 0 to 63, a level from 0 to 4, a dim and a room from 0 to 1");
    return;
  }
  context.session->setTalkback(on, static_cast<int32_t>(input), level, dim, room);
}

void speakersCommand(const CommandReaderContext& context, const JsonValue& command) {
  const JsonValue* map = memberOf(command, "map");
  std::vector<int32_t> outputs;
  bool whole = map && map->kind == JsonValue::Array;
  // Stops at the first entry that is not a whole number, and the session is then not called. An
  // empty array passes this check and leaves the decision to setSpeakers.
  for (size_t i = 0; whole && i < map->items.size(); ++i) {
    const JsonValue& entry = map->items[i];
    whole = entry.kind == JsonValue::Number && std::isfinite(entry.number) && entry.number == std::trunc(entry.number);
    if (whole) outputs.push_back(truncatedInt32(entry.number, 0));
  }
  // Set beforehand so that a malformed map, which never reaches setSpeakers, still has a text to
  // print.
  std::string error = "speakers takes a map: a whole number per channel";
  if (whole && context.session->setSpeakers(outputs, error)) {
    printReply("{\"ok\":true,\"event\":\"speakers\",\"fit\":" + std::to_string(context.session->speakerFit()) + "}");
    return;
  }
  printReply("{\"ok\":false,\"event\":\"speakers\",\"error\":" + jsonQuote(error) + "}");
}

void referenceCommand(const CommandReaderContext& context, const JsonValue& command) {
  const JsonValue* on = memberOf(command, "on");
  const JsonValue* gain = memberOf(command, "gain");
  double seconds = 0.008;
  double gainValue = 0;
  // Gain is looked up separately because numberIn would accept its absence as 0. The range of
  // seconds includes 0, which the last test then excludes.
  if (!on || on->kind != JsonValue::Bool || !gain || !numberIn(command, "gain", 0, 16, 0, gainValue) ||
      !numberIn(command, "seconds", 0, 10, 0.008, seconds) || seconds <= 0) {
    printFixedError("reference takes on (true or false), a gain from 0 to 16 and a time constant up to 10 s");
    return;
  }
  if (!context.session->setReference(on->boolean, gainValue, seconds)) printFixedError("the queue is full");
}

void slotCommand(const CommandReaderContext& context, const JsonValue& command) {
  std::string track, slot, error;
  double delay = 0;
  // A null slot skips textOf and leaves the text empty, the same as a missing slot; a slot of any
  // other kind but a string is refused.
  if (!textOf(command, "track", true, track) || (!isNull(memberOf(command, "slot")) &&
                                                 !textOf(command, "slot", false, slot)) ||
      !wholeIn(command, "delay", 0, 16777216, 0, delay)) {
    printCommandError("slot takes a track id, a slot id (or null: none) and a delay in frames");
    return;
  }
  if (!context.session->setSlot(track, slot, static_cast<int64_t>(delay), error)) printCommandError(error);
}

void traceCommand(const CommandReaderContext& context, const JsonValue& command) {
  const JsonValue* level = memberOf(command, "level");
  uint8_t parsed = 0;
  // parseTraceLevel takes digits as well as names, and the reply repeats the text as sent: "3" is
  // answered with "3", not "info".
  if (!level || level->kind != JsonValue::String || !parseTraceLevel(level->text, parsed)) {
    printFixedError("trace takes a level: off, error, warn, info or debug");
    return;
  }
  if (!context.session->setTraceLevel(parsed)) {
    printFixedError("the engine was started without a trace (--trace)");
    return;
  }
  printReply("{\"ok\":true,\"event\":\"trace\",\"level\":" + jsonQuote(level->text) + "}");
}

void loudnessCommand(const CommandReaderContext& context, const JsonValue& command) {
  const JsonValue* reset = memberOf(command, "reset");
  // False is refused like a missing member, since there is nothing it could ask for.
  if (!reset || reset->kind != JsonValue::Bool || !reset->boolean) {
    printFixedError("loudness takes reset: true");
    return;
  }
  std::string reason;
  if (!context.session->resetLoudness(reason)) printQueueRefusal("loudness", reason);
}

void midiCommand(const CommandReaderContext& context, const JsonValue& command) {
  std::string track, error;
  double message = 0, length = 0, pitch = 0;
  // Needed because a missing length and a length of 0 both read as 0, while a pitch is accepted
  // only beside a length that was sent.
  const bool hasLength = memberOf(command, "length") != nullptr;
  // A missing midi would pass wholeIn as message 0, hence the separate lookup. A note-on for key
  // 60 at velocity 100 on the first channel is 0x90 | 60 << 8 | 100 << 16 = 6569104.
  if (!textOf(command, "track", true, track) || !memberOf(command, "midi") ||
      !wholeIn(command, "midi", 0, 33554431, 0, message) || !wholeIn(command, "length", 0, 16777216, 0, length) ||
      (!hasLength && memberOf(command, "pitch")) || !wholeIn(command, "pitch", -24, 24, 0, pitch)) {
    printCommandError(
        "midi takes a track id, a message (status | data1 << 8 | data2 << 16), a note's length in frames, or none, "
        "and with a length its pitch in whole semitones (-24 to 24), or none");
    return;
  }
  if (!context.session->sendMidi(track, static_cast<int32_t>(message), error, static_cast<int64_t>(length), pitch)) {
    printCommandError(error);
  }
}

void repeatCommand(const CommandReaderContext& context, const JsonValue& command) {
  std::string track, error;
  double message = 0, per = 4, swing = 0;
  // Without a track the other members are not read, and setRepeat gets an empty track with message
  // 0, which lets every key go.
  if (memberOf(command, "track")) {
    const JsonValue* swingMember = memberOf(command, "swing");
    // The mask drops the channel, so 0x93 passes as a note-on and 0x80 does not. It comes after
    // wholeIn because the cast needs a number already known to be in range. For swing only the
    // kind is checked here.
    if (!textOf(command, "track", true, track) || !memberOf(command, "midi") ||
        !wholeIn(command, "midi", 0, 16777215, 0, message) || (static_cast<uint32_t>(message) & 0xf0u) != 0x90u ||
        !memberOf(command, "per") || !numberIn(command, "per", 0, 64, 0, per) || per <= 0 ||
        (swingMember && swingMember->kind != JsonValue::Number)) {
      printCommandError(
          "repeat takes a track id, a note-on (velocity 0 lets go), its hits a beat (to 64) and a swing, or no track "
          "to let every key go");
      return;
    }
    swing = jsonNumberOr(command, "swing", 0);
  }
  if (!context.session->setRepeat(track, static_cast<int32_t>(message), error, per, swing)) printCommandError(error);
}

void stageCommand(Session& session, const JsonValue& command, const LiveCommand& record) {
  const JsonValue* name = memberOf(command, "name");
  if (!name || name->kind != JsonValue::String) {
    printCommandError("stage takes a name");
    return;
  }
  const JsonValue* from = memberOf(command, "from");
  // Glide without a numeric "from" is no error: the value is then set without a glide.
  const bool glide = jsonFlag(command, "glide") && from && from->kind == JsonValue::Number;
  std::string error;
  // Track, stage, part and value come from the record built earlier; the JSON adds only the
  // parameter's name and the glide's start.
  const StageCommand stage = readStage(record);
  if (session.setStageParameter(stage.track, stage.stage, name->text, error, stage.part, stage.value,
                                glide ? from->number : 0.0, glide)) {
    return;
  }
  // A full queue gets the reply that names the command and the reason, so a client can tell it
  // from a bad parameter.
  if (error == kQueueRefused) {
    printQueueRefusal("stage", "the queue is full");
  } else {
    printCommandError(error);
  }
}

}  // namespace zent::engine::live
