// The "analyse" job's result text: one JSON object, no line end.
//   {"transients":[pos,strength,...],"bpm":B,"bpmConfidence":C[,"tempo":{...}]}
// Every member of "tempo" is always written (null for a missing value, []
// for an empty list); numbers use the foundations' JSON number text.
#pragma once

#include <string>

#include "engine/analysis/tempo/tempo_records.h"

namespace zent::engine::analysis {

std::string writeTempoJson(const TempoAnalysis& analysis);

}  // namespace zent::engine::analysis
