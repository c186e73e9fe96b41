/*
 * Changes the parameters of insert processors from three separate sources. processTimed wraps a
 * process call and cuts it at each timed row, keeping its place in TimedState between calls.
 * applyPendingChanges turns one side's queued changes into values or running ramps, then steps the
 * ramps, finding processors through resolveTarget. updateFollowers refreshes followerValues before
 * applyFollowedParameters reads them and adds them to the base that updateBase keeps for each
 * parameter.
 */
#include "engine/mix/param_control.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zent::engine {

namespace {

// Sets every row from `next` on whose frame is at or before `frame`.
void applyRowsUpTo(dsp::Processor& processor, TimedState& timed, int64_t frame) {
  const size_t rows = timed.frames.size();
  // Rows must be in ascending frame order, since the walk stops at the first later one. Rows on
  // the same frame are sent in list order, so the last one for a parameter wins.
  while (timed.next < rows && timed.frames[timed.next] <= frame) {
    processor.setParameter(timed.rowParam[timed.next], timed.values[timed.next]);
    ++timed.next;
  }
}

// Finds the first row at or after `position` and gives every timed parameter
// the value of its latest row before it.
void seekRows(dsp::Processor& processor, TimedState& timed, int64_t position) {
  timed.next = static_cast<uint64_t>(std::lower_bound(timed.frames.begin(), timed.frames.end(), position) -
                                     timed.frames.begin());
  std::fill(timed.touched.begin(), timed.touched.end(), uint8_t(0));
  int64_t set = 0;
  // Walking back, the first row met for a parameter is its latest, and touched makes the earlier
  // ones skip. The walk ends once touchedCount parameters are set. Rows exactly on position are
  // left to applyRowsUpTo, which processTimed calls next.
  for (uint64_t i = timed.next; i > 0 && set < timed.touchedCount; --i) {
    const int32_t param = timed.rowParam[i - 1];
    if (param < 0 || static_cast<size_t>(param) >= timed.touched.size() || timed.touched[param] != 0) continue;
    timed.touched[param] = 1;
    processor.setParameter(param, timed.values[i - 1]);
    ++set;
  }
}

// The processor a change or ramp names, or null.
template <typename T>
dsp::Processor* resolveTarget(TrackRuntime<T>& runtime, int32_t target, int32_t stage) {
  if (target == -1) return stage == 0 ? runtime.desk.get() : nullptr;
  if (target < 0 || static_cast<size_t>(target / 2) >= runtime.slots.size()) return nullptr;
  InsertSlot& slot = runtime.slots[static_cast<size_t>(target / 2)];
  if (target % 2 == 1) return stage == 0 ? slot.shell.get() : nullptr;
  if (stage == 0) return slot.processor.get();
  if (stage < 0 || static_cast<size_t>(stage) > slot.stages.size()) return nullptr;
  return slot.stages[static_cast<size_t>(stage - 1)].get();
}

// Moves the last ramp into the gap, so order is not kept and a loop over the ramps must look at
// the same index again. index must be below rampCount.
void removeRamp(ParamQueue& queue, int32_t index) {
  queue.ramps[static_cast<size_t>(index)] = queue.ramps[static_cast<size_t>(queue.rampCount - 1)];
  --queue.rampCount;
}

int32_t findRamp(const ParamQueue& queue, const PendingParamChange& change) {
  for (int32_t i = 0; i < queue.rampCount; ++i) {
    const ParamRamp& ramp = queue.ramps[static_cast<size_t>(i)];
    if (ramp.target == change.target && ramp.stage == change.stage && ramp.param == change.param) return i;
  }
  return -1;
}

// The base position of a followed parameter at `frame`, walking its lane.
void updateBase(FollowState& state, int64_t frame) {
  const uint64_t count = state.baseFrames.size();
  if (count == 0) return;
  // The minimum frame marks a state not evaluated yet. A cursor already past 0 keeps the base it
  // came with; otherwise the first value holds until the lane's first frame.
  if (state.lastFrame == std::numeric_limits<int64_t>::min()) {
    if (state.cursor == 0) state.base = state.baseValues[0];
  } else if (frame < state.lastFrame || frame - state.lastFrame > 1048576) {
    // Going back, or forward by more than 1048576 frames, is resolved by binary search instead of
    // walking. With frames 0, 100 and 200, frame 150 gives cursor 2 and the base of entry 1.
    state.cursor = static_cast<uint64_t>(std::upper_bound(state.baseFrames.begin(), state.baseFrames.end(), frame) -
                                         state.baseFrames.begin());
    state.base = state.baseValues[state.cursor == 0 ? 0 : state.cursor - 1];
  }
  while (state.cursor < count && state.baseFrames[state.cursor] <= frame) {
    state.base = state.baseValues[state.cursor];
    ++state.cursor;
  }
  state.lastFrame = frame;
}

}  // namespace

