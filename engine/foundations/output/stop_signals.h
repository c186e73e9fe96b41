// SIGINT, SIGTERM and SIGHUP, for every command that runs long enough to be
// stopped (render, decode, job, live, roundtrip, bench, figures).
//
// The signals are blocked in the calling thread, and so in every thread it
// starts from then on, and one thread of its own waits for them with
// sigwait: no handler runs, no other thread is ever interrupted by them, and
// what the first one sets off runs as ordinary code. A signal the process
// was started with ignored (a background job's SIGINT, nohup's SIGHUP) stays
// ignored. From the first signal on, a further one ends the process at once
// by its own default action.
//
// live (watchStopSignals): the first signal raises `quit`; the session then
// ends as "quit" ends it.
//
// A closed reader: standard output whose reader has gone (a pipe or socket
// closed at its far end) ends the other commands as a signal does. Their
// SIGPIPE is blocked, so the write fails with EPIPE instead of ending the
// process on the spot; printLine (output.h), or a command that waits with
// nothing to print, then calls stopForClosedReader, and the stop below runs
// for SIGPIPE: the temporaries and lanes go, the line is lost with the
// reader, and the process ends by SIGPIPE (status 141).
//
// The other commands (stopOnSignals): the first signal stops the command.
// The waiting thread takes the output gate for good (output_gate.h), so an
// output being put in place is first announced and nothing is put in place
// after it; it removes the listed temporaries (shared/cleanup/removal_list.h);
// it takes standard output for good, so no other thread prints after it, and
// prints {"ok":false,"error":"stopped by SIGTERM","signal":"SIGTERM"} (the
// signal's name) as the last line; then the process ends by that signal's
// default action, so a shell or a parent sees the signal as before.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

namespace zent::engine {

// Both: call before the first other thread starts. False when the waiting
// thread cannot start: the signals then keep their default action.
bool watchStopSignals(std::atomic<uint8_t>& quit);
bool stopOnSignals();

// Sends the process SIGPIPE once: with stopOnSignals the stop above, and
// without it the signal's default end. Returns at once; any thread.
void stopForClosedReader();

// The signal mask the process had before either call blocked the signals,
// for the child processes it starts.
sigset_t startingSignalMask();

}  // namespace zent::engine
