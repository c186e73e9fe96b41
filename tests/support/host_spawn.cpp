/*
 * Runs the host program as a child whose standard input and output are two pipes, and exchanges
 * whole frames with it over them. The constructor leaves both pipe ends open in the parent; send
 * and read are the only ways through them, and load is built on both. Everything blocks and
 * nothing matches replies to requests, so callers compare ids themselves.
 */
#include "tests/support/host_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace zent::test {

SpawnedHost::SpawnedHost(const std::string& program, const std::vector<std::string>& environment) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipes are close-on-exec, so the child keeps just the copies made here, as dup2 clears
  // that flag on descriptors 0 and 1.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  entries.insert(entries.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  // Pointers are taken only once entries is complete, since growing it would move the strings.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program, serve = "--serve";
  char* argv[] = {path.data(), serve.data(), nullptr};
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // With the child's ends closed here, a read meets end-of-file once the host has gone.
  close(in[0]);
  close(out[1]);
  toHost = in[1];
  fromHost = out[0];
}

SpawnedHost::~SpawnedHost() {
  if (pid > 0) {
    send(static_cast<uint16_t>(host::FrameType::QUIT), 0, nullptr, 0);
    int status = 0;
    // Polls 100 times, 10 ms apart; the last round kills the host and reaps it.
    for (int k = 0; k < 100 && waitpid(pid, &status, WNOHANG) == 0; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (k == 99) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
  }
  if (toHost >= 0) close(toHost);
  if (fromHost >= 0) close(fromHost);
}

bool SpawnedHost::send(uint16_t type, uint32_t id, const void* payload, size_t size) {
  return host::writeFrame(toHost, type, id, payload, size);
}

bool SpawnedHost::read(HostFrame& frame) {
  uint8_t head[host::kFrameHeadSize];
  if (!host::readExactly(fromHost, head, sizeof head)) return false;
  frame.head = host::readFrameHead(head);
  if (!host::frameLengthValid(frame.head.totalLength)) return false;
  frame.payload.resize(frame.head.totalLength - host::kFrameHeadSize);
  return host::readExactly(fromHost, frame.payload.data(), frame.payload.size());
}

bool SpawnedHost::load(const std::string& json, uint32_t id, HostFrame& reply) {
  if (!send(static_cast<uint16_t>(host::FrameType::LOAD), id, json.data(), json.size())) return false;
  while (read(reply)) {
    if (reply.head.type != static_cast<uint16_t>(host::FrameType::LOG)) return true;
  }
  return false;
}

}  // namespace zent::test
