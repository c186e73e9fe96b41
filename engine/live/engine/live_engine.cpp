/*
 * Creates engines of either precision in aligned memory and supplies the base class's default
 * answers. Most virtual methods here return null, zero or false or do nothing, which is what
 * callers get from an engine that does not override them; the hardware send methods forward to the
 * shared sends.
 */
#include "engine/live/engine/live_engine.h"

#include <atomic>
#include <cstring>
#include <new>

#include "engine/live/engine/engine.h"

namespace zent::engine::live {

namespace {

// Allocation and release must use the same alignment, so both take it from here.
constexpr std::align_val_t kEngineAlignment{64};

template <typename E>
LiveEngine* construct() {
  void* block = ::operator new(sizeof(E), kEngineAlignment);
  // The fill comes before the constructor; afterwards it would wipe the constructed members.
  std::memset(block, 0, sizeof(E));
  // Placement new does not release the block when the constructor throws, so that is done here
  // before the exception goes on.
  try {
    return new (block) E();
  } catch (...) {
    ::operator delete(block, kEngineAlignment);
    throw;
  }
}

}  // namespace

LiveEngine::LiveEngine() {
  commands.reset(256);
  reports.reset(256);
}
LiveEngine::~LiveEngine() = default;

double* LiveEngine::outputChannel(int32_t) { return nullptr; }
int32_t LiveEngine::directOutputCount() const { return 0; }
double* LiveEngine::directOutput(int32_t) { return nullptr; }
bool LiveEngine::directOutputTalkback(int32_t) const { return false; }

void LiveEngine::resetProcessors() {}
bool LiveEngine::workersDemoted() const { return false; }
bool LiveEngine::takeMidiDirect(int32_t, uint32_t) { return false; }
const MidiSyncSetup* LiveEngine::midiSyncSetup() const { return nullptr; }
MidiGenerators* LiveEngine::midiGenerators() { return nullptr; }
void LiveEngine::carryCounters(uint64_t, uint64_t, uint64_t) {}
int32_t LiveEngine::hardwareSendCount() const { return hardwareSends.count; }
double* LiveEngine::hardwareSendChannel(int32_t channel) { return hardwareSends.channel(channel); }
void LiveEngine::crossfadeFrom(const CrossfadeSource*) {}
uint64_t LiveEngine::skippedBlocks() const { return 0; }
uint64_t LiveEngine::threadStats(int32_t) const { return 0; }
instruments::InstrumentTrack* LiveEngine::trackInstrument(int32_t) { return nullptr; }
AutomationState* LiveEngine::trackState(int32_t) { return nullptr; }
int64_t LiveEngine::trackPlanValue(int32_t) const { return 0; }
bool LiveEngine::trackSlot(int32_t, int32_t&, int64_t&) const { return false; }
bool LiveEngine::trackWindow(int32_t, int64_t&, int64_t&) const { return false; }
void LiveEngine::takeOver(const LiveEngine&) {}
const MeterBoard* LiveEngine::meterTable() const { return nullptr; }
uint64_t LiveEngine::lateBlocks() const { return 0; }
uint64_t LiveEngine::aheadWaits() const { return 0; }

// The destructor is virtual, so deleting through a LiveEngine pointer still ends here and matches
// the aligned allocation.
void LiveEngine::operator delete(void* block) { ::operator delete(block, kEngineAlignment); }

void makeLiveEngine(std::unique_ptr<LiveEngine>& out, int32_t precision) {
  // The new engine is built before reset destroys the one out held, so a failed construction
  // leaves out unchanged.
  out.reset(precision == 32 ? construct<Engine<float>>() : construct<Engine<double>>());
}

}  // namespace zent::engine::live
