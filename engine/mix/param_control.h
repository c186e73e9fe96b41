// How the parameters of a track's insert processors change while the mix
// runs: timed rows applied at their exact frames (the process call is cut
// there), changes queued by the live engine (at once or as linear ramps over
// 128-frame control periods) and envelope followers that modulate followed
// parameters once per control period.
//
// Only the insert pass calls these, between process calls. Change targets:
// -1 the track's desk, 2n the insert in slot n (stage 0 its own processor,
// stage k its k-th chain stage), 2n + 1 that insert's shell. A target that
// names no processor is dropped silently; parameter indices are not checked
// (setParameter ignores an unknown index).
//
// Threads: the thread that runs the track's side; nothing here allocates,
// locks or fails.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/mix/track_runtime.h"
#include "engine/processors/processor.h"

namespace zent::engine {

// Runs `processor` over `frames` samples (already times `factor` when
// oversampled) whose first sample is timeline frame `position` (base rate),
// applying every timed row at its frame. A position other than the one the
// previous call ended at (a jump) first restores each timed parameter to its
// latest row before `position`. While not playing the call is never split.
void processTimed(dsp::Processor& processor, TimedState& timed, const dsp::InputBus* inputs, int32_t inputCount,
                  double* const* outputs, int32_t outputChannels, int32_t frames, int64_t position, bool playing,
                  int32_t factor);

// Takes the side's queued changes and moves every running ramp one step.
template <typename T>
void applyPendingChanges(TrackRuntime<T>& runtime, int32_t side);

// Turns the follower envelopes into modulation values 0..1 and re-evaluates
// the followed parameters of the built-in inserts before the split slot at
// timeline frame `position`.
template <typename T>
void updateFollowers(TrackRuntime<T>& runtime, int64_t position, bool playing);

// Evaluates `list` for `processor` at `frame` and sends the values that
// changed since they were last sent.
template <typename T>
void applyFollowedParameters(const TrackRuntime<T>& runtime, dsp::Processor& processor, std::vector<FollowState>& list,
                             int64_t frame);

}  // namespace zent::engine
