// One track object: head, routing, clips, slots, sends, routes, surround.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/graph/read_members.h"

namespace zent::engine::graph_read {
namespace {

constexpr double kMaxClipFrame = 1099511627776.0;  // 2^40

// Returns the name's position in kSides, or -1 for an unknown name, which clips() and slots()
// refuse. The position is what a Clip or Slot stores, so reordering the list changes the stored
// meaning.
int32_t clipSide(std::string_view s) {
  static constexpr std::string_view kSides[] = {"both", "sum", "left", "right"};
  for (int32_t k = 0; k < 4; ++k)
    if (s == kSides[k]) return k;
  return -1;
}

// The message with the automated value's detail, when it left one.
std::string withDetail(const std::string& message, const std::string& detail) {
  return detail.empty() ? message : message + " (" + detail + ")";
}

struct AutomatedField {
  const char* name;
  AutomatedValue Track::*member;
  double fallback;
};
constexpr AutomatedField kHeadValues[] = {
    {"vca", &Track::vca, 1.0},
    {"fader", &Track::fader, 1.0},
    {"pan", &Track::pan, 0.0},
    {"muteGain", &Track::muteGain, 1.0},
};

struct SurroundField {
  const char* name;
  AutomatedValue Surround::*member;
  double fallback;
};
constexpr SurroundField kSurroundValues[] = {
    {"x", &Surround::x, 0.0},         {"y", &Surround::y, 1.0},
    {"z", &Surround::z, 0.0},         {"width", &Surround::width, 1.0},
    {"centre", &Surround::centre, 1.0}, {"lfe", &Surround::lfe, 0.0},
};

// A bus number member: absent or null is -1, else whole within 9e15.
bool busMember(const JsonValue& o, std::string_view name, int64_t& bus) {
  return wholeMember(o, name, bus, -1);
}

// Reads the routes of a track or a send. Absent or null succeeds with no routes, but a given list
// must hold 1 to 16, so an empty array fails. On failure routes may keep the entries read before
// the bad one.
bool readRoutes(const JsonValue* to, int32_t buses, std::vector<Route>& routes) {
  routes.clear();
  if (!to || to->kind == JsonValue::Null) return true;
  if (to->kind != JsonValue::Array || to->items.empty() || to->items.size() > 16) return false;
  for (const JsonValue& e : to->items) {
    int64_t bus = -1;
    if (e.kind != JsonValue::Object || !busMember(e, "bus", bus) || bus < 0 || bus >= buses)
      return false;
    const JsonValue* gains = given(e, "gains");
    if (!gains || gains->kind != JsonValue::Array || gains->items.size() != 4) return false;
    Route route;
    route.bus = static_cast<int32_t>(bus);
    for (size_t k = 0; k < 4; ++k) {
      const JsonValue& g = gains->items[k];
      if (!isFinite(g) || std::fabs(g.number) > 16.0) return false;
      route.gains[k] = g.number;
    }
    routes.push_back(route);
  }
  return true;
}

// Leaves s as it was and succeeds when the track has no surround. Failures return a plain false;
// outputs() supplies the sentence and appends any detail left in error.
bool readSurround(const JsonValue& track, int32_t buses, Surround& s, std::string& error) {
  const JsonValue* v = given(track, "surround");
  if (!v) return true;
  std::string bed;
  int64_t bus = -1;
  if (v->kind != JsonValue::Object || !stringMember(*v, "bed", bed, "")) return false;
  const int32_t channels = layoutChannels(bed);
  if (channels == 0 || !busMember(*v, "bus", bus)) return false;
  // The bed takes channels / 2 buses in a row from bus: 6 channels on 8 buses can start at bus 5
  // at the latest, as 5 + 3 = 8. A bus of -1 gives the panner no lanes.
  if (!(bus == -1 || (bus >= 0 && bus + channels / 2 <= buses))) return false;
  s.bed = channels;
  s.bus = static_cast<int32_t>(bus);
  for (const SurroundField& f : kSurroundValues)
    if (!readAutomatedValue(*v, f.name, s.*f.member, f.fallback, error)) return false;
  return true;
}

// Reads one track in steps that write straight into the Track, each returning false once it has
// failed with a message in error_. It holds references, so the entry, context, track and error
// string must outlive it.
class TrackReader {
 public:
  TrackReader(const JsonValue& entry, int index, const TrackContext& c, Track& t,
              std::string& error)
      : o_(entry), index_(index), c_(c), t_(t), error_(error),
        prefix_("track " + std::to_string(index)) {}

