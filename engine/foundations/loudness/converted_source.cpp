/*
 * Serves reads at the converted rate by feeding the source through one streaming converter per
 * channel. A read drops the frames before its start, then pushes input chunks until the channel's
 * queue covers the request or the input has ended. The read buffers are shared by the channels, so
 * reads must not overlap in time.
 */
#include "engine/foundations/loudness/converted_source.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

namespace zent::engine::detail {

namespace {

// Input frames per push: about 4096 converted frames, at least one.
size_t inputChunkFor(double rate) {
  // At 8000 Hz this is 682 input frames, from 682.67 rounded down.
  return static_cast<size_t>(std::max(1.0, std::floor(4096.0 * rate / kWeightingRate)));
}

float asFloat(double x) {
  if (!std::isfinite(x)) return 0.0f;
  // Clamped first because a double beyond the float range has no defined conversion.
  return static_cast<float>(std::clamp(x, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

}  // namespace

ConvertedSource::ConvertedSource(const SampleSource& source, double rate)
    : SampleSource(source.channels(), src::outputFrames(source.frames(), rate, kWeightingRate)),
      source_(source),
      rate_(rate),
      inputChunk_(inputChunkFor(rate)),
      channels_(static_cast<size_t>(source.channels())),
      input_(inputChunk_),
      plane_(inputChunk_) {
  for (Channel& c : channels_) restart(c);
}

void ConvertedSource::restart(Channel& c) const {
  if (!c.converter.open(1, rate_, kWeightingRate)) throw std::bad_alloc();
  c.pushed = 0;
  c.finished = false;
  c.ready.clear();
  c.readyFirst = 0;
}

void ConvertedSource::convertMore(Channel& c, int channel) const {
  const uint64_t left = source_.frames() - c.pushed;
  if (left == 0) {
    // Finishing can still release frames held in the converter, so the output is collected below
    // in this case too.
    c.converter.finish();
    c.finished = true;
  } else {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(inputChunk_, left));
    const double* in = source_.read(channel, c.pushed, n, input_.data());
    for (size_t i = 0; i < n; ++i) plane_[i] = asFloat(in[i]);
    const float* planes[1] = {plane_.data()};
    c.converter.push(planes, n);
    c.pushed += n;
  }
  const std::vector<float>& out = c.converter.outputs()[0];
  c.ready.insert(c.ready.end(), out.begin(), out.end());
}

const double* ConvertedSource::read(int channel, uint64_t first, size_t count, double* scratch) const {
  Channel& c = channels_[static_cast<size_t>(channel)];
  if (first < c.readyFirst) restart(c);
  // Frames before this read are no longer wanted.
  const uint64_t stale = std::min<uint64_t>(first - c.readyFirst, c.ready.size());
  c.ready.erase(c.ready.begin(), c.ready.begin() + static_cast<ptrdiff_t>(stale));
  c.readyFirst += stale;
  while (!c.finished && c.readyFirst + c.ready.size() < first + count) convertMore(c, channel);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t at = first + i - c.readyFirst;
    // Frames past the end of the converted audio read as 0.
    scratch[i] = at < c.ready.size() ? static_cast<double>(c.ready[static_cast<size_t>(at)]) : 0.0;
  }
  return scratch;
}

}  // namespace zent::engine::detail
