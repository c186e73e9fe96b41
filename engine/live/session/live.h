// The live sub-command.
#pragma once

namespace zent::engine::live {

// zent-engine live ...: argc/argv exactly as main got them. Returns only when
// it fails before a session runs; a session ends the process itself.
int liveCommand(int argc, char** argv);

}  // namespace zent::engine::live
