// A render's external inserts (plug-ins of other makers played through
// host processes), as the offline mix engine sees them.
//
// This engine does not play plug-ins in renders yet: a render has no
// external inserts, so the table is empty and the health check always
// passes.
//
// Threads: the render's thread.
#pragma once

#include <string>
#include <vector>

#include "engine/live/engine/processor.h"

namespace zent::engine {

struct RenderInserts {
  // Per graph track: the processors of its outboard inserts, in insert
  // order (an entry may be null). Not owned by the mix engine.
  std::vector<std::vector<live::Processor*>> trackInserts;
};

// The health check after every rendered block: true when the render has no
// external inserts or every instance is healthy; otherwise false with the
// problem in error.
bool reportRenderInserts(RenderInserts& inserts, std::string& error);

}  // namespace zent::engine
