// The figures sub-command: the machine's facts, then a fixed series of bench
// runs ("parts") so that machines compare line by line.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/bench/bench.h"
#include "engine/foundations/command_line/command_line.h"
#include "engine/foundations/maths/kernels.h"
#include "engine/foundations/output/output.h"
#include "shared/json/json_write.h"
#include "shared/realtime/realtime_scope.h"

namespace zent::engine {
namespace {

constexpr const char* kVersion = "1.0.1";  // the engine's --version text

// The first "model name" of /proc/cpuinfo; empty when there is none.
std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 tries only the start of the line, so this is a prefix test.
    if (line.rfind("model name", 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return "";
    size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    return line.substr(start);
  }
  return "";
}

}  // namespace

// Calls the bench command in this process with an argument list built like a real command line.
// The pointers are taken only once texts is complete, because growing it could move the strings.
// The closing null is not counted in argc.
int runFiguresPart(const std::string& name, const std::vector<std::string>& arguments) {
  printLine("{\"event\":\"part\",\"name\":\"" + name + "\"}");
  std::vector<std::string> texts{"zent-engine", "bench"};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  return benchCommand(static_cast<int>(texts.size()), argv.data());
}

int figuresCommand(int argc, char** argv) {
  // Options start at index 2, after the program and the sub-command. Once this loop has passed,
  // whatever is left is --quick, which is why argc > 2 is enough below.
  for (int i = 2; i < argc; ++i)
    if (std::string(argv[i]) != "--quick") {
      printLine(failureLine(unknownOption(argv[i])));
      return 1;
    }
  const bool quick = argc > 2;
  const int32_t cores = std::max(1, live::performanceCoreCount());
  printLine("{\"event\":\"figures\",\"version\":" + jsonQuote(kVersion) + ",\"os\":\"linux\",\"arch\":\"x64\",\"cpu\":" +
            jsonQuote(cpuModel()) + ",\"cores\":" + std::to_string(cores) +
            ",\"logical\":" + std::to_string(std::thread::hardware_concurrency()) +
            ",\"kernels\":" + jsonQuote(dsp::kernelsName()) + ",\"quick\":" + (quick ? "true" : "false") + "}");

  // The quick values shorten the series. A --max of 8 ends a dawbench search at its first passing
  // trial, as one track already holds 8 instances, while a strip still goes through 1, 2, 4 and 8.
  // The dawbench parts hold 0.3 s to their minimum of 0.5.
  const std::string s = quick ? "0.3" : "3", b = quick ? "256" : "64,128,256", b2 = quick ? "256" : "128,256",
                    b3 = quick ? "256" : "128", n = quick ? "20" : "300", m = quick ? "8" : "4096",
                    c = std::to_string(cores);
  struct Part {
    const char* name;
    std::vector<std::string> arguments;
  };
  // The two strip parts differ only in --cut, so their lines show what cutting changes.
  const Part parts[] = {
      {"staged", {"--staged", "--paced", "--ahead", "4", "--blocks", b, "--threads", c, "--seconds", s}},
      {"tracks", {"--tracks", n, "--paced", "--ahead", "4", "--blocks", b2, "--threads", c, "--seconds", s}},
      {"dawbench", {"--dawbench", "--blocks", b, "--threads", c, "--seconds", s, "--max", m}},
      {"strip whole",
       {"--dawbench", "--strip", "--cut", "off", "--blocks", b3, "--threads", c, "--seconds", s, "--max", m}},
      {"strip cut",
       {"--dawbench", "--strip", "--cut", "measured", "--blocks", b3, "--threads", c, "--seconds", s, "--max", m}},
  };
  // The first part that fails ends the series and its status becomes the command's, so the done
  // line appears only after every part succeeded.
  for (const Part& part : parts) {
    const int status = runFiguresPart(part.name, part.arguments);
    if (status != 0) return status;
  }
  printLine("{\"event\":\"done\"}");
  return 0;
}

}  // namespace zent::engine
