// Arpeggiator, MIDI out, id, audition, live input and automation writing.
#include <cmath>

#include "engine/graph/read_members.h"

namespace zent::engine::graph_read {
namespace {

// The index is the stored mode, so "off" is 0 and "write" is 4. Unknown or empty text gives -1,
// which callers test for.
int32_t writeMode(std::string_view text) {
  static constexpr std::string_view kModes[] = {"off", "read", "touch", "latch", "write"};
  for (int32_t m = 0; m < 5; ++m)
    if (text == kModes[m]) return m;
  return -1;
}

bool readArpNumbers(const JsonValue& arp, ArpSettings& a) {
  if (arp.kind != JsonValue::Object || !wholeIn(arp, "mode", a.mode, 0, 0, 5)) return false;
  if (!numberMember(arp, "per", a.per, 4.0)) return false;
  bool perOk = false;
  // Exact comparison works because these small whole numbers have exact doubles. 4 passes, also as
  // the fallback, while 5 or 2.5 matches nothing and fails.
  for (double p : {1.0, 2.0, 3.0, 4.0, 6.0, 8.0}) perOk = perOk || a.per == p;
  return perOk && wholeIn(arp, "octaves", a.octaves, 1, 1, 4) &&
         numberIn(arp, "gate", a.gate, 0.8, 0.05, 1.0) &&
         numberIn(arp, "swing", a.swing, 0.0, 0.0, 1.0);
}

// The pattern goes to the caller's string, not into the settings. The limit of 32 also bounds the
// indexes that readTrackMidiLive writes in a.pattern.
bool readArpPattern(const JsonValue& arp, ArpSettings& a, std::string& pattern) {
  if (!boolMember(arp, "latch", a.latch) || !stringMember(arp, "pattern", pattern, "") ||
      pattern.size() > 32)
    return false;
  for (char c : pattern)
    if (c != 'x' && c != 'X' && c != '-' && c != '.') return false;
  return true;
}

// Frames and messages are parallel lists: entry i of one belongs to entry i of the other, so they
// must be pushed together. A route without events is valid, and it is marked on only after every
// check has passed.
bool readMidiOut(const JsonValue& m, MidiOutRoute& route) {
  if (m.kind != JsonValue::Object || !given(m, "port") || !stringMember(m, "port", route.port, "") ||
      route.port.empty() || route.port.size() > 256 ||
      !wholeIn(m, "channel", route.channel, 0, 0, 15))
    return false;
  if (const JsonValue* events = given(m, "events")) {
    if (events->kind != JsonValue::Array || events->items.size() % 2 != 0 ||
        events->items.size() > 8388608)
      return false;
    double previous = 0.0;
    for (size_t i = 0; i < events->items.size(); i += 2) {
      const JsonValue& frame = events->items[i];
      const JsonValue& message = events->items[i + 1];
      if (frame.kind != JsonValue::Number || !isWhole(frame.number) || frame.number < previous)
        return false;
      // 16777215 is the largest 24-bit number, enough for a status byte and two data bytes.
      if (message.kind != JsonValue::Number || !isWhole(message.number) || message.number < 0 ||
          message.number > 16777215)
        return false;
      const auto bits = static_cast<uint32_t>(message.number);
      // The mask catches a top bit set in either data byte, since MIDI data bytes stop at 127. The
      // low byte must be a channel status. A note-on for key 60 at velocity 100 is 0x90 + 60 * 256
      // + 100 * 65536 = 6569104, or 0x643C90, and passes.
      if ((bits & 0x808000u) != 0 || (bits & 0xffu) < 0x80 || (bits & 0xffu) > 0xef) return false;
      previous = frame.number;
      route.frames.push_back(static_cast<int64_t>(frame.number));
      route.messages.push_back(static_cast<int32_t>(bits));
    }
  }
  route.on = true;
  return true;
}

// An absent input gives -1, which the range lets through, and absent channels give 0.
bool readLiveHead(const JsonValue& live, LiveInput& in) {
  return live.kind == JsonValue::Object && wholeIn(live, "input", in.input, -1, -1, 63) &&
         wholeIn(live, "channels", in.channels, 0, 0, 2) &&
         numberMember(live, "gain", in.gain, 1.0) && boolMember(live, "monitor", in.monitor);
}

}  // namespace

// Reads the parts in turn and stops at the first failure, leaving what was already read in `t`.
// Writing comes last and returns early when it is absent, so a new member has to be read before
// it.
bool readTrackMidiLive(const JsonValue& track, Track& t, const std::string& prefix,
                       std::string& error) {
  if (const JsonValue* arp = given(track, "arp")) {
    ArpSettings& a = t.arp;
    if (!readArpNumbers(*arp, a))
      return fail(error, prefix +
                             ": arp is { mode: 0 to 5, per: 1, 2, 3, 4, 6 or 8, octaves: 1 to 4, "
                             "gate: 0.05 to 1, swing: 0 to 1 }");
    std::string pattern;
    if (!readArpPattern(*arp, a, pattern))
      return fail(error, prefix + ": arp's latch is true or false, its pattern 1 to 32 of x, X, - and .");
    a.on = true;
    a.patternLength = static_cast<int32_t>(pattern.size());
    // Cleared before the copy, so places past patternLength hold zero and not characters of an
    // earlier pattern.
    a.pattern = {};
    for (size_t i = 0; i < pattern.size(); ++i) a.pattern[i] = pattern[i];
  }
  if (const JsonValue* midiOut = given(track, "midiOut")) {
    if (!readMidiOut(*midiOut, t.midiOut))
      return fail(error, prefix +
                             ": midiOut is { port: a name of 1 to 256 characters, channel: 0 to "
                             "15, events: [frame, message, ...] }, its frames whole, 0 or more "
                             "and in order, its messages channel messages (status | data1 << 8 | "
                             "data2 << 16, status 0x80 to 0xEF)");
  }
  if (!stringMember(track, "id", t.id, "") || t.id.size() > 200)
    return fail(error, prefix + ": its id is a string of up to 200 characters");
  if (!boolMember(track, "audition", t.audition))
    return fail(error, prefix + ": audition is true or false");
  if (const JsonValue* live = given(track, "live")) {
    LiveInput& in = t.live;
    if (!readLiveHead(*live, in))
      return fail(error, prefix + ": live takes an input from 0 to 63, 1 or 2 channels, a gain, monitor and playback");
    const JsonValue* playback = given(*live, "playback");
    if (playback && playback->kind != JsonValue::Bool)
      return fail(error, prefix + ": live's playback is true or false");
    // Playback is on unless turned off. boolMember would not do here, because its fallback is
    // false.
    in.playback = playback ? playback->boolean : true;
    if (!boolMember(*live, "auto", in.autoMonitor))
      return fail(error, prefix + ": live's auto is true or false");
    if (const JsonValue* stage = given(*live, "stage")) {
      if (stage->kind != JsonValue::Object || stage->members.size() > 64)
        return fail(error, prefix + ": live's stage is the input stage's parameters by name");
      for (const JsonMember& m : stage->members) {
        // One bad entry fails the whole track, and hasStage is set only after all of them pass. An
        // empty stage object still sets it.
        if (m.name.empty() || m.name.size() > 64 || !isFinite(m.value))
          return fail(error, prefix + ": the input stage's " + m.name + " is not a number");
        in.stage.push_back({m.name, m.value.number});
      }
      in.hasStage = true;
    }
  }
  const JsonValue* write = given(track, "write");
  if (!write) return true;
  std::string mode;
  // A write object without a mode counts as "read", which becomes mode 1.
  if (write->kind != JsonValue::Object || !stringMember(*write, "mode", mode, "read"))
    return fail(error, prefix + ": write has a mode");
  t.write.mode = writeMode(mode);
  // A JSON null is kept by this lookup and then fails the array check, so lanes must be either
  // left out or a list.
  const JsonValue* lanes = jsonMember(*write, "lanes");
  if (t.write.mode < 0 ||
      (lanes && (lanes->kind != JsonValue::Array || lanes->items.size() > 64)))
    return fail(error, prefix + ": write's mode is off, read, touch, latch or write, with up to 64 lanes");
  if (!lanes) return true;
  for (const JsonValue& e : lanes->items) {
    WrittenLane lane;
    // The kind is tested here as well as below because this line runs before the check that
    // refuses entries that are not objects.
    const JsonValue* norm = e.kind == JsonValue::Object ? given(e, "norm") : nullptr;
    if (e.kind != JsonValue::Object || !wholeIn(e, "lane", lane.lane, 0, 0, 63) ||
        !numberMember(e, "value", lane.value, 0.0) || !boolMember(e, "held", lane.held) ||
        !boolMember(e, "latched", lane.latched) || (norm && !isFinite(*norm)))
      return fail(error, prefix + ": a written lane has a lane from 0 to 63, a value, a norm, held and latched");
    // An absent norm leaves the default of WrittenLane in place, while an absent value is stored
    // as 0.
    if (norm) lane.norm = norm->number;
    std::string own;
    // An absent mode and an unknown one both come out of writeMode as -1, so presence is tested
    // separately: absent is accepted and stays -1, while a given "" or misspelt mode fails.
    if (!stringMember(e, "mode", own, "") || (given(e, "mode") && writeMode(own) < 0))
      return fail(error, prefix + ": a written lane's own mode is off, read, touch, latch or write");
    lane.mode = given(e, "mode") ? writeMode(own) : -1;
    t.write.lanes.push_back(lane);
  }
  return true;
}

}  // namespace zent::engine::graph_read
