// What an engine of a generation is prepared with, from the session's
// options and the generation's track records (the start and the graph swap).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/live/engine/live_engine.h"
#include "engine/live/session/session_options.h"

namespace zent::engine::live {

LiveEngineOptions liveEngineOptions(const SessionOptions& options, int32_t generation);
std::vector<LiveTrackSetup> liveTrackSetups(const std::vector<TrackLiveSettings>& tracks);

}  // namespace zent::engine::live