  bool read() {
    // An old text in error_ would show up as the detail of a new message, so it is emptied first.
    error_.clear();
    // The order matters: outputs() checks the sends already read against the surround panner,
    // strip() checks their pickoffs against the inserts, and inputs(), outputs() and instrument()
    // use the format and law set by head(). The first failure stops the chain.
    return head() && inputs() && clips() && slots() && sends() && outputs() &&
           readTrackMidiLive(o_, t_, prefix_, error_) && strip() && instrument();
  }

 private:
  bool rule(bool ok, const char* sentence) { return ok || fail(error_, prefix_ + ": " + sentence); }
  // For steps whose readers may leave a detail in error_. withDetail copies that text into the new
  // message before fail is handed error_ to write to.
  bool ruleWithDetail(bool ok, const std::string& message) {
    return ok || fail(error_, withDetail(message, error_));
  }

  bool head() {
    std::string format, law;
    int64_t out = -1;
    WrongMember wrong;
    bool ok = o_.kind == JsonValue::Object && wrong("format", stringMember(o_, "format", format, "stereo")) &&
              wrong("law", stringMember(o_, "law", law, "stereo")) && wrong("out", wholeMember(o_, "out", out, -1)) &&
              wrong("audible", numberMember(o_, "audible", t_.audible, 1.0));
    for (const AutomatedField& f : kHeadValues)
      ok = ok && wrong(f.name, readAutomatedValue(o_, f.name, t_.*f.member, f.fallback, error_));
    if (!ok) return fail(error_, wrong.message(prefix_ + " has a value of the wrong kind", error_));
    if (!rule((format == "mono" || format == "stereo") && (law == "mono" || law == "stereo"),
              "format and law are mono or stereo"))
      return false;
    t_.monoFormat = format == "mono";
    t_.monoLaw = law == "mono";
    t_.panLawExponent = c_.panLawExponent;
    t_.listen = c_.listen;
    if (!rule(numberMember(o_, "listening", t_.listening, 0.0) &&
                  (t_.listening == 0.0 || t_.listening == 1.0) &&
                  sampleCountMember(o_, "listenDelay", t_.listenDelay),
              "listening is 0 or 1, listenDelay a number of samples"))
      return false;
    if (!rule(numberMember(o_, "meterPre", t_.meterPre, 0.0) &&
                  (t_.meterPre == 0.0 || t_.meterPre == 1.0),
              "meterPre is 0 or 1"))
      return false;
    // Giving pans is what marks the track as widened. Without them the two pans are set to the
    // outer sides, -1 and 1.
    if (const JsonValue* pans = given(o_, "pans")) {
      const bool read = pans->kind == JsonValue::Object &&
                        readAutomatedValue(*pans, "left", t_.panLeft, -1.0, error_) &&
                        readAutomatedValue(*pans, "right", t_.panRight, 1.0, error_);
      if (!ruleWithDetail(read, prefix_ + ": pans is { left, right }, each a param")) return false;
      t_.widened = true;
    } else {
      t_.panLeft = AutomatedValue(-1.0);
      t_.panRight = AutomatedValue(1.0);
    }
    // Refuses a mono format with a stereo law unless pans were given, so this check has to follow
    // the reading of pans.
    if (!rule(!(t_.monoFormat && !t_.monoLaw && !t_.widened),
              "a mono track's panner takes one channel (law mono)"))
      return false;
    if (!rule(out >= -1 && out < c_.buses, "out names no bus")) return false;
    // One day of frames, the upper limit for narrow. At a rate of 48,000 this is 4,147,200,000,
    // past the int32_t range, hence the LL. The fallback -1 is inside the accepted range and
    // stands for no frame.
    const int64_t day = 86400LL * c_.rate;
    if (!rule(wholeIn(o_, "narrow", t_.narrow, -1, -1, day), "narrow is a frame of the render"))
      return false;
    t_.out = static_cast<int32_t>(out);
    if (!rule(boolMember(o_, "hwMono", t_.hwMono) &&
                  numberIn(o_, "hwClick", t_.hwClick, 1.0, 0.0, 4.0) &&
                  boolMember(o_, "talkback", t_.talkback),
              "hwMono and talkback are true or false, hwClick a gain from 0 to 4"))
      return false;
    // The highest device output is 63. A pair starting at 62 uses 62 and 63, while a single output
    // may be 63 itself; hwMono must therefore be read first.
    const int64_t top = t_.hwMono ? 63 : 62;
    int64_t hw = -1;
    if (!wholeMember(o_, "hw", hw, -1) || !(hw == -1 || (hw >= 2 && hw <= top)))
      return fail(error_, prefix_ +
                              (t_.hwMono ? ": hw is a device output past the first two (2 to "
                                         : ": hw is the first of a pair of device outputs past "
                                           "the first two (2 to ") +
                              std::to_string(top) + ")");
    t_.hw = static_cast<int32_t>(hw);
    return true;
  }

