// Transient picking: peaks of the onset curve that stand out from their
// neighbourhood, each placed on the sample where its attack starts (an
// energy-ratio search, then a walk to the attack's level), thinned so that no
// two lie closer than 30 ms.
#pragma once

#include <vector>

#include "engine/analysis/tempo/tempo_records.h"

namespace zent::engine::analysis {

// onsetCurve: one value per hop (frame k centred on sample k * hop); mono:
// the signal the curve was made from; frameSize: the pass's N. Returns the
// transients sorted by position. Non-finite samples are tolerated: a frame
// whose ratios are all NaN searches from its centre sample.
std::vector<Transient> pickTransients(const std::vector<double>& onsetCurve, const std::vector<float>& mono,
                                      double rate, int hop, int frameSize);

}  // namespace zent::engine::analysis
