// The stretch engine: changes the timing of a mono or stereo clip along a
// time map, optionally shifting its pitch, keeping attacks unstretched.
//
// The plan (stretch_plan.h) splits the clip into copy segments around
// accepted attacks, copied unchanged, and stretch segments between them, run
// through a phase vocoder: periodic Hann frames of N samples at a hop of N/4,
// phase locked to spectral peaks (each peak's rotation applied to the bins of
// its region), one rotation per bin shared by both channels of a stereo clip,
// analysis frames mirrored at a neighbouring attack so that it never smears
// into the stretched part. Stretched parts fade in over f samples after an
// attack and cross-fade into the next attack with a correlation-weighted
// equal-power join. A pitch ratio p other than 1 stretches to p times the
// length and reads the result back at speed p (interpolated_read.h).
//
// One call owns all its memory (freed on every return path, exceptions
// included); the per-frame work allocates nothing. Memory exhaustion leaves as
// an exception (std::bad_alloc), also before anything is allocated when the
// plan's buffers would not fit in what the process may hold (memory_limit.h).
// Job thread only; progress is called on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "engine/jobs/stretch/stretch_plan.h"

namespace zent::engine::jobs {

// On success out holds one vector per used channel (the first one or two),
// outLength samples each. Fails, out untouched, with "a stretch needs a
// channel of audio" or the plan's sentence. progress gets fractions that
// rise to 1 (the frames up to 0.88 when a pitch read-back follows).
bool stretchAudio(const StretchRequest& request, std::vector<std::vector<float>>& out,
                  const std::function<void(double)>& progress, std::string& error);

// N windowed source samples centred on position (a whole number) into frame.
// Outside lo .. hi (startSrc / endSrc when the segment starts / ends at an
// attack, else the channel) positions mirror at the attack's bound; samples
// outside the channel read as 0.
void readStretchFrame(const float* channel, size_t length, double position, bool startAttack, double startSrc,
                      bool endAttack, double endSrc, const std::vector<double>& window, double* frame);

// x folded into -pi .. pi: x - nearest(x / 2 pi) * 2 pi.
double wrapPhase(double x);

}  // namespace zent::engine::jobs
