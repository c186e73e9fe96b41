// Automated values, timed rows, followed parameters and followers.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>

#include "engine/graph/read_members.h"
#include "engine/registry/registry.h"

namespace zent::engine::graph_read {
namespace {

// The position in the table is the stored kind, so the order matters: readEvent treats kinds below
// 3 as single-value events and 3 as a curve. An unknown type gives -1.
int32_t eventKind(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"set", "linear", "exponential", "curve"};
  for (int32_t k = 0; k < 4; ++k)
    if (type == kTypes[k]) return k;
  return -1;
}

// A processor of the stage's kind, only to look parameter names up.
std::unique_ptr<dsp::Processor> lookupProcessor(const Stage& stage) {
  return dsp::createProcessor(stage.processor.data(), stage.processor.size());
}

// Without a processor no name is known, so each timed or followed parameter of that stage is
// refused.
bool knows(const dsp::Processor* p, const std::string& name) {
  return p && p->parameterIndex(name.data(), name.size()) >= 0;
}

// Fills one event and returns false at the first bad member. The event may then be half filled, so
// the caller must not store it.
bool readEvent(const JsonValue& e, AutomationEvent& event) {
  if (e.kind != JsonValue::Object) return false;
  std::string type;
  if (!stringMember(e, "type", type, "")) return false;
  if (!numberMember(e, "time", event.time, 0.0) || event.time < 0.0) return false;
  event.kind = eventKind(type);
  if (event.kind < 0) return false;
  // Set, linear and exponential events carry one value and end here; the rest of the function
  // reads a curve, which needs a duration above zero and at least two values.
  if (event.kind < 3) return numberMember(e, "value", event.value, 0.0);
  if (!numberMember(e, "duration", event.duration, 0.0) || !(event.duration > 0.0)) return false;
  const JsonValue* values = given(e, "values");
  if (!values || values->kind != JsonValue::Array || values->items.size() < 2) return false;
  event.values.reserve(values->items.size());
  for (const JsonValue& v : values->items) {
    if (!isFinite(v)) return false;
    // Finite doubles past the float range are kept at the float's largest.
    event.values.push_back(
        static_cast<float>(std::clamp(v.number, -double(FLT_MAX), double(FLT_MAX))));
  }
  return true;
}

// The "b" member of a followed parameter: a number, or a lane { f, v }.
bool readBase(const JsonValue& b, FollowedParameter& p) {
  // The range test comes after the store, so on false the caller has to drop p, as readFollow
  // does.
  if (b.kind == JsonValue::Number) {
    p.base = b.number;
    return b.number >= 0.0 && b.number <= 1.0;
  }
  if (b.kind != JsonValue::Object) return false;
  const JsonValue* f = given(b, "f");
  const JsonValue* v = given(b, "v");
  if (!f || !v || f->kind != JsonValue::Array || v->kind != JsonValue::Array ||
      f->items.empty() || f->items.size() != v->items.size())
    return false;
  // Starting at 0 refuses negative frames. Equal frames are allowed: 0, 480, 480 passes, while
  // 480, 0 does not.
  double previous = 0.0;
  for (size_t i = 0; i < f->items.size(); ++i) {
    const JsonValue& frame = f->items[i];
    const JsonValue& value = v->items[i];
    if (frame.kind != JsonValue::Number || !isWhole(frame.number) || frame.number < previous)
      return false;
    if (value.kind != JsonValue::Number || !(value.number >= 0.0 && value.number <= 1.0))
      return false;
    previous = frame.number;
    p.baseFrames.push_back(static_cast<int64_t>(frame.number));
    p.baseValues.push_back(value.number);
  }
  // With a lane, the plain base is its first value, so base is set in both forms.
  p.base = p.baseValues.front();
  return true;
}

// Reads one followed parameter and checks it against what the stage already holds. Values go into
// p as they are read, so p is usable only when this returns true.
bool readFollowedParameter(const JsonValue& e, const dsp::Processor* processor, const Stage& stage,
                           FollowedParameter& p) {
  if (e.kind != JsonValue::Object) return false;
  if (!stringMember(e, "k", p.name, "") || !knows(processor, p.name)) return false;
  if (!boolMember(e, "step", p.step)) return false;
  if (!numberIn(e, "lo", p.lo, 0.0, 0.0, 1.0) || !numberIn(e, "hi", p.hi, 1.0, 0.0, 1.0) ||
      p.lo > p.hi)
    return false;
  const JsonValue* t = given(e, "t");
  if (!t || t->kind != JsonValue::Array || t->items.size() < 2 || t->items.size() > 1025)
    return false;
  // A flat list of follower and depth pairs, from one pair to eight.
  const JsonValue* by = given(e, "by");
  if (!by || by->kind != JsonValue::Array || by->items.size() % 2 != 0 || by->items.size() < 2 ||
      by->items.size() > 16)
    return false;
  const JsonValue* b = given(e, "b");
  if (!b) return false;
  // A parameter is either automated by timed rows or followed, not both. This sees only names
  // already in stage.timed, so readTimedRows has to run on the stage before readFollow.
  const auto& names = stage.timed.names;
  if (std::find(names.begin(), names.end(), p.name) != names.end()) return false;
  for (const FollowedParameter& earlier : stage.follow)
    if (earlier.name == p.name) return false;
  for (const JsonValue& v : t->items) {
    if (!isFinite(v)) return false;
    p.table.push_back(v.number);
  }
  for (size_t i = 0; i < by->items.size(); i += 2) {
    const JsonValue& follower = by->items[i];
    const JsonValue& depth = by->items[i + 1];
    // Only the range 0 to 3 is checked here; whether the track really has that follower is checked
    // by readFollowers.
    if (follower.kind != JsonValue::Number || !isWhole(follower.number) || follower.number < 0 ||
        follower.number > 3)
      return false;
    if (!isFinite(depth) || depth.number < -1.0 || depth.number > 1.0) return false;
    p.followerIndices.push_back(static_cast<int32_t>(follower.number));
    p.depths.push_back(depth.number);
  }
  return readBase(*b, p);
}

// A follower's members with their defaults and ranges.
struct FollowerField {
  const char* name;
  // A pointer to member lets one loop in readFollowers fill and check each field from the table
  // below.
  double Follower::*member;
  double fallback;
  double lo;
  double hi;
};
// Columns are the JSON name, the member, the default, then the lowest and highest value allowed.
// The same ranges are spelled out in the message of readFollowers, so change both together.
constexpr FollowerField kFollowerFields[] = {
    {"attack", &Follower::attack, 10.0, 0.1, 1000.0},
    {"release", &Follower::release, 150.0, 1.0, 10000.0},
    {"gain", &Follower::gain, 0.0, -48.0, 48.0},
    {"range", &Follower::range, 40.0, 6.0, 120.0},
};

// Checks each follower index the stage uses against the track's count: with two followers, 0 and 1
// pass and 2 fails.
bool followersNamed(const Stage& stage, size_t count) {
  for (const FollowedParameter& p : stage.follow)
    for (int32_t f : p.followerIndices)
      if (f < 0 || static_cast<size_t>(f) >= count) return false;
  return true;
}

}  // namespace