void processTimed(dsp::Processor& processor, TimedState& timed, const dsp::InputBus* inputs, int32_t inputCount,
                  double* const* outputs, int32_t outputChannels, int32_t frames, int64_t position, bool playing,
                  int32_t factor) {
  if (timed.frames.empty()) {
    processor.process(inputs, inputCount, outputs, outputChannels, frames);
    return;
  }
  if (position != timed.resumeFrame) seekRows(processor, timed, position);
  applyRowsUpTo(processor, timed, position);
  const int64_t span = frames / factor;
  // While stopped the timeline stands still, so another call at the same position counts as
  // continuing and does not seek.
  timed.resumeFrame = playing ? position + span : position;
  const size_t rows = timed.frames.size();
  if (!playing || timed.next >= rows || timed.frames[timed.next] >= position + span) {
    processor.process(inputs, inputCount, outputs, outputChannels, frames);
    return;
  }
  const int32_t buses = std::min(inputCount, 2);
  const int32_t outs = std::min(outputChannels, 2);
  for (int32_t w = 0; w < frames;) {
    // Row frames are at base rate, the buffers are not: at position 1000 with factor 2, a row at
    // 1040 ends the first pass at sample 80. Rows up to the current frame are already applied, so
    // end lies past w and the loop moves on.
    int64_t end = timed.next < rows ? (timed.frames[timed.next] - position) * factor : frames;
    end = std::min<int64_t>(end, frames);
    const double* channels[2][2] = {};
    dsp::InputBus views[2];
    for (int32_t b = 0; b < buses; ++b) {
      const int32_t count = std::min(inputs[b].channelCount, 2);
      if (count <= 0 || inputs[b].channels == nullptr) continue;
      for (int32_t c = 0; c < count; ++c) channels[b][c] = inputs[b].channels[c] + w;
      views[b].channels = channels[b];
      views[b].channelCount = count;
    }
    double* out[2] = {};
    for (int32_t c = 0; c < outs; ++c) out[c] = outputs[c] + w;
    processor.process(views, buses, out, outputChannels, static_cast<int32_t>(end) - w);
    applyRowsUpTo(processor, timed, position + end / factor);
    w = static_cast<int32_t>(end);
  }
}

template <typename T>
void applyPendingChanges(TrackRuntime<T>& runtime, int32_t side) {
  ParamQueue& queue = runtime.sides[side].queue;
  for (int32_t i = 0; i < queue.pendingCount; ++i) {
    const PendingParamChange& change = queue.pending[static_cast<size_t>(i)];
    dsp::Processor* processor = resolveTarget(runtime, change.target, change.stage);
    if (processor == nullptr) continue;
    const int32_t ramp = findRamp(queue, change);
    if (change.steps <= 0) {
      // A ramp left running would overwrite this value at its next step.
      if (ramp >= 0) removeRamp(queue, ramp);
      processor->setParameter(change.param, change.value);
    } else if (ramp >= 0) {
      ParamRamp& r = queue.ramps[static_cast<size_t>(ramp)];
      // Starts from where the old ramp stands, not from change.from, so the value does not jump.
      r.from = r.current;
      r.to = change.value;
      r.step = 0;
      r.steps = change.steps;
    } else if (queue.rampCount == static_cast<int32_t>(queue.ramps.size())) {
      // No room for another ramp, so the target value is taken at once.
      processor->setParameter(change.param, change.value);
    } else {
      queue.ramps[static_cast<size_t>(queue.rampCount++)] = {change.target, change.stage, change.param, change.from,
                                                             change.value, change.from, 0, change.steps};
    }
  }
  queue.pendingCount = 0;
  for (int32_t i = 0; i < queue.rampCount;) {
    ParamRamp& r = queue.ramps[static_cast<size_t>(i)];
    // A ramp added above takes its first step in this same call: from 0 to 1 in 4 steps it sends
    // 0.25, 0.5, 0.75 and 1. The last step uses r.to itself, free of rounding.
    ++r.step;
    r.current = r.step < r.steps ? r.from + (static_cast<double>(r.step) / r.steps) * (r.to - r.from) : r.to;
    dsp::Processor* processor = resolveTarget(runtime, r.target, r.stage);
    if (processor != nullptr) processor->setParameter(r.param, r.current);
    if (processor == nullptr || r.step >= r.steps) {
      removeRamp(queue, i);
    } else {
      ++i;
    }
  }
}

