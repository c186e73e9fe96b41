// Parameter changes and state: SET_PARAM and PARAM_TEXT, the three change
// rings merged per id into the pending list, delivery while no audio runs,
// GET_STATE with its settling, SET_STATE and the parameter list.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include "host/payload/payload_json.h"
#include "host/session/session.h"
#include "shared/frames/frames.h"
#include "shared/realtime/steady_clock.h"

namespace zent::host {

namespace {

// Without a finished PROCESS for this long (40 ms), the tick delivers waiting changes itself and
// settleState stops waiting for the audio.
constexpr int64_t kIdleNs = 40000000;
constexpr int64_t kSettleLockNs = 2000000000;
// 256 MiB less 16 bytes. getState refuses a longer state rather than sending it.
constexpr size_t kLongestState = 268435440;

uint16_t typeNumber(FrameType type) { return static_cast<uint16_t>(type); }

// A parameter id: a whole number from 0 to 2^32 - 1.
bool readParamId(const PayloadObject& object, uint32_t& id) {
  double number = 0.0;
  if (!object.getNumber("id", number)) return false;
  // The range test has to come before the cast, because converting an out-of-range double to
  // uint32_t is undefined. An id of 7 passes; 7.5, -1 and 4294967296 are refused.
  if (!std::isfinite(number) || number < 0.0 || number > 4294967295.0 || number != std::floor(number)) return false;
  id = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

// Searches the sorted list that paramsJson published last, without a lock. The acquire load pairs
// with the release store there, so a reader sees a finished list. Before the first list exists, no
// id is known.
bool Session::knownParam(uint32_t id) const {
  const std::vector<uint32_t>* ids = paramIds.load(std::memory_order_acquire);
  return ids && std::binary_search(ids->begin(), ids->end(), id);
}

void Session::setParam(uint32_t id, const uint8_t* data, size_t size) {
  PayloadObject object;
  object.parse(data, size);
  uint32_t param = 0;
  double value = 0.0;
  if (!object.valid() || !readParamId(object, param) || !object.getNumber("value", value) || !std::isfinite(value)) {
    sendError(id, "BAD_FRAME", "SET_PARAM needs {id, value}: a parameter id and a finite value.");
    return;
  }
  if (!knownParam(param)) {
    sendError(id, "PARAM_UNKNOWN", "No parameter " + std::to_string(param) + ".");
    return;
  }
  // The ring follows the calling thread because a ring's write index is advanced without a
  // compare-and-swap: two threads writing to one ring at once would overwrite each other's
  // entries.
  queueParamChange(isMainThread() ? 0 : 1, param, value);
}

// Appends one change to a ring that has a single writer. The entry carries two numbers: the order
// runs across the rings and tells drainParamRings which of two changes to an id is newer, while
// the sequence counts within this ring and is what setState's discard mark refers to.
void Session::queueParamChange(int ring, uint32_t id, double value) {
  ParamRing& r = paramRings[ring];
  const uint64_t order = paramOrder.fetch_add(1, std::memory_order_acq_rel) + 1;
  const uint64_t write = r.write.load(std::memory_order_relaxed);
  // Both indices only grow, and their difference is the number of unread entries; the modulo is
  // applied just for the slot. In a full ring the new change is dropped, since its slot still
  // holds an unread one.
  if (write - r.read.load(std::memory_order_acquire) >= ParamRing::kCapacity) {
    paramQueueOverflowed.store(true, std::memory_order_release);
    return;
  }
  const uint64_t sequence = ++r.lastSequence;
  r.entries[write % ParamRing::kCapacity] = {sequence, id, value, order};
  // The release store makes the entry visible, so it must follow the entry's assignment.
  r.write.store(write + 1, std::memory_order_release);
  // Stored after the write index, so a sequence that setState reads here belongs to an entry
  // already in the ring.
  r.publishedSequence.store(sequence, std::memory_order_release);
}

// Events of other kinds are skipped. The frame offset is not carried along, as a ring entry has no
// place for it.
void Session::queueParamEvents(int ring, const ProcessEvent* events, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    if (events[k].kind == kEventParameter) queueParamChange(ring, events[k].data, events[k].value);
  }
}

// Moves the three rings into pendingParams, one record per parameter id. The list and the
// discardSeen marks are plain data, so the caller must hold the processing lock, as process and
// flushParamsIfIdle do.
void Session::drainParamRings() {
  uint64_t discard[3];
  bool changed = false;
  for (int k = 0; k < 3; ++k) {
    // Each mark is loaded once, so that the pending list and the ring entries below are filtered
    // by the same value.
    discard[k] = paramRings[k].discardUpTo.load(std::memory_order_acquire);
    if (discard[k] != paramRings[k].discardSeen) changed = true;
    paramRings[k].discardSeen = discard[k];
  }
  if (changed) {
    size_t kept = 0;
    for (size_t k = 0; k < pendingParamsSize; ++k) {
      const PendingParam& record = pendingParams[k];
      // Compacts in place; kept never passes k. With a mark of 5 for ring 0, its record with
      // sequence 4 goes and the one with sequence 6 stays.
      if (record.sequence > discard[record.ring]) pendingParams[kept++] = record;
    }
    pendingParamsSize = kept;
  }
  for (int ring = 0; ring < 3; ++ring) {
    ParamRing& r = paramRings[ring];
    const uint64_t write = r.write.load(std::memory_order_acquire);
    uint64_t read = r.read.load(std::memory_order_relaxed);
    for (; read != write; ++read) {
      const ParamRing::Entry& entry = r.entries[read % ParamRing::kCapacity];
      // The skipped entry still counts as read, which frees its slot.
      if (entry.sequence <= discard[ring]) continue;
      PendingParam* same = nullptr;
      for (size_t k = 0; k < pendingParamsSize && !same; ++k) {
        if (pendingParams[k].event.data == entry.id) same = &pendingParams[k];
      }
      if (same) {
        // The rings are read one after another, so a later read is not always a newer change. If
        // ring 0 gave id 7 with order 12 and ring 1 now brings order 10, the value of order 12
        // stays. Sequence and ring move with the value, because a later discard is judged by them.
        if (entry.order >= same->order) {
          same->event.value = entry.value;
          same->sequence = entry.sequence;
          same->order = entry.order;
          same->ring = uint8_t(ring);
        }
      } else if (pendingParamsSize == pendingParams.size()) {
        // A full list refuses ids it does not hold yet; changes to ids already listed still get
        // through above.
        paramQueueOverflowed.store(true, std::memory_order_release);
      } else {
        ProcessEvent event;
        event.kind = kEventParameter;
        event.data = entry.id;
        event.value = entry.value;
        pendingParams[pendingParamsSize++] = {event, entry.sequence, entry.order, uint8_t(ring)};
      }
    }
    // Handing the slots back must wait until their entries have been merged, or the writer could
    // overwrite them during the loop.
    r.read.store(read, std::memory_order_release);
  }
  pendingParamsCount.store(int32_t(pendingParamsSize), std::memory_order_release);
}

// Looks without the lock, at the published count rather than at the list itself. The answer may be
// outdated at once, so flushParamsIfIdle looks again under the lock.
bool Session::hasPendingParams() const {
  if (pendingParamsCount.load(std::memory_order_acquire) != 0 || paramFlushPending.load(std::memory_order_acquire)) {
    return true;
  }
  for (const ParamRing& r : paramRings) {
    if (r.read.load(std::memory_order_acquire) != r.write.load(std::memory_order_acquire)) return true;
  }
  return false;
}

int64_t Session::idleLimitNs() const { return kIdleNs; }

void Session::flushParamsIfIdle() {
  if (!hasPendingParams()) return;
  // A PROCESS that finished recently suggests another will follow and take the changes with its
  // own events.
  if (engine::live::steadyNowNs() - lastProcessTime.load(std::memory_order_acquire) < idleLimitNs()) return;
  // The tick does not wait for the lock. If it is taken, the changes stay queued for a later tick.
  if (!processingLock.lockExclusive(0)) return;
  if (audioInstance) {
    drainParamRings();
    const bool requested = paramFlushPending.exchange(false, std::memory_order_acq_rel);
    // The drain may leave nothing, for example after a SET_STATE discarded the changes. A
    // requested flush still reaches the plug-in then, with zero events.
    if (pendingParamsSize || requested) {
      flushEvents.clear();
      for (size_t k = 0; k < pendingParamsSize; ++k) flushEvents.push_back(pendingParams[k].event);
      pendingParamsSize = 0;
      pendingParamsCount.store(0, std::memory_order_release);
      audioInstance->flushParams(flushEvents.data(), flushEvents.size());
    }
  }
  processingLock.unlockExclusive();
}

// Besides building the JSON array, this refreshes the id list that knownParam searches, so a
// parameter list that is sent also decides which ids are accepted afterwards.
std::string Session::paramsJson(const std::vector<ParamInfo>& params) {
  std::string out = "[";
  auto ids = std::make_unique<std::vector<uint32_t>>();
  for (const ParamInfo& p : params) {
    if (out.size() > 1) out += ",";
    out += JsonObjectWriter()
               .addNumber("id", p.id)
               .addString("name", p.name)
               .addString("module", p.module)
               .addNumber("min", p.min)
               .addNumber("max", p.max)
               .addNumber("default", p.defaultValue)
               .addNumber("steps", p.steps)
               .addNumber("flags", p.flags)
               .addString("unit", p.unit)
               .addNumber("value", p.value)
               .finish();
    ids->push_back(p.id);
  }
  out += "]";
  // Sorted for the binary search, and so that a mere change of parameter order does not count as a
  // new list.
  std::sort(ids->begin(), ids->end());
  // Every list published stays for the readers that may hold it, so a list
  // equal to the one in force is not published again: a long session of
  // SET_STATEs would otherwise keep one more list per request.
  const std::vector<uint32_t>* current = paramIds.load(std::memory_order_acquire);
  if (current && *current == *ids) return out;
  paramIds.store(ids.get(), std::memory_order_release);
  // Moving the unique_ptr leaves the vector at its address, so the pointer published just before
  // stays valid.
  paramIdLists.push_back(std::move(ids));
  return out;
}

void Session::paramText(uint32_t id, const std::vector<uint8_t>& payload) {
  PayloadObject object;
  object.parse(payload.data(), payload.size());
  uint32_t param = 0;
  double value = 0.0;
  if (!object.valid() || !readParamId(object, param) || !object.getNumber("value", value)) {
    sendError(id, "BAD_FRAME", "PARAM_TEXT needs {id, value}.");
    return;
  }
  if (!knownParam(param)) {
    sendError(id, "PARAM_UNKNOWN", "No parameter " + std::to_string(param) + ".");
    return;
  }
  std::string text;
  if (!instance->valueToText(param, value, text)) {
    // A failed call may have left something in the text, so it is cleared before the plain number
    // takes its place.
    text.clear();
    appendJsonNumber(text, value);
  }
  sendPayload(typeNumber(FrameType::PARAM_TEXT_REPLY), id,
              JsonObjectWriter().addNumber("id", param).addNumber("value", value).addString("text", text).finish());
}

void Session::setState(uint32_t id, const std::vector<uint8_t>& bytes) {
  // Changes queued before the state are void, as the state replaces their values. The marks are
  // set before loading, so a change that arrives during the load is kept.
  for (ParamRing& r : paramRings) {
    r.discardUpTo.store(r.publishedSequence.load(std::memory_order_acquire), std::memory_order_release);
  }
  std::string error;
  if (!instance->loadState(bytes.data(), bytes.size(), error)) {
    sendError(id, "STATE_FAILED", error.empty() ? "The plug-in did not take that state." : error);
    return;
  }
  // Raised after a successful load only. Until process or settleState copies this number to
  // stateGenerationProcessed, getState treats the state as not yet taken up by the processing
  // side.
  stateGeneration.fetch_add(1, std::memory_order_acq_rel);
  sendPayload(typeNumber(FrameType::STATE_SET), id,
              JsonObjectWriter().addRaw("params", paramsJson(instance->parameters())).finish());
}

// Gives a running audio stream the chance to process a block with the newest state, and otherwise
// settles the plug-in itself under the processing lock.
void Session::settleState() {
  const int64_t limit = idleLimitNs();
  const uint32_t generation = stateGeneration.load(std::memory_order_acquire);
  const int64_t start = engine::live::steadyNowNs();
  int spins = 0;
  while (stateGenerationProcessed.load(std::memory_order_acquire) != generation) {
    const int64_t now = engine::live::steadyNowNs();
    // Gives up once no PROCESS has finished for 40 ms, or after 80 ms in all if blocks keep coming
    // without taking up the generation.
    if (now - lastProcessTime.load(std::memory_order_acquire) >= limit || now - start >= 2 * limit) break;
    // The first 64 rounds just yield, for a block about to finish; after that each round sleeps
    // 0.1 ms to spare the processor.
    if (spins < 64) {
      ++spins;
      sched_yield();
    } else {
      const timespec pause = {0, 100000};
      nanosleep(&pause, nullptr);
    }
  }
  if (stateGenerationProcessed.load(std::memory_order_acquire) == generation) return;
  // If the lock is not free within two seconds, the generation stays unprocessed and getState
  // saves the state as it is.
  if (!processingLock.lockExclusive(kSettleLockNs)) return;
  if (audioInstance) audioInstance->settleState();
  stateGenerationProcessed.store(generation, std::memory_order_release);
  processingLock.unlockExclusive();
}

void Session::getState(uint32_t id) {
  if (stateGenerationProcessed.load(std::memory_order_acquire) != stateGeneration.load(std::memory_order_acquire)) {
    settleState();
  }
  std::vector<uint8_t> bytes;
  std::string error;
  if (!instance->saveState(bytes, error)) {
    sendError(id, "STATE_FAILED", error.empty() ? "The plug-in could not save its state." : error);
    return;
  }
  if (bytes.size() > kLongestState) {
    sendError(id, "STATE_FAILED", "The plug-in's state is larger than a frame can carry.");
    return;
  }
  sendPayload(typeNumber(FrameType::STATE), id, bytes.data(), bytes.size());
}

}  // namespace zent::host
