// The tempo map.
#include "engine/graph/read_members.h"

namespace zent::engine::graph_read {
namespace {

bool readPoint(const JsonValue& e, const TempoPoint* previous, TempoPoint& p) {
  if (e.kind != JsonValue::Object) return false;
  // Zero is let through apart from the 1 to 1000 range because it means no ramp; 0.5 is refused.
  if (!numberMember(e, "to", p.to, 0.0) || !(p.to == 0.0 || (p.to >= 1.0 && p.to <= 1000.0)))
    return false;
  if (!wholeMember(e, "at", p.at, 0)) return false;
  if (!numberMember(e, "beat", p.beat, 0.0)) return false;
  // The first point must sit at frame 0 and beat 0. Each later one must pass the point before it
  // in both frame and beat, so two points on one frame are refused.
  if (previous ? (p.at <= previous->at || p.beat <= previous->beat) : (p.at != 0 || p.beat != 0.0))
    return false;
  if (!given(e, "bpm") || !numberIn(e, "bpm", p.bpm, 0.0, 1.0, 1000.0)) return false;
  return wholeIn(e, "num", p.num, 0, 1, 64) && wholeIn(e, "den", p.den, 0, 1, 64);
}

}  // namespace

bool readTempoPoints(const JsonValue& root, std::vector<TempoPoint>& tempo, std::string& error) {
  // Clearing first makes an absent list succeed with no points. After a failure part way, tempo
  // still holds the points read before the bad one.
  tempo.clear();
  const JsonValue* list = given(root, "tempo");
  if (!list) return true;
  if (list->kind != JsonValue::Array || list->items.empty() || list->items.size() > 4096)
    return fail(error,
                "tempo is a list of 1 to 4,096 points, [{ at: 0, bpm, num, den }, { at, beat, "
                "bpm, num, den }...]");
  for (const JsonValue& e : list->items) {
    TempoPoint p;
    if (!readPoint(e, tempo.empty() ? nullptr : &tempo.back(), p))
      return fail(error,
                  "a tempo point is { at: frames, beat: quarter notes, bpm: 1 to 1000, num: 1 to "
                  "64, den: 1 to 64, to: a ramp's 1 to 1000 }, the first at 0, then rising");
    tempo.push_back(p);
  }
  return true;
}

}  // namespace zent::engine::graph_read
