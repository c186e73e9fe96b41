// Runs a built program for end-to-end tests and collects what it printed.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zent::test {

struct ProgramResult {
  int exitStatus = -1;             // -1 when the program did not exit normally
  int signal = 0;                  // the signal that ended it, 0 when it exited
  std::string output;              // all of standard output
  std::string errors;              // all of standard error
  std::vector<std::string> lines;  // standard output split at newlines
};

// Runs the program with the given arguments (argv[0] is the path), feeding
// input on standard input, with extra environment entries ("NAME=value"),
// each in place of an inherited one of that name.
// Standard input is closed once the input is written, or, with holdInputMs
// above 0, that many milliseconds after the start unless the program has
// ended before.
ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::string& input = {}, const std::vector<std::string>& environment = {},
                         int holdInputMs = 0);

// Input written in pieces, in order: each piece once atMs milliseconds have
// passed since the start and standard output holds afterOutput (when not
// empty). A piece's act, when set, is called with the program's process id
// just before its text is written (to signal the program or look at it).
// Its held act, when set, runs with the program stopped (SIGSTOP) and gets
// everything the program printed before it stopped; the program goes on
// (SIGCONT) when it returns. It runs before the act.
struct InputPiece {
  int atMs = 0;
  std::string text;
  std::string afterOutput;
  std::function<void(int pid)> act = nullptr;
  std::function<void(const std::string& output)> held = nullptr;
};

// The same as runProgram with the input given in pieces. With holdInputMs
// above 0, standard input is closed that long after the start, or once the
// last piece is written when that comes later; a piece still waiting for its
// output text then is never written. Extra environment entries as above.
ProgramResult runProgramInPieces(const std::string& path, const std::vector<std::string>& args,
                                 const std::vector<InputPiece>& pieces, int holdInputMs = 0,
                                 const std::vector<std::string>& environment = {});

// As runProgram (no input), with `prepare` called in the child between fork
// and exec, for what must hold before the program starts (a resource limit,
// a control group). It may make only async-signal-safe calls (setrlimit,
// open, write, close); when it returns false the child ends with status 127
// instead of running the program.
ProgramResult runProgramPrepared(const std::string& path, const std::vector<std::string>& args,
                                 const std::function<bool()>& prepare);

// The same with extra environment entries, input on standard input held
// open holdInputMs (as runProgram's), and `started`, when set, called with
// the program's process id as soon as it runs (to watch it from a thread).
ProgramResult runProgramPrepared(const std::string& path, const std::vector<std::string>& args,
                                 const std::function<bool()>& prepare, const std::vector<std::string>& environment,
                                 const std::string& input, int holdInputMs,
                                 const std::function<void(int pid)>& started = nullptr);

// runProgramInPieces with `prepare` called in the child as above.
ProgramResult runProgramPreparedInPieces(const std::string& path, const std::vector<std::string>& args,
                                         const std::vector<InputPiece>& pieces, const std::function<bool()>& prepare);

// The path of a built program ("zent-engine", "zent-plugin-host"): the test
// executables lie in <build>/tests, the programs in <build>/bin.
std::string programPath(const std::string& name);

// The checkout's root folder, for test files kept in the tree.
std::string sourceDir();

}  // namespace zent::test
