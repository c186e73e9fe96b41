// "pre-print": runs a clean take through the "zent-pre" input stage in blocks
// of 128 and removes the stage's latency, so the print lines up with the take
// sample for sample. Channels 0 and 1 share one stage; every further channel
// has its own, fed on both inputs and written back from its second output.
#include <algorithm>
#include <memory>

#include "engine/jobs/jobs.h"
#include "engine/registry/registry.h"

namespace zent::engine::jobs {
namespace {

constexpr int kBlock = 128;
constexpr const char* kMemory = "there is not enough memory for the print";

struct PrintStage {
  std::unique_ptr<dsp::Processor> processor;
  size_t left = 0;
  size_t right = 0;
  bool writeLeft = false;
  bool writeRight = false;
};

}  // namespace

// One input stage with the job's settings applied in document order,
// prepared for blocks of 128 at `rate`; null with the sentence on failure.
std::unique_ptr<dsp::Processor> makePrintStage(const Job& job, std::string& error, double rate) {
  static constexpr char kKey[] = "zent-pre";
  std::unique_ptr<dsp::Processor> stage = dsp::createProcessor(kKey, sizeof(kKey) - 1);
  if (!stage) {
    error = "zent-pre is not in this engine";
    return nullptr;
  }
  for (const JsonMember& member : job.params.members) {
    const int index = stage->parameterIndex(member.name.data(), member.name.size());
    if (index < 0) {
      error = "the input stage has no setting " + member.name;
      return nullptr;
    }
    if (member.value.kind != JsonValue::Number) {
      error = "the input stage's " + member.name + " is not a number";
      return nullptr;
    }
    stage->setParameter(index, member.value.number);
  }
  if (!catchingMemory(kMemory, error, [&] {
        stage->prepare(kBlock, rate);
        return true;
      })) {
    return nullptr;
  }
  return stage;
}

bool runPrePrint(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1) {
    error = "a print takes one input, the clean take";
    return false;
  }
  const Audio& take = job.inputs[0];
  if (take.rate != job.rate) {
    error = "the clean take is at " + std::to_string(take.rate) + " Hz, not the job's rate";
    return false;
  }
  if (take.channels.empty()) {
    error = "the clean take has no channels";
    return false;
  }
  return catchingMemory(kMemory, error, [&] {
    const size_t count = take.channels.size();
    const size_t frames = take.channels[0].size();
    std::vector<PrintStage> stages;
    stages.push_back({nullptr, 0, 1, true, count >= 2});
    for (size_t c = 2; c < count; ++c) stages.push_back({nullptr, c, c, false, true});
    for (PrintStage& stage : stages) {
      stage.processor = makePrintStage(job, error, take.rate);
      if (!stage.processor) return false;
    }
    const size_t latency = static_cast<size_t>(std::max(0, stages[0].processor->latency()));
    const uint64_t total = frames + latency;
    // The print in double and the floats the command writes from it.
    requireRoom(static_cast<double>(count) * static_cast<double>(frames) * kOutputSampleBytes);

    Audio& print = out.audio;
    print.rate = take.rate;
    print.channels = zeroChannels<double>(count, frames);
    std::vector<double> in[2] = {std::vector<double>(kBlock), std::vector<double>(kBlock)};
    std::vector<double> result[2] = {std::vector<double>(kBlock), std::vector<double>(kBlock)};
    const double* inPointers[2] = {in[0].data(), in[1].data()};
    double* outPointers[2] = {result[0].data(), result[1].data()};

    // Frames at or past the take's end read as silence.
    const auto fill = [&](size_t channel, size_t start, int length, std::vector<double>& to) {
      const std::vector<double>& from = take.channels[channel];
      for (int k = 0; k < length; ++k) to[k] = start + k < frames ? from[start + k] : 0.0;
    };
    const auto writeBack = [&](size_t channel, size_t start, int length, const std::vector<double>& from) {
      std::vector<double>& to = print.channels[channel];
      for (int k = 0; k < length; ++k) {
        if (start + k >= latency) to[start + k - latency] = from[k];
      }
    };

    for (uint64_t start = 0; start < total; start += kBlock) {
      const int length = static_cast<int>(std::min<uint64_t>(kBlock, total - start));
      for (PrintStage& stage : stages) {
        const bool pair = stage.right < count;
        fill(stage.left, start, length, in[0]);
        if (pair) fill(stage.right, start, length, in[1]);
        const dsp::InputBus bus{inPointers, pair ? 2 : 1};
        stage.processor->process(&bus, 1, outPointers, bus.channelCount, length);
        if (stage.writeLeft) writeBack(stage.left, start, length, result[0]);
        if (stage.writeRight) writeBack(stage.right, start, length, result[1]);
      }
      const uint64_t end = start + length;
      if ((end & 0xFF80u) == 0) job.progress(static_cast<double>(end) / static_cast<double>(total));
    }
    job.progress(1);
    return true;
  });
}

}  // namespace zent::engine::jobs
