// The lines the render command prints: every line one JSON object with no
// white space between tokens. The builders never fail; NaN figures print as
// null and infinities as 1e999 or -1e999.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/mix/source_files.h"
#include "engine/render/delivery.h"

namespace zent::engine {

// {"ok":false,"error":<message>}; not flushed.
void printRenderError(const std::string& message);

// The per-file members from "frames" on, without braces; "channels" are the
// delivered file's own.
std::string deliveryResultJson(const Delivery& delivery, const DeliveryRequest& request, const Graph& graph,
                               bool measure, double peak);

// {"integrated":..,"momentaryMax":..,"shortTermMax":..,"range":..,"samplePeak":..,"truePeak":..}
std::string loudnessReportJson(const LoudnessReport& report);

// Empty without the flag; else ,"peakMemory":<bytes of the peak resident set>.
std::string peakMemoryJson(bool memory);

// "ok":true,"onGrid":false,... for a render that is off the asked grid.
std::string offGridJson(const Graph& graph, const DeliveryRequest& request, double peak);

// One {"event":"source","source":<index>,"path":<path>,"cutShort":{...}}
// line per source, flushed: a graph source that plays as far as its data
// goes (the render and the live session print them).
void printSourceCuts(const std::vector<SourceCut>& cuts);

// {"progress":P,"stage":"S"} or, with a delivery index, ...,"delivery":I}.
void printProgress(double fraction, const char* stage, int64_t delivery = -1);

}  // namespace zent::engine