  bool inputs() {
    if (const JsonValue* list = jsonMember(o_, "inputs")) {
      if (!rule(list->kind == JsonValue::Array, "inputs must be an array of buses")) return false;
      for (const JsonValue& e : list->items) {
        if (!rule(e.kind == JsonValue::Number && isWhole(e.number) && e.number >= 0 &&
                      e.number < c_.buses,
                  "an input names no bus"))
          return false;
        t_.inputs.push_back(static_cast<int32_t>(e.number));
      }
    }
    if (!rule(!(!t_.inputs.empty() && t_.monoLaw && !t_.monoFormat),
              "a stereo track with bus inputs pans stereo"))
      return false;
    // Every input gets side 0 first, which keeps inputSides as long as inputs when the description
    // gives no sides.
    t_.inputSides.assign(t_.inputs.size(), 0);
    const JsonValue* sides = given(o_, "inputSides");
    if (!sides) return true;
    if (!rule(sides->kind == JsonValue::Array && sides->items.size() == t_.inputs.size(),
              "inputSides names a side for each input"))
      return false;
    for (size_t k = 0; k < sides->items.size(); ++k) {
      const JsonValue& e = sides->items[k];
      const std::string_view s = e.kind == JsonValue::String ? std::string_view(e.text) : "";
      const bool oneSide = s == "left" || s == "right";
      if (!rule(e.kind == JsonValue::String && (s == "both" || (oneSide && t_.monoFormat)),
                "an input's side is both, left or right (one side for a mono strip only)"))
        return false;
      // The codes are 0 both, 1 left and 2 right, unlike clipSide, where left is 2 and right is 3.
      t_.inputSides[k] = s == "left" ? 1 : s == "right" ? 2 : 0;
    }
    return true;
  }

  bool clips() {
    const JsonValue* list = jsonMember(o_, "clips");
    if (!list) return true;
    if (!rule(list->kind == JsonValue::Array, "clips must be an array")) return false;
    for (const JsonValue& e : list->items) {
      Clip clip;
      int64_t source = 0;
      std::string side;
      WrongMember wrong;
      const bool kinds = e.kind == JsonValue::Object && wrong("source", wholeMember(e, "source", source, 0)) &&
                         wrong("at", wholeMember(e, "at", clip.at, 0)) &&
                         wrong("from", wholeMember(e, "from", clip.from, 0)) &&
                         wrong("length", wholeMember(e, "length", clip.length, 0)) &&
                         wrong("side", stringMember(e, "side", side, "both")) &&
                         wrong("gain", readAutomatedValue(e, "gain", clip.gain, 1.0, error_));
      if (!kinds) return fail(error_, wrong.message(prefix_ + ": a clip has a value of the wrong kind", error_));
      // Each of at, from and length is held to 2^40 on its own, so the sum of two of them is at
      // most 2^41 and cannot overflow an int64_t.
      const auto frameOk = [](int64_t v) { return v >= 0 && v <= static_cast<int64_t>(kMaxClipFrame); };
      if (!rule(source >= 0 && source < c_.sources && frameOk(clip.at) && frameOk(clip.from) &&
                    frameOk(clip.length),
                "a clip names no source, or starts before 0"))
        return false;
      clip.source = static_cast<int32_t>(source);
      clip.side = clipSide(side);
      if (!rule(clip.side >= 0, "a clip's side is both, sum, left or right")) return false;
      if (!rule(numberIn(e, "speed", clip.speed, 0.0, 0.0, 1024.0) &&
                    numberIn(e, "index", clip.index, 0.0, 0.0, kMaxClipFrame),
                "a clip's speed is from 0 to 1024 and its index from 0"))
        return false;
      t_.clips.push_back(std::move(clip));
    }
    return true;
  }