// Accepts an absent member, a plain number, or an object with a value and optional events. Only
// events out of time order are reported through fail; the other refusals return a bare false, so
// the caller needs a message of its own for them.
bool readAutomatedValue(const JsonValue& object, std::string_view name, AutomatedValue& value,
                        double fallback, std::string& error) {
  // Starts from a fresh value, so events from an earlier read cannot mix with the new ones.
  value = AutomatedValue{};
  const JsonValue* v = given(object, name);
  if (!v) {
    value.value = fallback;
    return true;
  }
  if (v->kind == JsonValue::Number) {
    value.value = v->number;
    return std::isfinite(v->number);
  }
  if (v->kind != JsonValue::Object) return false;
  if (!numberMember(*v, "value", value.value, fallback)) return false;
  const JsonValue* events = jsonMember(*v, "events");
  if (!events) return true;
  if (events->kind != JsonValue::Array) return false;
  double end = 0.0;
  for (const JsonValue& e : events->items) {
    AutomationEvent event;
    if (!readEvent(e, event)) return false;
    if (!value.events.empty() && event.time < end)
      return fail(error, std::string(name) + ": events out of time order");
    // A curve occupies its whole duration: one at 1.0 lasting 0.5 lets the next event start at 1.5
    // but not at 1.4. Other kinds end at their own time, so several may share one time.
    end = event.time + (event.kind == 3 ? event.duration : 0.0);
    value.events.push_back(std::move(event));
  }
  return true;
}

