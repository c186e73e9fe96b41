// Network evaluation against torch (network_reference.py) on seeded random
// networks, and the memory a real-size 4-stem file takes to load and bind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/separation/network_eval.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/raw_values.h"
#include "tests/support/run_program.h"
#include "tests/support/weights_file.h"

namespace zent::engine::jobs {
namespace {

// Checks the network evaluation from outside the process and measures what loading costs. The
// first test writes its weights, input and both kinds of output to a folder, where a Python script
// judges them and answers by its exit status. The second builds a large file piecemeal, then loads
// and binds it in a forked child, which sends its memory growth back through a pipe. The memory
// figures come from /proc, so that test needs Linux.
TEST(NetworkReference, AgreesWithTorch) {
  // A folder of the test's own: suites run side by side never read each
  // other's files.
  const test::TempDir scratch;
  const std::string& dir = scratch.root();
  test::writeWeightsFile(dir + "/weights.bin", "reference", test::separatorTensors(0, 21));
  ModelFile file;
  std::string error;
  ASSERT_TRUE(readModelFile(file, dir + "/weights.bin", "reference", "reference", "cut short", error)) << error;
  SeparatorNetwork network;
  ASSERT_TRUE(buildSeparatorNetwork(file, 0, network, error)) << error;

  for (const auto& [frames, bins] : {std::pair{64, 64}, std::pair{512, 1024}}) {
    SCOPED_TRACE(std::to_string(frames) + " x " + std::to_string(bins));
    Tensor input{frames, bins, 2, std::vector<float>(static_cast<size_t>(frames) * bins * 2)};
    // Seeding with the frame count gives each size its own repeatable input.
    std::mt19937 random(frames);
    std::uniform_real_distribution<float> magnitude(0.0f, 2.0f);
    for (float& v : input.data) v = magnitude(random);
    zent::test::writeRawValues(dir + "/input.f32", input.data);
    Tensor output;
    runNetwork(network, input, output, 0);
    zent::test::writeRawValues(dir + "/masked.f32", output.data);
    // Mode 1 overwrites the same tensor, so the masked result has to be on disk before this call.
    runNetwork(network, input, output, 1);
    zent::test::writeRawValues(dir + "/raw.f32", output.data);

    const std::string script = test::sourceDir() + "/tests/engine/separation/network_reference.py";
    const test::ProgramResult result = test::runProgram(
        "/usr/bin/python3", {script, "check", dir, std::to_string(frames), std::to_string(bins)});
    EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
    std::printf("%s", result.output.c_str());
  }
}

// The field must include its colon, as the number is parsed right after it; stol skips the blanks
// and stops at the unit. Gives -1 when no line starts with the field.
long statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

TEST(NetworkReference, LoadingARealSizeFilePeaksNearItsWeights) {
  // Four networks' names and shapes; the values are all 0.01.
  std::vector<test::WeightsTensor> tensors;
  for (int n = 0; n < 4; ++n)
    for (test::WeightsTensor& t : test::separatorTensors(n, 1)) {
      // Only the names and shapes go into the header, so the values are dropped at once.
      t.values = {};
      tensors.push_back(std::move(t));
    }
  const test::TempDir scratch;
  const std::string path = scratch.path("four-stems.bin");
  test::writeWeightsBytes(path, test::weightsHeader("spleeter-4stems-1", tensors), "");
  {
    FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    const std::vector<float> chunk(1 << 20, 0.01f);
    // Counts floats, about 157 MB of them, written in 38 chunks so that this process never holds
    // them all.
    size_t left = 39307036;
    while (left > 0) {
      const size_t n = std::min(left, chunk.size());
      std::fwrite(chunk.data(), sizeof(float), n, f);
      left -= n;
    }
    std::fclose(f);
  }
  tensors.clear();
  tensors.shrink_to_fit();

  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The peak starts again from here ("5" resets it); what the child shares
    // with this process is in both figures.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKilobytes("VmRSS:");
    ModelFile file;
    std::string error;
    // The networks stay alive beside the file, so the peak includes both.
    std::vector<SeparatorNetwork> networks(4);
    bool ok = readModelFile(file, path, "spleeter-4stems-1", "Stemvane's 4-stem model", "cut short", error);
    for (int n = 0; ok && n < 4; ++n) ok = buildSeparatorNetwork(file, n, networks[n], error);
    const long grown = ok ? statusKilobytes("VmHWM:") - before : -1;
    // _exit ends the child here, without running the parent's exit handlers or flushing its copied
    // output a second time.
    if (write(pipeEnds[1], &grown, sizeof grown) != sizeof grown) _exit(2);
    _exit(0);
  }
  // While this process held a write end, the read below would wait forever on a child that died
  // without writing.
  close(pipeEnds[1]);
  long grownKb = -1;
  ASSERT_EQ(read(pipeEnds[0], &grownKb, sizeof grownKb), static_cast<ssize_t>(sizeof grownKb));
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  std::filesystem::remove(path);
  ASSERT_GT(grownKb, 0);
  // The file's floats once, plus 9823749 for each of four networks, at four bytes each and with a
  // tenth to spare: about 345.8 MB.
  const double bound = (39307036.0 * 4 + 4 * 9823749.0 * 4) * 1.1;
  std::printf("load and bind: peak %.1f MB (bound %.1f MB)\n", grownKb * 1024.0 / 1e6, bound / 1e6);
  EXPECT_LT(grownKb * 1024.0, bound);
}

}  // namespace
}  // namespace zent::engine::jobs