  bool slots() {
    const JsonValue* list = given(o_, "slots");
    if (!list) return true;
    if (!rule(list->kind == JsonValue::Array && list->items.size() <= 256,
              "slots must be an array of up to 256"))
      return false;
    for (const JsonValue& e : list->items) {
      Slot slot;
      std::string side;
      const bool ok = e.kind == JsonValue::Object && stringMember(e, "id", slot.id, "") &&
                      !slot.id.empty() && slot.id.size() <= 200 &&
                      wholeIn(e, "source", slot.source, -1, 0, c_.sources - 1) &&
                      stringMember(e, "side", side, "both") && clipSide(side) >= 0;
      if (!rule(ok, "a slot is { id, source: one of the sources, side: both, sum, left or right }"))
        return false;
      slot.side = clipSide(side);
      t_.slots.push_back(std::move(slot));
    }
    return true;
  }

  // Checks one send and appends it to t_.sends only after the rules here hold. The rules about the
  // surround panner and the insert count wait for outputs() and strip(), where those are known.
  bool send(const JsonValue& e) {
    Send s;
    int64_t bus = -1;
    WrongMember wrong;
    // Before version 3 a delay in the description is skipped unread, so the send keeps its default
    // and a wrong kind there is no error.
    const bool kinds = e.kind == JsonValue::Object && wrong("bus", wholeMember(e, "bus", bus, -1)) &&
                       wrong("level", readAutomatedValue(e, "level", s.level, 1.0, error_)) &&
                       wrong("pan", numberMember(e, "pan", s.pan, 0.0)) && wrong("pre", boolMember(e, "pre", s.pre)) &&
                       (c_.version < 3 || wrong("delay", sampleCountMember(e, "delay", s.delay)));
    if (!kinds) return fail(error_, wrong.message(prefix_ + ": a send has a value of the wrong kind", error_));
    const JsonValue* tap = jsonMember(e, "tap");
    if (!rule(!tap || (tap->kind == JsonValue::String && tap->text == "fader"),
              "a send's tap is \"fader\" or absent"))
      return false;
    if (!rule(boolMember(e, "follow", s.follow), "a send's follow is true or false")) return false;
    // Pre wins over tap: a pre send with a fader tap is accepted but gets no tap. It also loses
    // follow on the next line, so pre has to be read before both.
    s.faderTap = tap && !s.pre;
    if (s.pre) s.follow = false;
    if (!rule(numberIn(e, "halo", s.halo, 0.0, 0.0, 1.0), "a send's halo is a number from 0 to 1"))
      return false;
    // The start value -2 marks a send without a pickoff. Writing -2 out in the description is
    // refused, because a given pickoff must be -1 or more.
    int64_t pickoff = -2;
    const bool pickoffOk = wholeMember(e, "pickoff", pickoff, -2) &&
                           (!there(e, "pickoff") || (c_.version >= 3 && pickoff >= -1 && s.pre));
    if (!rule(pickoffOk,
              "a send's pickoff is -1 (the head) or the inserts before it (0 or more), on a pre "
              "send with stages"))
      return false;
    // Above any insert count, so the later pickoff rule refuses it.
    s.pickoff = static_cast<int32_t>(std::min<int64_t>(pickoff, INT32_MAX));
    if (!rule(boolMember(e, "surround", s.surround) && readRoutes(given(e, "to"), c_.buses, s.routes),
              "a send's surround is true or false, and its to a list of { bus, gains: four "
              "numbers }"))
      return false;
    const bool routed = !s.routes.empty();
    // A send has either routes or one bus. With routes the bus must stay -1 and surround must be
    // off; without them the bus must exist, so leaving out both is refused.
    if (!rule((routed ? bus == -1 : (bus >= 0 && bus < c_.buses)) && std::fabs(s.pan) <= 1.0 &&
                  !(routed && s.surround),
              "a send names no bus (or -1 with its routes), or its pan is outside -1 to 1"))
      return false;
    s.bus = static_cast<int32_t>(bus);
    s.panLawExponent = c_.panLawExponent;
    t_.sends.push_back(std::move(s));
    return true;
  }

