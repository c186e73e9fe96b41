#include "engine/live/engine/midi_sync.h"

#include <algorithm>

namespace zent::engine::live {

void setUpMidiSync(MidiSyncSetup& out, const Graph& graph) {
  const SyncSettings& sync = graph.sync;
  out.clockOn = sync.on && !sync.clock.empty();
  out.timeCodeOn = sync.on && !sync.mtc.empty();
  out.frameRate = sync.rate;
  out.rate = std::max(1, graph.rate);
  out.quarterFramesPerSecond = sync.rate == 29.97 ? 119.88011988011988 : 4.0 * sync.rate;
  out.samplesPerQuarterFrame = out.rate / out.quarterFramesPerSecond;
  out.jumpThreshold = out.rate / 4;
  buildTempoMap(out.tempo, graph.tempo, graph.click.beat > 0.01 ? 60.0 / graph.click.beat : 120.0);
}

}  // namespace zent::engine::live
