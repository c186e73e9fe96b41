// Steps shared by the span render and the tuned render.
#pragma once

#include <vector>

namespace zent::tune {

inline constexpr char kSpanOutsideMessage[] = "renderTune: the span is outside the channels";

// Multiplies out0 (and out1 when it is not empty) by the gain curve sampled
// at from + i; samples where the curve gives 1 are left as they are.
void applyGainCurve(const double* gain, long gainCount, double hop, double from, std::vector<float>& out0,
                    std::vector<float>& out1);

}  // namespace zent::tune
