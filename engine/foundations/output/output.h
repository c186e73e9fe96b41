// Output lines: every line a program prints on standard output is one JSON
// object, written by one call and flushed at once, so lines from several
// threads never interleave.
#pragma once

#include <cstdint>
#include <string>

namespace zent::engine {

// Writes the object text and a newline to standard output and flushes. A
// reader that has gone (EPIPE) stops the command (stopForClosedReader,
// stop_signals.h).
void printLine(const std::string& object);

// Standard output is a pipe or socket whose reader has gone; for a command
// that waits without printing. Never blocks.
bool outputReaderGone();

// {"ok":false,"error":<message>} for a failed command.
std::string failureLine(const std::string& message);

// "declaredFrames":D,"frames":F, the members that describe an input whose
// data ends before its header says.
std::string cutShortMembers(uint64_t declaredFrames, uint64_t frames);

}  // namespace zent::engine
