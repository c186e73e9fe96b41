// A track's own material for one stretch of a block: its clips (plain or at
// a speed, with their gain lanes), instrument, the transport-jump fade, the
// active slot, the live strip feed, its bus inputs and its live input,
// summed in that order into the two channel buffers. Also the per-frame
// evaluation of automation lanes and the jump fade's gain curve.
//
// Templates over the mix sample type T (float or double): source samples
// and gains are rounded to T before they are used, products and sums are
// formed in T. laneValues and fadeGain work in double for both.
//
// Threads: the thread that processes the track. Nothing here allocates or
// locks: source reads go through 256-frame arrays on the stack; clip gains
// go to scratch 8.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/mix/track_io.h"

namespace zent::engine {

// Adds the track's material for frames [frame, frame + frames) into left
// (and right when channels is 2); unless cleared, the pair's frames are
// taken as zeros whatever they hold. offset is the stretch's first frame in
// the block (for io's whole-block buffers).
template <typename T>
void renderTrackBody(Track& track, TrackRuntime<T>* runtime, const std::vector<Source>& sources, int64_t frame,
                     int32_t frames, bool rolling, double rate, const TrackIo<T>& io, MixScratch<T>& scratch,
                     int32_t offset, int32_t channels, T* left, T* right, bool cleared);

// Adds one clip's share of the stretch; gains receives its gain lane.
template <typename T>
void playClip(Clip& clip, const std::vector<Source>& sources, int32_t channels, int64_t frame, int32_t frames,
              double rate, T* left, T* right, double* gains);

// The speed path: timeline frames first .. first + count - 1 into output
// frames outOffset onward, linearly interpolated from clip.index on.
template <typename T>
void playClipAtSpeed(const Clip& clip, const Source& source, int32_t channels, int64_t first, int32_t count,
                     int32_t outOffset, T* left, T* right, const double* gains);

// The slot's source looped from running frame start, at unity gain.
template <typename T>
void playSlot(const Source& source, int32_t side, int32_t channels, int64_t start, int64_t position, int32_t frames,
              T* left, T* right);

// The lane's value at each of count frames from frame on; moves its cursor.
// The lane must have been prepared (prepareLane).
void laneValues(AutomatedValue& lane, int64_t frame, int32_t count, double* out, double rate);

// True, with that value, when the count frames from frame on all lie in one
// hold of the lane, so laneValues would give one value; writes nothing
// else. Moves the cursor to frame's segment either way.
bool laneHold(AutomatedValue& lane, int64_t frame, int32_t count, double rate, double& value);

// The lane's values for a stretch of frames: rolling, frame by frame;
// stopped, the value at frame held for the stretch. Nothing for frames < 1.
void laneCurve(AutomatedValue& lane, int64_t frame, int32_t frames, bool rolling, double* out, double rate);

// laneHold over the stretch (rolling) or its first frame (stopped), and
// when that fails, the lane's values into out: per frame while rolling, the
// first frame's held for the stretch while stopped (frames >= 1). True,
// with out[0] written, when the lane holds.
bool laneHoldOrValues(AutomatedValue& lane, int64_t frame, int32_t frames, bool rolling, double* out, double rate);

// The jump fade's gain at running frame x.
double fadeGain(const JumpFade& fade, int64_t x);

}  // namespace zent::engine
