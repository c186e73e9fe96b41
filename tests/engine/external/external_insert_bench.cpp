// An external insert through a real zent-plugin-host playing zent.test.gain:
// the synchronous round trip of one 128-frame stereo block (process in to
// process out, p50 and p99 in us), and a render of one minute of a clip
// with one plug-in insert beside the same render without it (seconds per
// minute of audio, whole processes).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/external/external_insert.h"
#include "engine/external/host_process.h"
#include "tests/support/round_trips.h"
#include "tests/support/run_program.h"

namespace {

using zent::engine::live::ExternalInsert;
using zent::engine::live::HostProcess;

// Times an external insert in two ways against a separately running host program. For single
// blocks, the insert is made first because the host needs the name of its lane; each block is then
// timed around the process call alone. For whole renders, the engine runs as a child process, and
// the lane name read from its output is what starts the host. Both ways launch the host through
// one helper, and a failed launch or render is reported as a skipped benchmark.
std::string pluginPath(const std::string& host) {
  return host.substr(0, host.rfind('/')) + "/test-plugins/Zent Test Gain.clap";
}

// A host with zent.test.gain on the lane; null when it did not start or load.
std::unique_ptr<HostProcess> launchGain(const std::string& program, const std::string& lane, bool offline) {
  zent::engine::live::HostLaunchOptions o;
  o.hostPath = program;
  o.format = "CLAP";
  o.path = pluginPath(program);
  o.uid = "zent.test.gain";
  // Matches the 128-frame blocks and chunk size that the synchronous benchmark gives its insert.
  o.maxFrames = 128;
  o.offline = offline;
  o.lane = lane;
  std::string error;
  return HostProcess::launch(o, error);
}

void synchronousBlock(benchmark::State& state) {
  zent::engine::live::BridgeOptions o;
  o.mode = zent::engine::live::kSynchronous;
  // 20 ms, long beside the 2.67 ms that 128 frames last at 48 kHz.
  o.minWaitNs = 20'000'000;
  std::string error;
  auto insert = ExternalInsert::make(o, 128, error);
  if (insert == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  insert->prepare(128, 2, 48000.0);
  const std::string program = zent::test::programPath("zent-plugin-host");
  auto host = launchGain(program, insert->lane().name(), false);
  if (host == nullptr) {
    state.SkipWithError("the host did not load zent.test.gain");
    return;
  }
  std::vector<double> left(128, 0.25), right(128, 0.25);
  // The same planes serve as input and output and are not refilled, so each round feeds the
  // previous result back in.
  double* io[2] = {left.data(), right.data()};
  zent::test::RoundTrips trips(1 << 20);
  for (auto _ : state) {
    const auto start = zent::test::RoundTrips::Clock::now();
    insert->process(io, io, 128);
    trips.add(zent::test::RoundTrips::Clock::now() - start);
  }
  trips.report(state);
  state.counters["late_frames"] = static_cast<double>(insert->stats().lateFrames);
}

// One minute of a 48 kHz clip, rendered with or without a plug-in insert
// whose host a driver starts from the "lanes" line.
void renderMinute(benchmark::State& state, bool withInsert) {
  const std::string dir = "/tmp/zent-external-bench-" + std::to_string(getpid());
  std::system(("mkdir -p " + dir).c_str());
  {
    std::vector<float> samples(48000 * 60);
    // Values run from -0.25 to 0.24975: for i = 1, 7919 % 2000 is 1919, which gives 0.47975 - 0.25
    // = 0.22975.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i * 7919 % 2000) / 4000.0 - 0.25);
    std::ofstream wav(dir + "/s.wav", std::ios::binary);
    auto u32 = [&](uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(samples.size() * 4);
    wav.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
    // the data head make 36.
    u32(36 + bytes);
    wav.write("WAVEfmt ", 8);
    u32(16);
    // Format 3 is IEEE float; one channel of 4-byte samples at 48000 gives the 192000 bytes per
    // second below.
    u16(3);
    u16(1);
    u32(48000);
    u32(192000);
    u16(4);
    u16(32);
    wav.write("data", 4);
    u32(bytes);
    wav.write(reinterpret_cast<const char*>(samples.data()), bytes);
  }
  // The temporary stream closes at the end of this statement, so the project is complete on disk
  // before the engine opens it.
  std::ofstream(dir + "/g.json")
      << "{\"version\":5,\"rate\":48000,\"frames\":2880000,\"sources\":[\"" << dir
      << "/s.wav\"],\"tracks\":[{\"clips\":[{\"source\":0,\"at\":0,\"length\":2880000}]"
      << (withInsert ? ",\"inserts\":[{\"external\":{\"instance\":7,\"bridge\":0,\"latency\":0},\"latency\":0}]" : "")
      << "}]}";
  const std::string engine = zent::test::programPath("zent-engine");
  const std::string hostProgram = zent::test::programPath("zent-plugin-host");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    FILE* render = popen(("'" + engine + "' render " + dir + "/g.json " + dir + "/out.wav --bits 32f").c_str(), "r");
    char line[512];
    std::unique_ptr<HostProcess> host;
    // Reading goes on to the end of the output even after the host has started, so the engine
    // cannot block on a full pipe.
    while (fgets(line, sizeof line, render) != nullptr) {
      const std::string text = line;
      const size_t at = text.find("\"lane\":\"");
      if (at == std::string::npos || host != nullptr) continue;
      // The marker is 8 characters long, so for "lane":"/x" at 0 the name starts at 8, its closing
      // quote is at 10 and the length is 2.
      const std::string lane = text.substr(at + 8, text.find('"', at + 8) - at - 8);
      host = launchGain(hostProgram, lane, true);
      if (host == nullptr) state.SkipWithError("the host did not load zent.test.gain");
    }
    if (pclose(render) != 0) state.SkipWithError("the render failed");
    // Covers process start, host launch and the engine's exit, but not the host's teardown, which
    // comes when the iteration's scope ends.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::system(("rm -rf " + dir).c_str());
}

void renderWithInsert(benchmark::State& state) { renderMinute(state, true); }
void renderWithout(benchmark::State& state) { renderMinute(state, false); }

// Wall time, because the work waited for happens in another process and CPU time here would miss
// it.
BENCHMARK(synchronousBlock)->UseRealTime();
BENCHMARK(renderWithout)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(renderWithInsert)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
