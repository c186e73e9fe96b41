/*
 * Maps each capture pass from timeline seconds to device frames and back. A pass stops at the
 * earliest of the take's end, the next pass's start and its own loop end, so passes must be in
 * time order; the rest is clipped to the window, then to the file's frames.
 */
#include "engine/live/devices/take_regions.h"

#include <algorithm>
#include <cmath>

namespace zent::engine::live {

std::vector<TakeRegion> computeRegions(const RegionQuery& q) {
  std::vector<TakeRegion> regions;
  const double rate = q.rate;
  const double minFrames = std::max(1.0, std::floor(q.minSeconds * rate + 0.5));
  for (size_t i = 0; i < q.passes.size(); ++i) {
    const CapturePass& pass = q.passes[i];
    const double t = pass.time;
    const double p = pass.position;
    const double e = pass.loopEnd;
    const double next = i + 1 < q.passes.size() ? q.passes[i + 1].time : INFINITY;
    const double natural = std::isfinite(e) ? t + std::max(e - p, 0.0) : INFINITY;
    const double stop = std::min({q.endSeconds, next, natural});
    if (!(stop > t)) continue;
    const double posEnd = p + (stop - t);
    const double lo = std::max(q.windowFrom, p);
    const double hi = std::min(q.windowTo, posEnd);
    if (!(hi > lo)) continue;
    // With t = 2, p = 10, lo = 11 and 0.01 s latency at rate 48000, 3.01 s gives frame 144480. The
    // tiny offset keeps rounding noise from pushing a whole frame up by one.
    const double startFrame =
        std::max(std::ceil((lo - p + t + q.latencySeconds) * rate - 0.000001), static_cast<double>(q.firstFrame));
    const double endFrame =
        std::min(std::floor((hi - p + t + q.latencySeconds) * rate + 0.000001), static_cast<double>(q.lastFrame));
    if (!(endFrame - startFrame >= minFrames)) continue;
    // An end beyond the window counts as the window's end, so a pass without a loop is complete
    // once it reaches a finite windowTo.
    const double ne = e > q.windowTo ? q.windowTo : e;
    const bool complete = std::isfinite(ne) && posEnd >= ne - 0.5 / rate &&
                          std::floor((ne - p + t + q.latencySeconds) * rate + 0.000001) <= endFrame;
    TakeRegion region;
    region.pass = static_cast<int32_t>(i);
    region.start = p + (startFrame / rate - q.latencySeconds - t);
    region.offset = (startFrame - static_cast<double>(q.firstFrame)) / rate;
    region.duration = (endFrame - startFrame) / rate;
    region.complete = complete;
    regions.push_back(region);
  }
  return regions;
}

}  // namespace zent::engine::live
