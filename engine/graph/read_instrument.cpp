// A track's instrument: synth settings, note engine, keys, voices, bend, mod.
#include <cmath>

#include "engine/graph/note_engine_names.h"
#include "engine/graph/read_members.h"

namespace zent::engine::graph_read {
namespace {

// Ties a JSON member name to a field of SynthSettings, so that one loop in readInstrument can read
// and check them all. notNegative adds a lower bound of 0; the other settings take any finite
// number.
struct SynthField {
  const char* name;
  double SynthSettings::*member;
  bool notNegative;
};
constexpr SynthField kSynthFields[] = {
    {"attack", &SynthSettings::attack, true},       {"decay", &SynthSettings::decay, true},
    {"sustain", &SynthSettings::sustain, false},    {"release", &SynthSettings::release, true},
    {"cutoff", &SynthSettings::cutoff, true},       {"resonance", &SynthSettings::resonance, false},
    {"oscMix", &SynthSettings::oscMix, false},
};

// The index in kNames is the number stored as the voice's kind: "synth" is 0, "kick" is 1, "note"
// is 7. readVoice tests 0 and 7 by number, so a change of order here has to be made there too.
// Unknown or empty text gives -1.
int voiceKind(std::string_view kind) {
  static constexpr std::string_view kNames[] = {"synth", "kick", "snare", "tom",
                                                "hat",   "perc", "clap", "note"};
  for (int k = 0; k < 8; ++k)
    if (kind == kNames[k]) return k;
  return -1;
}

// A flat list of (time, value) pairs: times from 0 to `end`, not decreasing,
// values from lo to hi, at most `maxItems` numbers. An absent or null list is
// empty.
bool readPairs(const JsonValue* list, size_t maxItems, double end, double lo, double hi,
               std::vector<double>& out) {
  out.clear();
  if (!list) return true;
  // Every time needs its value, so an odd count fails. maxItems counts numbers, not pairs: 8192
  // lets through 4096 points.
  if (list->kind != JsonValue::Array || list->items.size() % 2 != 0 ||
      list->items.size() > maxItems)
    return false;
  // Starting from 0 lets the one order check also refuse a negative first time. Equal times pass,
  // so [1, 0, 1, 5] puts two values at time 1.
  double previous = 0.0;
  for (size_t i = 0; i < list->items.size(); i += 2) {
    const JsonValue& time = list->items[i];
    const JsonValue& value = list->items[i + 1];
    // A pair that fails leaves the earlier pairs in `out`, so a caller must go by the result and
    // not by what the list holds.
    if (!isFinite(time) || !isFinite(value) || time.number < previous || time.number > end ||
        value.number < lo || value.number > hi)
      return false;
    previous = time.number;
    out.push_back(time.number);
    out.push_back(value.number);
  }
  return true;
}

// Looser than readPairs: times and values have no range, and `previous` starts at minus infinity
// so that a negative first time passes. The points are appended without a clear, so the caller
// hands in a fresh lane. 131072 numbers are 65536 points.
bool readEngineLane(const JsonMember& m, EngineLane& lane) {
  const JsonValue& v = m.value;
  if (m.name.size() > 64 || v.kind != JsonValue::Array || v.items.size() % 2 != 0 ||
      v.items.size() > 131072)
    return false;
  lane.name = m.name;
  double previous = -INFINITY;
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (!isFinite(v.items[i])) return false;
    // Even positions are times and odd ones values, and only times must not decrease. In [-1, 5,
    // 0, 2] the check compares 0 with -1, while 5 and 2 are just stored.
    if (i % 2 == 0) {
      if (v.items[i].number < previous) return false;
      previous = v.items[i].number;
    }
    lane.points.push_back(v.items[i].number);
  }
  return true;
}

bool readSample(const JsonValue& e, int32_t sources, EngineSample& s, const std::string& p,
                std::string& error) {
  // An absent source falls back to -1, which is outside the range, so the member is required. With
  // no sources in the graph the range is 0 to -1, and every sample fails.
  if (e.kind != JsonValue::Object || !wholeIn(e, "source", s.source, -1, 0, sources - 1))
    return fail(error, p + ": source is one of the graph's sources");
  // `start` may be left out and is then 0. An absent `end` is also 0, which is not after any
  // allowed start, so it has to be given.
  if (!wholeMember(e, "start", s.start, 0) || !wholeMember(e, "end", s.end, 0) || s.start < 0 ||
      s.end <= s.start)
    return fail(error, p + ": start and end are frames of its source, start before end");
  if (!wholeIn(e, "root", s.root, 60, 0, 127)) return fail(error, p + ": root is a key, 0 to 127");
  if (!numberIn(e, "gain", s.gain, 1.0, 0.0, 16.0)) return fail(error, p + ": gain is 0 to 16");
  const JsonValue* loop = given(e, "loop");
  if (!loop) return true;
  s.looped = 1;
  // The sample's own bounds are the fallbacks, so an empty loop object loops the whole sample.
  if (loop->kind != JsonValue::Object || !wholeMember(*loop, "start", s.loopStart, s.start) ||
      !wholeMember(*loop, "end", s.loopEnd, s.end) || s.loopStart < s.start ||
      s.loopStart >= s.loopEnd || s.loopEnd > s.end)
    return fail(error, p + ": loop start and end are inside the sample, start before end");
  // The fade is limited by loopStart counted from frame 0 of the source, not from the sample's
  // start. With start 50, loopStart 100 and loopEnd 500, half the loop is 200 but only 100 frames
  // come before it, so the longest fade is 100.
  if (!wholeMember(*loop, "fade", s.fade, 0) || s.fade < 0 || s.fade > s.loopStart ||
      2 * s.fade > s.loopEnd - s.loopStart)
    return fail(error, p + ": loop fade is 0 to half the loop, and no more frames than come before it");
  return true;
}

// Fills the engine's name, parameters, lanes and samples by appending, which relies on
// readInstrument having reset `s`. Setting s.engine also decides which voices readVoice will
// accept, so this has to run before the voices are read.
bool readEngine(const JsonValue& engine, InstrumentSettings& s, const std::string& p,
                int32_t sources, std::string& error) {
  std::string name;
  const JsonValue* params = given(engine, "params");
  if (engine.kind != JsonValue::Object || !given(engine, "name") ||
      !stringMember(engine, "name", name, "") ||
      !instruments::hasNoteEngine(name.data(), name.size()) ||
      (params && params->kind != JsonValue::Object))
    return fail(error, p + ": engine is { name: a note engine's (zent-one), params: { name: number } }");
  s.engine = name;
  if (params) {
    for (const JsonMember& m : params->members) {
      // The count is tested before the push, so 4096 parameters fit and the next one fails.
      if (!isFinite(m.value) || m.name.size() > 64 || s.params.size() >= 4096)
        return fail(error, p + ": an engine's parameters are at most 4,096 finite numbers, each named in 64 characters or fewer");
      s.params.push_back({m.name, m.value.number});
    }
  }
  if (const JsonValue* lanes = given(engine, "lanes")) {
    if (lanes->kind != JsonValue::Object || lanes->members.size() > 4096)
      return fail(error, p + ": an engine's lanes are { name: [time, value, ...] }, at most 4,096 of them");
    for (const JsonMember& m : lanes->members) {
      EngineLane lane;
      // The name in the message is cut to 64 characters because an overlong name is itself one of
      // the reasons a lane fails.
      if (!readEngineLane(m, lane))
        return fail(error, p + ": an engine's lane is pairs of finite numbers, its times in order (" +
                               m.name.substr(0, 64) + ")");
      s.lanes.push_back(std::move(lane));
    }
  }
  if (const JsonValue* samples = given(engine, "samples")) {
    if (samples->kind != JsonValue::Array || samples->items.size() > 1024)
      return fail(error, p + ": an engine's samples are a list of at most 1,024");
    for (size_t i = 0; i < samples->items.size(); ++i) {
      EngineSample sample;
      if (!readSample(samples->items[i], sources, sample, p + ": sample " + std::to_string(i), error))
        return false;
      s.samples.push_back(sample);
    }
  }
  return true;
}

// Only the id is required. The three flags are false when absent, and hasKeys is set last, once
// everything has passed.
bool readKeys(const JsonValue& keys, InstrumentSettings& s, const std::string& p,
              std::string& error) {
  if (keys.kind != JsonValue::Object || !given(keys, "id") ||
      !stringMember(keys, "id", s.keysId, "") || s.keysId.empty() || s.keysId.size() > 128 ||
      !boolMember(keys, "drums", s.keysDrums) || !boolMember(keys, "wide", s.keysWide) ||
      !boolMember(keys, "silent", s.keysSilent))
    return fail(error, p + ": keys has an id (1 to 128 characters), and drums, wide and silent are true or false");
  if (const JsonValue* pan = given(keys, "pan")) {
    // The value is checked but not stored: what counts is that pan was given at all, which
    // keysPlaced records. An absent pan and a pan of 0 are therefore different inputs.
    if (pan->kind != JsonValue::Number || pan->number != 0.0)
      return fail(error, p + ": keys' pan is 0 (a key is placed in the centre)");
    s.keysPlaced = true;
  }
  s.hasKeys = true;
  return true;
}

// Members of a voice that only notes have.
bool readNote(const JsonValue& e, InstrumentVoice& v, const std::string& p, std::string& error) {
  if (!given(e, "note") || !wholeIn(e, "note", v.key, -1, 0, 127))
    return fail(error, p + ": a note's key is a whole number from 0 to 127");
  if (!numberIn(e, "pitch", v.pitch, 0.0, -48.0, 48.0))
    return fail(error, p + ": a note's pitch is semitones from -48 to 48");
  bool slide = false;
  if (!boolMember(e, "slide", slide)) return fail(error, p + ": a note's slide is true or false");
  v.slide = slide ? 1 : 0;
  // Each curve holds at most 4096 points. Its times may run to 86410, which is 10 past the longest
  // duration that readVoice allows.
  if (!readPairs(given(e, "bend"), 8192, 86410.0, -48.0, 48.0, v.bendCurve) ||
      !readPairs(given(e, "press"), 8192, 86410.0, 0.0, 1.0, v.pressCurve) ||
      !readPairs(given(e, "timbre"), 8192, 86410.0, 0.0, 1.0, v.timbreCurve))
    return fail(error, p + ": a note's bend, press and timbre are pairs of a time from its start (in order) and a value in range");
  return true;
}

bool readVoice(const JsonValue& e, const InstrumentSettings& s, double end, InstrumentVoice& v,
               const std::string& p, std::string& error) {
  std::string kindText;
  bool wide = false;
  WrongMember wrong;
  // The fallbacks decide what may be left out. An absent time becomes -1 and fails the range check
  // below, and an absent freq becomes 0, which fails for a synth voice. Velocity and duration of 0
  // are in range, and a steal of -1 stands for none.
  if (e.kind != JsonValue::Object || !wrong("kind", stringMember(e, "kind", kindText, "")) ||
      !wrong("time", numberMember(e, "time", v.time, -1.0)) ||
      !wrong("velocity", numberMember(e, "velocity", v.velocity, 0.0)) ||
      !wrong("freq", numberMember(e, "freq", v.freq, 0.0)) ||
      !wrong("duration", numberMember(e, "duration", v.duration, 0.0)) || !wrong("wide", boolMember(e, "wide", wide)) ||
      !wrong("steal", numberMember(e, "steal", v.steal, -1.0)))
    return fail(error, wrong.message(p + ": a voice has a value of the wrong kind", ""));
  v.wide = wide ? 1 : 0;
  const int kind = voiceKind(kindText);
  if (kind < 0)
    return fail(error, p + ": a voice's kind is synth, kick, snare, tom, hat, perc, clap or note");
  v.kind = static_cast<uint8_t>(kind);
  // Both sides are yes or no, so this demands that they agree: with an engine every voice must be
  // a note, and without one no voice may be. It needs s.engine to be settled already.
  if ((kind == 7) != !s.engine.empty())
    return fail(error, p + ": a note engine's voices are notes, and only a note engine's");
  if (kind == 7 && !readNote(e, v, p, error)) return false;
  if (const JsonValue* pan = given(e, "pan")) {
    if (!isFinite(*pan)) return fail(error, p + ": a voice's pan is a number");
    v.placed = 1;
    v.pan = pan->number;
  }
  // Length is checked just for synth and note voices, and freq just for synth ones. The drum kinds
  // pass with any finite number in either.
  const bool timed = kind == 0 || kind == 7;
  if (!(v.time >= 0.0 && v.time <= end) || !(v.velocity >= 0.0 && v.velocity <= 4.0) ||
      (kind == 0 && !(v.freq > 0.0)) ||
      (timed && !(v.duration >= 0.0 && v.duration <= 86400.0)) ||
      (v.steal >= 0.0 && (v.steal > end || v.time > v.steal)))
    return fail(error, p + ": a voice starts before 0, after the render, or its pitch, length, level or steal is out of range");
  // The test for presence is needed because the fallback of -1 is itself out of range. Without it,
  // every voice that has no rank would fail.
  if (given(e, "rank") && !wholeIn(e, "rank", v.rank, -1, 0, 1000000000000000))
    return fail(error, p + ": a voice's rank is a whole number, 0 or more");
  return true;
}

}  // namespace

