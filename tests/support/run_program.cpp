/*
 * Runs a program as a child with its standard streams on pipes, feeds it input in timed pieces and
 * gathers what it prints, its exit status and its signal. The public run functions only arrange
 * their arguments for run(), which does the work: it starts the child, then a single poll loop
 * both writes input and reads output, and the child is reaped after both outputs have closed. The
 * last functions find programs and sources from the folder of the running test binary.
 */
#include "tests/support/run_program.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

extern char** environ;

namespace zent::test {

namespace {

// Forks and runs prepare() in the child before it replaces itself with the
// program; the pipes go to 0, 1 and 2 as the spawn's file actions set them.
int forkPrepared(const std::string& path, char* const* argv, char* const* envp, const int (&in)[2],
                 const int (&out)[2], const int (&err)[2], const std::function<bool()>& prepare, pid_t& pid) {
  // Returns 0 or an error number, as posix_spawn does, so run() treats both ways of starting
  // alike. A failure in the child after the fork shows up instead as exit status 127.
  pid = fork();
  if (pid < 0) return errno;
  if (pid > 0) return 0;
  if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(127);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
  if (!prepare()) _exit(127);
  execve(path.c_str(), argv, envp);
  // _exit rather than exit, so that the child does not run the parent's exit handlers or flush its
  // copied stdio buffers.
  _exit(127);
}

ProgramResult run(const std::string& path, const std::vector<std::string>& args,
                  const std::vector<InputPiece>& pieces, const std::vector<std::string>& environment,
                  int holdInputMs, const std::function<bool()>& prepare = nullptr) {
  ProgramResult result;
  std::signal(SIGPIPE, SIG_IGN);  // the program may exit before reading its input
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child must not keep in[1] open: while it held a write end of its own input, it would never
  // read end of file.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);

  std::vector<std::string> argStore;
  argStore.push_back(path);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argStore's strings, so argStore must not grow or go away before the
  // program is started. The same holds for envp and envStore.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // An extra entry replaces an inherited one of the same name.
  auto given = [&environment](const char* entry) {
    const char* equals = std::strchr(entry, '=');
    // The length takes in the equals sign: for "PATH=/bin" it is 5, so "PATH=" is compared and an
    // extra "PATHS=x" does not count as the same name.
    const size_t length = equals ? static_cast<size_t>(equals - entry) + 1 : std::strlen(entry);
    return std::any_of(environment.begin(), environment.end(),
                       [&](const std::string& e) { return e.compare(0, length, entry, length) == 0; });
  };
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e)
    if (!given(*e)) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = prepare ? forkPrepared(path, argv.data(), envp.data(), in, out, err, prepare, pid)
                              : posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. If it kept out[1] or err[1], its own reads would never meet
  // end of file and the loop below would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }

