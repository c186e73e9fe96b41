// The live command's reader of JSON commands: one object per line on
// standard input, each answered on standard output by its reply or by one
// error line. Runs on a thread of its own, started after the "started" line
// and never joined; it ends on "quit", at the end of its input or on a read
// error, and then raises the quit flag; a quit flag raised meanwhile by
// someone else (a signal) ends it when its next line comes, not carried out.
//
// A line is tried in two phases: the commands the reader or the session
// carries out themselves first (by "cmd"), then the queued commands; a line
// that is not JSON, not an object or has no "cmd" text gets one error line.
// Empty and CR-only lines are skipped without output. A line longer than
// kCommandLineLimit is answered with one error line and skipped to its
// newline, so a runaway writer cannot end the session.
//
// A command object may carry a "tag" (any JSON value, read by no command):
// its reply or error line ends with the same "tag", so an application that
// sends several commands can tell which one an answer belongs to.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zent::engine {
class OutputTarget;
}

namespace zent::engine::live {

class Recorder;
class Session;

constexpr size_t kCommandLineLimit = size_t{256} << 20;

// What the reader works on; the pointers name the live command's own
// objects, which live until the process exits.
struct CommandReaderContext {
  std::atomic<uint8_t>* quit = nullptr;  // set when the reader ends
  int32_t hangMillis = -1;               // the "hang" test fault: deaf after this; -1 never
  int64_t startTime = 0;                 // steady-clock ns the hang time counts from
  std::atomic<uint8_t>* hung = nullptr;  // set once deaf
  Session* session = nullptr;
  std::atomic<int32_t>* trackCount = nullptr;
  int32_t rate = 0;
  int32_t inputs = 0;
  Recorder* recorder = nullptr;
  const OutputTarget* capture = nullptr;  // the --capture file, when there is one
  int32_t block = 0;
  int input = 0;                         // the file descriptor read (standard input)
  size_t lineLimit = kCommandLineLimit;  // tests make it small
};

// The thread body; returns when the loop ends, quit set.
void readCommands(const CommandReaderContext& context);

// The commands the reader or the session carries out at once, in the order
// they are tried; a line none of them takes goes to carryOutQueuedCommand.
std::vector<const char*> readerCommandNames();

// Prints the reply or error line of the command the reader is carrying out
// on this thread, with the command's "tag" added as the last member when it
// has one. Other lines (events) go out with printLine.
void printReply(std::string line);

// {"ok":false,"event":"command","error":<quoted text>}, a reply
void printCommandError(const std::string& text);

// A command the engine's queue refused: {"ok":false,"event":"command",
// "error":"refused or the queue is full","cmd":<cmd>,"reason":<reason>}
void printQueueRefusal(const std::string& cmd, const std::string& reason);

}  // namespace zent::engine::live
