// SIGINT, SIGTERM and SIGHUP for the live command: the first of them ends
// the session as "quit" does (the take finished, the capture written,
// "stopped" last), a second ends the process at once, by its signal.
//
// The signals are blocked in the calling thread, and so in every thread it
// starts from then on (the device thread, the engine's workers, the reader),
// and one thread of its own waits for them with sigwait: no handler runs, and
// no real-time thread is ever interrupted by them. A signal the process was
// started with ignored stays ignored.
#pragma once

#include <atomic>
#include <cstdint>

namespace zent::engine::live {

// Call before the first other thread starts. `quit` is raised (an atomic
// exchange) by the first signal; the main loop and the command reader end
// on it. False when the waiting thread cannot start: the signals then keep
// their default action.
bool watchStopSignals(std::atomic<uint8_t>& quit);

}  // namespace zent::engine::live