  // The input and, per piece, the time from which it may be written up to
  // its end, and the output text it waits for.
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  std::string input;
  // end is an offset into the joined input: pieces "ab" and "cde" end at 2 and 5. piece points
  // into the caller's vector, which outlives the loop.
  struct Release {
    Clock::time_point due;
    size_t end;
    const InputPiece* piece;
  };
  std::vector<Release> releases;
  for (const InputPiece& piece : pieces) {
    input += piece.text;
    releases.push_back({began + std::chrono::milliseconds(piece.atMs), input.size(), &piece});
  }
  // A program that ended while it was being stopped is reaped there.
  int status = 0;
  bool reaped = false;
  // Stops the program, drains its output and calls held with all of it so far, then lets the
  // program go on. WUNTRACED makes waitpid return on the stop as well as on an exit; after an exit
  // the pid is no longer ours, so no SIGCONT is sent.
  auto holdAndCall = [&](const std::function<void(const std::string&)>& held) {
    if (kill(pid, SIGSTOP) == 0) {
      while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
      }
      reaped = !WIFSTOPPED(status);
    }
    // Whatever it printed before it stopped is in the pipe now.
    char rest[65536];
    pollfd ready{out[0], POLLIN, 0};
    while (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
      const ssize_t n = read(out[0], rest, sizeof rest);
      if (n <= 0) break;
      result.output.append(rest, static_cast<size_t>(n));
    }
    held(result.output);
    if (!reaped) kill(pid, SIGCONT);
  };
  size_t released = 0;  // bytes whose time has come
  size_t nextRelease = 0;
  size_t written = 0;
  const auto closeDue = began + std::chrono::milliseconds(holdInputMs);
  if (input.empty() && holdInputMs <= 0) {
    close(in[1]);
    in[1] = -1;
  }
  auto millisTo = [](Clock::time_point t, Clock::time_point now) {
    // The cast rounds down, so one is added: 2.7 ms left gives 3. Without it the last fraction of
    // a millisecond would be a timeout of 0 and the loop would spin.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count()) + 1;
  };
  bool outOpen = true, errOpen = true;
  char buffer[65536];
  // Runs until both outputs reach end of file, which takes every holder of their write ends to
  // close them, not just the program to exit.
  while (outOpen || errOpen) {
    int timeout = -1;
    const auto now = Clock::now();
    // Pieces are released strictly in order: one whose time or output text has not come also holds
    // back those after it. Its callbacks run before its text may be written.
    while (nextRelease < releases.size() && releases[nextRelease].due <= now &&
           (releases[nextRelease].piece->afterOutput.empty() ||
            result.output.find(releases[nextRelease].piece->afterOutput) != std::string::npos)) {
      const InputPiece& piece = *releases[nextRelease].piece;
      if (piece.held) holdAndCall(piece.held);
      if (piece.act) piece.act(static_cast<int>(pid));
      released = releases[nextRelease++].end;
    }
    if (in[1] >= 0 && nextRelease < releases.size() && written == released) {
      // Waiting for a piece's time or its output text, at most until the
      // input is due to close (a held input), when the rest is dropped.
      if (holdInputMs > 0 && now >= closeDue) {
        close(in[1]);
        in[1] = -1;
      } else {
        const Release& next = releases[nextRelease];
        if (next.due > now) timeout = millisTo(next.due, now);
        // The nearer deadline wins: at 120 ms, with a piece due at 300 and the close at 500, the
        // timeout is 181. A piece that waits only for text, with no hold, leaves it at -1, as new
        // output wakes the poll.
        if (holdInputMs > 0) timeout = timeout < 0 ? millisTo(closeDue, now) : std::min(timeout, millisTo(closeDue, now));
      }
    } else if (in[1] >= 0 && written == input.size()) {
      if (now >= closeDue) {
        close(in[1]);
        in[1] = -1;
      } else {
        timeout = millisTo(closeDue, now);
      }
    }
    pollfd fds[3];
    int count = 0;
    if (outOpen) fds[count++] = {out[0], POLLIN, 0};
    if (errOpen) fds[count++] = {err[0], POLLIN, 0};
    // Input is polled only while released bytes remain. An empty pipe is always writable, so
    // asking at other times would make poll return at once, over and over.
    if (in[1] >= 0 && written < released) fds[count++] = {in[1], POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(count), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in[1]) {
        const ssize_t n = write(in[1], input.data() + written, released - written);
        if (n > 0) written += static_cast<size_t>(n);
        // A failed write, as when the program has closed its input, ends the feeding but not the
        // run; its output is still read.
        if (n < 0 || (written == input.size() && holdInputMs <= 0)) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (fds[i].fd == out[0]) outOpen = false;
        else errOpen = false;
        continue;
      }
      (fds[i].fd == out[0] ? result.output : result.errors).append(buffer, static_cast<size_t>(n));
    }
  }
  // Closed before the wait, so that a program still reading its input sees the end of it and can
  // exit.
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);

  while (!reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Just one of the two tells the ending: a program killed by a signal has exitStatus -1, one that
  // exited has signal 0.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;

  size_t start = 0;
  // "a\n\nb" gives "a", "" and "b". A newline at the very end adds no empty line, and a last line
  // without one is kept.
  while (start < result.output.size()) {
    size_t end = result.output.find('\n', start);
    if (end == std::string::npos) end = result.output.size();
    result.lines.push_back(result.output.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

}  // namespace

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args, const std::string& input,
                         const std::vector<std::string>& environment, int holdInputMs) {
  return run(path, args, {InputPiece{0, input, {}}}, environment, holdInputMs);
}

ProgramResult runProgramInPieces(const std::string& path, const std::vector<std::string>& args,
                                 const std::vector<InputPiece>& pieces, int holdInputMs,
                                 const std::vector<std::string>& environment) {
  return run(path, args, pieces, environment, holdInputMs);
}

ProgramResult runProgramPrepared(const std::string& path, const std::vector<std::string>& args,
                                 const std::function<bool()>& prepare) {
  return run(path, args, {InputPiece{0, {}, {}}}, {}, 0, prepare);
}

ProgramResult runProgramPrepared(const std::string& path, const std::vector<std::string>& args,
                                 const std::function<bool()>& prepare, const std::vector<std::string>& environment,
                                 const std::string& input, int holdInputMs,
                                 const std::function<void(int pid)>& started) {
  // started becomes the piece's act, called with the pid on the loop's first turn; the child may
  // still be in prepare then.
  return run(path, args, {InputPiece{0, input, {}, started}}, environment, holdInputMs, prepare);
}

ProgramResult runProgramPreparedInPieces(const std::string& path, const std::vector<std::string>& args,
                                         const std::vector<InputPiece>& pieces, const std::function<bool()>& prepare) {
  return run(path, args, pieces, {}, 0, prepare);
}

namespace {

std::string testsDir() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::string path(buffer, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

std::string programPath(const std::string& name) { return testsDir() + "/../bin/" + name; }

std::string sourceDir() {
  std::ifstream file(testsDir() + "/source-dir");
  std::string dir;
  std::getline(file, dir);
  return dir;
}

}  // namespace zent::test
