/*
 * Estimates the heap a copy of a track will hold and decides whether a total fits in the memory
 * left. Small helpers price lists, strings, stages, inserts and instruments, each through
 * heapBlockBytes, and trackHeldBytes adds them up for one track. tracksFitInMemory then compares
 * the caller's sum with the room. A new list or string in a track's records has to be added to the
 * matching helper, or the estimate falls short.
 */
#include "engine/graph/graph_memory.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/foundations/memory/memory_limit.h"

namespace zent::engine {
namespace {

constexpr double kMappedFrom = 128.0 * 1024.0;  // larger blocks are pages of their own
constexpr double kPage = 4096.0;

// Prices the list's own block by its size, not its capacity. What the elements hold on the heap is
// not included, so callers add that in a loop of their own.
template <typename V>
double listBytes(const std::vector<V>& list) {
  return list.empty() ? 0.0 : heapBlockBytes(static_cast<double>(list.size() * sizeof(V)));
}

// Short strings live inside their record.
double textBytes(const std::string& text) { return text.size() < 16 ? 0.0 : heapBlockBytes(text.size() + 1.0); }

double paramBytes(const std::vector<StageParam>& params) {
  double bytes = listBytes(params);
  for (const StageParam& p : params) bytes += textBytes(p.name);
  return bytes;
}

// Segments are made by the engines that copy the value: at most two per
// event and one more, in a list that grows by doubling.
double automatedBytes(const AutomatedValue& v) {
  // Three events allow 2 * 3 + 1 = 7 segments, and doubling growth can reserve up to twice that,
  // so 14 are priced. A value with no events is still charged for 2.
  double bytes = listBytes(v.events) + listBytes(v.segments);
  for (const AutomationEvent& e : v.events) bytes += listBytes(e.values);
  bytes += heapBlockBytes(2.0 * (2.0 * static_cast<double>(v.events.size()) + 1.0) * sizeof(LaneSegment));
  return bytes;
}

// Counts what the stage points to, not the Stage record, which is paid for by the list or track
// that contains it.
double stageBytes(const Stage& s) {
  double bytes = textBytes(s.processor) + paramBytes(s.params) + listBytes(s.timed.names) + listBytes(s.timed.frames) +
                 listBytes(s.timed.slots) + listBytes(s.timed.values) + listBytes(s.follow);
  for (const std::string& name : s.timed.names) bytes += textBytes(name);
  for (const FollowedParameter& f : s.follow) {
    bytes += textBytes(f.name) + listBytes(f.table) + listBytes(f.baseFrames) + listBytes(f.baseValues) +
             listBytes(f.followerIndices) + listBytes(f.depths);
  }
  return bytes;
}

double insertBytes(const Insert& insert) {
  double bytes = textBytes(insert.id) + stageBytes(insert.stage) + stageBytes(insert.shell) + listBytes(insert.keyMix) +
                 listBytes(insert.chain) + listBytes(insert.plugin.rows) + listBytes(insert.plugin.notes);
  // listBytes(insert.chain) above paid for the chain's Stage records; this adds what each of them
  // holds.
  for (const Stage& s : insert.chain) bytes += stageBytes(s);
  return bytes;
}

double instrumentBytes(const InstrumentSettings& i) {
  double bytes = textBytes(i.engine) + paramBytes(i.params) + listBytes(i.lanes) + listBytes(i.samples) +
                 listBytes(i.voices) + textBytes(i.keysId) + listBytes(i.bend) + listBytes(i.mod);
  for (const EngineLane& lane : i.lanes) bytes += textBytes(lane.name) + listBytes(lane.points);
  for (const InstrumentVoice& v : i.voices) {
    bytes += listBytes(v.bendCurve) + listBytes(v.pressCurve) + listBytes(v.timbreCurve);
  }
  return bytes;
}

}  // namespace

double heapBlockBytes(double bytes) {
  // Written as a negation so that NaN also costs nothing.
  if (!(bytes > 0.0)) return 0.0;
  // Rounded up to whole pages plus one more: 200000 bytes take 49 pages, and with the extra page
  // cost 204800.
  if (bytes >= kMappedFrom) return std::ceil(bytes / kPage) * kPage + kPage;
  // Eight bytes of header, then rounding up to 16, with 32 as the smallest block: 100 bytes cost
  // 112, and 10 bytes cost 32.
  return std::max(32.0, std::ceil((bytes + 8.0) / 16.0) * 16.0);
}

double trackHeldBytes(const Track& t) {
  double bytes = listBytes(t.clips) + listBytes(t.inputs) + listBytes(t.inputSides) + listBytes(t.sends) +
                 listBytes(t.routes) + listBytes(t.inserts) + listBytes(t.followers) + listBytes(t.slots) +
                 textBytes(t.id) + stageBytes(t.desk) + instrumentBytes(t.instrument) + paramBytes(t.live.stage) +
                 listBytes(t.write.lanes) + textBytes(t.midiOut.port) + listBytes(t.midiOut.frames) +
                 listBytes(t.midiOut.messages);
  // Every AutomatedValue held directly in the track or its surround panner is listed here; those
  // inside clips and sends follow below.
  for (const AutomatedValue* v :
       {&t.fader, &t.pan, &t.panLeft, &t.panRight, &t.muteGain, &t.vca, &t.surround.x, &t.surround.y, &t.surround.z,
        &t.surround.width, &t.surround.centre, &t.surround.lfe}) {
    bytes += automatedBytes(*v);
  }
  for (const Clip& clip : t.clips) bytes += automatedBytes(clip.gain);
  for (const Send& send : t.sends) bytes += automatedBytes(send.level) + listBytes(send.routes);
  for (const Insert& insert : t.inserts) bytes += insertBytes(insert);
  for (const Slot& slot : t.slots) bytes += textBytes(slot.id);
  return bytes;
}

bool tracksFitInMemory(size_t tracks, double bytes, std::string& error) {
  // Both limits apply, so the smaller one decides. malloc_trim returns nonzero only when it gave
  // memory back, and only then is the room worth measuring again.
  uint64_t room = std::min(machineRoom(), memoryRoom());
  // Freed blocks stay charged to the process until the heap hands their
  // pages back (a graph's parsed document, say); with them back it may do.
  if (bytes > static_cast<double>(room) && ::malloc_trim(0) != 0) room = std::min(machineRoom(), memoryRoom());
  if (bytes <= static_cast<double>(room)) return true;
  error = "the graph's " + std::to_string(tracks) + (tracks == 1 ? " track needs " : " tracks need ") +
          neededMegabytes(bytes) + " MB; there are " + roomMegabytes(room) + " MB";
  return false;
}

}  // namespace zent::engine
