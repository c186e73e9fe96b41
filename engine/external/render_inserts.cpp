/*
 * Sets up the third-party plug-ins of an offline render and decides whether their part in it can
 * be accepted. A RenderInserts made from the graph owns one ExternalInsert per plug-in and lists
 * them by track; its lane names go out as JSON, and the wait then holds until a host has attached
 * to each lane. That wait must come before the final report, since it takes the silence count the
 * report compares with. The checks stop at the first fault and leave it in the shared problem
 * record, from which the closing JSON line is written.
 */
#include "engine/external/render_inserts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "engine/foundations/output/output.h"
#include "engine/foundations/output/stop_signals.h"
#include "shared/json/json_write.h"

namespace zent::engine {
namespace {

// The smallest power of two not below n: 9 gives 16, 16 stays 16, and 0 or 1 gives 1.
uint32_t nextPowerOfTwo(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return static_cast<uint32_t>(p);
}

// The wait as the messages give it: rounded to tenths, written as a JSON number.
std::string waitText(double seconds) { return jsonNumber(std::round(seconds * 10.0) / 10.0); }

// Always returns false, so a check can record and fail in one statement. detail is the end of a
// sentence: "missed 3 chunks" becomes "the third-party plug-in of instance 7 missed 3 chunks". A
// latency of -1 means there is none to report.
bool recordProblem(RenderInserts& inserts, const RenderInsertEntry& entry, const std::string& reason,
                   const std::string& detail, std::string& error, int32_t latency) {
  inserts.problem = {reason, entry.instance, latency, detail};
  error = "the third-party plug-in of instance " + std::to_string(entry.instance) + " " + detail;
  return false;
}

// The insert's latency includes the bridge, while the plan holds the plug-in's share alone: 640
// frames with a bridge of 128 leave 512 to compare.
int32_t pluginLatency(const RenderInsertEntry& e) { return e.insert->latency() - e.insert->bridgeFrames(); }

}  // namespace

// Inserts go from last to first, an order the vector does not promise by itself. This body runs
// before any member is destroyed, so the abort flag they point to is still there.
RenderInserts::~RenderInserts() {
  while (!entries.empty()) entries.pop_back();
}

bool renderHasExternalInserts(const Graph& graph) {
  for (const Track& track : graph.tracks) {
    for (const Insert& insert : track.inserts) {
      if (insert.outboard) return true;
    }
  }
  return false;
}

std::unique_ptr<RenderInserts> prepareRenderInserts(const Graph& graph, std::string& error, double hostWaitSeconds) {
  auto r = std::make_unique<RenderInserts>();
  // NaN, infinity, zero and negative waits become 20 s, which also keeps them out of the
  // conversion to whole nanoseconds below.
  r->waitSeconds = std::isfinite(hostWaitSeconds) && hostWaitSeconds > 0.0 ? hostWaitSeconds : 20.0;
  r->trackInserts.resize(graph.tracks.size());
  std::set<int64_t> seen;
  for (size_t t = 0; t < graph.tracks.size(); ++t) {
    for (const Insert& insert : graph.tracks[t].inserts) {
      if (!insert.outboard) continue;
      if (insert.hardware) {
        error = "a hardware insert plays live only, never in a render";
        return nullptr;
      }
      const PluginInsert& plugin = insert.plugin;
      // One set serves all tracks, because the JSON and the messages tell inserts apart by
      // instance alone.
      if (!seen.insert(plugin.instance).second) {
        error = "instance " + std::to_string(plugin.instance) + " is named by two third-party inserts of the render";
        return nullptr;
      }
      // Frame positions and lengths below are scaled by this factor: at 2, a note at frame 480 is
      // placed at 960. Values under 1 count as 1.
      const int32_t os = std::max(insert.oversample, 1);
      live::BridgeOptions o;
      o.mode = live::kOffline;
      o.bridgeLatency = plugin.bridge * os;
      o.minWaitNs = o.spinNs = o.marginNs = -1;
      o.extraSpinNs = 0;
      o.timeLimitNs = static_cast<int64_t>(r->waitSeconds * 1e9);
      // The flag lives in the heap object that r owns, so its address stays good when r is
      // returned.
      o.abortFlag = &r->abort;
      // Counted in chunks of 128 frames plus 8 spare, then rounded up: a bridge of 1024 gives 16
      // slots, 1152 gives 17 and so 32, with 256 as the ceiling. Oversampling scales bridge and
      // chunk alike, so it does not enter.
      o.slots = static_cast<int32_t>(std::min<uint32_t>(nextPowerOfTwo(static_cast<uint64_t>(plugin.bridge / 128 + 8)), 256));
      o.eventsPerChunk = 512;
      o.maxPluginLatency = 32768;
      std::unique_ptr<live::ExternalInsert> x = live::ExternalInsert::make(o, 128 * os, error);
      if (x == nullptr) return nullptr;
      x->declaredLatency.store(plugin.latency, std::memory_order_relaxed);
      x->songStart = std::isfinite(graph.songStart) && graph.songStart >= 0.0 ? graph.songStart : 0.0;
      x->bypass = plugin.bypass ? 1 : 0;
      std::vector<live::ExternalAutomationPoint> points;
      for (const PluginRow& row : plugin.rows) points.push_back({row.frame * os, row.id, row.value});
      live::setAutomation(x->ownAutomation, points);
      std::vector<live::ClipNote> notes;
      for (const PluginNote& n : plugin.notes) notes.push_back({n.frame * os, n.length * os, n.key, n.velocity, 0});
      live::setNotes(x->ownAutomation, notes);
      r->trackInserts[t].push_back(x.get());
      // Braces evaluate from left to right, so bridgeFrames() is read before x is moved away. The
      // raw pointer stored above stays valid for as long as this entry owns the insert.
      r->entries.push_back({plugin.instance, x->bridgeFrames(), plugin.latency, 0, std::move(x)});
    }
  }
  return r;
}

std::string renderInsertsJson(const RenderInserts& inserts) {
  std::string out = "[";
  for (size_t i = 0; i < inserts.entries.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"instance\":" + std::to_string(inserts.entries[i].instance) +
           ",\"lane\":" + jsonQuote(inserts.entries[i].insert->lane().name()) + "}";
  }
  return out + "]";
}

bool waitForLaneAttach(RenderInserts& inserts, std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(inserts.waitSeconds);
  for (;;) {
    const RenderInsertEntry* waiting = nullptr;
    // The pass goes on after finding an insert that still waits, so lanes already attached are
    // unlinked without delay. The deadline is one for all inserts, and the first one waiting is
    // named.
    for (RenderInsertEntry& e : inserts.entries) {
      e.insert->unlinkLaneOnceAttached();
      if (waiting == nullptr && !e.insert->attached()) waiting = &e;
    }
    if (waiting == nullptr) break;
    // No host comes for a render whose reader has gone: it stops as by a
    // signal, its lanes removed (stop_signals.h).
    if (outputReaderGone()) stopForClosedReader();
    if (std::chrono::steady_clock::now() >= deadline) {
      return recordProblem(inserts, *waiting, "plugin",
                           "did not take Doru Vivido's audio lane within " + waitText(inserts.waitSeconds) + " s",
                           error, -1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (RenderInsertEntry& e : inserts.entries) {
    // A host may attach between the unlink call and the attached() test of the last pass; this
    // call catches that lane.
    e.insert->unlinkLaneOnceAttached();
    e.silentBaseline = live::laneWord(e.insert->lane().header().silentChunks).load(std::memory_order_acquire);
  }
  return true;
}

bool checkRenderLatency(RenderInserts& inserts, std::string& error) {
  for (const RenderInsertEntry& e : inserts.entries) {
    const int32_t latency = pluginLatency(e);
    // The match must be exact, as a plug-in that is early is as misplaced as one that is late.
    if (latency != e.plannedLatency) {
      return recordProblem(inserts, e, "latency",
                           "is " + std::to_string(latency) + " frames late, not the " +
                               std::to_string(e.plannedLatency) + " the render was planned with",
                           error, latency);
    }
  }
  return true;
}

// A plug-in that stopped or failed is named as such before its counts are looked at, so the
// message gives the broader cause.
bool reportRenderInserts(RenderInserts& inserts, std::string& error) {
  for (const RenderInsertEntry& e : inserts.entries) {
    const live::ExternalInsertStats s = e.insert->stats();
    if (e.insert->dead.load(std::memory_order_relaxed) != 0) {
      return recordProblem(inserts, e, "plugin", "stopped during the render", error, -1);
    }
    if (s.state == live::kExternalFailed) {
      return recordProblem(inserts, e, "plugin", "did not answer for " + waitText(inserts.waitSeconds) + " s", error,
                           -1);
    }
    const int32_t latency = pluginLatency(e);
    if (latency != e.plannedLatency) {
      return recordProblem(inserts, e, "plugin",
                           "changed its latency during the render from " + std::to_string(e.plannedLatency) +
                               " to " + std::to_string(latency) + " frames",
                           error, latency);
    }
    // Only a change since every lane was attached counts; silent chunks from before are in the
    // baseline.
    if (live::laneWord(e.insert->lane().header().silentChunks).load(std::memory_order_acquire) != e.silentBaseline) {
      return recordProblem(inserts, e, "plugin", "answered with silence: it could not restart", error, -1);
    }
    if (s.droppedEvents != 0) {
      return recordProblem(inserts, e, "plugin", "lost " + std::to_string(s.droppedEvents) + " automation events",
                           error, -1);
    }
    if (s.missedChunks != 0) {
      return recordProblem(inserts, e, "plugin", "missed " + std::to_string(s.missedChunks) + " chunks", error, -1);
    }
    // Samples the host answered as NaN or infinity would be silence in the
    // delivered file.
    if (s.nonFiniteSamples != 0) {
      return recordProblem(inserts, e, "plugin",
                           "gave " + std::to_string(s.nonFiniteSamples) + " samples that are not numbers", error, -1);
    }
  }
  return true;
}

std::string renderProblemLine(const RenderInserts& inserts, const std::string& error) {
  const RenderProblem& p = inserts.problem;
  std::string line = "{\"ok\":false,\"error\":" + jsonQuote(error) + ",\"reason\":" + jsonQuote(p.reason) +
                     ",\"instance\":" + std::to_string(p.instance) + ",\"detail\":" + jsonQuote(p.detail);
  // Zero is a real latency and is written; only the negative mark for none leaves the member out.
  if (p.latencyValue >= 0) line += ",\"latency\":" + std::to_string(p.latencyValue);
  return line + "}";
}

}  // namespace zent::engine
