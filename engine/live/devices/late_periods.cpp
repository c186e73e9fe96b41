#include "engine/live/devices/late_periods.h"

#include <algorithm>

namespace zent::engine::live {

namespace {

constexpr double kCreep = 1.0 / 1024.0;
constexpr int64_t kWarmupLooks = 8;
constexpr double kTolerance = 0.125;

}  // namespace

void LatePeriods::reset(int period, int rate, int64_t originNs, int64_t warmupNs) {
  period_ = std::max(period, 1);
  rate_ = static_cast<double>(std::max(rate, 1));
  origin_ = originNs;
  warmupNs_ = warmupNs;
  looks_ = 0;
  warm_ = false;
  known_ = false;
  floor_ = 0.0;
  lastPlayed_ = 0;
  step_ = 0;
}

int LatePeriods::unit() const { return static_cast<int>(std::max<int64_t>(period_, step_)); }

int LatePeriods::look(int64_t nowNs, int64_t played) {
  const int64_t moved = played - lastPlayed_;
  if (looks_ > 0 && moved > 0) step_ = step_ == 0 ? moved : std::min(step_, moved);
  lastPlayed_ = played;
  const double lag = static_cast<double>(nowNs - origin_) * rate_ / 1e9 - static_cast<double>(played);
  ++looks_;
  if (!warm_) {
    // The floor is taken from the settled stream only.
    if (looks_ <= kWarmupLooks || nowNs - origin_ < warmupNs_) return 0;
    warm_ = true;
  }
  if (!known_ || lag < floor_) {
    floor_ = lag;
    known_ = true;
    return 0;
  }
  const double excess = lag - floor_;
  const double size = static_cast<double>(unit());
  // A missed cycle shows a whole unit more lag than the floor, give or
  // take where the looks fall in the cycle: an eighth of a unit is allowed.
  const int late = static_cast<int>(excess / size + kTolerance);
  if (late > 0) {
    floor_ += late * size;
    return late;
  }
  floor_ += excess * kCreep;
  return 0;
}

}  // namespace zent::engine::live
