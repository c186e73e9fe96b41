// The tuned render: re-renders samples [from, to) of a clip's one or two
// channels from a TunePlan by pitch-synchronous overlap-add, leaving every
// sample that no grain reaches as it was. Four shifting cores:
//   1  the span render on [from, to) directly, with the gain curve
//   2  the span widened to whole 5 ms hops, the resynthesis brought to the
//      input's level per hop, the gain curve last
//   3  as 2 (the plan differs: see findChangedSpans)
//   4  as 3, resynthesising only the band below 6000 Hz; the band above is
//      taken from the input unshifted
// Single-threaded, on the job's thread; every buffer is made for the call.
// Grains read silence before and after the handed-over samples, so whatever
// the plan holds nothing outside the buffers is read or written.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/tune/offline/plan.h"

namespace zent::tune {

// Per-sample results of a span render, for cores 2 to 4. The caller sizes
// every vector to the span's length with zeros; only samples whose cover is
// not 0 are written.
struct SpanDetail {
  std::vector<double> wet0;        // resynthesis of channel 0, normalised and weighted by fade
  std::vector<double> wet1;        // the same for channel 1 (equal to wet0 with one channel)
  std::vector<double> fade;        // weight of the resynthesis against the input
  std::vector<double> highWeight;  // weight of the untouched high band (with bands only)
  std::vector<uint8_t> cover;      // 1: a rendered grain reaches the sample; 2: inside a group's range
};

// The input split at 6000 Hz (core 4): low is the band below, high the rest;
// channel 1 repeats channel 0 for one channel. One value per input sample.
struct BandSplit {
  std::vector<float> low0, low1, high0, high1;
};

// Renders [from, to) (whole positions) of ch0 and ch1 (ch1 may be null),
// which hold `count` samples from position inputStart on, into out0 and
// out1 (out1 left empty for one channel). With `detail` the per-sample
// results are collected; with `bands` the grains read the low band.
// Throws std::invalid_argument("renderTune: the span is outside the
// channels") before touching the outputs when [from, to) is not inside the
// handed-over samples.
void renderTuneSpan(const float* ch0, const float* ch1, long count, const TunePlan& plan, const double* gain,
                    long gainCount, double inputStart, double from, double to, double hop, std::vector<float>& out0,
                    std::vector<float>& out1, SpanDetail* detail, const BandSplit* bands);

// Renders [from, to) with the shifting core `core` (0 or below counts as 1,
// above 4 as 4). `gain` (gainCount values, one per frame of hop samples) may
// be null. out0 and out1 receive to - from samples each (none when to <=
// from; out1 stays empty for one channel). Throws std::invalid_argument(
// "renderTune: the span is outside the channels") when the handed-over
// samples do not cover [from, to), or for cores 2 to 4 the span widened by
// alignSpan. Memory exhaustion propagates as std::bad_alloc.
void renderTune(const float* ch0, const float* ch1, long count, const TunePlan& plan, const double* gain,
                long gainCount, double inputStart, double from, double to, double hop, double rate,
                std::vector<float>& out0, std::vector<float>& out1, int core);

}  // namespace zent::tune