// Starts from default settings, so nothing is left of an earlier read, and a track without an
// instrument succeeds with those defaults. The engine is read before the voices because readVoice
// depends on its name. A failure partway leaves `s` partly filled.
bool readInstrument(const JsonValue& track, int64_t frames, int32_t sources,
                    InstrumentSettings& s, const std::string& prefix, std::string& error,
                    double rate) {
  s = InstrumentSettings{};
  const std::string p = prefix + ": instrument";
  const JsonValue* instrument = given(track, "instrument");
  if (!instrument) return true;
  if (instrument->kind != JsonValue::Object) return fail(error, p + " is an object");
  s.present = true;
  if (const JsonValue* synth = given(*instrument, "synth")) {
    bool ok = synth->kind == JsonValue::Object;
    for (const SynthField& f : kSynthFields) {
      if (!ok) break;
      // The same variable is fallback and result. The fallback is passed by value, so an absent
      // member keeps the default that InstrumentSettings gave it.
      double& value = s.synth.*f.member;
      ok = numberMember(*synth, f.name, value, value) && !(f.notNegative && value < 0.0);
    }
    if (!ok) return fail(error, p + ": synth settings are numbers (times and cutoff not negative)");
  }
  // Level is a member of the instrument, not of its synth object, though it is stored with the
  // synth settings. It is therefore read even when no synth is given.
  if (!numberMember(*instrument, "level", s.synth.level, 1.0))
    return fail(error, p + ": level is a number");
  if (const JsonValue* engine = given(*instrument, "engine"))
    if (!readEngine(*engine, s, p, sources, error)) return false;
  if (const JsonValue* keys = given(*instrument, "keys"))
    if (!readKeys(*keys, s, p, error)) return false;
  // The latest time allowed is the render's length plus 86400. For example, 480000 frames at a
  // rate of 48000 give 10 + 86400 = 86410.
  const double end = static_cast<double>(frames) / rate + 86400.0;
  // jsonMember does not hide a JSON null as given does, so null voices fail the array check, while
  // a null synth, engine or keys counts as absent.
  if (const JsonValue* voices = jsonMember(*instrument, "voices")) {
    if (voices->kind != JsonValue::Array) return fail(error, p + ": voices must be an array");
    for (const JsonValue& e : voices->items) {
      InstrumentVoice v;
      if (!readVoice(e, s, end, v, p, error)) return false;
      // Comparing with the first voice is enough, since each voice before this one has already
      // matched it.
      if (!s.voices.empty() && v.placed != s.voices.front().placed)
        return fail(error, p + ": its voices are all placed or none");
      s.voices.push_back(std::move(v));
      // Checked after the push, so exactly 200,000 voices pass and one more fails.
      if (s.voices.size() > 200000) return fail(error, p + ": more than 200,000 voices");
    }
  }
  if (!readPairs(given(*instrument, "bend"), 400000, end, -24.0, 24.0, s.bend) ||
      !readPairs(given(*instrument, "mod"), 400000, end, 0.0, 1.0, s.mod))
    return fail(error, p + ": bend and mod are pairs of a time (in order) and a value in range");
  return true;
}

}  // namespace zent::engine::graph_read
