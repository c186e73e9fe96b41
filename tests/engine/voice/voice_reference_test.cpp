// The voxolve job's reference tests against the built engine
// (voxolve_reference_test.py, one test per class), the bound weights record
// against numpy (voxolve_model_reference.py), and the network's FFT and GRU
// layer against numpy and torch (voxolve_layers_reference.py).
#include <gtest/gtest.h>

#include <complex>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/voice/voxolve_fft.h"
#include "engine/voice/voxolve_gru.h"
#include "engine/voice/voxolve_model.h"
#include "tests/support/raw_values.h"
#include "tests/support/run_program.h"

namespace zent::engine::jobs::voxolve {
namespace {

// Runs Python scripts as child processes and passes a test when the script exits with 0. The
// VoxolveJob cases hand the script a class name and the engine's path. The model test goes round
// in a circle: Python writes a weights file, the C++ loader binds it, dump writes the bound
// vectors out, and Python checks them against the same file. The layers test computes an FFT and a
// GRU run here first and gives Python both inputs and outputs. In both, the files must be complete
// before the checking script starts, and the directory goes only after it ends.
std::string script(const char* name) { return test::sourceDir() + "/tests/engine/voice/" + name; }

class VoxolveJob : public ::testing::TestWithParam<const char*> {};

TEST_P(VoxolveJob, Pass) {
  const test::ProgramResult result =
      test::runProgram("/usr/bin/python3", {script("voxolve_reference_test.py"), GetParam()}, {},
                       {"ZENT_ENGINE=" + test::programPath("zent-engine")});
  // The script's two output streams are attached to the failure, since the exit status alone does
  // not tell which of its checks failed.
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
}

// Each name serves twice, as the argument that selects the script's class and as the suffix of the
// test's name, so it may hold only characters that are valid in a test name. A class added to the
// script runs here only once it is listed.
INSTANTIATE_TEST_SUITE_P(Classes, VoxolveJob, ::testing::Values("VoxolveMessages", "VoxolveOutputs", "VoxolveNetwork",
                                                           "VoxolveBatched", "VoxolveMemory"),
                         [](const auto& info) { return std::string(info.param); });

// Every field of the record as <dir>/<field>.f32, array members numbered.
void dump(const VoxolveModel& m, const std::string& dir) {
  const auto put = [&](const std::string& name, const std::vector<float>& values) {
    test::writeRawValues(dir + "/" + name + ".f32", values);
  };
  // A folded norm becomes two files, for example erbConv0Norm.scale.f32 and
  // erbConv0Norm.shift.f32.
  const auto norm = [&](const std::string& name, const BatchNorm& n) {
    put(name + ".scale", n.scale);
    put(name + ".shift", n.shift);
  };
  const auto gru = [&](const std::string& name, const GruLayer& g) {
    put(name + ".weightIh", g.weightIh);
    put(name + ".weightHh", g.weightHh);
    put(name + ".biasIh", g.biasIh);
    put(name + ".biasHh", g.biasHh);
  };
  put("erbConv0", m.erbConv0);
  norm("erbConv0Norm", m.erbConv0Norm);
  // The index comes straight after the field's name and before any member, so the second pointwise
  // layer is erbConvPointwise1.weights.f32.
  for (int n = 0; n < 3; ++n) {
    const std::string i = std::to_string(n);
    put("erbConvDepthwise" + i, m.erbConvDepthwise[n]);
    put("erbConvPointwise" + i + ".weights", m.erbConvPointwise[n].weights);
    norm("erbConvNorm" + i, m.erbConvNorm[n]);
    put("erbDecConvtDepthwise" + i, m.erbDecConvtDepthwise[n]);
    put("erbDecConvtPointwise" + i + ".weights", m.erbDecConvtPointwise[n].weights);
    norm("erbDecConvtNorm" + i, m.erbDecConvtNorm[n]);
  }
  put("dfConv0", m.dfConv0);
  put("dfConv0Pointwise.weights", m.dfConv0Pointwise.weights);
  norm("dfConv0Norm", m.dfConv0Norm);
  put("dfConv1Depthwise", m.dfConv1Depthwise);
  put("dfConv1Pointwise.weights", m.dfConv1Pointwise.weights);
  norm("dfConv1Norm", m.dfConv1Norm);
  put("dfFcEmb.weights", m.dfFcEmb.weights);
  put("embLinearIn.weights", m.embLinearIn.weights);
  put("embLinearOut.weights", m.embLinearOut.weights);
  gru("embGru", m.embGru);
  put("erbDecLinearIn.weights", m.erbDecLinearIn.weights);
  put("erbDecLinearOut.weights", m.erbDecLinearOut.weights);
  for (int n = 0; n < 2; ++n) {
    gru("erbDecGru" + std::to_string(n), m.erbDecGru[n]);
    gru("dfGru" + std::to_string(n), m.dfGru[n]);
  }
  for (int n = 0; n < 4; ++n) {
    put("erbDecSkip" + std::to_string(n), m.erbDecSkip[n]);
    norm("erbDecSkipNorm" + std::to_string(n), m.erbDecSkipNorm[n]);
  }
  put("erbDecOut", m.erbDecOut);
  norm("erbDecOutNorm", m.erbDecOutNorm);
  put("dfConvp", m.dfConvp);
  put("dfConvpPointwise.weights", m.dfConvpPointwise.weights);
  norm("dfConvpNorm", m.dfConvpNorm);
  put("dfGruLinearIn.weights", m.dfGruLinearIn.weights);
  put("dfSkip.weights", m.dfSkip.weights);
  put("dfOut.weights", m.dfOut.weights);
  // The widths are 32-bit integers, so they bypass put, which takes float vectors, and get their
  // own extension.
  test::writeRawValues(dir + "/erbWidths.i32", m.erbWidths);
}

TEST(VoxolveModelReference, BoundRecordAgreesWithNumpy) {
  const std::string dir = ::testing::TempDir() + "/zent-voxolve-model";
  // A failed ASSERT returns before the removal at the end of the test. Clearing the directory here
  // keeps a dump left by such a run from being checked as this one's.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/weights.bin";
  const test::ProgramResult written =
      test::runProgram("/usr/bin/python3", {script("voxolve_model_reference.py"), "write", path});
  ASSERT_EQ(written.exitStatus, 0) << written.output << written.errors;

  VoxolveModel model;
  std::string error;
  ASSERT_TRUE(readVoxolveModel(path, model, error)) << error;
  // dump writes the weights but not the layers' group, input and output counts, so a few of those
  // are checked here directly.
  EXPECT_EQ(model.dfFcEmb.groups, 32);
  EXPECT_EQ(model.dfOut.outputs, 960);
  EXPECT_EQ(model.dfConvpPointwise.inputs, 10);
  dump(model, dir);

  // The script gets both the dump and the weights file it wrote itself, the source from which the
  // expected values can be derived again.
  const test::ProgramResult checked =
      test::runProgram("/usr/bin/python3", {script("voxolve_model_reference.py"), "check", dir, path});
  EXPECT_EQ(checked.exitStatus, 0) << checked.output << checked.errors;
  std::printf("%s", checked.output.c_str());
  std::filesystem::remove_all(dir);
}

TEST(VoxolveLayersReference, FftAndGruAgreeWithNumpyAndTorch) {
  const std::string dir = ::testing::TempDir() + "/zent-voxolve-layers";
  std::filesystem::create_directories(dir);
  // The seed is fixed, but the values need not be known to the script: whatever is drawn here goes
  // into the files along with the results.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);

  std::vector<std::complex<double>> in(kFftSize), out(kFftSize);
  // Braces evaluate from left to right, so the real part is drawn before the imaginary one. The
  // float draws are widened to double, the precision the FFT works in.
  for (auto& v : in) v = {value(random), value(random)};
  mixedRadixFft(makeTwiddles(), in.data(), out.data(), kFftSize, 1, 0);
  test::writeRawValues(dir + "/fft_in.c128", in);
  test::writeRawValues(dir + "/fft_out.c128", out);

  // 768 is three blocks of 256, the size of the state. The matrices are held as [256][768], the
  // transpose of the [768, 256] tensors that loadGruLayer reads, and they are written to the files
  // in this order.
  GruLayer layer{std::vector<float>(256 * 768), std::vector<float>(256 * 768), std::vector<float>(768),
                 std::vector<float>(768)};
  for (std::vector<float>* v : {&layer.weightIh, &layer.weightHh, &layer.biasIh, &layer.biasHh})
    for (float& w : *v) w = 0.1f * value(random);
  // The state starts at zero, which is also torch's default when no initial state is given.
  std::vector<float> input(30 * 256), output(30 * 256), state(256);
  for (float& v : input) v = value(random);
  // Three threads suffice here, as voxolve_layers_test.cpp requires the same bits at other thread
  // counts. The final state is not written out, being equal to the last output row.
  gru(input.data(), 30, layer, state, output.data(), makePool(3));
  test::writeRawValues(dir + "/gru_ih.f32", layer.weightIh);
  test::writeRawValues(dir + "/gru_hh.f32", layer.weightHh);
  test::writeRawValues(dir + "/gru_bih.f32", layer.biasIh);
  test::writeRawValues(dir + "/gru_bhh.f32", layer.biasHh);
  test::writeRawValues(dir + "/gru_in.f32", input);
  test::writeRawValues(dir + "/gru_out.f32", output);

  const test::ProgramResult checked =
      test::runProgram("/usr/bin/python3", {script("voxolve_layers_reference.py"), dir});
  EXPECT_EQ(checked.exitStatus, 0) << checked.output << checked.errors;
  std::printf("%s", checked.output.c_str());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zent::engine::jobs::voxolve
