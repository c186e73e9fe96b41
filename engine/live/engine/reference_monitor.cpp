/*
 * Carries switch commands from one producer to the device thread and crossfades the outputs
 * between the mix and a reference source. pushReference publishes a record through writeCount;
 * applyReference drains the ring, settles the two target levels, then moves both gains towards
 * them sample by sample. The levels and the on state are stored back into the ring, so a fade
 * continues from one block to the next.
 */
#include "engine/live/engine/reference_monitor.h"

#include <algorithm>
#include <cmath>

namespace zent::engine::live {

namespace {

constexpr int32_t kChunk = 256;
constexpr double kSnap = 1e-7;

double coefficientFor(int32_t rate, double seconds) {
  const double t = seconds > 0.0 && std::isfinite(seconds) ? seconds : 0.008;
  // The share of the remaining distance covered per sample: 48000 Hz and 0.008 s make 384 samples,
  // so about 0.0026.
  return 1.0 - std::exp(-1.0 / (std::max(rate, 1) * t));
}

bool popReference(ReferenceRing& ring, ReferenceCommand& command) {
  const uint64_t r = ring.readCount.load(std::memory_order_relaxed);
  // The acquire load pairs with the producer's release store, which makes the record's contents
  // visible. The empty test also keeps the modulo below from dividing by zero.
  if (r == ring.writeCount.load(std::memory_order_acquire) || ring.commands.empty()) return false;
  command = ring.commands[r % ring.commands.size()];
  // Stored after the copy, because the producer may reuse the slot as soon as it sees the new
  // count.
  ring.readCount.store(r + 1, std::memory_order_release);
  return true;
}

}  // namespace

bool pushReference(ReferenceRing& ring, const ReferenceCommand& command) {
  const uint64_t w = ring.writeCount.load(std::memory_order_relaxed);
  // The counters keep growing, so their difference is the number of unread records: with 64 slots,
  // counts 70 and 6 mean a full ring.
  if (ring.commands.empty() || w - ring.readCount.load(std::memory_order_acquire) >= ring.commands.size()) {
    return false;
  }
  ring.commands[w % ring.commands.size()] = command;
  ring.writeCount.store(w + 1, std::memory_order_release);
  return true;
}

void applyReference(ReferenceRing& ring, double* left, double* right, int32_t blockFrames,
                    const TransportSegment* segments, int32_t segmentCount, bool sourcePresent, const Source* source,
                    double* const* extra, int32_t extraCount) {
  bool on = ring.on.load(std::memory_order_relaxed) != 0;
  bool active = ring.onNow.load(std::memory_order_relaxed) != 0;
  ReferenceCommand command;
  if (!popReference(ring, command)) {
    const bool a = sourcePresent && on;
    // Without a command, the active state can change only because the source appeared or vanished,
    // and that fade takes the default time.
    if (a != active) ring.coefficient = ring.defaultCoefficient;
    active = a;
  } else {
    // All waiting commands are taken and the last one decides, so quick switches within a block
    // cause one fade.
    do {
      on = command.on != 0;
      ring.gain = command.gain;
      ring.coefficient = coefficientFor(ring.rate, command.seconds);
    } while (popReference(ring, command));
    active = sourcePresent && on;
  }
  ring.on.store(on ? 1 : 0, std::memory_order_relaxed);
  ring.onNow.store(active ? 1 : 0, std::memory_order_relaxed);
  const double mixTarget = active ? 0.0 : 1.0;
  const double referenceTarget = active ? ring.gain : 0.0;
  double mix = ring.mixLevel.load(std::memory_order_relaxed);
  double reference = ring.referenceLevel.load(std::memory_order_relaxed);
  // The exact comparisons work because the end of this function snaps the levels onto their
  // targets.
  if (mix == 1.0 && mixTarget == 1.0 && reference == 0.0 && referenceTarget == 0.0) return;
  const double mixCoefficient = ring.defaultCoefficient;
  const double referenceCoefficient = ring.coefficient;
  double chunkLeft[kChunk];
  double chunkRight[kChunk];
  for (int32_t k = 0; k < segmentCount; ++k) {
    const TransportSegment& s = segments[k];
    const int32_t frames = std::min(blockFrames - s.offset, s.frames);
    for (int32_t from = 0; from < frames; from += kChunk) {
      const int32_t count = std::min(kChunk, frames - from);
      if (sourcePresent && s.playing && source != nullptr) {
        source->read(s.position + from, count, chunkLeft, chunkRight);
      } else {
        // Silence instead of a read lets the fade keep moving while the transport is stopped or
        // the source is absent.
        std::fill_n(chunkLeft, count, 0.0);
        std::fill_n(chunkRight, count, 0.0);
      }
      for (int32_t j = 0; j < count; ++j) {
        const int32_t i = s.offset + from + j;
        mix += (mixTarget - mix) * mixCoefficient;
        reference += (referenceTarget - reference) * referenceCoefficient;
        const bool heard = mix != 0.0;  // a silent mix is not read
        left[i] = (heard ? left[i] * mix : 0.0) + chunkLeft[j] * reference;
        right[i] = (heard ? right[i] * mix : 0.0) + chunkRight[j] * reference;
        // The extra outputs follow the mix's fade only; no reference signal is added to them.
        for (int32_t c = 0; c < extraCount; ++c) extra[c][i] = heard ? extra[c][i] * mix : 0.0;
      }
    }
  }
  // A one-pole fade only approaches its target. Snapping allows the early return above and the
  // silent-mix branch; a full fade at 8 ms gets this close after about 16 time constants, near 129
  // ms.
  if (std::fabs(mix - mixTarget) < kSnap) mix = mixTarget;
  if (std::fabs(reference - referenceTarget) < kSnap) reference = referenceTarget;
  ring.mixLevel.store(mix, std::memory_order_relaxed);
  ring.referenceLevel.store(reference, std::memory_order_relaxed);
}

}  // namespace zent::engine::live