bool readTimedRows(const JsonValue* timed, Stage& stage, std::string& error) {
  if (!timed || timed->kind == JsonValue::Null) return true;
  const JsonValue* k = timed->kind == JsonValue::Object ? jsonMember(*timed, "k") : nullptr;
  const JsonValue* e = timed->kind == JsonValue::Object ? jsonMember(*timed, "e") : nullptr;
  if (!k || !e || k->kind != JsonValue::Array || e->kind != JsonValue::Array ||
      e->items.size() % 3 != 0)
    return fail(error, stage.processor + ": timed is { k: [names], e: [frame, slot, value, ...] }");
  const auto processor = lookupProcessor(stage);
  TimedRows& rows = stage.timed;
  // The names must be in place before the rows, since a row's slot is an index into rows.names and
  // is checked against its size.
  for (const JsonValue& name : k->items) {
    if (name.kind != JsonValue::String || !knows(processor.get(), name.text))
      return fail(error, stage.processor + " has no parameter " +
                             (name.kind == JsonValue::String ? name.text : "(not a name)") +
                             " to automate");
    rows.names.push_back(name.text);
  }
  const size_t rowCount = e->items.size() / 3;
  rows.frames.reserve(rowCount);
  rows.slots.reserve(rowCount);
  rows.values.reserve(rowCount);
  int64_t previous = 0;
  for (size_t i = 0; i < e->items.size(); i += 3) {
    const JsonValue& frame = e->items[i];
    const JsonValue& slot = e->items[i + 1];
    const JsonValue& value = e->items[i + 2];
    const bool ok = frame.kind == JsonValue::Number && slot.kind == JsonValue::Number &&
                    isFinite(value) && frame.number >= static_cast<double>(previous) &&
                    frame.number <= kMaxWhole && isWhole(slot.number) && slot.number >= 0 &&
                    slot.number < static_cast<double>(rows.names.size());
    if (!ok)
      return fail(error, stage.processor + ": a timed value is out of frame order, or names no key");
    // Frames are rounded to the nearest whole number, halves upwards, and the next row is compared
    // with the rounded frame: after 10.6, stored as 11, the next must be at least 11.
    previous = static_cast<int64_t>(std::floor(frame.number + 0.5));
    rows.frames.push_back(previous);
    rows.slots.push_back(static_cast<int32_t>(slot.number));
    rows.values.push_back(value.number);
  }
  return true;
}

// Reads the stage's followed parameters. Each accepted one is appended before the next is read,
// which is how readFollowedParameter finds a name given twice.
bool readFollow(const JsonValue* follow, Stage& stage, std::string& error) {
  if (!follow || follow->kind == JsonValue::Null) return true;
  if (follow->kind != JsonValue::Array || follow->items.size() > 64)
    return fail(error, stage.processor + ": follow is an array of up to 64 parameters");
  // One lookup processor serves the whole list, instead of one for each parameter.
  const auto processor = lookupProcessor(stage);
  for (const JsonValue& e : follow->items) {
    FollowedParameter p;
    if (!readFollowedParameter(e, processor.get(), stage, p))
      return fail(error, stage.processor +
                             ": a followed parameter is { k, t: 2 to 1,025 values, lo, hi, b, by: "
                             "[follower, depth, ...] }, once, and not automated");
    stage.follow.push_back(std::move(p));
  }
  return true;
}

// Reads the track's followers, then checks the indices used by its inserts. The inserts, with
// their stages and chains, must already be in t, or there is nothing to check the indices against.
bool readFollowers(const JsonValue& track, Track& t, const std::string& prefix,
                   std::string& error) {
  const std::string message =
      prefix +
      ": followers are up to four { attack: 0.1 to 1,000 ms, release: 1 to 10,000 ms, gain: -48 "
      "to 48 dB, range: 6 to 120 dB }, and each followed parameter names one of them";
  // Without a list the track ends up with no followers, and a parameter followed in an insert's
  // stage or chain is then refused below.
  t.followers.clear();
  if (const JsonValue* list = given(track, "followers")) {
    if (list->kind != JsonValue::Array || list->items.size() > 4) return fail(error, message);
    for (const JsonValue& e : list->items) {
      if (e.kind != JsonValue::Object) return fail(error, message);
      Follower f;
      for (const FollowerField& field : kFollowerFields)
        if (!numberIn(e, field.name, f.*field.member, field.fallback, field.lo, field.hi))
          return fail(error, message);
      t.followers.push_back(f);
    }
  }
  // This runs even when the list is absent, because the inserts may still name a follower.
  for (const Insert& insert : t.inserts) {
    if (!followersNamed(insert.stage, t.followers.size())) return fail(error, message);
    for (const Stage& s : insert.chain)
      if (!followersNamed(s, t.followers.size())) return fail(error, message);
  }
  return true;
}

}  // namespace zent::engine::graph_read
