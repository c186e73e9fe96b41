// Fake zent-plugin-host programs for the host client's tests: small Python
// programs (or shell, for a body that starts with "#!") written into a
// folder of their own, each speaking the frame protocol on its standard
// input and output and misbehaving in one way.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/external/host_process.h"

namespace zent::engine::live {

// Helpers every fake host starts with. `note` leaves a word in a file of the
// test's folder; `serve` answers QUIT with exit 0 and nothing else.
inline const char* const kPreamble = R"(#!/usr/bin/env python3
import os, struct, sys, time, signal, subprocess
HERE = os.path.dirname(os.path.abspath(__file__))
inp = sys.stdin.buffer
out = sys.stdout.buffer
def note(name, text):
    with open(os.path.join(HERE, name), 'w') as f: f.write(str(text))
def send(t, i, p='{}'):
    if isinstance(p, str): p = p.encode()
    out.write(struct.pack('<IHHII', 16 + len(p), t, 0, i, 0) + p); out.flush()
def read():
    h = inp.read(16)
    if len(h) < 16: sys.exit(0)
    n, t, _, i, _ = struct.unpack('<IHHII', h)
    return t, i, inp.read(n - 16)
def hello(): send(1, 0, '{"protocol":1}')
def load(answer='{"latency":0,"lane":true}', t=11):
    _, i, p = read(); note('load', p.decode()); send(t, i, answer)
def serve():
    while True:
        t, i, p = read()
        if t == 70: sys.exit(0)
note('pid', os.getpid())
)";

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A folder with one fake host program in it; removed with its files.
class FakeHost {
 public:
  explicit FakeHost(const std::string& body) {
    char pattern[] = "/tmp/zent-fake-host-XXXXXX";
    folder = mkdtemp(pattern);
    path = folder + "/host.py";
    // A body of its own ("#!...") is written alone: a shell starts fast.
    std::ofstream(path) << (body.rfind("#!", 0) == 0 ? "" : kPreamble) << body << "\n";
    chmod(path.c_str(), 0755);
  }
  ~FakeHost() { std::system(("rm -rf '" + folder + "'").c_str()); }

  HostLaunchOptions options(const std::string& lane = "") const {
    HostLaunchOptions o;
    o.hostPath = path;
    o.format = "CLAP";
    o.path = "/plug-ins/a \"gain\".clap";
    o.uid = "zent.test.gain";
    o.title = "bench";
    o.lane = lane;
    o.loadTimeout = 30.0;
    return o;
  }
  // A word the host left, or "" when none.
  std::string noted(const std::string& name) const {
    std::ifstream in(folder + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The host process (or the one it named in `name`) no longer exists.
  bool gone(const std::string& name = "pid") const {
    const std::string pid = noted(name);
    return !pid.empty() && ::kill(std::atoi(pid.c_str()), 0) != 0;
  }

  std::string folder, path;
};

// A running fake host with a callback that collects its events.
struct Running {
  explicit Running(const std::string& body, const std::string& lane = "") : fake("hello(); load(); " + body) {
    std::string error;
    host = HostProcess::launch(fake.options(lane), error);
    EXPECT_NE(host, nullptr) << error;
    if (host)
      host->startWatchdog(nullptr, [this](const HostEvent& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
      }, 1e9);
  }
  // Waits up to 5 s for `count` events; a copy of them.
  std::vector<HostEvent> waitFor(size_t count) {
    for (int k = 0; k < 500; ++k) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (events.size() >= count) return events;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  FakeHost fake;
  std::unique_ptr<HostProcess> host;
  std::mutex mutex;
  std::vector<HostEvent> events;
};

}  // namespace zent::engine::live
