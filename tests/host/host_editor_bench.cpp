// Opening and closing a plug-in editor through a real zent-plugin-host on an
// Xvfb display of the benchmark's own: OPEN_EDITOR -> EDITOR_OPENED and
// CLOSE_EDITOR -> EDITOR_CLOSED for the CLAP test editor and the VST3 one,
// each cycle a new window. Beside them the floor under both: a top-level
// window of the same size made, mapped and synchronised, then destroyed and
// synchronised, by this process on its own connection. Reports the median
// and 99th percentile in us.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/host_spawn.h"
#include "tests/support/round_trips.h"
#include "tests/support/run_program.h"
#include "tests/support/xvfb.h"

namespace {

using zent::host::FrameType;

// One X server for the whole run.
zent::test::Xvfb& display() {
  static zent::test::Xvfb server;
  return server;
}

// Reads frames until one of type `want` (LOG frames pass); false with the
// frame's payload in `other` on anything else.
bool readUntil(zent::test::SpawnedHost& host, FrameType want, std::string& other) {
  zent::test::HostFrame frame;
  while (host.read(frame)) {
    if (frame.head.type == static_cast<uint16_t>(want)) return true;
    if (frame.head.type != static_cast<uint16_t>(FrameType::LOG)) {
      other.assign(frame.payload.begin(), frame.payload.end());
      return false;
    }
  }
  other = "the host's output ended";
  return false;
}

// Full open-close cycles; `timeClose` picks the half that is recorded.
void editorCycles(benchmark::State& state, const std::string& format, const std::string& file, const std::string& uid,
                  bool timeClose) {
  if (display().name.empty()) {
    state.SkipWithError("Xvfb could not be started");
    return;
  }
  unsetenv("DISPLAY");
  zent::test::SpawnedHost host(zent::test::programPath("zent-plugin-host"),
                               {"DISPLAY=" + display().name, "ZENT_TEST_EDITOR=size 640 480"});
  zent::test::HostFrame reply;
  const std::string program = zent::test::programPath("zent-plugin-host");
  const std::string plugin = program.substr(0, program.rfind('/')) + "/test-plugins/" + file;
  const std::string request = "{\"format\":\"" + format + "\",\"path\":\"" + plugin + "\",\"uid\":\"" + uid +
                              "\",\"sampleRate\":48000,\"maxFrames\":128}";
  if (!host.started() || !host.read(reply) || !host.load(request, 1, reply) ||
      reply.head.type != static_cast<uint16_t>(FrameType::LOADED)) {
    state.SkipWithError("the editor plug-in did not load");
    return;
  }
  zent::test::RoundTrips trips(1 << 16);
  uint32_t id = 2;
  for (auto _ : state) {
    const auto opening = zent::test::RoundTrips::Clock::now();
    host.send(static_cast<uint16_t>(FrameType::OPEN_EDITOR), id++, "{}", 2);
    std::string other;
    if (!readUntil(host, FrameType::EDITOR_OPENED, other)) {
      state.SkipWithError(("no EDITOR_OPENED: " + other).c_str());
      return;
    }
    const auto closing = zent::test::RoundTrips::Clock::now();
    host.send(static_cast<uint16_t>(FrameType::CLOSE_EDITOR), id++, "", 0);
    if (!readUntil(host, FrameType::EDITOR_CLOSED, other)) {
      state.SkipWithError(("no EDITOR_CLOSED: " + other).c_str());
      return;
    }
    const auto done = zent::test::RoundTrips::Clock::now();
    trips.add(timeClose ? done - closing : closing - opening);
  }
  trips.report(state);
}

void clapEditorOpen(benchmark::State& state) {
  editorCycles(state, "CLAP", "Zent Test Editor.clap", "zent.test.editor", false);
}
void clapEditorClose(benchmark::State& state) {
  editorCycles(state, "CLAP", "Zent Test Editor.clap", "zent.test.editor", true);
}
void vst3EditorOpen(benchmark::State& state) {
  editorCycles(state, "VST3", "Zent Test Editor.vst3", "5A454E54544553544544495456535433", false);
}
void vst3EditorClose(benchmark::State& state) {
  editorCycles(state, "VST3", "Zent Test Editor.vst3", "5A454E54544553544544495456535433", true);
}

// The floor: the X work of one window, in this process.
void bareWindow(benchmark::State& state, bool timeClose) {
  Display* x = display().name.empty() ? nullptr : XOpenDisplay(display().name.c_str());
  if (!x) {
    state.SkipWithError(("no X display " + display().name).c_str());
    return;
  }
  zent::test::RoundTrips trips(1 << 16);
  for (auto _ : state) {
    const auto opening = zent::test::RoundTrips::Clock::now();
    const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 640, 480, 0, 0, 0);
    XMapRaised(x, window);
    XSync(x, False);
    const auto closing = zent::test::RoundTrips::Clock::now();
    XDestroyWindow(x, window);
    XSync(x, False);
    const auto done = zent::test::RoundTrips::Clock::now();
    trips.add(timeClose ? done - closing : closing - opening);
  }
  XCloseDisplay(x);
  trips.report(state);
}

void bareWindowOpen(benchmark::State& state) { bareWindow(state, false); }
void bareWindowClose(benchmark::State& state) { bareWindow(state, true); }

BENCHMARK(clapEditorOpen)->UseRealTime();
BENCHMARK(clapEditorClose)->UseRealTime();
BENCHMARK(vst3EditorOpen)->UseRealTime();
BENCHMARK(vst3EditorClose)->UseRealTime();
BENCHMARK(bareWindowOpen)->UseRealTime();
BENCHMARK(bareWindowClose)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