  bool sends() {
    const JsonValue* list = jsonMember(o_, "sends");
    if (!list) return true;
    if (!rule(list->kind == JsonValue::Array, "sends must be an array")) return false;
    for (const JsonValue& e : list->items)
      if (!send(e)) return false;
    return true;
  }

  // Surround panner, routes, bed lanes and surround sends.
  bool outputs() {
    const bool ok = readSurround(o_, c_.buses, t_.surround, error_) &&
                    readRoutes(given(o_, "to"), c_.buses, t_.routes);
    if (!ruleWithDetail(ok, prefix_ +
                                ": surround is { bed: 5.1, 7.1 or 7.1.4, bus: its first lane or "
                                "-1, x, y, z, width, centre, lfe }, and to a list of { bus, "
                                "gains: four numbers }"))
      return false;
    const Surround& s = t_.surround;
    // A bed whose bus is -1 has a panner but no lanes of its own, so the track may still use out
    // or hw, and its surround sends can still use the panner.
    const bool lanes = s.bed > 0 && s.bus >= 0;
    // With lanes or routes, out and hw must both be -1, and lanes and routes exclude each other.
    if (!rule(!(lanes || !t_.routes.empty()) ||
                  (t_.out == -1 && t_.hw == -1 && !(lanes && !t_.routes.empty())),
              "an output into a bed's lanes goes there alone (out -1, no hw, surround or to)"))
      return false;
    if (!rule(s.bed == 0 || (!t_.widened && t_.monoFormat == t_.monoLaw),
              "the surround panner takes a mono or a stereo strip as it is (no widened pair)"))
      return false;
    // The send needs bed / 2 buses from its own bus, as the track's lanes do. send() could check
    // only the first of them, since the surround settings are read after the sends.
    for (const Send& send : t_.sends)
      if (send.surround &&
          !rule(s.bed > 0 && send.bus + s.bed / 2 <= c_.buses,
                "a send by the surround panner needs the track's panner, and the bed's lanes"))
        return false;
    return true;
  }

  bool strip() {
    if (c_.version >= 3 && !readTrackStrip(o_, t_, index_, prefix_, error_, c_.version >= 5))
      return false;
    // A pickoff may equal the insert count: with 3 inserts, 3 passes and 4 fails. The cast keeps
    // the comparison signed; against an unsigned size, -1 and -2 would turn into huge numbers and
    // be refused.
    for (const Send& s : t_.sends)
      if (!rule(s.pickoff <= static_cast<int64_t>(t_.inserts.size()),
                "a send's pickoff is after more inserts than the track has"))
        return false;
    return true;
  }

  bool instrument() {
    if (c_.version < 4) return true;
    if (!readInstrument(o_, c_.frames, c_.sources, t_.instrument, prefix_, error_, c_.rate))
      return false;
    const InstrumentSettings& in = t_.instrument;
    // The empty test must come before front(). The placed flag is taken from the first voice
    // alone, and a placed instrument needs both format and law to be stereo.
    const bool placed = in.present && !in.voices.empty() && in.voices.front().placed;
    return rule(!placed || (!t_.monoFormat && !t_.monoLaw), "placed voices need a stereo head");
  }

  const JsonValue& o_;
  const int index_;
  const TrackContext& c_;
  Track& t_;
  std::string& error_;
  const std::string prefix_;
};

}  // namespace

// Fills t from one track object. Inputs, clips, slots and sends are appended without clearing, so
// t should be a fresh Track. After a failure t keeps whatever was read before it.
bool readTrack(const JsonValue& entry, int index, const TrackContext& context, Track& t,
               std::string& error) {
  return TrackReader(entry, index, context, t, error).read();
}

}  // namespace zent::engine::graph_read
