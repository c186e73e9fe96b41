// zent-plugin-host's entry: the command line, the three modes (serve, scan,
// version) and the scan output lines.
//
//   (none) | --serve         serve the frame protocol on standard input and
//                            output until the session ends the process
//   --version                print the greeting object, exit 0
//   --scan <format> <path>   one {"found":D} line per plug-in, then
//                            {"ok":true,"plugins":[...]} (exit 0) or
//                            {"ok":false,"error":"..."} (exit 1)
//   anything else            the usage text on standard error, exit 2
// Serve and scan start the parent watchdog (exit 4) and fail with exit 1 when
// standard input and output are not open.
#pragma once

#include <string>

#include "host/formats/format.h"
#include "host/session/channel.h"

namespace zent::host {

int hostMain(int argc, char** argv);

// {"format":...,"sidechain":N} with "ara":true only when the plug-in offers ARA.
std::string describePluginJson(const PluginDescription& description);

// Flushes every stream and ends the process at once (no destructors).
[[noreturn]] void flushAndExit(int status);
// The line {"ok":false,"error":text}, then flushAndExit(1).
[[noreturn]] void printScanFailure(Channel& channel, const std::string& text);

}  // namespace zent::host
