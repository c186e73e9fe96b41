/*
 * Turns what live engines leave in their rings into printed lines. Automation points gather in
 * passes_ until an end entry or a hand-over prints them, while transport and MIDI reports are
 * printed as they are popped, a transport report after the loop wraps that come before its frame.
 * The public methods take mutex_ and then go through printLocked, which relies on it being held.
 * retire has to be the last call for an engine, since a later one would start new wrap state for
 * it.
 */
#include "engine/live/session/transport_printer.h"

#include <algorithm>
#include <map>
#include <set>

#include "engine/foundations/output/output.h"
#include "engine/live/engine/live_engine.h"
#include "engine/live/session/event_lines.h"

namespace zent::engine::live {

// A track with an id is matched by id and lane wherever it now sits, so a pass opened at track 3
// is found again at track 5; one without an id is matched by index and lane. The reference lasts
// only until a later call appends to passes_.
TransportPrinter::Pass& TransportPrinter::findPass(int32_t track, int32_t lane, const std::string& id) {
  for (Pass& pass : passes_) {
    if (pass.lane == lane && pass.id == id && (!id.empty() || pass.track == track)) return pass;
  }
  passes_.push_back(Pass{track, lane, id, {}});
  return passes_.back();
}

// The emptied entry stays in passes_ for reuse, and an end entry that finds no points prints
// nothing.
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
      // The track may have moved since the pass was opened, and the printed line carries this
      // index.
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

// State is looked up by the engine's address, so an engine must be retired before another can be
// built at the same address. The unique_ptr keeps references valid when the vector grows.
TransportWraps& TransportPrinter::wrapsOf(const LiveEngine& engine) {
  for (const std::unique_ptr<TransportWraps>& w : wraps_) {
    if (w->engine() == &engine) return *w;
  }
  wraps_.push_back(std::make_unique<TransportWraps>(engine));
  return *wraps_.back();
}

void TransportPrinter::printLocked(LiveEngine& engine, int32_t trackCount, const TransportReader* published,
                                   bool stopped) {
  TransportWraps& wraps = wrapsOf(engine);
  // The block count first: every report of the blocks it counts is in the
  // ring by then.
  const int64_t done = engine.blocksDone.load(std::memory_order_acquire);
  const bool heard = engine.heard.load(std::memory_order_acquire);
  wraps.beginCall(done, heard);
  // A copy of the published transport, read between two block counts.
  auto offerCopy = [&] {
    if (published == nullptr || !*published || !heard) return;
    TransportPlan plan;
    const int64_t before = engine.blocksDone.load(std::memory_order_acquire);
    const bool read = (*published)(plan);
    const int64_t after = engine.blocksDone.load(std::memory_order_acquire);
    if (read) wraps.offer(plan, before, after);
  };
  const TransportWraps::Emit wrapLine = [](int64_t frame, int64_t position) {
    printLine(engineEventLine(MidiReport{-1, 0, frame, position, 1, 0}, std::string()));
  };
  drainAutomation(engine, trackCount);
  MidiReport report;
  static const std::string unnamed;
  const std::vector<std::string>& names = engine.midiAddressNames;
  while (engine.takeReport(report)) {
    // A negative track marks a transport report. Its earlier wraps go out first, so the lines stay
    // in frame order.
    if (report.track < 0) wraps.report(report.frame, report.position, report.playing != 0, wrapLine);
    const bool named = report.track >= 0 && static_cast<size_t>(report.track) < names.size();
    printLine(engineEventLine(report, named ? names[static_cast<size_t>(report.track)] : unnamed));
  }
  wraps.settle(stopped, wrapLine);
  // Offered after settle, so while the device runs the copy is checked in a later call, against
  // reports drained by then.
  offerCopy();
  // Once the device has stopped, every report is in and the copy is of the
  // last block: it is checked at once.
  if (stopped) wraps.settle(stopped, wrapLine);
}

void TransportPrinter::printEvents(LiveEngine& engine, int32_t trackCount, const TransportReader* published,
                                   bool stopped) {
  std::lock_guard<std::mutex> lock(mutex_);
  printLocked(engine, trackCount, published, stopped);
}

void TransportPrinter::retire(LiveEngine& engine, int32_t trackCount) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Passes still open are kept, as the next engine may continue them.
  printLocked(engine, trackCount, nullptr, false);
  wraps_.erase(std::remove_if(wraps_.begin(), wraps_.end(),
                              [&engine](const std::unique_ptr<TransportWraps>& w) { return w->engine() == &engine; }),
               wraps_.end());
}

void TransportPrinter::handOver(LiveEngine& previous, LiveEngine& next, int32_t trackCount) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Must come before the drain, or wraps past the block where the next engine took over could be
  // printed.
  wrapsOf(previous).endAt(next.heardFrom);
  printLocked(previous, trackCount, nullptr, false);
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
    // A pass is closed only when the value grew: 4 before and 5 now prints it, 4 and 4 leaves it
    // open. The -1 of an index whose earlier track had an id is skipped here too.
    if (old < 0 || next.trackPlanValue(t) <= old) continue;
    // No early exit, because one track can have open passes on several lanes.
    for (Pass& pass : passes_) {
      if (pass.id == id && (!id.empty() || pass.track == t)) printPass(pass);
    }
  }
}

}  // namespace zent::engine::live
