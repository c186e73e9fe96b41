// The network workers of a segment share one input and one progress
// mutex; several threads take networks at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "engine/jobs/separation/network_segments.h"

namespace zent::engine::jobs {
namespace {

// Runs four equal networks on four threads over one shared input, so that a thread checker can
// watch the input, the outputs and the progress callback. The networks have small nonzero weights,
// and their outputs must agree exactly.
TEST(SeparationWorkers, ShareTheInputAndReportOneAtATime) {
  const int encoder[7] = {2, 16, 32, 64, 128, 256, 512};
  auto layer = [](int k, int in, int out) {
    return ConvLayer{k, in, out, std::vector<float>(static_cast<size_t>(k * k * in * out), 0.001f),
                     std::vector<float>(out)};
  };
  std::vector<SeparatorNetwork> networks(4);
  for (SeparatorNetwork& n : networks) {
    for (int l = 0; l < 6; ++l) {
      n.encoder[l] = layer(5, encoder[l], encoder[l + 1]);
      n.encoderNorm[l] = {std::vector<float>(encoder[l + 1], 1.0f), std::vector<float>(encoder[l + 1])};
      n.decoder[l] = layer(5, kDecoderInputs[l], kDecoderOutputs[l]);
      n.decoderNorm[l] = {std::vector<float>(kDecoderOutputs[l], 1.0f), std::vector<float>(kDecoderOutputs[l])};
    }
    n.output = layer(4, 1, 2);
  }
  const Tensor input{64, 64, 2, std::vector<float>(64 * 64 * 2, 1.0f)};
  std::vector<Tensor> outputs(4);
  std::mutex mutex;
  std::vector<double> reports;  // written only under the work's mutex
  Job job;
  // push_back has no lock of its own; the work's mutex has to be held around each call, or reports
  // would be corrupted.
  job.progress = [&](double p) { reports.push_back(p); };
  NetworkWork work;
  work.count = 4;
  work.networks = &networks;
  work.input = &input;
  work.outputs = &outputs;
  work.mutex = &mutex;
  work.job = &job;
  work.segment = 1;
  work.segments = 2;
  runSegmentNetworks(work, 4);
  ASSERT_EQ(reports.size(), 4u);
  // Sorted first, so the check does not rest on arrival order. Segment 1 is the last of 2, counted
  // from 0, so the highest report is 0.95.
  std::sort(reports.begin(), reports.end());
  EXPECT_DOUBLE_EQ(reports.back(), 0.95);
  // Equal weights and equal input must give equal bits; a difference would mean that workers
  // disturb each other.
  for (const Tensor& t : outputs) EXPECT_EQ(t.data, outputs[0].data);
}

}  // namespace
}  // namespace zent::engine::jobs
