// Member getters and sub-readers shared by the graph description readers.
// Internal to engine/graph; callers outside use read_graph.h.
//
// Getters return false only when the member is there with a value they
// cannot take; absent and JSON null give the fallback. They write no
// message: each caller turns a false result into its own rule's message.
// Sub-readers that take a prefix write whole messages; those without one
// write messages that their caller leads in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/graph/graph.h"
#include "shared/json/json.h"

namespace zent::engine::graph_read {

inline constexpr double kMaxWhole = 9e15;
inline constexpr int32_t kMaxSampleCount = 7680000;

// Sets the message and returns false, so rules read `return fail(...)`.
bool fail(std::string& error, std::string message);

// Names the member of a wrong-kind message: each getter's result goes
// through it with the member's name, in reading order, so the first member
// that failed is known (checks chain with && and stop there).
class WrongMember {
 public:
  bool operator()(const char* name, bool ok) {
    if (!ok && wrong_ == nullptr) wrong_ = name;
    return ok;
  }
  // The message ending " (" + detail + ")" when the member's reader left a
  // detail (which names the member), else " (" + member + ")"; the message
  // alone when no member failed (the entry itself is of the wrong kind).
  std::string message(const std::string& message, const std::string& detail) const;

 private:
  const char* wrong_ = nullptr;
};

// The member's value when it is there and not a JSON null.
const JsonValue* given(const JsonValue& object, std::string_view name);
// Whether the member is there at all (a JSON null included).
bool there(const JsonValue& object, std::string_view name);

bool isWhole(double v);  // finite, integral, magnitude at most 9e15
bool isFinite(const JsonValue& v);  // a number that is finite

bool numberMember(const JsonValue& o, std::string_view name, double& out, double fallback);
bool wholeMember(const JsonValue& o, std::string_view name, int64_t& out, int64_t fallback);
bool stringMember(const JsonValue& o, std::string_view name, std::string& out,
                  std::string_view fallback);
bool boolMember(const JsonValue& o, std::string_view name, bool& out);
bool sampleCountMember(const JsonValue& o, std::string_view name, int32_t& out);

// Ranged forms: the getter, then lo <= value <= hi.
bool numberIn(const JsonValue& o, std::string_view name, double& out, double fallback, double lo,
              double hi);
bool wholeIn(const JsonValue& o, std::string_view name, int64_t& out, int64_t fallback, int64_t lo,
             int64_t hi);
bool wholeIn(const JsonValue& o, std::string_view name, int32_t& out, int32_t fallback, int64_t lo,
             int64_t hi);

// A true/false member whose absence gives `absent` and whose JSON null fails.
bool strictBool(const JsonValue& o, std::string_view name, bool& out, bool absent);

int32_t layoutChannels(std::string_view text);  // 6, 8, 12, else 0

// What the track readers need of the document read so far.
struct TrackContext {
  int version = 2;
  int32_t sources = 0;
  int32_t buses = 0;
  int32_t rate = 48000;
  int64_t frames = 0;
  int32_t listen = 0;
  double panLawExponent = 1.0;
};

// Automation (no prefix; only time order leaves a message).
bool readAutomatedValue(const JsonValue& object, std::string_view name, AutomatedValue& value,
                        double fallback, std::string& error);
bool readTimedRows(const JsonValue* timed, Stage& stage, std::string& error);
bool readFollow(const JsonValue* follow, Stage& stage, std::string& error);
bool readFollowers(const JsonValue& track, Track& t, const std::string& prefix,
                   std::string& error);

// Stages (no prefix).
bool readStage(const JsonValue& value, Stage& stage, std::string& error);
bool readStageParams(const JsonValue* params, Stage& stage, std::string& error);

// Track parts (whole messages).
bool readTrackStrip(const JsonValue& track, Track& t, int index, const std::string& prefix,
                    std::string& error, bool version5);
bool readTrackMidiLive(const JsonValue& track, Track& t, const std::string& prefix,
                       std::string& error);
bool readInstrument(const JsonValue& track, int64_t frames, int32_t sources,
                    InstrumentSettings& settings, const std::string& prefix, std::string& error,
                    double rate);
bool readTrack(const JsonValue& entry, int index, const TrackContext& context, Track& t,
               std::string& error);

// Tempo (no prefix).
bool readTempoPoints(const JsonValue& root, std::vector<TempoPoint>& tempo, std::string& error);

// Calls f(bus) for every bus the track writes: its out, its surround lanes,
// its routes and every send's bus, surround lanes and routes.
template <class F>
void forEachWrittenBus(const Track& t, F&& f) {
  if (t.out >= 0) f(t.out);
  const int32_t lanes = t.surround.bed / 2;
  if (t.surround.bus >= 0 && t.surround.bed >= 2)
    for (int32_t k = 0; k < lanes; ++k) f(t.surround.bus + k);
  for (const Route& r : t.routes)
    if (r.bus >= 0) f(r.bus);
  for (const Send& s : t.sends) {
    if (s.bus >= 0) f(s.bus);
    if (s.surround && s.bus >= 0)
      for (int32_t k = 0; k < lanes; ++k) f(s.bus + k);
    for (const Route& r : s.routes)
      if (r.bus >= 0) f(r.bus);
  }
}

}  // namespace zent::engine::graph_read
