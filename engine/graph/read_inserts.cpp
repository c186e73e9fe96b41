// Stages, inserts, the desk and the track's head settings.
#include <cmath>
#include <memory>

#include "engine/graph/read_members.h"
#include "engine/registry/registry.h"

namespace zent::engine::graph_read {
namespace {

constexpr int64_t kInsertLatencyMax = 1048576;
// Limit for the latency of an insert that holds a third-party plug-in, 2,097,152 samples. The
// latency inside the plug-in's own object is held to kInsertLatencyMax.
constexpr int64_t kPluginLatencyMax = 2 * kInsertLatencyMax;

// Reads a flat list of whole numbers or numbers in groups, checking each group.
template <class Group>
bool readGroups(const JsonValue* list, size_t width, size_t maxItems, const std::string& shape,
                const std::string& groupRule, std::string& error, Group&& group) {
  if (!list) return true;
  // maxItems counts numbers, not groups: 800,000 items at a width of 4 make 200,000 notes. The
  // division test also guarantees that `group` can read a full width of items from the pointer it
  // gets.
  if (list->kind != JsonValue::Array || list->items.size() % width != 0 ||
      list->items.size() > maxItems)
    return fail(error, shape);
  for (size_t i = 0; i < list->items.size(); i += width)
    if (!group(&list->items[i])) return fail(error, groupRule);
  return true;
}

bool wholeItem(const JsonValue& v, double lo, double hi) {
  return v.kind == JsonValue::Number && isWhole(v.number) && v.number >= lo && v.number <= hi;
}

bool readPluginInsert(const JsonValue& value, PluginInsert& plugin, std::string& error) {
  if (value.kind != JsonValue::Object || !wholeIn(value, "instance", plugin.instance, 0, 1, 2147483647) ||
      !wholeIn(value, "bridge", plugin.bridge, 0, 0, 65536) ||
      !wholeIn(value, "latency", plugin.latency, 0, 0, kInsertLatencyMax) ||
      !boolMember(value, "bypass", plugin.bypass))
    return fail(error,
                "a third-party plug-in is { instance, bridge, latency, bypass, rows, instrument, "
                "midi, notes }");
  if (!boolMember(value, "instrument", plugin.instrument))
    return fail(error, "a third-party plug-in's instrument is true or false");
  // instrument has to be read before this line, because the two flags exclude each other.
  if (!boolMember(value, "midi", plugin.midi) || (plugin.midi && plugin.instrument))
    return fail(error,
                "a third-party plug-in's midi (a MIDI effect) is true or false, and never with "
                "instrument");
  if (!numberIn(value, "inTrim", plugin.inTrim, 0.0, -24.0, 24.0) ||
      !numberIn(value, "outTrim", plugin.outTrim, 0.0, -24.0, 24.0))
    return fail(error, "a third-party plug-in's inTrim and outTrim are dB from -24 to +24");
  // Notes need not be in frame order, unlike the rows below. Key and velocity are held to 127
  // before the casts, so uint8_t loses nothing.
  const bool notesOk = readGroups(
      given(value, "notes"), 4, 800000,
      "a third-party plug-in's notes are [frame, length, key, velocity, ...], at most 200,000",
      "a third-party plug-in's note is a frame, a length of at least 1 frame, a key 0 to 127 and "
      "a velocity 1 to 127",
      error, [&](const JsonValue* g) {
        if (!wholeItem(g[0], 0, kMaxWhole) || !wholeItem(g[1], 1, kMaxWhole) ||
            !wholeItem(g[2], 0, 127) || !wholeItem(g[3], 1, 127))
          return false;
        plugin.notes.push_back({static_cast<int64_t>(g[0].number),
                                static_cast<int64_t>(g[1].number),
                                static_cast<uint8_t>(g[2].number),
                                static_cast<uint8_t>(g[3].number)});
        return true;
      });
  if (!notesOk) return false;
  return readGroups(
      given(value, "rows"), 3, 600000,
      "a third-party plug-in's rows are [frame, id, value, ...], at most 200,000",
      "a third-party plug-in's row is out of frame order, or not a frame, a parameter id and a "
      "value",
      error, [&](const JsonValue* g) {
        // The last accepted frame is the lower bound for the next one, so equal frames pass: 0,
        // 480, 480 is fine, and a 479 after them is refused.
        const double previous =
            plugin.rows.empty() ? 0.0 : static_cast<double>(plugin.rows.back().frame);
        if (!wholeItem(g[0], previous, kMaxWhole) || !wholeItem(g[1], 0, 4294967295.0) ||
            !isFinite(g[2]))
          return false;
        plugin.rows.push_back({static_cast<int64_t>(g[0].number),
                               static_cast<uint32_t>(g[1].number), g[2].number});
        return true;
      });
}

// Reads from two objects: the ports, gains, invert and mix come from "hardware", but latency and
// fold from the insert around it. out and in must both be written; they have no usable default.
bool readHardware(const JsonValue& object, Insert& insert) {
  const JsonValue* hw = given(object, "hardware");
  if (!hw || hw->kind != JsonValue::Object || !given(*hw, "out") || !given(*hw, "in")) return false;
  if (!wholeIn(*hw, "channels", insert.hardwareChannels, 2, 1, 2)) return false;
  const int64_t ch = insert.hardwareChannels;
  // Taking the channel count off 64 keeps the whole insert within ports 0 to 63: two channels can
  // start at 62 at most, using 62 and 63, and one channel at 63.
  return wholeIn(*hw, "out", insert.hardwareOut, 0, 2, 64 - ch) &&
         wholeIn(*hw, "in", insert.hardwareIn, 0, 0, 64 - ch) &&
         numberIn(*hw, "send", insert.sendGain, 1.0, 0.0, 16.0) &&
         numberIn(*hw, "return", insert.returnGain, 1.0, 0.0, 16.0) &&
         boolMember(*hw, "invert", insert.invert) &&
         numberIn(*hw, "mix", insert.mix, 1.0, 0.0, 1.0) &&
         wholeIn(object, "latency", insert.latency, 0, 0, kInsertLatencyMax) &&
         boolMember(object, "fold", insert.fold);
}

// Relies on insert.key, so readKeyRouting() calls it only after storing the key. A keyGain other
// than 1 and a non-empty keyMix both need a key from a track. On track 5 with key 2, the mix can
// name tracks 0, 1, 3 and 4, each once.
bool readKeyMix(const JsonValue& object, Insert& insert, int index) {
  if (!numberIn(object, "keyGain", insert.keyGain, 1.0, 0.0, 1.0)) return false;
  if (insert.keyGain != 1.0 && insert.key < 0) return false;
  const JsonValue* mix = given(object, "keyMix");
  if (!mix) return true;
  if (mix->kind != JsonValue::Array || mix->items.size() > 64) return false;
  if (!mix->items.empty() && insert.key < 0) return false;
  for (const JsonValue& e : mix->items) {
    KeyMixEntry entry;
    if (!wholeIn(e, "key", entry.track, -1, 0, index - 1) || entry.track == insert.key) return false;
    for (const KeyMixEntry& earlier : insert.keyMix)
      if (earlier.track == entry.track) return false;
    if (!numberIn(e, "gain", entry.gain, 1.0, 0.0, 1.0) ||
        !wholeIn(e, "delay", entry.delay, 0, 0, kMaxSampleCount))
      return false;
    insert.keyMix.push_back(entry);
  }
  return true;
}

// Key, key delay, key mix and oversample of a built-in or plug-in insert.
bool readKeyRouting(const JsonValue& object, Insert& insert, int index, const std::string& prefix,
                    std::string& error) {
  // The fallback -2 means no key, -1 a key that comes from no track, and 0 or more the track it
  // comes from, which must stand before this one. Track 0 can therefore have only -2 or -1. The
  // range is tested on the 64-bit value, before the cast.
  int64_t key = -2;
  if (!wholeMember(object, "key", key, -2) || key < -2 || key > index - 1)
    return fail(error, prefix + ": an insert's key is -1 or a track before it (the order, or a loop)");
  insert.key = static_cast<int32_t>(key);
  if (!wholeIn(object, "keyDelay", insert.keyDelay, 0, 0, kMaxSampleCount) ||
      (insert.keyDelay > 0 && insert.key < 0))
    return fail(error, prefix + ": an insert's keyDelay is a number of samples, on a key from a track");
  if (!readKeyMix(object, insert, index))
    return fail(error, prefix +
                           ": an insert's keyGain is 0 to 1, and its keyMix a list of up to 64 "
                           "other tracks before it, each with a gain of 0 to 1 and a delay, on a "
                           "key from a track");
  int64_t oversample = 1;
  if (!wholeMember(object, "oversample", oversample, 1) ||
      (oversample != 1 && oversample != 2 && oversample != 4))
    return fail(error, prefix + ": an insert's oversample is 1, 2 or 4");
  insert.oversample = static_cast<int32_t>(oversample);
  return true;
}

// The "shell" object is the parameter object itself, not { processor, params }, so the processor's
// name has to be set here before readStageParams() looks it up. An insert without a shell is a
// success.
bool readShell(const JsonValue& object, Insert& insert, const std::string& leadIn,
               std::string& error) {
  const JsonValue* shell = given(object, "shell");
  if (!shell) return true;
  insert.hasShell = true;
  insert.shell.processor = "zent-shell";
  if (!readStageParams(shell, insert.shell, error)) return fail(error, leadIn + error);
  return true;
}

bool readPluginKind(const JsonValue& object, Insert& insert, int index, const std::string& prefix,
                    std::string& error, bool version5, bool& hadInstrument) {
  if (!version5) return fail(error, prefix + ": a third-party plug-in is in descriptions of version 5");
  // The pointer is not null because readInsert() comes here only when "external" is given; another
  // caller would have to test that first.
  if (!readPluginInsert(*given(object, "external"), insert.plugin, error))
    return fail(error, prefix + ": " + error);
  if (!wholeIn(object, "latency", insert.latency, 0, 0, kPluginLatencyMax) ||
      !boolMember(object, "fold", insert.fold))
    return fail(error, prefix + ": an insert's latency is a number of samples, its fold true or false");
  if (!readKeyRouting(object, insert, index, prefix, error)) return false;
  if (insert.plugin.instrument) {
    if (hadInstrument) return fail(error, prefix + ": a track has at most one third-party instrument");
    hadInstrument = true;
  }
  if (!readShell(object, insert, prefix + ": a third-party plug-in's Shell: ", error)) return false;
  // outboard is set for plug-in and hardware inserts alike; only the hardware kind also sets
  // insert.hardware.
  insert.outboard = true;
  return true;
}

bool readBuiltInKind(const JsonValue& object, Insert& insert, int index, const std::string& prefix,
                     std::string& error) {
  if (!readStage(object, insert.stage, error)) return fail(error, prefix + ": an insert: " + error);
  WrongMember wrong;
  if (!wrong("latency", wholeIn(object, "latency", insert.latency, 0, 0, kInsertLatencyMax)) ||
      !wrong("fold", boolMember(object, "fold", insert.fold)))
    return fail(error, wrong.message(prefix + ": an insert: a value of the wrong kind", ""));
  // -1 stands for no estimate and is the one negative value let through.
  if (!numberMember(object, "estimate", insert.estimate, -1.0) ||
      !(insert.estimate == -1.0 || (insert.estimate >= 0.0 && insert.estimate <= 1000000.0)))
    return fail(error, prefix + ": an insert's estimate is a number of µs from 0 to 1,000,000");
  if (const JsonValue* chain = given(object, "chain")) {
    if (chain->kind != JsonValue::Array || chain->items.size() > 16)
      return fail(error, prefix + ": an insert's chain is an array of up to 16 stages");
    for (const JsonValue& e : chain->items) {
      Stage stage;
      if (!readStage(e, stage, error)) return fail(error, prefix + ": an insert's chain: " + error);
      insert.chain.push_back(std::move(stage));
    }
  }
  if (!readKeyRouting(object, insert, index, prefix, error)) return false;
  // A key needs exactly one stage with keyIn, and no key means none, so the chain and the key must
  // both be read by now. Key 3 with keyIn on the main stage and on one chain stage counts 2
  // against 1 and is refused; key -1 without a keyIn counts 0 against 1 and is refused too.
  int keyed = insert.stage.keyIn ? 1 : 0;
  for (const Stage& s : insert.chain) keyed += s.keyIn ? 1 : 0;
  if (keyed != (insert.key != -2 ? 1 : 0))
    return fail(error, prefix +
                           ": an insert's key goes to one stage that takes it (keyIn), and keyIn "
                           "needs a key");
  return readShell(object, insert, prefix + ": a Shell: ", error);
}

// Picks the kind of insert by the members present: hardware wins over external, and without either
// it is a built-in stage. A hardware insert returns without readKeyRouting() or readShell(), so
// such members on it stay unread. A value that is not an object goes to readBuiltInKind(), where
// readStage() refuses it.
bool readInsert(const JsonValue& e, Insert& insert, int index, const std::string& prefix,
                std::string& error, bool version5, bool& hadInstrument) {
  if (e.kind == JsonValue::Object) {
    if (!stringMember(e, "id", insert.id, "") || insert.id.size() > 200)
      return fail(error, prefix + ": an insert's id is a string of up to 200 characters");
    if (given(e, "hardware")) {
      if (!readHardware(e, insert))
        return fail(error, prefix +
                               ": a hardware insert is { out: 2 to 63, in: 0 to 63, channels: 1 "
                               "or 2, send and return gains 0 to 16, invert, mix 0 to 1 }, its "
                               "latency samples");
      insert.outboard = true;
      insert.hardware = true;
      return true;
    }
    if (given(e, "external"))
      return readPluginKind(e, insert, index, prefix, error, version5, hadInstrument);
  }
  return readBuiltInKind(e, insert, index, prefix, error);
}

// The last "role" decides, as the mix engine reads the desk.
bool deskIsTwoChannels(const Stage& desk) {
  bool two = false;
  for (const StageParam& p : desk.params)
    if (p.name == "role") two = p.value > 0.5;
  return two;
}

}  // namespace

// Checks names and kinds but not ranges, and appends the parameters in document order. true and
// false are stored as 1 and 0. The processor itself is checked even when there are no parameters,
// so a stage cannot name an unknown one.
bool readStageParams(const JsonValue* params, Stage& stage, std::string& error) {
  if (!dsp::hasProcessor(stage.processor.data(), stage.processor.size()))
    return fail(error, "the processor " + stage.processor + " is not in this engine");
  if (!params) return true;
  if (params->kind != JsonValue::Object)
    return fail(error, stage.processor + ": its parameters must be an object");
  // Created only to ask which parameter names exist. If it cannot be made, any parameter is
  // refused as unknown.
  const auto processor = dsp::createProcessor(stage.processor.data(), stage.processor.size());
  for (const JsonMember& m : params->members) {
    if (!processor || processor->parameterIndex(m.name.data(), m.name.size()) < 0)
      return fail(error, stage.processor + " has no parameter " + m.name);
    double value = 0.0;
    if (isFinite(m.value))
      value = m.value.number;
    else if (m.value.kind == JsonValue::Bool)
      value = m.value.boolean ? 1.0 : 0.0;
    else
      return fail(error, stage.processor + ": " + m.name + " is not a number");
    stage.params.push_back({m.name, value});
  }
  return true;
}

// Starts from a default Stage, so a reused one carries nothing over. Parameters, timed rows and
// follow are read in that order, and the chain of && stops at the first failure, which leaves that
// reader's message in `error`.
bool readStage(const JsonValue& value, Stage& stage, std::string& error) {
  stage = Stage{};
  if (value.kind != JsonValue::Object || !stringMember(value, "processor", stage.processor, ""))
    return fail(error, "a stage is { processor, params }");
  if (!boolMember(value, "keyIn", stage.keyIn) || !boolMember(value, "keySilent", stage.keySilent) ||
      (stage.keyIn && stage.keySilent))
    return fail(error, stage.processor + ": keyIn and keySilent are true or false, not both");
  return readStageParams(jsonMember(value, "params"), stage, error) &&
         readTimedRows(jsonMember(value, "timed"), stage, error) &&
         readFollow(jsonMember(value, "follow"), stage, error);
}

// Follows the channel count h from the track's head through desk and inserts to the panner, and
// refuses a strip whose end does not match its law. It reads monoLaw, monoFormat and inputs from
// `t`, so the caller must have set them before.
bool readTrackStrip(const JsonValue& track, Track& t, int index, const std::string& prefix,
                    std::string& error, bool version5) {
  if (!wholeIn(track, "width", t.width, 0, 0, 2) ||
      !wholeIn(track, "delay", t.delay, 0, 0, kMaxSampleCount) ||
      !wholeIn(track, "keyAlign", t.keyAlign, 0, 0, kMaxSampleCount))
    return fail(error, prefix + ": width is 1 or 2, and delay and keyAlign numbers of samples");
  if (!boolMember(track, "printMidi", t.printMidi))
    return fail(error, prefix + ": printMidi is true or false");
  // A width of 0, the fallback, gives the head the channel count of the law.
  int h = t.width != 0 ? t.width : (t.monoLaw ? 1 : 2);
  // A stereo track that reads no bus may still have a one-channel head, with width 1.
  if ((t.monoFormat && h != 1) || (!t.monoFormat && !t.inputs.empty() && h != 2))
    return fail(error, prefix + ": a mono track's head is one channel, a stereo one reading a bus two");
  if (const JsonValue* desk = given(track, "desk")) {
    if (!readStage(*desk, t.desk, error)) return fail(error, prefix + ": desk: " + error);
    if (t.desk.processor != "zent-desk" || t.desk.keyIn || t.desk.keySilent || !t.desk.follow.empty())
      return fail(error, prefix + ": desk: it must be zent-desk, without a key or a follower");
    t.hasDesk = true;
    // A desk can only raise the count: a role above 0.5 makes it two, and otherwise the head's
    // count stands.
    if (deskIsTwoChannels(t.desk)) h = 2;
  }
  const JsonValue* inserts = jsonMember(track, "inserts");
  if (inserts) {
    if (inserts->kind != JsonValue::Array) return fail(error, prefix + ": inserts must be an array");
    // Declared outside the loop so that readPluginKind() sees whether an earlier insert of this
    // track was already an instrument.
    bool hadInstrument = false;
    for (const JsonValue& e : inserts->items) {
      Insert insert;
      if (!readInsert(e, insert, index, prefix, error, version5, hadInstrument)) return false;
      // Each insert sets the count anew, one with fold and two without, so at the end only the
      // last insert counts. A one-channel head followed by an unfolded insert arrives with 2 and
      // fails a mono law; with fold it arrives with 1 and passes.
      h = insert.fold ? 1 : 2;
      t.inserts.push_back(std::move(insert));
    }
  }
  if (h != (t.monoLaw ? 1 : 2))
    return fail(error, prefix + ": its law is not what its stages leave at the panner");
  // Followers come last, when the desk and all inserts are already in `t`.
  return readFollowers(track, t, prefix, error);
}

}  // namespace zent::engine::graph_read
