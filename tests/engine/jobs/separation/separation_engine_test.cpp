// The separation engine's parts: frame and segment grids, the overlap-add,
// ratio masks, the estimate store, the fifth-stem split, the worker pool's
// failures, and the job's memory message.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "engine/jobs/separation/estimate_store.h"
#include "engine/jobs/separation/network_segments.h"
#include "engine/jobs/separation/spectral_frames.h"
#include "engine/jobs/separation/stem_masks.h"
#include "tests/engine/jobs/job_builder.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/weights_file.h"

namespace zent::engine::jobs {
namespace {

// Checks the parts of the separation engine one by one on small inputs with results worked out by
// hand: framing and resynthesis, masks, the compact number format, segment blending, the stem
// split and the network workers. Most tests fill plain vectors and call one step directly; the
// last one runs a whole job. The worker test drives real threads over networks of zeros, and the
// job test limits allocations, so both have to undo their global switches before going on.
TEST(SeparationEngine, FrameAndSegmentGrids) {
  struct Case {
    uint64_t samples;
    uint64_t last;
    uint64_t direct;
    uint64_t blended;
  };
  // The last frame is samples / 1024 + 4: 258047 gives 251 + 4 = 255 and 258048 gives 256. Without
  // overlap a segment covers 512 frames, so frame 512 needs a second one. With an overlap of 128,
  // segment s starts at frame 384 * s - 128, so new segments begin at frames 256 and 640.
  for (const Case c : {Case{0, 4, 1, 1}, Case{258047, 255, 1, 1}, Case{258048, 256, 1, 2}, Case{520191, 511, 1, 2},
                       Case{520192, 512, 2, 2}, Case{651263, 639, 2, 2}, Case{651264, 640, 2, 3}}) {
    std::vector<std::vector<float>> working(2, std::vector<float>(c.samples, 0.5f));
    SpectralFrames frames;
    prepareFrames(frames, working);
    EXPECT_EQ(frames.last, c.last) << c.samples;
    // prepareFrames empties the caller's channels, so a caller that still needs the samples has to
    // copy them first.
    EXPECT_TRUE(working[0].empty() && working[1].empty());
    EXPECT_EQ(segmentCount(frames.last, 0), c.direct) << c.samples;
    EXPECT_EQ(segmentCount(frames.last, 128), c.blended) << c.samples;
  }
}

TEST(SeparationEngine, AnalysisThenSynthesisGivesTheSignalBack) {
  const uint64_t n = 5000;
  std::vector<std::vector<float>> working(2, std::vector<float>(n));
  for (uint64_t i = 0; i < n; ++i) {
    working[0][i] = static_cast<float>(std::sin(0.01 * i) + 0.25);
    working[1][i] = static_cast<float>(i % 7) - 3.0f;
  }
  // Copied before prepareFrames, which leaves working empty.
  const std::vector<std::vector<float>> original = working;
  SpectralFrames frames;
  prepareFrames(frames, working);
  std::vector<float> acc(n + 8192, 0.0f);
  zent::dsp::AlignedDoubles re(kFrameBins), im(kFrameBins);
  for (int c = 0; c < 2; ++c) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (uint64_t g = 0; g <= frames.last; ++g) {
      forwardFrame(frames, g, c);
      // forwardFrame leaves its spectrum in the shared frames.re and frames.im, which the next
      // call overwrites; synthesis gets its own copy.
      re = frames.re;
      im = frames.im;
      synthesiseFrame(frames, re.data(), im.data(), g, acc);
    }
    // Runs once per channel, after all its frames are added, since it scales the finished
    // overlap-add sum.
    normaliseFrames(frames, acc);
    // The sum begins 4096 samples before the signal, so sample i is found at 4096 + i.
    for (uint64_t i = 0; i < n; ++i) ASSERT_NEAR(acc[4096 + i], original[c][i], 2e-6) << c << " " << i;
  }
}

TEST(SeparationEngine, RatioMasks) {
  const int stems = 4;
  // The masks start at -1, a value no share can have, so an entry that is never written shows up
  // in the checks.
  std::vector<double> powers(stems * kNetworkBins, 0.0), masks(stems * kFrameBins, -1.0);
  // Bin 0 and the multiples of 5 stay silent in all stems; a silent bin has no ratio, and the four
  // stems then get 0.25 each.
  for (int k = 1; k < kNetworkBins; ++k)
    for (int j = 0; j < stems; ++j) powers[j * kNetworkBins + k] = (j + 1) * (k % 5);
  ratioMasks(stems, powers.data(), masks.data());
  for (int j = 0; j < stems; ++j) EXPECT_EQ(masks[j * kFrameBins], 0.25) << "silent bin";
  for (const int k : {1, 700, 1023, 1024, 2048}) {
    double sum = 0;
    for (int j = 0; j < stems; ++j) sum += masks[j * kFrameBins + k];
    EXPECT_NEAR(sum, 1.0, 1e-15) << k;
  }
  for (int j = 0; j < stems; ++j) {
    double mean = 0;
    // Bins from 1024 up have no network output; they take the stem's mean mask over bins 512 to
    // 1023, which is 512 values.
    for (int k = 512; k < 1024; ++k) mean += masks[j * kFrameBins + k];
    for (const int k : {1024, 1500, 2048}) EXPECT_NEAR(masks[j * kFrameBins + k], mean / 512, 1e-15);
  }
}

TEST(SeparationEngine, Bfloat16AndSegmentWeights) {
  EXPECT_EQ(toBfloat16(1.0f), 0x3F80);
  // 0.1f is 0x3DCCCCCD; the lower half 0xCCCD is above 0x8000, so the upper half 0x3DCC rounds up.
  EXPECT_EQ(toBfloat16(0.1f), 0x3DCD);
  EXPECT_EQ(toBfloat16(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(toBfloat16(-2.0f), 0);
  EXPECT_EQ(toBfloat16(-0.0f), 0);
  EXPECT_EQ(toBfloat16(1.00390625f), 0x3F80);  // a tie: to the even upper half
  // Also a tie: 0x3F818000 lies between 0x3F81 and 0x3F82, and the even one is higher.
  EXPECT_EQ(toBfloat16(1.01171875f), 0x3F82);
  EXPECT_EQ(segmentWeight(3, 0), 1.0f);
  EXPECT_EQ(segmentWeight(200, 128), 1.0f);
  // Frame t of one segment is frame t + 384 of the segment before, so the rising and falling ramps
  // have to add up to 1 or blended frames would change in level.
  for (int t = 0; t < 128; ++t) EXPECT_NEAR(segmentWeight(t, 128) + segmentWeight(t + 384, 128), 1.0f, 1e-7f);
}

TEST(SeparationEngine, FramesOfTwoSegmentsBlendToOne) {
  // Constant estimates 1 from segment 0 and 3 from segment 1: frames in the
  // overlap get w * 1 + (1 - w) * 3, frames in one flat part their value.
  EstimateStore store;
  prepareStore(store, 1, 128, 300);
  std::vector<Tensor> outputs(1, Tensor{512, 1024, 2, std::vector<float>(512 * 1024 * 2, 1.0f)});
  blendSegment(store, 0, outputs);
  // Segment 1 starts at frame 256, so the 256 frames before it are final after segment 0 and can
  // leave the ring.
  EXPECT_EQ(store.flushed, 256u);
  std::fill(outputs[0].data.begin(), outputs[0].data.end(), 3.0f);
  blendSegment(store, 1, outputs);
  EXPECT_EQ(store.flushed, 301u);
  EXPECT_TRUE(store.ring.empty());
  EXPECT_EQ(store.value(100, 0, 5, 1), 1.0);
  for (const uint64_t g : {256u, 280u, 300u}) {
    // Frame g lies at row g + 128 of segment 0 and row g - 256 of segment 1; for g = 280 these are
    // rows 408 and 24.
    const float w = segmentWeight(static_cast<int>(g) + 128, 128);
    const float expected = static_cast<float>(1.0f * w + 3.0f * segmentWeight(static_cast<int>(g) - 256, 128));
    // The store keeps 8 significant bits, so rounding alone can move a value by up to 1/256 of its
    // size; the tolerance is twice that.
    EXPECT_NEAR(store.value(g, 0, 0, 0), expected, expected / 128) << g;
  }
}

TEST(SeparationEngine, FifthStemSplitWithAnOverflowingExp) {
  std::vector<Tensor> outputs(6, Tensor{1, 1, 2, {0.0f, 0.0f}});
  outputs[3].data = {2.0f, 2.0f};
  outputs[4].data = {0.0f, 0.0f};
  outputs[5].data = {1000.0f, 0.0f};  // exp(1000) is infinite
  combineFifthStem(outputs);
  // The share of stem 3 is 1 here, although dividing infinity by infinity would give NaN. In the
  // second element both scores are 0, so the 2 is split into 1 and 1.
  EXPECT_EQ(outputs[3].data[0], 2.0f);
  EXPECT_EQ(outputs[4].data[0], 0.0f);
  EXPECT_EQ(outputs[3].data[1], 1.0f);
  EXPECT_EQ(outputs[4].data[1], 1.0f);
}

// Networks whose every layer is zero, on a small input.
std::vector<SeparatorNetwork> zeroNetworks(int count) {
  std::vector<SeparatorNetwork> list(count);
  const int encoder[7] = {2, 16, 32, 64, 128, 256, 512};
  // Vectors built from a size alone hold zeros, which makes both weights and biases zero.
  auto layer = [](int k, int in, int out) {
    return ConvLayer{k, in, out, std::vector<float>(static_cast<size_t>(k * k * in * out)), std::vector<float>(out)};
  };
  for (SeparatorNetwork& n : list) {
    for (int l = 0; l < 6; ++l) {
      n.encoder[l] = layer(5, encoder[l], encoder[l + 1]);
      n.encoderNorm[l] = {std::vector<float>(encoder[l + 1]), std::vector<float>(encoder[l + 1])};
      n.decoder[l] = layer(5, kDecoderInputs[l], kDecoderOutputs[l]);
      n.decoderNorm[l] = {std::vector<float>(kDecoderOutputs[l]), std::vector<float>(kDecoderOutputs[l])};
    }
    n.output = layer(4, 1, 2);
  }
  return list;
}

TEST(SeparationEngine, WorkerFailuresReachTheCallingThread) {
  const std::vector<SeparatorNetwork> networks = zeroNetworks(3);
  const Tensor input{64, 64, 2, std::vector<float>(64 * 64 * 2, 1.0f)};
  std::vector<Tensor> outputs(3);
  std::mutex mutex;
  Job job;
  int reports = 0;
  job.progress = [&](double) {
    // Throws from inside a worker on the second report, so the exception has to cross from that
    // thread to the caller.
    if (++reports == 2) throw std::runtime_error("progress refused");
  };
  auto work = [&](NetworkWork& w) {
    w.count = 3;
    w.networks = &networks;
    w.input = &input;
    w.outputs = &outputs;
    w.mutex = &mutex;
    w.job = &job;
    w.segments = 1;
  };
  for (const int threads : {1, 3}) {
    reports = 0;
    NetworkWork w;
    work(w);
    EXPECT_THROW(runSegmentNetworks(w, threads), std::runtime_error) << threads;
    EXPECT_GE(reports, 2);  // networks already taken still report
  }
  // A process-wide switch: it has to be turned off again before the last run, which starts threads
  // for real.
  setJobThreadStartFailure(true);
  reports = 0;
  NetworkWork w;
  work(w);
  EXPECT_THROW(runSegmentNetworks(w, 3), std::system_error);
  setJobThreadStartFailure(false);
  EXPECT_EQ(reports, 0);

  // Every network runs and reports once, in any order of threads.
  job.progress = [&](double) { ++reports; };
  NetworkWork all;
  work(all);
  runSegmentNetworks(all, 3);
  EXPECT_EQ(reports, 3);
  // A network of zeros answers an input of 1 with 0.5, which tells a finished output from an
  // untouched one.
  for (const Tensor& t : outputs) EXPECT_EQ(t.data[5], 0.5f);
}

TEST(SeparationEngine, MemoryExhaustionHasTheJobsSentence) {
  const std::string path = ::testing::TempDir() + "/zent-separation-memory.bin";
  // The 4 MiB of weights exceed the 1 MiB limit set below, while the audio needs about 8000 bytes
  // per channel. The file is written before the limit applies.
  zent::test::writeWeightsBytes(path, R"({"model":"spleeter-4stems-1","tensors":[]})", std::string(4 << 20, '\0'));
  const Job job = test::makeJob(
      "stemvane-model", 44100, R"({"model":")" + path + R"("})", {},
      {{test::makeAudio(44100, 2, 1000, [](int, size_t i) { return 0.001 * static_cast<double>(i % 50); }), ""}});
  JobOutput out;
  std::string error;
  // Starts as true so that the check below proves the handler's own answer.
  bool ok = true;
  {
    zent::test::FailLargeAllocations limit(1 << 20);
    ok = test::runHandler(job, out, error);
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "there is not enough memory for this Stemvane split");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace zent::engine::jobs
