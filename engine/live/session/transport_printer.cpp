#include "engine/live/session/transport_printer.h"

#include <map>
#include <set>

#include "engine/foundations/output/output.h"
#include "engine/live/engine/live_engine.h"
#include "engine/live/session/event_lines.h"

namespace zent::engine::live {

TransportPrinter::Pass& TransportPrinter::findPass(int32_t track, int32_t lane, const std::string& id) {
  for (Pass& pass : passes_) {
    if (pass.lane == lane && pass.id == id && (!id.empty() || pass.track == track)) return pass;
  }
  passes_.push_back(Pass{track, lane, id, {}});
  return passes_.back();
}

void TransportPrinter::printPass(Pass& pass) {
  if (!pass.points.empty()) {
    zent::AutomationEvent event;
    event.track = pass.track;
    event.lane = pass.lane;
    event.id = pass.id;
    event.points = pass.points;
    printLine(automationEventJson(event));
  }
  pass.points.clear();
}

void TransportPrinter::drainAutomation(LiveEngine& engine, int32_t trackCount) {
  std::set<std::string> seen;
  for (int32_t t = 0; t < trackCount; ++t) {
    AutomationState* state = engine.trackState(t);
    if (!state) continue;
    const std::string id = engine.trackId(t);
    const bool duplicate = !id.empty() && !seen.insert(id).second;
    AutomationPoint entry;  // the engine's: a point or the end of a pass
    while (state->events.pop(entry)) {
      Pass& pass = findPass(t, entry.lane, id);
      pass.track = t;
      if (entry.kind == 0) {
        pass.points.push_back(zent::AutomationPoint{entry.time, entry.value});
      } else if (duplicate) {
        pass.points.clear();  // the first track of that id prints it
      } else {
        printPass(pass);
      }
    }
  }
}

void TransportPrinter::printEvents(LiveEngine& engine, int32_t trackCount) {
  std::lock_guard<std::mutex> lock(mutex_);
  drainAutomation(engine, trackCount);
  MidiReport report;
  static const std::string unnamed;
  const std::vector<std::string>& names = engine.midiAddressNames;
  while (engine.takeReport(report)) {
    const bool named = report.track >= 0 && static_cast<size_t>(report.track) < names.size();
    printLine(engineEventLine(report, named ? names[static_cast<size_t>(report.track)] : unnamed));
  }
}

void TransportPrinter::handOver(LiveEngine& previous, LiveEngine& next, int32_t trackCount) {
  printEvents(previous, trackCount);
  std::lock_guard<std::mutex> lock(mutex_);
  // The previous engine's timing values: by id, the first track with it
  // winning, and by index for tracks without one (-1 for those with one).
  std::map<std::string, int64_t> byId;
  std::vector<int64_t> byIndex;
  for (int32_t t = 0; previous.trackState(t); ++t) {
    const std::string id = previous.trackId(t);
    if (!id.empty()) byId.emplace(id, previous.trackPlanValue(t));
    byIndex.push_back(id.empty() ? previous.trackPlanValue(t) : -1);
  }
  std::set<std::string> seen;
  for (int32_t t = 0; next.trackState(t); ++t) {
    const std::string id = next.trackId(t);
    int64_t old = -1;
    if (!id.empty()) {
      if (!seen.insert(id).second) continue;
      const auto found = byId.find(id);
      if (found == byId.end()) continue;
      old = found->second;
    } else {
      if (static_cast<size_t>(t) >= byIndex.size()) continue;
      old = byIndex[static_cast<size_t>(t)];
    }
    if (old < 0 || next.trackPlanValue(t) <= old) continue;
    for (Pass& pass : passes_) {
      if (pass.id == id && (!id.empty() || pass.track == t)) printPass(pass);
    }
  }
}

}  // namespace zent::engine::live
