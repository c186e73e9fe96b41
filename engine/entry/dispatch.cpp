#include "engine/entry/dispatch.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "engine/bench/bench.h"
#include "engine/decode/decode.h"
#include "engine/foundations/maths/kernel_choice.h"
#include "engine/foundations/output/stop_signals.h"
#include "engine/jobs/jobs.h"
#include "engine/live/devices/devices.h"
#include "engine/live/session/live.h"
#include "engine/live/session/source_loader.h"
#include "engine/render/render.h"
#include "shared/environment/environment.h"
#include "shared/json/json_write.h"

namespace zent::engine {

namespace {

constexpr const char* kVersion = "1.0.1";
constexpr const char* kEngineName = "zent-engine";
constexpr int kMilestone = 1;

constexpr const char* kUsage =
    "usage: zent-engine --version | zent-engine render <graph.json> <out.wav> [options] | "
    "zent-engine decode <in> <out.wav> [options] | zent-engine job <job.json> <blob.bin> <out.wav> [options] | "
    "zent-engine live [options] | zent-engine devices [options] | zent-engine midi-outputs [--test] | "
    "zent-engine roundtrip [options] | zent-engine bench [options] | zent-engine figures [--quick]";

using Command = int (*)(int, char**);

constexpr const EnvironmentVariable* kKernels = &dsp::kKernelsVariable;

using Usage = const char* (*)();

struct SubCommand {
  const char* name;
  Command run;  // null for --version, which main answers itself
  // What --help after the name prints; the sub-commands that print no usage
  // of their own give their part of the program's usage text.
  Usage usage;
  // The environment variables it reads, checked before it runs (null: none).
  std::array<const EnvironmentVariable*, 2> reads{};
  // Stopped by SIGINT, SIGTERM and SIGHUP with a line (stop_signals.h);
  // live handles them itself, the listings are over too soon to need it.
  bool stopsOnSignals = false;
};

// Compared in this order; the first exact match decides.
constexpr SubCommand kCommands[] = {
    {"--version", nullptr, nullptr},
    {"render", renderCommand, renderUsage, {kKernels}, true},
    {"decode", decode::decodeCommand, decode::decodeUsage, {kKernels}, true},
    {"job", jobs::jobCommand, jobs::jobUsage, {kKernels, &jobs::kJobThreadsVariable}, true},
    {"live", live::liveCommand, [] { return "usage: zent-engine live [options]"; }, {kKernels, &live::kSourceMemoryVariable}},
    {"devices", devicesCommand, [] { return "usage: zent-engine devices [options]"; }},
    {"midi-outputs", midiOutputsCommand, [] { return "usage: zent-engine midi-outputs [--test]"; }},
    {"roundtrip", roundtripCommand, [] { return "usage: zent-engine roundtrip [options]"; }, {kKernels}, true},
    {"bench", benchCommand, [] { return "usage: zent-engine bench [options]"; }, {kKernels}, true},
    {"figures", figuresCommand, [] { return "usage: zent-engine figures [--quick]"; }, {kKernels}, true},
};

}  // namespace

std::string usageLine() { return "{\"ok\":false,\"error\":" + jsonQuote(kUsage) + "}"; }

std::string versionLine() {
  std::string rates;
  for (const int32_t rate : aacBitRates()) {
    if (!rates.empty()) rates.push_back(',');
    rates += std::to_string(rate);
  }
  const std::string decoders = jsonStringArray(decode::listDecoders());
  const std::string jobKinds = jsonStringArray(jobs::jobKindNames());
  const std::string formats = jsonStringArray(writableFormats());
  const std::string aac = rates.empty() ? std::string() : "\"aacKbps\":[" + rates + "],";
  char head[128];
  std::snprintf(head, sizeof head, "{\"ok\":true,\"version\":\"%s\",\"engine\":\"%s\",\"milestone\":%d,",
                kVersion, kEngineName, kMilestone);
  return std::string(head) + "\"decoders\":" + decoders + ",\"jobs\":" + jobKinds + ",\"formats\":" + formats +
         "," + aac + "\"features\":[\"deliveries\",\"slices\"]}";
}

int dispatchCommand(int argc, char** argv) {
  if (argc < 2) {
    std::printf("%s\n", usageLine().c_str());
    return 1;
  }
  const char* first = argv[1];
  for (const SubCommand& command : kCommands) {
    if (std::strcmp(first, command.name) != 0) continue;
    if (!command.run) {
      std::printf("%s\n", versionLine().c_str());
      return 0;
    }
    if (argc > 2 && std::strcmp(argv[2], "--help") == 0) {
      std::printf("{\"ok\":true,\"usage\":%s}\n", jsonQuote(command.usage()).c_str());
      return 0;
    }
    // First, before any line of the command and any other thread.
    if (command.stopsOnSignals) stopOnSignals();
    // LLVM libc's maths, as it is built here, is compiled for processors
    // with AVX2 and FMA: elsewhere its first call would stop the process on
    // an illegal instruction, with no line.
    if (command.reads[0] == kKernels && !dsp::processorHas(dsp::kFeatureAvx2 | dsp::kFeatureFma)) {
      std::printf("{\"ok\":false,\"error\":\"this processor has no AVX2 and FMA, which the engine needs\"}\n");
      return 1;
    }
    std::string refused;
    if (!environmentTaken(command.reads, refused)) {
      std::printf("{\"ok\":false,\"error\":%s}\n", jsonQuote(refused).c_str());
      return 1;
    }
    return command.run(argc, argv);
  }
  std::printf("%s\n", usageLine().c_str());
  return 1;
}

}  // namespace zent::engine
