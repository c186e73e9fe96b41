// A job, a render or a decode that would take more memory than the process
// has left ends with its memory sentence and exit status 1, never a kill:
// each case runs in a child under an address-space limit of 128 MiB, and in
// a memory control group of 128 MiB (v1 or v2) made for the child. In the
// group the kernel kills a process that fills more than the limit, so a
// check against anything but the room left lets the child die (status -1
// here, 137 in a shell) with no line. A small job runs in both. The kinds
// that work through whole recordings run in a group of 512 MiB, on inputs
// whose doubles fit it: one whose working buffers fit beside them, and some
// whose do not.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>

#include "shared/json/json_write.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/memory_group.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

constexpr uint64_t kLimit = uint64_t{128} << 20;
constexpr uint64_t kHeavyLimit = uint64_t{512} << 20;

bool limitAddressSpace() {
  const rlimit limit{kLimit, kLimit};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// A 16-bit stereo WAV header at 48 kHz for `frames` frames.
std::string wavHeader(uint32_t frames) {
  std::string h;
  auto tag = [&h](const char* t) { h.append(t, 4); };
  auto le = [&h](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h.push_back(static_cast<char>(v >> (8 * i)));
  };
  const uint32_t data = frames * 4;
  tag("RIFF"), le(data + 36, 4), tag("WAVE"), tag("fmt "), le(16, 4), le(1, 2), le(2, 2), le(48000, 4);
  le(192000, 4), le(4, 2), le(16, 2), tag("data"), le(data, 4);
  return h;
}

// One command: its arguments and the sentence of its failure line, or none
// when it runs. "{dir}" stands for the test's folder.
struct Case {
  const char* name;
  std::vector<std::string> args;
  const char* error;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table{
      // 10,000,000 frames, held as doubles: 160 MB.
      {"measure of a 40 MB 16-bit WAV", {"job", "{dir}/measure.json", "{dir}/blob.bin", "{dir}/out.wav"},
       "{dir}/big.wav: not enough memory for the audio"},
      {"src of the same WAV", {"job", "{dir}/src.json", "{dir}/blob.bin", "{dir}/out.wav"},
       "{dir}/big.wav: not enough memory for the audio"},
      // 2 x 6,000,000 and 2 x 5,500,000 samples made as floats, held as doubles, written.
      {"varispeed to 6,000,000 frames", {"job", "{dir}/varispeed-6000000.json", "{dir}/blob.bin", "{dir}/out.wav"},
       "there is not enough memory for this varispeed render"},
      {"varispeed to 5,500,000 frames", {"job", "{dir}/varispeed-5500000.json", "{dir}/blob.bin", "{dir}/out.wav"},
       "there is not enough memory for this varispeed render"},
      // 2 x 12,000,000 doubles: 192 MB.
      {"render of 12,000,000 frames", {"render", "{dir}/graph.json", "{dir}/render.wav"},
       "not enough memory for the rendered audio"},
      // Held whole (the output is a device), then each channel doubled in length.
      {"decode held whole and converted", {"decode", "{dir}/big.wav", "/dev/null", "--rate", "96000"},
       "not enough memory to convert 48000 Hz to 96000 Hz"},
      {"varispeed to 1,000,000 frames", {"job", "{dir}/varispeed-1000000.json", "{dir}/blob.bin", "{dir}/out.wav"},
       nullptr},
  };
  return table;
}

std::string fill(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

class MemoryRoom : public ::testing::Test {
 protected:
  // The test's folder, without a final slash.
  static std::string folder() {
    std::string d = dir_->path("");
    d.pop_back();
    return d;
  }

  // The files of every case; the large WAV is sparse, so it takes no disk.
  static void SetUpTestSuite() {
    dir_ = new zent::test::TempDir;
    const std::string d = dir_->path("");
    std::ofstream(d + "two.wav", std::ios::binary) << wavHeader(96000) << std::string(96000 * 4, '\x11');
    if (!zent::test::writeSilentWav(d + "big.wav", 10000000)) FAIL() << "cannot size big.wav";
    std::ofstream(d + "blob.bin");
    std::ofstream(d + "measure.json") << R"({"kind":"measure","rate":48000,"inputs":[")" << d << R"(big.wav"]})";
    std::ofstream(d + "src.json") << R"({"kind":"src","rate":48000,"inputs":[")" << d
                                  << R"(big.wav"],"params":{"from":48000,"to":48000}})";
    for (const char* length : {"6000000", "5500000", "1000000"})
      std::ofstream(d + "varispeed-" + length + ".json")
          << R"({"kind":"varispeed","rate":48000,"inputs":[")" << d << R"(two.wav"],"params":{"ratio":1,"outLength":)"
          << length << "}}";
    std::ofstream(d + "graph.json") << R"({"version":5,"rate":48000,"frames":12000000,"sources":[")" << d
                                    << R"(two.wav"],"tracks":[{"clips":[{"source":0,"at":0,"length":96000}]}]})";
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Runs every case with `prepare` in the child.
  static void runCases(const std::function<bool()>& prepare) {
    const std::string dir = folder();
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> args;
      for (const std::string& a : c.args) args.push_back(fill(a, dir));
      const zent::test::ProgramResult r =
          zent::test::runProgramPrepared(zent::test::programPath("zent-engine"), args, prepare);
      if (r.lines.empty()) {
        ADD_FAILURE() << "no line; exit status " << r.exitStatus << "; " << r.errors;
        continue;
      }
      if (c.error) {
        EXPECT_EQ(r.lines.back(),
                  "{\"ok\":false,\"error\":" + jsonQuote(fill(c.error, dir)) + "}");
        EXPECT_EQ(r.exitStatus, 1);
      } else {
        EXPECT_EQ(r.lines.back().rfind("{\"ok\":true,", 0), 0u) << r.lines.back();
        EXPECT_EQ(r.exitStatus, 0);
      }
    }
  }

  static zent::test::TempDir* dir_;
};