template <typename T>
void updateFollowers(TrackRuntime<T>& runtime, int64_t position, bool playing) {
  const size_t followers = std::min<size_t>(runtime.followers.size(), 4);
  for (size_t f = 0; f < followers; ++f) {
    const FollowerState& follower = runtime.followers[f];
    double v = 0.0;
    if (follower.envelope > 0.0) {
      // Places the level in a window of range decibels: an envelope of 0.1 is -20 dB, so gain 0
      // and range 40 give 0.5. An envelope of 0 skips this, as its logarithm is not finite.
      v = (20.0 * std::log10(follower.envelope) + follower.gain + follower.range) / follower.range;
      v = std::clamp(v, 0.0, 1.0);
    }
    runtime.followerValues[f] = v;
  }
  const size_t end = runtime.splitSlot >= 0 ? std::min<size_t>(static_cast<size_t>(runtime.splitSlot), runtime.slots.size())
                                            : runtime.slots.size();
  for (size_t s = 0; s < end; ++s) {
    InsertSlot& slot = runtime.slots[s];
    if (slot.external != nullptr || !slot.processor) continue;
    const int64_t frame = position - (playing ? slot.timelineOffset : 0);
    applyFollowedParameters(runtime, *slot.processor, slot.follow, frame);
    for (size_t k = 0; k < slot.stageFollow.size() && k < slot.stages.size(); ++k) {
      applyFollowedParameters(runtime, *slot.stages[k], slot.stageFollow[k], frame);
    }
  }
}

template <typename T>
void applyFollowedParameters(const TrackRuntime<T>& runtime, dsp::Processor& processor, std::vector<FollowState>& list,
                             int64_t frame) {
  for (FollowState& state : list) {
    updateBase(state, frame);
    double m = state.base;
    for (size_t j = 0; j < state.followerIndices.size() && j < state.depths.size(); ++j) {
      const int32_t f = state.followerIndices[j];
      if (f >= 0 && f < 4) m += state.depths[j] * runtime.followerValues[f];
    }
    // The bounds widen to include the base, so a base outside lo..hi is kept but modulation cannot
    // push it further out: lo 0.2, hi 0.8 and base 0.9 with +0.3 give 0.9.
    const double x = std::clamp(m, std::min(state.lo, state.base), std::max(state.hi, state.base));
    const size_t n = state.table.size();
    if (n < 2) continue;
    const double p = std::clamp(static_cast<double>(n - 1) * x, 0.0, static_cast<double>(n - 1));
    double value;
    if (state.step) {
      value = state.table[std::min(n - 1, static_cast<size_t>(std::floor(p + 0.5)))];
    } else {
      // With five entries, x = 0.3 gives p = 1.2, a fifth of the way from entry 1 to entry 2.
      // Capping i at n - 2 lets p = n - 1 land on the last entry without reading past it.
      const size_t i = std::min(n - 2, static_cast<size_t>(std::floor(p)));
      value = state.table[i] + (p - static_cast<double>(i)) * (state.table[i + 1] - state.table[i]);
    }
    if (value == state.lastSent) continue;
    state.lastSent = value;
    processor.setParameter(state.param, value);
  }
}

#define ZENT_PARAM_CONTROL(T)                                                                     \
  template void applyPendingChanges<T>(TrackRuntime<T>&, int32_t);                                \
  template void updateFollowers<T>(TrackRuntime<T>&, int64_t, bool);                              \
  template void applyFollowedParameters<T>(const TrackRuntime<T>&, dsp::Processor&, std::vector<FollowState>&, \
                                           int64_t);
ZENT_PARAM_CONTROL(float)
ZENT_PARAM_CONTROL(double)
#undef ZENT_PARAM_CONTROL

}  // namespace zent::engine