zent::test::TempDir* MemoryRoom::dir_ = nullptr;

TEST_F(MemoryRoom, UnderAnAddressSpaceLimit) { runCases(limitAddressSpace); }

TEST_F(MemoryRoom, InAMemoryControlGroup) {
  zent::test::MemoryGroup group(kLimit);
  if (!group.made()) GTEST_SKIP() << group.why();
  const char* procs = group.procs().c_str();
  runCases([procs] { return zent::test::joinGroup(procs); });
}

// 210 s and 419 s of 16-bit stereo at 48 kHz: 40 MB and 81 MB of file, 161 MB
// and 322 MB as doubles. The shorter holds 50 Hz hum and noise, so that the
// repair looks for the hum, notches it and gates the noise; the longer is
// sparse (silence), since nothing but its size matters to the kinds that
// cannot hold their work beside it. A repair holds a copy of its input in
// double and the floats written: it fits 512 MiB with 161 MB of input, not
// with 322 MB; the split holds the input's floats, its output in double and
// the floats written, which do not fit beside 322 MB.
TEST_F(MemoryRoom, HeavyKindsInAGroupOf512MiB) {
  zent::test::MemoryGroup group(kHeavyLimit);
  if (!group.made()) GTEST_SKIP() << group.why();
  const std::string d = folder();
  {
    constexpr uint32_t kFrames = 210 * 48000;
    std::ofstream hum(d + "/hum.wav", std::ios::binary);
    hum << wavHeader(kFrames);
    std::vector<int16_t> block(2 * 48000);
    uint32_t noise = 1;
    for (uint32_t first = 0; first < kFrames; first += 48000) {
      for (uint32_t i = 0; i < 48000; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(first + i) / 48000;
        const double x = 0.05 * std::sin(2 * M_PI * 50 * t) + 0.02 * std::sin(2 * M_PI * 150 * t) +
                         0.01 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
        block[2 * i] = block[2 * i + 1] = static_cast<int16_t>(std::lrint(x * 32767));
      }
      hum.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
    }
  }
  std::ofstream(d + "/long.wav", std::ios::binary) << wavHeader(419 * 48000);
  ASSERT_EQ(::truncate((d + "/long.wav").c_str(), 44 + int64_t{419} * 48000 * 4), 0);
  const std::string clean = R"(,"params":{"mode":"clean","noise":true,"reduction":12,"hum":true}})";
  std::ofstream(d + "/repair-hum.json") << R"({"kind":"repair","rate":48000,"inputs":[")" << d << R"(/hum.wav"])"
                                        << clean;
  std::ofstream(d + "/repair-long.json") << R"({"kind":"repair","rate":48000,"inputs":[")" << d << R"(/long.wav"])"
                                         << clean;
  std::ofstream(d + "/stemvane-long.json")
      << R"({"kind":"stemvane","rate":48000,"inputs":[")" << d << R"(/long.wav"],"params":{"object":1}})";
  struct Heavy {
    const char* job;
    const char* line;  // the last line, or how it begins (the hum found)
  };
  const Heavy cases[] = {
      {"repair-hum", R"({"ok":true,"kind":"repair","frames":10080000,"rate":48000,"channels":2,"result":{"hum":50.0)"},
      {"repair-long", R"({"ok":false,"error":"there is not enough memory for this repair"})"},
      {"stemvane-long", R"({"ok":false,"error":"there is not enough memory for this Stemvane split"})"},
  };
  const char* procs = group.procs().c_str();
  for (const Heavy& c : cases) {
    SCOPED_TRACE(c.job);
    const zent::test::ProgramResult r =
        zent::test::runProgramPrepared(zent::test::programPath("zent-engine"),
                                       {"job", d + "/" + c.job + ".json", "/dev/null", d + "/" + c.job + ".wav"},
                                       [procs] { return zent::test::joinGroup(procs); });
    if (r.lines.empty()) {
      ADD_FAILURE() << "no line; exit status " << r.exitStatus << "; " << r.errors;
      continue;
    }
    const bool ran = std::string(c.line).rfind("{\"ok\":true", 0) == 0;
    if (ran) {
      EXPECT_EQ(r.lines.back().rfind(c.line, 0), 0u) << r.lines.back();
    } else {
      EXPECT_EQ(r.lines.back(), c.line);
    }
    EXPECT_EQ(r.exitStatus, ran ? 0 : 1);
  }
  for (const char* name : {"hum.wav", "long.wav", "repair-hum.wav"}) std::remove((d + "/" + name).c_str());
}

}  // namespace
}  // namespace zent::engine
